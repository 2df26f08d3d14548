// The process exits cleanly whoever set OpenSSL up first. A Python host
// that imported hashlib before the module has OpenSSL clean up at exit:
// the runtime's threads must be gone before it frees what they use.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

std::atomic<std::uint64_t> hashes{0};

// Hashes on a worker of the shared runtime until it is stopped.
tarv::async::Task<void> hash_until_stopped() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (sha256("abc").size() != 32 || hmac_sha256("key", "abc").size() != 32) std::_Exit(2);
    ++hashes;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Runs inside OpenSSL's clean-up, before it frees anything: nothing may
// be hashing any more.
void check_nothing_hashes() {
  const std::uint64_t before = hashes;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (hashes != before) std::_Exit(3);
}

}  // namespace

TEST(OpenSslExitDeathTest, SetUpFirstByTheHostTheRuntimeEndsBeforeItsCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // As the host's hashlib does: set up with the clean-up at exit.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        OPENSSL_atexit(&check_nothing_hashes);  // runs after what the module registers
        tarv::interface::prepare_openssl_for_exit();
        for (int i = 0; i < 4; ++i) {
          tarv::async::spawn_detached(tarv::async::shared_runtime().executor(), hash_until_stopped());
        }
        while (hashes == 0) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace interface_openssl_exit_test
