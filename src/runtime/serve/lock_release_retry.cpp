#include "runtime/serve/lock_release_retry.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "runtime/async/select.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/serve/off_loop.hpp"
#include "runtime/trace/event.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::serve {

namespace {

constexpr const char* kReleaseTarget = "tarv_core::runtime::serve::sync";

void log_given_back(const std::string& name, const std::string& owner) {
  log::info(kReleaseTarget, "released sync lock after an earlier failure",
            {{"asset_name", name}, {"execution_id", owner}});
}

}  // namespace

class ReleaseRetryingLock::Busy {
 public:
  explicit Busy(ReleaseRetryingLock* locks) : locks_(locks) {}
  ~Busy() {
    {
      std::lock_guard guard(locks_->mu_);
      --locks_->busy_;
    }
    locks_->idle_.notify_all();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  ReleaseRetryingLock* locks_;
};

namespace {

bool holds(const std::map<std::string, std::string>& locks, const std::string& name, const std::string& owner) {
  auto it = locks.find(name);
  return it != locks.end() && it->second == owner;
}

}  // namespace

storage::Result<bool> ReleaseRetryingLock::acquire(const std::string& name, std::uint64_t ttl_secs,
                                                   const std::string& execution_id) {
  {
    std::lock_guard guard(mu_);
    if (closed_) return false;  // the run is ending: nothing more starts
    ++busy_;
  }
  const Busy busy(this);
  // Our own lock left in place would only be met as another's.
  TARV_TRY(release_left(name));
  {
    std::lock_guard guard(mu_);
    acquiring_.insert_or_assign(execution_id, name);
  }
  auto taken = inner_->acquire(name, ttl_secs, execution_id);
  std::lock_guard guard(mu_);
  acquiring_.erase(execution_id);
  if (!taken) {
    // Past the point where the request may have reached the store, ours
    // may be there: given back by owner as a failed release is.
    if (taken.error().code == storage::StorageError::Code::Io) {
      left_.insert_or_assign(name, execution_id);
      unsure_.insert(execution_id);
    }
  } else if (*taken) {
    held_.insert_or_assign(name, execution_id);
  }
  return taken;
}

storage::Result<void> ReleaseRetryingLock::release(const std::string& name, const std::string& execution_id) {
  {
    std::lock_guard guard(mu_);
    // Given back already by the end of the run.
    if (closed_ && !holds(held_, name, execution_id) && !holds(left_, name, execution_id)) return {};
    ++busy_;
  }
  const Busy busy(this);
  auto released = inner_->release(name, execution_id);
  std::lock_guard guard(mu_);
  if (holds(held_, name, execution_id)) held_.erase(name);
  if (released) {
    if (holds(left_, name, execution_id)) {
      left_.erase(name);
      unsure_.erase(execution_id);
    }
  } else {
    left_.insert_or_assign(name, execution_id);
  }
  return released;
}

std::map<std::string, std::string> ReleaseRetryingLock::held() const {
  std::lock_guard guard(mu_);
  return held_;
}

std::vector<ReleaseRetryingLock::Left> ReleaseRetryingLock::close_and_release() {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, std::string> still_held;
  {
    std::unique_lock guard(mu_);
    closed_ = true;
    // A release under way (a sync cut off at the grace deadline gives its
    // lock back on the blocking pool) or an acquire that may yet take a
    // lock: waited for a short while only, since a bucket may never
    // answer, and not at all once the pool's stop is asked.
    const Clock::time_point settle_by = Clock::now() + kEndOfRunWait;
    const std::function<bool()>* stop = async::this_thread_stop_check();
    while (busy_ > 0 && !(stop && (*stop)()) && Clock::now() < settle_by) {
      idle_.wait_until(guard, std::min(settle_by, Clock::now() + std::chrono::milliseconds(100)));
    }
    // Given back here: a late release of one of them (the cut-off sync's
    // own, still queued) finds it no longer held and does nothing.
    still_held.swap(held_);
    // An acquire still unanswered may have stored its lock, under an owner
    // id known here: given back as after a failed acquire. Its request is
    // abandoned.
    for (const auto& [owner, name] : acquiring_) {
      left_.insert_or_assign(name, owner);
      unsure_.insert(owner);
    }
  }
  // A request that does not answer (a bucket's) is cut at this bound, so
  // the run ends whatever the store does.
  const Clock::time_point given_back_by = Clock::now() + kEndOfRunWait;
  const async::StopCheckScope bounded([given_back_by] { return Clock::now() >= given_back_by; });
  for (const auto& [name, owner] : still_held) {
    if (auto released = inner_->release(name, owner); !released) {
      std::lock_guard guard(mu_);
      left_.insert_or_assign(name, owner);
    }
  }
  return retry_releases();
}

bool ReleaseRetryingLock::forget(const std::string& name, const std::string& owner, bool* unsure) {
  std::lock_guard guard(mu_);
  auto it = left_.find(name);
  if (it == left_.end() || it->second != owner) return false;
  left_.erase(it);
  *unsure = unsure_.erase(owner) > 0;
  return true;
}

storage::Result<void> ReleaseRetryingLock::release_left(const std::string& name) {
  std::string owner;
  {
    std::lock_guard guard(mu_);
    auto it = left_.find(name);
    if (it == left_.end()) return {};
    owner = it->second;
  }
  return give_back(name, owner);
}

storage::Result<void> ReleaseRetryingLock::give_back(const std::string& name, const std::string& owner) {
  bool unconfirmed = false;
  {
    std::lock_guard guard(mu_);
    unconfirmed = unsure_.count(owner) > 0;
  }
  TARV_TRY(unconfirmed ? inner_->release_unconfirmed(name, owner) : inner_->release(name, owner));
  // Given back by whoever forgets it first: one message per lock (none
  // for one an acquire may not have stored at all).
  bool unsure = false;
  if (forget(name, owner, &unsure) && !unsure) log_given_back(name, owner);
  return {};
}

std::vector<ReleaseRetryingLock::Left> ReleaseRetryingLock::retry_releases() {
  std::vector<Left> still;
  for (const auto& [name, owner] : left()) {
    if (auto released = give_back(name, owner); !released) still.push_back(Left{name, owner, released.error().display()});
  }
  return still;
}

std::map<std::string, std::string> ReleaseRetryingLock::left() const {
  std::lock_guard guard(mu_);
  return left_;
}

namespace {

struct RetryJob {
  std::shared_ptr<ReleaseRetryingLock> locks;
  void operator()() const {
    if (!locks->left().empty()) locks->retry_releases();
  }
};

struct FinalJob {
  std::shared_ptr<ReleaseRetryingLock> locks;
  void operator()() const {
    for (const auto& left : locks->close_and_release()) {
      log::warn(kReleaseTarget, "sync lock left behind",
                {{"asset_name", left.name}, {"execution_id", left.owner}, {"error", left.error}});
    }
  }
};

}  // namespace

async::Task<void> retry_releases_until_stop(std::shared_ptr<ReleaseRetryingLock> locks,
                                            async::WatchReceiver<bool> stop) {
  async::WatchReceiver<bool>* receiver = &stop;
  for (;;) {
    std::vector<async::SelectEvent> events(2);
    events[0] = async::deadline_event(async::Clock::now() + kReleaseRetryInterval);
    events[1].ready = [receiver] { return receiver->ready(); };
    events[1].wait = [receiver] { return receiver->wait_ready(); };
    if (co_await async::select_ready(std::move(events)) == 1) co_return;
    RetryJob job{locks};
    co_await off_loop(std::move(job));
  }
}

async::Task<void> release_left_locks(std::shared_ptr<ReleaseRetryingLock> locks) {
  if (!locks) co_return;
  FinalJob job{std::move(locks)};
  co_await off_loop(std::move(job));
}

}  // namespace tarv::serve
