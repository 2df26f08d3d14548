// The interval timers of the assets that are evaluated periodically: for
// each registered asset its interval and the instant its next periodic
// evaluation falls due.
//
// The timers are split at an instant, the horizon. Those due before it
// stand in a small min-heap (4-ary) whose top is the earliest due asset;
// those due at or after it stand unordered in a second array. Moving a
// timer's due time within the far array is a single write, and most moves
// are of that kind, since a rescheduled timer falls due a whole interval
// ahead; the heap holds about an eighth of the timers and stays in the
// cache. When the heap runs empty the horizon moves on: one pass over the
// far array takes the timers due next into the heap, the horizon chosen
// so that about as many move as the time before. Each timer knows where
// its entry stands, so no array ever holds a stale entry. Timers are
// numbered in registration order, or by their owner's own numbers, and
// what a move touches (each timer's interval beside its place) lives in
// arrays by that number.
// Finding the earliest asset is O(1), registering and rescheduling
// O(log n) in the heap or O(1) in the far array, and moving the horizon
// O(n) once every n/8 or so timers taken out of the heap.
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
    std::uint32_t index = 0;  // the timer's number: 0, 1, ... in registration order, or its owner's
  };

  // The earliest due asset; on a tie any one of the tied assets. The
  // pointer stays valid until the next call that changes the scheduler.
  struct Due {
    const std::string* asset;
    Instant at;
    std::uint32_t index;  // of its timer
  };
  // The same without the asset's name, for an owner that knows its timers
  // by number.
  struct DueTimer {
    Instant at;
    std::uint32_t index;
  };

  // An asset's timer as its owner may keep it, to reschedule without a
  // lookup by name; assets are never removed, so it stays valid.
  using Node = std::unordered_map<std::string, Timer>::value_type;

  // Sets the asset's interval and its next due time to `now` plus the
  // interval, replacing what an earlier registration set.
  void register_asset(const std::string& name, Span interval, Instant now);
  // The same with the timer's number chosen by the owner, for an owner
  // that numbers its assets densely from 0 (a name always with the same
  // number, a number never for another name): it then reschedules and
  // finds the earliest due timer by its own number. A scheduler takes
  // numbers from its owner or numbers its timers itself, never both.
  void register_asset(const std::string& name, Span interval, Instant now, std::uint32_t index);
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
  std::optional<DueTimer> earliest_timer() const;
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
  // Where a timer's entry stands, beside its interval, by timer number.
  struct Place {
    Span interval;
    std::uint32_t at;  // in near_ or far_
    bool near;
  };

  void set_due(std::uint32_t index, Instant due);
  // Puts a timer that has no entry yet into near_ or far_ by its due time.
  void add(Entry e);
  bool before_horizon(Instant due) const { return due < horizon_ || horizon_ == Instant::max(); }
  void remove_near(std::size_t at);
  void remove_far(std::size_t at);
  // Keeps near_ from running empty while far_ holds timers.
  void refill();
  void place_near(std::size_t at, Entry e);
  void place_far(std::size_t at, Entry e);
  void sift_up(std::size_t at);
  void sift_down(std::size_t at);

  // next_due of a Timer here is written by timers() only; the arrays
  // below hold the current values.
  mutable std::unordered_map<std::string, Timer> timers_;
  std::vector<Node*> nodes_;    // by timer number
  std::vector<Place> places_;   // by timer number
  std::vector<Entry> near_;     // a 4-ary min-heap by due instant, every entry before horizon_
  std::vector<Entry> far_;      // unordered, every entry at or after horizon_ (none when it is the largest instant)
  Instant horizon_ = Instant::min();
  Span window_ = std::chrono::seconds(1);  // the horizon's last step, adjusted to move about an eighth
};

}  // namespace tarv::serve
