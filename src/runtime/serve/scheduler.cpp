#include "runtime/serve/scheduler.hpp"

#include <algorithm>

namespace tarv::serve {

namespace {

// std::*_heap keep the greatest on top; inverted, the earliest is.
struct LaterFirst {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.due > b.due;
  }
};

}  // namespace

void SchedulerState::register_asset(const std::string& name, Span interval, Instant now) {
  auto [it, inserted] = timers_.try_emplace(name);
  (void)inserted;
  it->second.interval = interval;
  set_due(*it, later_by(now, interval));
}

void SchedulerState::reschedule(const std::string& name, Instant now) {
  auto it = timers_.find(name);
  if (it == timers_.end()) return;
  set_due(*it, later_by(now, it->second.interval));
}

void SchedulerState::reschedule(Node& timer, Instant now) { set_due(timer, later_by(now, timer.second.interval)); }

SchedulerState::Node* SchedulerState::find(const std::string& name) {
  auto it = timers_.find(name);
  return it == timers_.end() ? nullptr : &*it;
}

std::optional<SchedulerState::Due> SchedulerState::earliest() const {
  if (heap_.empty()) return std::nullopt;
  return Due{&heap_.front().node->first, heap_.front().due};
}

std::optional<Instant> SchedulerState::next_due(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return it->second.next_due;
}

std::optional<Span> SchedulerState::interval(const std::string& name) const {
  auto it = timers_.find(name);
  if (it == timers_.end()) return std::nullopt;
  return it->second.interval;
}

void SchedulerState::set_due(Node& node, Instant due) {
  node.second.next_due = due;
  node.second.seq = ++next_seq_;
  heap_.push_back(Entry{due, node.second.seq, &node});
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
  if (heap_.size() > 2 * timers_.size() + 16) {
    rebuild_heap();
  } else {
    drop_stale_top();
  }
}

void SchedulerState::drop_stale_top() {
  while (!heap_.empty() && heap_.front().seq != heap_.front().node->second.seq) {
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
    heap_.pop_back();
  }
}

void SchedulerState::rebuild_heap() {
  heap_.clear();
  for (const auto& node : timers_) heap_.push_back(Entry{node.second.next_due, node.second.seq, &node});
  std::make_heap(heap_.begin(), heap_.end(), LaterFirst{});
}

}  // namespace tarv::serve
