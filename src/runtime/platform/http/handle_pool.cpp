#include "runtime/platform/http/handle_pool.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/platform/crypto/openssl_init.hpp"
#include "runtime/util/internal_failure.hpp"

namespace tarv::platform::http {

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    crypto::init_openssl();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw InternalFailure("curl_global_init failed");
  });
}

}  // namespace

class HandlePool {
 public:
  HandlePool() : pid_(::getpid()), share_(curl_share_init()) {
    if (!share_) throw InternalFailure("curl_share_init failed");
    idle_.reserve(kIdleHandles);  // giving a handle back never allocates
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Only a pool that lost the race to become the process's, unused.
  ~HandlePool() { curl_share_cleanup(share_); }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  pid_t pid() const { return pid_; }

  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (!handle) throw InternalFailure("curl_easy_init failed");
    // Kept through every reset: the handle's options go, its shares stay.
    if (curl_easy_setopt(handle, CURLOPT_SHARE, share_) != CURLE_OK) {
      curl_easy_cleanup(handle);
      throw InternalFailure("curl share handle refused");
    }
    return handle;
  }

  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);  // closes its connections
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  const pid_t pid_;
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

namespace {

// The pool of this process. One inherited through fork belongs to the
// parent's connections: it is left alone (and kept, never freed) and the
// child makes its own. No lock is taken here, so a fork while another
// thread held one cannot leave the child stuck.
HandlePool& process_pool() {
  init_curl();
  static std::atomic<HandlePool*> current{nullptr};
  const pid_t pid = ::getpid();
  HandlePool* pool = current.load(std::memory_order_acquire);
  while (!pool || pool->pid() != pid) {
    auto fresh = std::make_unique<HandlePool>();
    if (current.compare_exchange_strong(pool, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    // Another thread installed one first: `pool` now holds it.
  }
  return *pool;
}

}  // namespace

PooledHandle::PooledHandle() : pool_(&process_pool()), handle_(pool_->take()) {}

PooledHandle::~PooledHandle() { pool_->give_back(handle_); }

}  // namespace tarv::platform::http
