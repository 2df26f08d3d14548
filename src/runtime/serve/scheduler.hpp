// The interval timers of the assets that are evaluated periodically: for
// each registered asset its interval and the instant its next periodic
// evaluation falls due.
//
// The timers are split at an instant, the horizon. Every timer due before
// it has an entry in a small min-heap (4-ary) whose top is the earliest due
// asset; the others have none. A timer's due time lives in an array by its
// number; moving it writes there and, when the new time falls before the
// horizon, adds an entry. Moving the earliest timer takes its entry off
// the top; moving another leaves its old entry stale where it stands,
// dropped when it reaches the top or when stale entries outnumber the live
// ones. A timer's generation, counted in a small array of its own, tells a
// stale entry from a live one, so checking the top reads no due time. A
// rescheduled timer mostly falls due a whole interval ahead, past the
// horizon, so most moves are a single write and the heap's sifts write
// nothing outside the heap. When the heap runs out of live entries the
// horizon moves on: one pass over the due times takes the timers due next
// into the heap, the horizon chosen so that about an eighth of them move.
// Finding the earliest asset is O(1), registering and rescheduling
// O(log n) amortised, and moving the horizon O(n) once every n/8 or so
// timers taken out of the heap.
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

  // Starts loading what rescheduling the timer of that number reads.
  void prefetch(std::uint32_t index) const {
    if (index < slots_.size()) __builtin_prefetch(&slots_[index]);
  }

  std::optional<Due> earliest() const;
  std::optional<DueTimer> earliest_timer() const;
  std::optional<Instant> next_due(const std::string& name) const;
  std::optional<Span> interval(const std::string& name) const;
  std::size_t size() const { return timers_.size(); }
  // Every registered asset, in no particular order. Its due instants are
  // brought up to date by this call (O(n), like any walk over them).
  const std::unordered_map<std::string, Timer>& timers() const;

 private:
  // A heap entry; live while its timer's generation is still `generation`.
  struct Entry {
    Instant due;
    std::uint32_t index;
    std::uint32_t generation;
  };
  // What a move reads and writes, by timer number.
  struct Slot {
    Instant due{};
    Span interval{};
    bool registered = false;
    bool near = false;  // has a live entry in near_
  };

  void set_due(std::uint32_t index, Instant due);
  bool before_horizon(Instant due) const { return due < horizon_ || horizon_ == Instant::max(); }
  // Gives a timer without a live entry one when it falls due before the
  // horizon.
  void enter_if_near(std::uint32_t index);
  // A new generation for the timer: its entries so far are stale.
  void next_generation(std::uint32_t index);
  // Drops stale entries from the top, moving the horizon on when no live
  // entry is left, so that near_ is empty only without timers.
  void settle();
  void refill();
  void rebuild();
  void heapify();
  void push(Entry e);
  void pop();
  void sift_down(std::size_t at);
  bool live(const Entry& e) const { return generations_[e.index] == e.generation; }

  // next_due of a Timer here is written by timers() only; slots_ holds
  // the current values.
  mutable std::unordered_map<std::string, Timer> timers_;
  std::vector<Node*> nodes_;  // by timer number
  std::vector<Slot> slots_;   // by timer number
  std::vector<std::uint16_t> generations_;  // by timer number
  std::vector<Entry> near_;   // a 4-ary min-heap by due instant
  std::size_t live_near_ = 0;  // timers with a live entry in near_
  std::size_t stale_ = 0;      // stale entries in near_
  Instant horizon_ = Instant::min();
  Span window_ = std::chrono::seconds(1);  // the horizon's last step, adjusted to move about an eighth
};

}  // namespace tarv::serve
