// A set of running tasks of one result type, awaited in the order they
// finish.
//
// `spawn` starts a task on the set's executor under a label (an asset
// name, say). `next` waits for the next task to finish and yields its
// Completion: the label, and either the task's value or, when the task
// ended abnormally (an exception escaped it, or it was cancelled), a
// TaskFailure describing that.
//
// Destroying the set (or `cancel_all`) cancels every task still in it:
// each stops at its next suspension point (the operation it awaits ends
// with operation_aborted, child processes are killed and reaped, and any
// further operation it starts throws at once), and what it would have
// returned is dropped unseen.
//
// One task at a time may await `next`/`wait_ready`; `spawn` and the
// queries may be called from that same task only. Tasks run in parallel
// on the executor's threads (each on a strand of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/strand.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::async {

// How a task of a set ended abnormally.
struct TaskFailure {
  bool cancelled = false;
  std::string message;  // "task was cancelled", or the escaped exception's text
};

// Describes an exception that ended a task.
TaskFailure describe_task_failure(std::exception_ptr error);

template <class T>
struct Completion {
  std::uint64_t id = 0;
  std::string label;
  std::optional<Expected<T, TaskFailure>> outcome;  // always set in a completion from next()
};

namespace detail {

template <class T>
Task<std::optional<T>> run_to_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

struct TaskControl {
  explicit TaskControl(TaskStrand s) : strand(std::move(s)) {}
  TaskStrand strand;
  asio::cancellation_signal signal;
};

template <class T>
struct TaskSetState {
  explicit TaskSetState(const asio::any_io_executor& executor) : bell(executor) {}
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<TaskControl>> running;
  std::deque<Completion<T>> done;
  Doorbell bell;
  bool abandoned = false;
};

// Completion handler of one spawned task: files its completion.
template <class T>
struct FileCompletion {
  std::shared_ptr<TaskSetState<T>> state;
  std::uint64_t id;
  std::string label;
  void operator()(std::exception_ptr error, std::optional<T> value) {
    Completion<T> c;
    c.id = id;
    c.label = std::move(label);
    if (error || !value) {
      c.outcome.emplace(fail(describe_task_failure(error)));
    } else {
      c.outcome.emplace(std::move(*value));
    }
    std::shared_ptr<TaskControl> control;
    {
      std::lock_guard lock(state->mu);
      if (auto it = state->running.find(id); it != state->running.end()) {
        control = std::move(it->second);
        state->running.erase(it);
      }
      if (!state->abandoned) {
        state->done.push_back(std::move(c));
        state->bell.ring();
      }
    }
    // The cancellation signal is still in use while this handler runs: let
    // it go later.
    if (control) {
      auto strand = control->strand;
      asio::post(strand, [control = std::move(control)] {});
    }
  }
};

}  // namespace detail

template <class T>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState<T>>(executor_)) {}
  ~TaskSet() {
    {
      std::lock_guard lock(state_->mu);
      state_->abandoned = true;
      state_->done.clear();
    }
    cancel_all();
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task`; returns its id (also found in its Completion).
  std::uint64_t spawn(std::string label, Task<T> task) {
    auto control = std::make_shared<detail::TaskControl>(new_task_strand(executor_));
    std::uint64_t id = ++last_id_;
    {
      std::lock_guard lock(state_->mu);
      state_->running.emplace(id, control);
    }
    asio::co_spawn(control->strand, detail::run_to_optional(std::move(task)),
                   asio::bind_cancellation_slot(control->signal.slot(),
                                                detail::FileCompletion<T>{state_, id, std::move(label)}));
    return id;
  }

  // Tasks running plus completions not yet taken.
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->running.size() + state_->done.size();
  }
  bool empty() const { return size() == 0; }

  // A completion not yet taken, without waiting.
  std::optional<Completion<T>> try_next() {
    std::lock_guard lock(state_->mu);
    if (state_->done.empty()) return std::nullopt;
    Completion<T> c = std::move(state_->done.front());
    state_->done.pop_front();
    return c;
  }

  bool ready() const {
    std::lock_guard lock(state_->mu);
    return !state_->done.empty();
  }

  // Waits until a completion can be taken, consuming nothing (so a
  // cancelled wait loses nothing). On an empty set it waits until
  // cancelled.
  Task<void> wait_ready() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (!state->done.empty()) co_return;
      }
      co_await state->bell.wait();
    }
  }

  // Waits for the next task to finish and takes its completion.
  Task<Completion<T>> next() {
    for (;;) {
      co_await wait_ready();
      if (auto c = try_next()) co_return std::move(*c);
    }
  }

  // Cancels every running task; their completions still arrive (as
  // cancelled, or with a value when a task finished regardless).
  void cancel_all() {
    std::lock_guard lock(state_->mu);
    for (auto& [id, control] : state_->running) {
      asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskSetState<T>> state_;
  std::uint64_t last_id_ = 0;
};

}  // namespace tarv::async
