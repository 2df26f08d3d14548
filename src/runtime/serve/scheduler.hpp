// The interval timers of the assets that are evaluated periodically: for
// each registered asset its interval and the instant its next periodic
// evaluation falls due.
//
// The earliest due asset is kept at the top of a min-heap of (instant,
// asset) entries. Moving an asset's due time pushes a new entry and leaves
// the old one behind as stale (its sequence number no longer matches the
// asset's); stale entries are dropped when they reach the top, and the
// heap is rebuilt when they outnumber the live ones. Finding the earliest
// asset is O(1), registering and rescheduling O(log n) amortised.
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
    std::uint64_t seq = 0;  // of the heap entry that is current for this asset
  };

  // The earliest due asset; on a tie any one of the tied assets. The
  // pointer stays valid until the next call that changes the scheduler.
  struct Due {
    const std::string* asset;
    Instant at;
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
  // The asset's timer; null for an asset never registered.
  Node* find(const std::string& name);

  std::optional<Due> earliest() const;
  std::optional<Instant> next_due(const std::string& name) const;
  std::optional<Span> interval(const std::string& name) const;
  std::size_t size() const { return timers_.size(); }
  // Every registered asset, in no particular order.
  const std::unordered_map<std::string, Timer>& timers() const { return timers_; }

 private:
  struct Entry {
    Instant due;
    std::uint64_t seq;
    const Node* node;  // map nodes keep their address; assets are never removed
  };

  void set_due(Node& node, Instant due);
  void drop_stale_top();
  void rebuild_heap();

  std::unordered_map<std::string, Timer> timers_;
  std::vector<Entry> heap_;  // a min-heap by due instant, its top always current
  std::uint64_t next_seq_ = 0;
};

}  // namespace tarv::serve
