#include "runtime/serve/work_queue.hpp"

namespace tarv::serve {

bool WorkQueue::enqueue(const std::string& name) {
  if (!members_.insert(name).second) return false;
  items_.push_back(name);
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  if (items_.empty()) return std::nullopt;
  std::string name = std::move(items_.front());
  items_.pop_front();
  members_.erase(name);
  return name;
}

}  // namespace tarv::serve
