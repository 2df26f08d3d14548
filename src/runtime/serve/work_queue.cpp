/*
 * Keeps a FIFO of names in a vector that is read from a head index. Duplicates are refused through
 * a set of untagged names, or through one bit per tag for owners that number their names. Enqueue
 * marks the name and appends it. dequeue_tagged advances the head, compacts the vector and clears
 * the mark, so the name can be queued again.
 */
#include "runtime/serve/work_queue.hpp"

#include <algorithm>

namespace tarv::serve {

bool WorkQueue::enqueue(const std::string& name) {
  if (!members_.insert(name).second) return false;
  items_.push_back(Tagged{name, kNoTag});
  return true;
}

bool WorkQueue::enqueue(const std::string& name, std::uint32_t tag) {
  if (tag == kNoTag) return enqueue(name);
  // Growth at least doubles the table. For tag 5 on an empty table the size becomes 6, and a later
  // tag 6 makes it 12.
  if (tag >= numbered_.size()) numbered_.resize(std::max<std::size_t>(tag + 1, 2 * numbered_.size()));
  if (numbered_[tag]) return false;
  numbered_[tag] = true;
  ++numbered_count_;
  items_.push_back(Tagged{name, tag});
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  auto front = dequeue_tagged();
  if (!front) return std::nullopt;
  return std::move(front->name);
}

std::optional<WorkQueue::Tagged> WorkQueue::dequeue_tagged() {
  if (empty()) return std::nullopt;
  Tagged front = std::move(items_[head_++]);
  // Draining the queue fully resets the vector, so an empty queue keeps no spent entries.
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  } else if (head_ >= 32 && 2 * head_ >= items_.size()) {
    // Spent slots are at least half: drop them, at a cost paid for by the
    // dequeues that made them.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (front.tag == kNoTag) {
    members_.erase(front.name);
  } else {
    numbered_[front.tag] = false;
    --numbered_count_;
  }
  return front;
}

bool WorkQueue::contains(const std::string& name) const {
  if (members_.count(name) != 0) return true;
  // With no numbered names, every queued name is in members_, so the set's answer is final.
  if (numbered_count_ == 0) return false;
  return std::any_of(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(),
                     [&](const Tagged& t) { return t.name == name; });
}

std::vector<std::string> WorkQueue::items() const {
  std::vector<std::string> out;
  for (std::size_t i = head_; i < items_.size(); ++i) out.push_back(items_[i].name);
  return out;
}

}  // namespace tarv::serve
