#include "runtime/compile/select.hpp"

#include <deque>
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

std::vector<std::string> sorted_names(const std::unordered_set<std::string_view>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail

}  // namespace tarv::compile::select
