#include "runtime/serve/work_queue.hpp"

#include <algorithm>

namespace tarv::serve {

bool WorkQueue::enqueue(const std::string& name) {
  if (!members_.insert(name).second) return false;
  items_.push_back(name);
  tags_.push_back(kNoTag);
  return true;
}

bool WorkQueue::enqueue(const std::string& name, std::uint32_t tag) {
  if (tag == kNoTag) return enqueue(name);
  if (tag >= numbered_.size()) numbered_.resize(std::max<std::size_t>(tag + 1, 2 * numbered_.size()));
  if (numbered_[tag]) return false;
  numbered_[tag] = true;
  ++numbered_count_;
  items_.push_back(name);
  tags_.push_back(tag);
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  auto front = dequeue_tagged();
  if (!front) return std::nullopt;
  return std::move(front->name);
}

std::optional<WorkQueue::Tagged> WorkQueue::dequeue_tagged() {
  if (items_.empty()) return std::nullopt;
  Tagged front{std::move(items_.front()), tags_.front()};
  items_.pop_front();
  tags_.pop_front();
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
  return numbered_count_ != 0 && std::find(items_.begin(), items_.end(), name) != items_.end();
}

}  // namespace tarv::serve
