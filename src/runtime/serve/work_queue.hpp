// A first-in-first-out queue of asset names that holds each name at most
// once: the evaluations, and separately the syncs, waiting to start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarv::serve {

class WorkQueue {
 public:
  static constexpr std::uint32_t kNoTag = UINT32_MAX;

  // A queued name with the number its owner gave it (kNoTag when queued
  // without one), so that an owner that numbers its names finds its record
  // without a lookup by name.
  struct Tagged {
    std::string name;
    std::uint32_t tag;
  };

  // False, changing nothing, when the name is already queued; otherwise
  // appends it at the back.
  bool enqueue(const std::string& name);
  // The same for an owner that numbers its names densely from 0 (a name
  // always with the same number, a number never for another name): whether
  // it is queued is then kept by number, at a cost that does not grow with
  // the length of the queue.
  bool enqueue(const std::string& name, std::uint32_t tag);
  // Removes and returns the front name; nothing when empty. The name may
  // be queued again at once.
  std::optional<std::string> dequeue();
  std::optional<Tagged> dequeue_tagged();

  // O(1) for names queued without a number; names queued with one are
  // searched for in the queue.
  bool contains(const std::string& name) const;
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // Front first.
  const std::deque<std::string>& items() const { return items_; }

 private:
  std::deque<std::string> items_;
  std::deque<std::uint32_t> tags_;           // beside items_
  std::unordered_set<std::string> members_;  // exactly the names in items_ queued without a number
  std::vector<bool> numbered_;               // by number: queued
  std::size_t numbered_count_ = 0;           // of names in items_ queued with a number
};

}  // namespace tarv::serve
