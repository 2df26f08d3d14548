// A pool for blocking work: it starts a thread per job up to a cap and
// lets idle threads go after a while. Shutting it down drops the jobs
// that have not started and waits for the running ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarv::async {

class Runtime;

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // `owner`: the runtime this pool serves, if any (see owner_of_this_thread).
  explicit BlockingPool(std::size_t max_threads = 512, Runtime* owner = nullptr);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; returns false once the pool is shut down (the job is
  // dropped without running).
  bool submit(Job job);

  // Drops queued jobs, waits for the running ones, joins the threads.
  void shutdown();

  // The owner of the pool whose job runs on the calling thread; nullptr on
  // any other thread, or when that pool has no owner.
  static Runtime* owner_of_this_thread();

 private:
  void worker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t max_threads_;
  Runtime* owner_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarv::async
