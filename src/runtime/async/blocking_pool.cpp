#include "runtime/async/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

#include "runtime/async/stop_check.hpp"

namespace tarv::async {

namespace {
thread_local Runtime* this_thread_owner = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}
}  // namespace

std::atomic<bool (*)()> test_hook_refuse_new_thread{nullptr};

BlockingPool::BlockingPool(std::size_t max_threads, Runtime* owner, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads ? max_threads : 1), owner_(owner), idle_timeout_(idle_timeout) {}

Runtime* BlockingPool::owner_of_this_thread() { return this_thread_owner; }

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::vector<std::thread> BlockingPool::take_gone() {
  std::vector<std::thread> out;
  for (auto id : gone_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  gone_.clear();
  return out;
}

bool BlockingPool::submit(Job job) {
  std::vector<std::thread> gone;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    gone = take_gone();
    if (!idlers_.empty()) {
      // Each woken thread stands for one queued job; a thread that finishes
      // its job meanwhile may take it first, and the woken one idles again.
      Idler* latest = idlers_.back();
      idlers_.pop_back();
      latest->woken = true;
      latest->cv.notify_one();
    } else if (live_ < max_threads_) {
      start_thread();
    }
    // Otherwise the job waits for the first thread that finishes its own.
  }
  // A gone thread has left its loop; joining it only waits for its return.
  join_all(gone);
  return true;
}

void BlockingPool::start_thread() {
  try {
    if (auto* refuse = test_hook_refuse_new_thread.load(); refuse && refuse())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread t([this] { worker(); });
    threads_.emplace(t.get_id(), std::move(t));
    ++live_;
  } catch (const std::system_error&) {
    // The system refused the thread (the process or user limit, which
    // counts threads, is reached). The job stays queued: a running thread
    // takes it when its own job ends, or a thread a later submit makes.
    // Thrown at the caller, it would end a coroutine that awaits blocking
    // work (a controller) with the job still queued.
  }
}

void BlockingPool::worker() {
  this_thread_owner = owner_;
  const StopCheckScope stoppable([stop = stop_] { return stop->load(); });
  Idler me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) {
      --live_;
      return;
    }
    if (queue_.empty()) {
      me.woken = false;
      idlers_.push_back(&me);
      const bool woke = me.cv.wait_for(lock, idle_timeout_, [&] { return me.woken || stopping_; });
      if (!me.woken) {
        // Not handed a job: still among the idlers (unless the stop
        // cleared them).
        if (auto it = std::find(idlers_.begin(), idlers_.end(), &me); it != idlers_.end()) idlers_.erase(it);
      }
      if (!woke) {
        // Gone for good: it stops counting now, and the threads that went
        // before it are joined on its way out.
        --live_;
        std::vector<std::thread> gone = take_gone();
        gone_.push_back(std::this_thread::get_id());
        lock.unlock();
        join_all(gone);
        return;
      }
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captured state outside the lock
    lock.lock();
  }
}

void BlockingPool::request_stop() { stop_->store(true); }

bool BlockingPool::stop_requested() const { return stop_->load(); }

void BlockingPool::shutdown() {
  request_stop();
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Woken under the lock: an idler lives on its thread's stack, and
    // that thread cannot leave before it has the lock again.
    for (Idler* idler : idlers_) idler->cv.notify_one();
    idlers_.clear();
    dropped.swap(queue_);
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    gone_.clear();
  }
  dropped.clear();
  join_all(threads);
}

}  // namespace tarv::async
