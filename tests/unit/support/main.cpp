// The test binaries' main: GoogleTest's own, with a watchdog that ends
// the process when a single test runs longer than the bound the test
// run names in TARV_TEST_HANG_SECONDS (no bound when it is unset). A hung
// test is then reported by name within its suite, while a suite that is
// merely slow on a loaded machine runs to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "runtime/async/runtime.hpp"
#include "support/processes.hpp"

namespace test_main {

// Ends the process when the test started last has run for `bound`
// without ending.
class HangWatch {
 public:
  explicit HangWatch(std::chrono::seconds bound) : bound_(bound), thread_([this] { watch(); }) {}
  ~HangWatch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void started(const testing::TestInfo& info) {
    std::lock_guard lock(mu_);
    test_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + bound_;
    cv_.notify_all();
  }
  void ended() {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (!deadline_) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 std::chrono::steady_clock::now() >= *deadline_) {
        std::fprintf(stderr, "\n%s ran longer than %lld s: taken for hung, the test run ends here\n", test_.c_str(),
                     static_cast<long long>(bound_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string test_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::thread thread_;
};

}  // namespace test_main

int main(int argc, char** argv) {
  // A parent may leave SIGCHLD ignored, and that is inherited: the kernel
  // then reaps every child at once, and neither GoogleTest's death tests
  // nor the code under test could learn how a child ended. The tests
  // count on the default action.
  std::signal(SIGCHLD, SIG_DFL);
  // Before any thread starts: every child a test starts carries it.
  ::setenv(tarv::test::kOwnerVariable, std::to_string(::getpid()).c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  const char* bound = std::getenv("TARV_TEST_HANG_SECONDS");
  const long seconds = bound ? std::strtol(bound, nullptr, 10) : 0;
  std::optional<test_main::HangWatch> watch;
  if (seconds > 0) {
    watch.emplace(std::chrono::seconds(seconds));
    // GoogleTest owns its listeners (and deletes them after main): this
    // one only tells the watch, which main owns.
    struct Forward : testing::EmptyTestEventListener {
      test_main::HangWatch* to;
      explicit Forward(test_main::HangWatch* w) : to(w) {}
      void OnTestStart(const testing::TestInfo& info) override { to->started(info); }
      void OnTestEnd(const testing::TestInfo&) override { to->ended(); }
    };
    testing::UnitTest::GetInstance()->listeners().Append(new Forward(&*watch));
  }
  const int failed = RUN_ALL_TESTS();
  // The process ends the way the module's host ends it: the shared
  // runtime first. Its threads would otherwise still run while the exit's
  // clean-up does (an idle blocking thread waits 10 s before it goes),
  // and a thread that ends after OpenSSL's clean-up leaves its OpenSSL
  // state behind, which the sanitized copy then reports as leaked.
  tarv::async::end_shared_runtime(std::chrono::seconds(10));
  return failed;
}
