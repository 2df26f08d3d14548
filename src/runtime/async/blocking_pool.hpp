// A pool for blocking work: it starts a thread per job up to a cap on the
// threads alive at once and lets idle threads go after a while. A job goes
// to the thread that has been idle the shortest time, so the threads a
// burst made and the steady load does not need stay idle and go: the pool
// shrinks back to what the load needs (handing work round all idle threads
// in turn would keep every one of them alive for good). A thread
// that has gone no longer counts against the cap and is joined soon
// after (by the next job submitted or the next thread that goes), so the
// pool keeps serving however many threads it has made over its life.
// A thread the system refuses (its process or user limit reached) is
// never an error of the job's: the job waits in the queue as at the cap,
// for a running thread or the next one a later submit makes.
// Shutting it down drops the jobs that have not started, asks the running
// ones to stop and waits for them.
//
// Every job runs under a stop check (async/stop_check.hpp) that says stop
// once the pool's stop is requested (request_stop, or shutdown): a
// blocking HTTP request or child process of a job then ends within about
// a second. Work that asks no stop check (a local file, a database's busy
// wait) runs to its own end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarv::async {

class Runtime;

// Test-only: when set and it returns true, every pool takes a new thread
// for refused, as the system refuses one at its process limit (EAGAIN).
// Nothing outside tests sets it; unset it costs one load per thread made.
extern std::atomic<bool (*)()> test_hook_refuse_new_thread;

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // `owner`: the runtime this pool serves, if any (see owner_of_this_thread).
  // `idle_timeout`: how long a thread without work waits before it goes.
  explicit BlockingPool(std::size_t max_threads = 512, Runtime* owner = nullptr,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; returns false once the pool is shut down (the job is
  // dropped without running, here, on the calling thread).
  bool submit(Job job);

  // Drops queued jobs, asks the running ones to stop, waits for them and
  // joins the threads.
  void shutdown();

  // From now on the stop check of every job, running or to come, says
  // stop. For good: the pool's owner asks it when nobody waits for the
  // pool's work any more (a serve run at its second stop signal).
  void request_stop();
  bool stop_requested() const;

  // Threads alive now (running a job or idle).
  std::size_t live_threads() const;

  // The owner of the pool whose job runs on the calling thread; nullptr on
  // any other thread, or when that pool has no owner.
  static Runtime* owner_of_this_thread();

 private:
  void worker();
  // Starts one more thread, unless the system refuses it. Caller holds mu_.
  void start_thread();
  // Thread objects of threads that have gone, taken out for joining
  // (outside the lock). Caller holds mu_.
  std::vector<std::thread> take_gone();

  // An idle thread's wake-up; `woken` is set, under mu_, by the submit
  // that hands it a job.
  struct Idler {
    std::condition_variable cv;
    bool woken = false;
  };

  mutable std::mutex mu_;
  std::vector<Idler*> idlers_;  // idle threads nobody has woken, the most recently idle last
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> threads_;  // alive, or gone and not yet joined
  std::vector<std::thread::id> gone_;
  std::size_t max_threads_;
  Runtime* owner_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t live_ = 0;
  bool stopping_ = false;
  // Shared with the stop checks of the pool's threads.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarv::async
