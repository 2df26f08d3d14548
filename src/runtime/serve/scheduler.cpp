#include "runtime/serve/scheduler.hpp"

namespace tarv::serve {

void SchedulerState::register_asset(const std::string& name, Span interval, Instant now) {
  auto [it, inserted] = timers_.try_emplace(name);
  if (inserted) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    it->second.index = index;
    nodes_.push_back(&*it);
    intervals_.push_back(interval);
    heap_at_.push_back(static_cast<std::uint32_t>(heap_.size()));
    heap_.push_back(Entry{later_by(now, interval), index});
    sift_up(heap_.size() - 1);
  }
  it->second.interval = interval;
  intervals_[it->second.index] = interval;
  set_due(it->second.index, later_by(now, interval));
}

void SchedulerState::reschedule(const std::string& name, Instant now) {
  auto it = timers_.find(name);
  if (it == timers_.end()) return;
  reschedule(it->second.index, now);
}

void SchedulerState::reschedule(Node& timer, Instant now) { reschedule(timer.second.index, now); }

void SchedulerState::reschedule(std::uint32_t index, Instant now) { set_due(index, later_by(now, intervals_[index])); }

SchedulerState::Node* SchedulerState::find(const std::string& name) {
  auto it = timers_.find(name);
  return it == timers_.end() ? nullptr : &*it;
}

std::optional<SchedulerState::Due> SchedulerState::earliest() const {
  if (heap_.empty()) return std::nullopt;
  const Entry& top = heap_.front();
  return Due{&nodes_[top.index]->first, top.due, top.index};
}

std::optional<Instant> SchedulerState::next_due(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return heap_[heap_at_[it->second.index]].due;
}

std::optional<Span> SchedulerState::interval(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return it->second.interval;
}

const std::unordered_map<std::string, SchedulerState::Timer>& SchedulerState::timers() const {
  for (const Entry& e : heap_) nodes_[e.index]->second.next_due = e.due;
  return timers_;
}

void SchedulerState::set_due(std::uint32_t index, Instant due) {
  const std::size_t at = heap_at_[index];
  const Instant before = heap_[at].due;
  heap_[at].due = due;
  if (due < before) {
    sift_up(at);
  } else {
    sift_down(at);
  }
}

void SchedulerState::place(std::size_t at, Entry e) {
  heap_[at] = e;
  heap_at_[e.index] = static_cast<std::uint32_t>(at);
}

void SchedulerState::sift_up(std::size_t at) {
  const Entry e = heap_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!(e.due < heap_[parent].due)) break;
    place(at, heap_[parent]);
    at = parent;
  }
  place(at, e);
}

void SchedulerState::sift_down(std::size_t at) {
  const Entry e = heap_[at];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].due < heap_[child].due) ++child;
    if (!(heap_[child].due < e.due)) break;
    place(at, heap_[child]);
    at = child;
  }
  place(at, e);
}

}  // namespace tarv::serve
