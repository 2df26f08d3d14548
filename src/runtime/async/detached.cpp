#include "runtime/async/detached.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/strand.hpp"

namespace tarv::async {

namespace {

struct Control {
  explicit Control(TaskStrand s) : strand(std::move(s)) {}
  TaskStrand strand;
  asio::cancellation_signal signal;
  bool cancel_queued = false;  // under the registry's mutex
};

class DetachedTasks : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DetachedTasks(asio::execution_context& context) : service(context) {}

  // Starts `task` on the control's strand. Under the lock, so that a
  // cancellation is queued on the strand only after the start: either
  // cancel_and_wait has not seen the task yet, or the start is queued
  // already. (A new strand never runs the start inline, so the completion,
  // which takes the lock, cannot run here.)
  void start(std::shared_ptr<Control> control, Task<void> task) {
    std::lock_guard lock(mu_);
    const std::uint64_t key = ++last_;
    running_.emplace(key, control);
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), Finished{this, key}));
    if (cancelling_) cancel(control);
  }

  void finished(std::uint64_t key) {
    std::shared_ptr<Control> control;
    {
      std::lock_guard lock(mu_);
      if (auto it = running_.find(key); it != running_.end()) {
        control = std::move(it->second);
        running_.erase(it);
      }
    }
    cv_.notify_all();
    // The signal is in use while the completion runs: let it go later.
    if (control) {
      auto strand = control->strand;
      asio::post(strand, [control = std::move(control)] {});
    }
  }

  std::size_t cancel_and_wait(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    cancelling_ = true;
    for (auto& [key, control] : running_) cancel(control);
    cv_.wait_for(lock, grace, [this] { return running_.empty(); });
    return running_.size();
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  struct Finished {
    DetachedTasks* service;
    std::uint64_t key;
    void operator()(std::exception_ptr) const { service->finished(key); }
  };

  // Queued behind the task's start on its strand (see start), once per
  // task: a terminal cancellation stays with the task, and a cancellation
  // queued at every call would pile up behind the tasks' own work when
  // the cancelling is repeated while many run.
  static void cancel(const std::shared_ptr<Control>& control) {
    if (control->cancel_queued) return;
    control->cancel_queued = true;
    asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
  }

  void shutdown() override {}

  std::mutex mu_;
  bool cancelling_ = false;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<Control>> running_;
  std::uint64_t last_ = 0;
};

}  // namespace

void spawn_detached(asio::any_io_executor executor, Task<void> task) {
  // The strand first, and the registry after it: a context destroys its
  // services newest first, and the controls the registry still holds at
  // its end (tasks cancelled but never finished, whose frames the
  // scheduler dropped) release strands, which unlink themselves from the
  // strand service. Made in this order, the strand service is always the
  // older of the two and still alive then. (Releasing the controls in
  // shutdown() instead would free the cancellation state the dropped
  // frames point into before the scheduler drops them.)
  auto control = std::make_shared<Control>(new_task_strand(executor));
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<DetachedTasks>(context).start(std::move(control), std::move(task));
}

std::size_t cancel_detached(asio::execution_context& context, std::chrono::milliseconds grace) {
  if (!asio::has_service<DetachedTasks>(context)) return 0;
  return asio::use_service<DetachedTasks>(context).cancel_and_wait(grace);
}

std::size_t detached_count(asio::execution_context& context) {
  if (!asio::has_service<DetachedTasks>(context)) return 0;
  return asio::use_service<DetachedTasks>(context).count();
}

}  // namespace tarv::async
