// A first-in-first-out queue of asset names that holds each name at most
// once: the evaluations, and separately the syncs, waiting to start.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

namespace tarv::serve {

class WorkQueue {
 public:
  // False, changing nothing, when the name is already queued; otherwise
  // appends it at the back.
  bool enqueue(const std::string& name);
  // Removes and returns the front name; nothing when empty. The name may
  // be queued again at once.
  std::optional<std::string> dequeue();

  bool contains(const std::string& name) const { return members_.count(name) != 0; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // Front first.
  const std::deque<std::string>& items() const { return items_; }

 private:
  std::deque<std::string> items_;
  std::unordered_set<std::string> members_;  // exactly the names in items_
};

}  // namespace tarv::serve
