// The interval timers of the assets that are evaluated periodically: for
// each registered asset its interval and the instant its next periodic
// evaluation falls due.
//
// The earliest due asset is kept at the top of a min-heap with one entry
// per timer. Each timer knows where its entry stands, so moving its due
// time moves that entry up or down in place and the heap never holds a
// stale entry. Timers are numbered densely in registration order, and
// what a move touches (the heap and the positions) lives in arrays by
// that number. Finding the earliest asset is O(1), registering and
// rescheduling O(log n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/serve/clock.hpp"

namespace tarv::serve {

class SchedulerState {
 public:
  struct Timer {
    Span interval{};
    Instant next_due{};
    std::uint32_t index = 0;  // the timer's number: 0, 1, ... in registration order
  };

  // The earliest due asset; on a tie any one of the tied assets. The
  // pointer stays valid until the next call that changes the scheduler.
  struct Due {
    const std::string* asset;
    Instant at;
    std::uint32_t index;  // of its timer
  };

  // An asset's timer as its owner may keep it, to reschedule without a
  // lookup by name; assets are never removed, so it stays valid.
  using Node = std::unordered_map<std::string, Timer>::value_type;

  // Sets the asset's interval and its next due time to `now` plus the
  // interval, replacing what an earlier registration set.
  void register_asset(const std::string& name, Span interval, Instant now);
  // Sets a registered asset's next due time to `now` plus its interval;
  // for an asset never registered nothing happens.
  void reschedule(const std::string& name, Instant now);
  // The same for the timer `find` gave.
  void reschedule(Node& timer, Instant now);
  // The same for the timer of that number.
  void reschedule(std::uint32_t index, Instant now);
  // The asset's timer; null for an asset never registered.
  Node* find(const std::string& name);

  std::optional<Due> earliest() const;
  std::optional<Instant> next_due(const std::string& name) const;
  std::optional<Span> interval(const std::string& name) const;
  std::size_t size() const { return timers_.size(); }
  // Every registered asset, in no particular order. Its due instants are
  // brought up to date by this call (O(n), like any walk over them).
  const std::unordered_map<std::string, Timer>& timers() const;

 private:
  struct Entry {
    Instant due;
    std::uint32_t index;
  };

  void set_due(std::uint32_t index, Instant due);
  void place(std::size_t at, Entry e);
  void sift_up(std::size_t at);
  void sift_down(std::size_t at);

  // next_due of a Timer here is written by timers() only; the arrays
  // below hold the current values.
  mutable std::unordered_map<std::string, Timer> timers_;
  std::vector<Node*> nodes_;            // by timer number
  std::vector<Span> intervals_;         // by timer number
  std::vector<std::uint32_t> heap_at_;  // by timer number: its entry's place in heap_
  std::vector<Entry> heap_;             // a min-heap by due instant
};

}  // namespace tarv::serve
