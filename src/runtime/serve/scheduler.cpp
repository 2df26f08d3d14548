#include "runtime/serve/scheduler.hpp"

#include <algorithm>

namespace tarv::serve {

namespace {

constexpr std::size_t kArity = 4;
// Moving the horizon takes about this share of the timers into the heap
// (one in eight), and at least kLeastMove of them.
constexpr std::size_t kShare = 8;
constexpr std::size_t kLeastMove = 16;
// The horizon's step changes at most this factor at a time.
constexpr double kMostChange = 16.0;
// Stale entries are dropped all at once when they outnumber the live ones
// by this many.
constexpr std::size_t kStaleSlack = 64;

}  // namespace

void SchedulerState::register_asset(const std::string& name, Span interval, Instant now) {
  auto it = timers_.find(name);
  register_asset(name, interval, now, it == timers_.end() ? static_cast<std::uint32_t>(nodes_.size()) : it->second.index);
}

void SchedulerState::register_asset(const std::string& name, Span interval, Instant now, std::uint32_t index) {
  auto [it, inserted] = timers_.try_emplace(name);
  it->second.interval = interval;
  const Instant due = later_by(now, interval);
  if (!inserted) {
    slots_[it->second.index].interval = interval;
    set_due(it->second.index, due);
    return;
  }
  it->second.index = index;
  if (index >= nodes_.size()) {
    nodes_.resize(index + 1, nullptr);
    slots_.resize(index + 1);
    generations_.resize(index + 1, 0);
  }
  nodes_[index] = &*it;
  Slot& slot = slots_[index];
  slot.interval = interval;
  slot.registered = true;
  slot.due = due;
  enter_if_near(index);
  settle();
}

void SchedulerState::reschedule(const std::string& name, Instant now) {
  auto it = timers_.find(name);
  if (it == timers_.end()) return;
  reschedule(it->second.index, now);
}

void SchedulerState::reschedule(Node& timer, Instant now) { reschedule(timer.second.index, now); }

void SchedulerState::reschedule(std::uint32_t index, Instant now) {
  set_due(index, later_by(now, slots_[index].interval));
}

SchedulerState::Node* SchedulerState::find(const std::string& name) {
  auto it = timers_.find(name);
  return it == timers_.end() ? nullptr : &*it;
}

std::optional<SchedulerState::Due> SchedulerState::earliest() const {
  if (near_.empty()) return std::nullopt;
  const Entry& top = near_.front();
  return Due{&nodes_[top.index]->first, top.due, top.index};
}

std::optional<SchedulerState::DueTimer> SchedulerState::earliest_timer() const {
  if (near_.empty()) return std::nullopt;
  return DueTimer{near_.front().due, near_.front().index};
}

std::optional<Instant> SchedulerState::next_due(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return slots_[it->second.index].due;
}

std::optional<Span> SchedulerState::interval(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return it->second.interval;
}

const std::unordered_map<std::string, SchedulerState::Timer>& SchedulerState::timers() const {
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].registered) nodes_[i]->second.next_due = slots_[i].due;
  return timers_;
}

void SchedulerState::set_due(std::uint32_t index, Instant due) {
  Slot& slot = slots_[index];
  // Its entry, if it has one, stays right.
  if (due == slot.due) return;
  slot.due = due;
  if (slot.near) {
    slot.near = false;
    --live_near_;
    // The top is live, so a near timer's entry there is its only live one.
    if (near_.front().index == index) {
      pop();
    } else {
      ++stale_;
    }
  }
  next_generation(index);
  enter_if_near(index);
  settle();
}

void SchedulerState::enter_if_near(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (!before_horizon(slot.due)) return;
  slot.near = true;
  ++live_near_;
  push(Entry{slot.due, index, generations_[index]});
}

void SchedulerState::next_generation(std::uint32_t index) {
  if (++generations_[index] != 0) return;
  // Wrapped round: entries of earlier generations could pass for live ones,
  // so every entry of this timer goes (its live one, if any, was taken off
  // before the call).
  const std::size_t before = near_.size();
  std::erase_if(near_, [index](const Entry& e) { return e.index == index; });
  stale_ -= before - near_.size();
  heapify();
}

void SchedulerState::settle() {
  if (live_near_ == 0) {
    refill();
  } else if (stale_ > live_near_ + kStaleSlack) {
    rebuild();
  } else {
    for (; stale_ != 0 && !live(near_.front()); --stale_) pop();
  }
  // The next timer step reads the earliest timer's slot.
  if (!near_.empty()) __builtin_prefetch(&slots_[near_.front().index]);
}

void SchedulerState::refill() {
  near_.clear();
  Instant first = Instant::max();
  bool any = false;
  for (const Slot& s : slots_) {
    if (!s.registered) continue;
    any = true;
    first = std::min(first, s.due);
  }
  if (!any) return;
  // Later than `first` (unless that is the largest instant, when every
  // timer goes into the heap), so at least one timer moves.
  horizon_ = later_by(first, window_);
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.registered || !before_horizon(s.due)) continue;
    s.near = true;
    near_.push_back(Entry{s.due, i, generations_[i]});
  }
  live_near_ = near_.size();
  stale_ = 0;
  heapify();

  const std::size_t want = std::max(kLeastMove, timers_.size() / kShare);
  const double factor = std::clamp(static_cast<double>(want) / static_cast<double>(near_.size()), 1.0 / kMostChange,
                                   kMostChange);
  const double next = static_cast<double>(window_.count()) * factor;
  constexpr double kLongest = static_cast<double>(Span::max().count() / 2);
  window_ = Span(static_cast<Span::rep>(std::clamp(next, 1.0, kLongest)));
}

void SchedulerState::rebuild() {
  std::erase_if(near_, [this](const Entry& e) { return !live(e); });
  stale_ = 0;
  heapify();
}

void SchedulerState::heapify() {
  for (std::size_t at = near_.size() / kArity + 1; at-- > 0;) sift_down(at);
}

void SchedulerState::push(Entry e) {
  std::size_t at = near_.size();
  near_.push_back(e);
  while (at > 0) {
    const std::size_t parent = (at - 1) / kArity;
    if (!(e.due < near_[parent].due)) break;
    near_[at] = near_[parent];
    at = parent;
  }
  near_[at] = e;
}

void SchedulerState::pop() {
  const Entry last = near_.back();
  near_.pop_back();
  if (near_.empty()) return;
  near_.front() = last;
  sift_down(0);
}

void SchedulerState::sift_down(std::size_t at) {
  const std::size_t n = near_.size();
  if (at >= n) return;
  const Entry e = near_[at];
  for (;;) {
    const std::size_t first = kArity * at + 1;
    if (first >= n) break;
    const std::size_t end = std::min(first + kArity, n);
    std::size_t child = first;
    for (std::size_t c = first + 1; c < end; ++c)
      if (near_[c].due < near_[child].due) child = c;
    if (!(near_[child].due < e.due)) break;
    near_[at] = near_[child];
    at = child;
  }
  near_[at] = e;
}

}  // namespace tarv::serve
