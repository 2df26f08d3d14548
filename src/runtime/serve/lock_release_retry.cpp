#include "runtime/serve/lock_release_retry.hpp"

#include <utility>

#include "runtime/async/select.hpp"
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

storage::Result<bool> ReleaseRetryingLock::acquire(const std::string& name, std::uint64_t ttl_secs,
                                                   const std::string& execution_id) {
  // Our own lock left in place would only be met as another's.
  TARV_TRY(release_left(name));
  return inner_->acquire(name, ttl_secs, execution_id);
}

storage::Result<void> ReleaseRetryingLock::release(const std::string& name, const std::string& execution_id) {
  auto released = inner_->release(name, execution_id);
  std::lock_guard guard(mu_);
  if (released) {
    auto it = left_.find(name);
    if (it != left_.end() && it->second == execution_id) left_.erase(it);
  } else {
    left_.insert_or_assign(name, execution_id);
  }
  return released;
}

bool ReleaseRetryingLock::forget(const std::string& name, const std::string& owner) {
  std::lock_guard guard(mu_);
  auto it = left_.find(name);
  if (it == left_.end() || it->second != owner) return false;
  left_.erase(it);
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
  TARV_TRY(inner_->release(name, owner));
  // Given back by whoever forgets it first: one message per lock.
  if (forget(name, owner)) log_given_back(name, owner);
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
    for (const auto& left : locks->retry_releases()) {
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
  if (!locks || locks->left().empty()) co_return;
  FinalJob job{std::move(locks)};
  co_await off_loop(std::move(job));
}

}  // namespace tarv::serve
