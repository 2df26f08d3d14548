#include "runtime/async/blocking_pool.hpp"

#include <chrono>

namespace tarv::async {

namespace {
thread_local Runtime* this_thread_owner = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, Runtime* owner)
    : max_threads_(max_threads ? max_threads : 1), owner_(owner) {}

Runtime* BlockingPool::owner_of_this_thread() { return this_thread_owner; }

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void BlockingPool::worker() {
  this_thread_owner = owner_;
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      // Idle threads stay a little while for the next job; the thread
      // object is joined at shutdown.
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) return;
    }
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captured state outside the lock
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace tarv::async
