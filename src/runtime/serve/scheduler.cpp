#include "runtime/serve/scheduler.hpp"

#include <algorithm>

namespace tarv::serve {

namespace {

constexpr std::size_t kArity = 4;
// Moving the horizon takes about this share of the far timers into the
// heap (one in eight), and at least kLeastMove of them.
constexpr std::size_t kShare = 8;
constexpr std::size_t kLeastMove = 16;
// The horizon's step changes at most this factor at a time.
constexpr double kMostChange = 16.0;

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
    places_[it->second.index].interval = interval;
    set_due(it->second.index, due);
    return;
  }
  it->second.index = index;
  if (index >= nodes_.size()) {
    nodes_.resize(index + 1, nullptr);
    places_.resize(index + 1);
  }
  nodes_[index] = &*it;
  places_[index] = Place{interval, 0, false};
  add(Entry{due, index});
  refill();
}

void SchedulerState::reschedule(const std::string& name, Instant now) {
  auto it = timers_.find(name);
  if (it == timers_.end()) return;
  reschedule(it->second.index, now);
}

void SchedulerState::reschedule(Node& timer, Instant now) { reschedule(timer.second.index, now); }

void SchedulerState::reschedule(std::uint32_t index, Instant now) {
  set_due(index, later_by(now, places_[index].interval));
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
  const Place& p = places_[it->second.index];
  return p.near ? near_[p.at].due : far_[p.at].due;
}

std::optional<Span> SchedulerState::interval(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return it->second.interval;
}

const std::unordered_map<std::string, SchedulerState::Timer>& SchedulerState::timers() const {
  for (const Entry& e : near_) nodes_[e.index]->second.next_due = e.due;
  for (const Entry& e : far_) nodes_[e.index]->second.next_due = e.due;
  return timers_;
}

void SchedulerState::set_due(std::uint32_t index, Instant due) {
  const Place p = places_[index];
  if (p.near) {
    if (before_horizon(due)) {
      const Instant before = near_[p.at].due;
      near_[p.at].due = due;
      if (due < before) {
        sift_up(p.at);
      } else {
        sift_down(p.at);
      }
      return;
    }
    remove_near(p.at);
  } else {
    if (!before_horizon(due)) {
      far_[p.at].due = due;
      return;
    }
    remove_far(p.at);
  }
  add(Entry{due, index});
  refill();
}

void SchedulerState::add(Entry e) {
  if (before_horizon(e.due)) {
    near_.push_back(e);
    place_near(near_.size() - 1, e);
    sift_up(near_.size() - 1);
  } else {
    far_.push_back(e);
    place_far(far_.size() - 1, e);
  }
}

void SchedulerState::remove_near(std::size_t at) {
  const Entry last = near_.back();
  near_.pop_back();
  if (at == near_.size()) return;
  const Instant removed = near_[at].due;
  place_near(at, last);
  if (last.due < removed) {
    sift_up(at);
  } else {
    sift_down(at);
  }
}

void SchedulerState::remove_far(std::size_t at) {
  const Entry last = far_.back();
  far_.pop_back();
  if (at < far_.size()) place_far(at, last);
}

void SchedulerState::refill() {
  if (!near_.empty() || far_.empty()) return;
  Instant first = Instant::max();
  for (const Entry& e : far_) first = std::min(first, e.due);
  // Later than `first` (unless that is the largest instant, when every
  // timer goes into the heap), so at least one timer moves.
  horizon_ = later_by(first, window_);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < far_.size(); ++i) {
    const Entry e = far_[i];
    if (before_horizon(e.due)) {
      add(e);
    } else {
      place_far(kept++, e);
    }
  }
  far_.resize(kept);

  const std::size_t want = std::max(kLeastMove, (near_.size() + far_.size()) / kShare);
  const double factor = std::clamp(static_cast<double>(want) / static_cast<double>(near_.size()), 1.0 / kMostChange,
                                   kMostChange);
  const double next = static_cast<double>(window_.count()) * factor;
  constexpr double kLongest = static_cast<double>(Span::max().count() / 2);
  window_ = Span(static_cast<Span::rep>(std::clamp(next, 1.0, kLongest)));
}

void SchedulerState::place_near(std::size_t at, Entry e) {
  near_[at] = e;
  places_[e.index].at = static_cast<std::uint32_t>(at);
  places_[e.index].near = true;
}

void SchedulerState::place_far(std::size_t at, Entry e) {
  far_[at] = e;
  places_[e.index].at = static_cast<std::uint32_t>(at);
  places_[e.index].near = false;
}

void SchedulerState::sift_up(std::size_t at) {
  const Entry e = near_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / kArity;
    if (!(e.due < near_[parent].due)) break;
    place_near(at, near_[parent]);
    at = parent;
  }
  place_near(at, e);
}

void SchedulerState::sift_down(std::size_t at) {
  const Entry e = near_[at];
  const std::size_t n = near_.size();
  for (;;) {
    const std::size_t first = kArity * at + 1;
    if (first >= n) break;
    const std::size_t end = std::min(first + kArity, n);
    std::size_t child = first;
    for (std::size_t c = first + 1; c < end; ++c)
      if (near_[c].due < near_[child].due) child = c;
    if (!(near_[child].due < e.due)) break;
    place_near(at, near_[child]);
    at = child;
  }
  place_near(at, e);
}

}  // namespace tarv::serve
