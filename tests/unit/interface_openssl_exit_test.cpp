// The process exits cleanly whoever set OpenSSL up first. A Python host
// that imported hashlib before the module has OpenSSL clean up at exit:
// the runtime's threads must be gone before it frees what they use.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/post.hpp>

#include "interface/openssl_exit.hpp"
#include "runtime/async/detached.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/platform/crypto/encoding.hpp"

namespace interface_openssl_exit_test {

namespace asio = boost::asio;
using namespace tarv::platform::crypto;

namespace {

std::atomic<bool> hashing{false};

// Hashes on a worker of the shared runtime until it is stopped.
tarv::async::Task<void> hash_until_stopped() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (sha256("abc").size() != 32 || hmac_sha256("key", "abc").size() != 32) std::_Exit(2);
    hashing = true;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace

TEST(OpenSslExitDeathTest, SetUpFirstByTheHostTheRuntimeEndsBeforeItsCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OPENSSL_init_crypto(0, nullptr);  // as the host's hashlib does: with the clean-up at exit
        tarv::interface::prepare_openssl_for_exit();
        for (int i = 0; i < 4; ++i) {
          tarv::async::spawn_detached(tarv::async::shared_runtime().executor(), hash_until_stopped());
        }
        while (!hashing) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace interface_openssl_exit_test
