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
};

class DetachedTasks : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DetachedTasks(asio::execution_context& context) : service(context) {}

  std::uint64_t add(std::shared_ptr<Control> control) {
    std::lock_guard lock(mu_);
    running_.emplace(++last_, std::move(control));
    return last_;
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
    for (auto& [key, control] : running_) {
      asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
    }
    cv_.wait_for(lock, grace, [this] { return running_.empty(); });
    return running_.size();
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  void shutdown() override {}

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<Control>> running_;
  std::uint64_t last_ = 0;
};

struct Finished {
  DetachedTasks* service;
  std::uint64_t key;
  void operator()(std::exception_ptr) const { service->finished(key); }
};

}  // namespace

void spawn_detached(asio::any_io_executor executor, Task<void> task) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  DetachedTasks& service = asio::use_service<DetachedTasks>(context);
  auto control = std::make_shared<Control>(new_task_strand(executor));
  std::uint64_t key = service.add(control);
  asio::co_spawn(control->strand, std::move(task),
                 asio::bind_cancellation_slot(control->signal.slot(), Finished{&service, key}));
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
