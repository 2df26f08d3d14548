#include "runtime/compile/select.hpp"

#include <deque>
#include <functional>
#include <limits>
#include <utility>

namespace tarv::compile::select {

namespace {

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal digit run; a value beyond 64 bits counts as 0 levels.
std::uint64_t levels_of(std::string_view digits) {
  std::uint64_t n = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Expected<ParsedSelector, SelectError> parse_selector(std::string_view text) {
  ParsedSelector out;
  std::string_view rest = text;

  // The first "+" is an upstream mark when nothing or only digits precede it.
  if (auto first = rest.find('+'); first != std::string_view::npos) {
    if (first == 0) {
      out.upstream = SelectorDepth::all();
      rest = rest.substr(1);
    } else if (all_ascii_digits(rest.substr(0, first))) {
      out.upstream = SelectorDepth::of(levels_of(rest.substr(0, first)));
      rest = rest.substr(first + 1);
    }
  }

  // The last "+" of what is left is a downstream mark when nothing or only
  // digits follow it.
  if (auto last = rest.rfind('+'); last != std::string_view::npos) {
    std::string_view after = rest.substr(last + 1);
    if (after.empty()) {
      out.downstream = SelectorDepth::all();
      rest = rest.substr(0, last);
    } else if (all_ascii_digits(after)) {
      out.downstream = SelectorDepth::of(levels_of(after));
      rest = rest.substr(0, last);
    }
  }

  if (rest.empty()) return fail(SelectError{SelectError::Code::Invalid, "selector pattern must not be empty"});
  out.name = rest;
  return out;
}

void traverse(const Adjacency& adjacency, std::string_view start, SelectedSet& selected,
              const std::optional<SelectorDepth>& depth) {
  if (!depth || adjacency.empty()) return;
  const bool bounded = depth->kind == SelectorDepth::Kind::Levels;
  const std::uint64_t limit = depth->levels;
  std::deque<std::pair<std::string_view, std::uint64_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [name, level] = queue.front();
    queue.pop_front();
    if (bounded && level >= limit) continue;
    auto it = adjacency.find(name);
    if (it == adjacency.end()) continue;
    for (std::string_view next : it->second)
      if (selected.insert(next).second) queue.emplace_back(next, level + 1);
  }
}

namespace detail {

Expected<void, SelectError> check_selector_text(std::string_view text) {
  if (text.empty()) return fail(SelectError{SelectError::Code::Invalid, "selector must not be empty"});
  return {};
}

namespace {

// Neighbour lists of `count` numbers from (key, neighbour) pairs, each
// list in the pairs' order.
void neighbour_lists(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges, bool downstream,
                     std::size_t count, std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& targets) {
  offsets.assign(count + 1, 0);
  for (const auto& [from, to] : edges) ++offsets[(downstream ? from : to) + 1];
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
  targets.resize(edges.size());
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  for (const auto& [from, to] : edges) {
    if (downstream)
      targets[next[from]++] = to;
    else
      targets[next[to]++] = from;
  }
}

}  // namespace

void Selection::reserve(std::size_t nodes, std::size_t edges) {
  names_.reserve(nodes);
  edges_.reserve(edges);
  std::size_t slots = 16;
  while (slots < 2 * nodes) slots *= 2;
  slots_.assign(slots, 0);
}

namespace {

constexpr std::uint64_t kHashHalf = 0xFFFFFFFF00000000u;

std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The number a slot holds.
std::uint32_t number_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

}  // namespace

std::uint32_t Selection::id_of(std::string_view name) {
  if (slots_.empty()) slots_.assign(16, 0);
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = hash_of(name);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) {
      auto id = static_cast<std::uint32_t>(names_.size());
      names_.push_back(name);
      slots_[at] = (hash & kHashHalf) | (std::uint64_t{id} + 1);
      if (2 * names_.size() > slots_.size()) grow();
      return id;
    }
    if ((slot & kHashHalf) == (hash & kHashHalf) && names_[number_in(slot)] == name) return number_in(slot);
  }
}

std::optional<std::uint32_t> Selection::find(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = hash_of(name);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((slot & kHashHalf) == (hash & kHashHalf) && names_[number_in(slot)] == name) return number_in(slot);
  }
}

