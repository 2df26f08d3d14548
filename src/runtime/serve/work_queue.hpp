// A first-in-first-out queue of asset names that holds each name at most
// once: the evaluations, and separately the syncs, waiting to start.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  // Front first, as a copy (for tests).
  std::vector<std::string> items() const;

 private:
  // The queue is items_ from head_ on; the slots before head_ are spent.
  // An empty queue holds no memory, which matters for a server with a
  // queue pair for each of thousands of one-asset controllers.
  std::vector<Tagged> items_;
  std::size_t head_ = 0;
  std::unordered_set<std::string> members_;  // exactly the names queued without a number
  std::vector<bool> numbered_;               // by number: queued
  std::size_t numbered_count_ = 0;           // of names in items_ queued with a number
};

}  // namespace tarv::serve
