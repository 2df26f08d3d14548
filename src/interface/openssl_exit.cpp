#include "interface/openssl_exit.hpp"

#include <chrono>
#include <mutex>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/crypto/openssl_init.hpp"

namespace tarv::interface {

namespace {

// How long the exiting process waits for the runtime's threads.
constexpr std::chrono::seconds kEndLimit{10};

void end_runtime_before_openssl_cleanup() { async::end_shared_runtime(kEndLimit); }

}  // namespace

void prepare_openssl_for_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::crypto::init_openssl();
    platform::crypto::before_openssl_cleanup(&end_runtime_before_openssl_cleanup);
  });
}

}  // namespace tarv::interface