void Selection::grow() {
  std::vector<std::uint64_t> slots(slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < names_.size(); ++id) {
    const std::uint64_t hash = hash_of(names_[id]);
    std::size_t at = hash & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = (hash & kHashHalf) | (std::uint64_t{id} + 1);
  }
  slots_ = std::move(slots);
}

void Selection::add_edge(std::string_view from, std::string_view to) {
  std::uint32_t a = id_of(from);
  std::uint32_t b = id_of(to);
  edges_.emplace_back(a, b);
}

void Selection::finish_index() {
  neighbour_lists(edges_, false, names_.size(), up_offsets_, up_targets_);
  neighbour_lists(edges_, true, names_.size(), down_offsets_, down_targets_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(edges_);
  seen_.assign(names_.size(), 0);
  indexed_ = true;
}

void Selection::walk(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& targets,
                     std::uint32_t start, const SelectorDepth& depth) {
  const bool bounded = depth.kind == SelectorDepth::Kind::Levels;
  // The queue holds each number with its level, breadth first.
  auto& queue = queue_;
  queue.assign(1, {start, 0});
  for (std::size_t head = 0; head < queue.size(); ++head) {
    auto [id, level] = queue[head];
    if (bounded && level >= depth.levels) continue;
    for (std::uint32_t i = offsets[id]; i < offsets[id + 1]; ++i) {
      std::uint32_t next = targets[i];
      if (seen_[next] == pass_) continue;
      seen_[next] = pass_;
      chosen_.push_back(names_[next]);
      queue.emplace_back(next, level + 1);
    }
  }
}

void Selection::select(const std::vector<std::string_view>& starts, const std::optional<SelectorDepth>& upstream,
                       const std::optional<SelectorDepth>& downstream) {
  if (!upstream && !downstream) {
    chosen_.insert(chosen_.end(), starts.begin(), starts.end());
    return;
  }
  ++pass_;
  for (std::string_view name : starts) {
    auto found = find(name);
    if (!found) {  // every start is a node, numbered by the index
      chosen_.push_back(name);
      continue;
    }
    std::uint32_t start = *found;
    if (seen_[start] != pass_) {
      seen_[start] = pass_;
      chosen_.push_back(name);
    }
    if (upstream) walk(up_offsets_, up_targets_, start, *upstream);
    if (downstream) walk(down_offsets_, down_targets_, start, *downstream);
  }
}

namespace {

// The length of the prefix every name shares.
std::size_t common_prefix(const std::vector<std::string_view>& names) {
  if (names.empty()) return 0;
  const std::string_view first = names.front();
  std::size_t n = first.size();
  for (std::string_view name : names) {
    n = std::min(n, name.size());
    n = static_cast<std::size_t>(std::mismatch(first.begin(), first.begin() + n, name.begin()).first - first.begin());
    if (n == 0) break;
  }
  return n;
}

// Up to 8 bytes of `name` from `at` on as a big-endian number, the missing
// ones as zeros: of two names, the smaller number is the smaller name.
std::uint64_t order_key(std::string_view name, std::size_t at) {
  std::uint64_t key = 0;
  for (std::size_t i = at; i < at + 8; ++i)
    key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return key;
}

}  // namespace

// Names such as "asset_123" share a long prefix, so comparing them byte by
// byte costs a walk through memory each time: they are sorted by the
// number of the bytes right after that prefix, and by the whole name only
// where those numbers tie.
std::vector<std::string> Selection::sorted() const {
  const std::size_t prefix = common_prefix(chosen_);
  std::vector<std::pair<std::uint64_t, std::string_view>> keyed;
  keyed.reserve(chosen_.size());
  for (std::string_view name : chosen_) keyed.emplace_back(order_key(name, prefix), name);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || keyed[i].second != keyed[i - 1].second) out.emplace_back(keyed[i].second);
  return out;
}

}  // namespace detail

}  // namespace tarv::compile::select
