// A stop signal at any moment around the start of the controllers: the
// start-up is held (by the test-only hook) right before the controllers
// start, and one SIGINT is sent at offsets spread across that hold and
// the moments after it. Every run must return as after any first stop,
// with nothing left behind; none may end the process.
//
// The window is narrow in production (microseconds between the slots'
// set-up and the start of the controllers); the hold widens it. Run with
// --gtest_repeat=N for thousands of stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/stop_signals.hpp"
#include "runtime/trace/event.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/resources.hpp"
#include "support/serve_dir.hpp"
#include "support/signals.hpp"

namespace serve_start_stop_test {

namespace {

namespace fs = std::filesystem;
using namespace tarv;

// How long the start-up is held before the controllers start.
constexpr std::chrono::milliseconds kHold{80};
// The signal offsets, from the moment the hold begins: across the hold,
// and past it into the controllers' start (the run notices a signal
// within 50 ms).
constexpr int kFirstOffsetMs = 0;
constexpr int kLastOffsetMs = 160;
constexpr int kOffsetStepMs = 8;

// The hold: says it was reached, then keeps the start-up thread waiting.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
};
Hold g_hold;

void hold_start_up() {
  {
    std::lock_guard lock(g_hold.mu);
    g_hold.reached = true;
  }
  g_hold.cv.notify_all();
  std::this_thread::sleep_for(kHold);
}

struct HookScope {
  HookScope() {
    std::lock_guard lock(g_hold.mu);
    g_hold.reached = false;
    serve::test_hook_before_controllers_start.store(&hold_start_up);
  }
  ~HookScope() { serve::test_hook_before_controllers_start.store(nullptr); }
};

// Sends one SIGINT `offset` after the hold began (none when the hold is
// never reached: the start-up failed).
void signal_after_hold(std::chrono::milliseconds offset) {
  std::unique_lock lock(g_hold.mu);
  if (!g_hold.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_hold.reached; })) return;
  lock.unlock();
  std::this_thread::sleep_for(offset);
  std::raise(SIGINT);
}

std::string command_asset(const std::string& name, const std::string& check, const std::string& fix) {
  return test::resource_doc("Conditions", name + "-ok",
                            "\n  - type: Command\n    name: check\n    interval: 1s\n    run: [" + check + "]") +
         "---\n" + test::resource_doc("Sync", name + "-fix", "\n  run:\n    type: Command\n    args: [" + fix + "]") +
         "---\n" +
         test::resource_doc("Asset", name, "\n  onDrift:\n  - conditions: " + name + "-ok\n    sync: " + name + "-fix");
}

// Two components: one whose sync runs a while, one whose sync waits for
// another server's lock.
void write_workspace(const test::ServeDir& dir) {
  test::write_file(dir / "resources" / "slow.yaml", command_asset("slow", "'false'", "sleep, '0.37'"));
  test::write_file(dir / "resources" / "locked.yaml", command_asset("locked", "'false'", "'true'"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  test::write_file(dir.state() / "locks" / "locked.lock",
                   "{\"execution_id\": \"another-server\", \"acquired_at_epoch_secs\": " + std::to_string(now) +
                       ", \"ttl_secs\": 36000}");
}

struct Stopped {
  Expected<void, serve::ServeError> done;
  // What the run logged after serve returned (while its runtime shut down).
  std::vector<std::string> after_return;
};

// One serve run as the module function runs it, stopped by one SIGINT
// `offset` after the hold began.
Stopped serve_stopped_at(const test::ServeDir& dir, std::chrono::milliseconds offset, const log::Capture& capture) {
  auto signals = serve::StopSignals::install();
  EXPECT_NE(signals, nullptr);
  auto runtime = async::Runtime::create();
  EXPECT_TRUE(runtime.has_value());
  std::thread signaller(signal_after_hold, offset);
  auto done = (*runtime)->block_on(serve::serve((dir / "resources").string(), (dir / "target").string(), {},
                                                std::nullopt, dir.path().string(), signals.get()));
  const std::size_t at_return = capture.events().size();
  (*runtime)->shutdown();
  signaller.join();
  Stopped out{std::move(done), {}};
  const auto events = capture.events();
  for (std::size_t i = at_return; i < events.size(); ++i) out.after_return.push_back(events[i].message);
  return out;
}

TEST(ServeStartUpStop, OneSignalAnywhereAroundTheControllersStartEndsTheRunCleanly) {
  // The signaller thread, started by each run, inherits this mask.
  const test::StopSignalsUnblocked unblocked;
  for (int ms = kFirstOffsetMs; ms <= kLastOffsetMs; ms += kOffsetStepMs) {
    SCOPED_TRACE("signal " + std::to_string(ms) + " ms into the hold");
    test::ServeDir dir;
    write_workspace(dir);
    log::Capture capture;
    const HookScope hook;
    const auto stopped = serve_stopped_at(dir, std::chrono::milliseconds(ms), capture);
    ASSERT_TRUE(stopped.done.has_value()) << stopped.done.error().display();
    // The run stopped all it started before it returned: no controller
    // was let go, or went on, behind its back.
    EXPECT_EQ(stopped.after_return, std::vector<std::string>{});
    {
      std::lock_guard lock(g_hold.mu);
      ASSERT_TRUE(g_hold.reached);
    }
    EXPECT_EQ(capture.find(log::Level::Info, "received Ctrl-C, shutting down...").size(), 1u);
    EXPECT_TRUE(capture.find(log::Level::Error, "controller task panicked").empty());
    // Nothing the run started outlives it: no stage, no lock of its own.
    EXPECT_TRUE(test::processes_with_argument("0.37").empty());
    std::vector<std::string> locks;
    for (const auto& entry : fs::directory_iterator(dir.state() / "locks")) {
      if (entry.path().extension() == ".lock") locks.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(locks, std::vector<std::string>{"locked.lock"});
  }
}

}  // namespace

}  // namespace serve_start_stop_test
