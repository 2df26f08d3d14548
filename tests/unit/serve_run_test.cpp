// Under the sanitizers at -O1, g++ 12 reports a false maybe-uninitialized
// on the error held in an optional controller outcome.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/config/config.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/stop_race.hpp"
#include "runtime/serve/stop_signals.hpp"
#include "runtime/storage/local_sync_lock.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/signals.hpp"

namespace serve_run_test {

namespace {

namespace fs = std::filesystem;
using namespace tarv;
using serve::ControllerHandle;
using serve::ControllerOutcome;

// Counts how many times the host handler ran; a volatile sig_atomic_t is the type a signal handler
// may write. The tests expect it to stay at zero while stop handling holds a signal, and to rise
// by one once the host disposition is back.
volatile std::sig_atomic_t g_host_handled = 0;
extern "C" void host_handler(int) { g_host_handled = g_host_handled + 1; }

// Installs a host-like disposition (handler, flags, mask) and gives it
// back; the previous one is restored when the object goes.
struct HostDisposition {
  // The handler, the SA_ONSTACK flag and SIGUSR2 in the mask are each distinct enough for
  // same_disposition to tell whether this disposition, rather than some other one, is in place.
  // The disposition it replaced is kept in `before`.
  explicit HostDisposition(int sig) : sig(sig) {
    struct sigaction host = {};
    host.sa_handler = host_handler;
    sigemptyset(&host.sa_mask);
    sigaddset(&host.sa_mask, SIGUSR2);
    host.sa_flags = SA_ONSTACK;
    sigaction(sig, &host, &before);
  }
  // Puts back the disposition that was in place before the constructor ran, so one test's signal
  // setup does not leak into the next.
  ~HostDisposition() { sigaction(sig, &before, nullptr); }
  // Passing a null new action only reads the current disposition and leaves it unchanged.
  struct sigaction current() const {
    struct sigaction now = {};
    sigaction(sig, nullptr, &now);
    return now;
  }
  int sig;
  struct sigaction before = {};
};

// Compares only the three things HostDisposition sets: handler, flags and whether SIGUSR2 is in
// the mask. Other mask bits are not compared.
bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags &&
         sigismember(&a.sa_mask, SIGUSR2) == sigismember(&b.sa_mask, SIGUSR2);
}

// For each signal, two stop handlers are nested and the inner one is dropped. A raise must then
// reach the outer one and not the host. Once the outer one goes, the host's own disposition must
// be back exactly and must take the next raise.
TEST(ServeStopSignals, BothSignalsStopAndTheHostHandlingComesBackExactly) {
  const test::StopSignalsUnblocked unblocked;
  for (int sig : {SIGINT, SIGTERM}) {
    HostDisposition host(sig);
    const struct sigaction installed = host.current();
    // Reset for each signal, so the final count of one covers only this pass of the loop.
    g_host_handled = 0;
    {
      auto outer = serve::StopSignals::install();
      ASSERT_TRUE(outer);
      {
        auto inner = serve::StopSignals::install();
        ASSERT_TRUE(inner);
        EXPECT_FALSE(inner->received());
      }
      // The inner one is gone; the outer one still holds the signals.
      EXPECT_FALSE(same_disposition(host.current(), installed));
      // raise does not return until the handler has run, so the checks just below see its effect
      // without waiting.
      std::raise(sig);
      EXPECT_TRUE(outer->received());
      EXPECT_EQ(g_host_handled, 0);
    }
    // With every stop handler gone, the disposition must match the one the host installed, down to
    // flags and mask.
    EXPECT_TRUE(same_disposition(host.current(), installed));
    std::raise(sig);
    // The host handler, not stop handling, took this raise, so the count goes from zero to one.
    EXPECT_EQ(g_host_handled, 1);
  }
}

// The signal is raised before the wait begins, so a true result shows that the wait also ends on a
// signal that was already received. The 20 s timeout turns a hang into false instead of a stuck
// test.
async::Task<bool> raise_then_wait(const serve::StopSignals* signals) {
  std::raise(SIGTERM);
  auto waited = co_await async::with_timeout(serve::wait_for_stop_signal(signals), std::chrono::seconds(20));
  co_return waited.has_value();
}

// Without stop handling (nullptr) the wait is expected to end at once. with_timeout gives no value
// only if the 20 s ran out.
async::Task<bool> wait_without_handling() {
  auto waited = co_await async::with_timeout(serve::wait_for_stop_signal(nullptr), std::chrono::seconds(20));
  co_return waited.has_value();
}

TEST(ServeStopSignals, TheWaitEndsOnTheSignalAndAtOnceWithoutHandling) {
  const test::StopSignalsUnblocked unblocked;
  HostDisposition host(SIGTERM);
  auto signals = serve::StopSignals::install();
  ASSERT_TRUE(signals);
  EXPECT_TRUE(test::run_task(raise_then_wait(signals.get())));
  EXPECT_TRUE(test::run_task(wait_without_handling()));
}

// A start-up job and a final export that fail while no signal comes: the
// failure ends the race at once (the start-up's reaches the caller, the
// export's is its WARN); a job that ends normally gives its value.
async::Task<int> start_up_throws() {
  co_await async::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("start-up broke");
}
async::Task<int> start_up_succeeds() { co_return 7; }
async::Task<void> export_throws() {
  co_await async::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("export broke");
}

// Turns the race's outcome into text: the job's value, "stopped" when the race gives an empty
// result, or the message of the exception it passed on. Catching here lets the test compare a
// thrown failure as a plain string.
async::Task<std::string> race_start_up(async::Task<int> job, const serve::StopSignals* signals) {
  try {
    auto started = co_await serve::unless_stop_signal(std::move(job), signals);
    co_return started ? std::to_string(*started) : "stopped";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

// Returns true as soon as export_unless_stopped comes back. A true result from a throwing export
// therefore shows that the failure was not passed on to the caller.
async::Task<bool> export_ends(async::Task<void> final_export, const serve::StopSignals* signals) {
  co_await serve::export_unless_stopped(std::move(final_export), signals);
  co_return true;
}

TEST(ServeStopRace, AFailingStartUpOrExportIsHandedOnWithoutWaitingForASignal) {
  const test::StopSignalsUnblocked unblocked;
  HostDisposition host(SIGTERM);
  auto signals = serve::StopSignals::install();
  ASSERT_TRUE(signals);
  EXPECT_EQ(test::run_task(race_start_up(start_up_throws(), signals.get())), "start-up broke");
  EXPECT_EQ(test::run_task(race_start_up(start_up_succeeds(), signals.get())), "7");
  // With no stop handling at all, the start-up's failure still reaches the caller unchanged.
  EXPECT_EQ(test::run_task(race_start_up(start_up_throws(), nullptr)), "start-up broke");
  {
    log::Capture capture;
    EXPECT_TRUE(test::run_task(export_ends(export_throws(), signals.get())));
    auto warnings = capture.find(log::Level::Warn, "final export failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields.at(0).value, "export broke");
  }
  // After a signal the start-up is dropped; after a second the export too.
  std::raise(SIGTERM);
  // After one signal the race gives "stopped", even for a job that would succeed at once.
  EXPECT_EQ(test::run_task(race_start_up(start_up_succeeds(), signals.get())), "stopped");
  std::raise(SIGTERM);
  // A fresh capture, so only the warning about the second signal is counted, not the earlier
  // "final export failed".
  log::Capture capture;
  EXPECT_TRUE(test::run_task(export_ends(export_throws(), signals.get())));
  EXPECT_EQ(capture.find(log::Level::Warn, "received a second stop signal, final export abandoned").size(), 1u);
}

// The default config builds local stores without creating tarv_dir. Backend types are matched
// case-sensitively: "S3" and "Local" are unknown, while "s3" and "gcs" get past the type check and
// fail only on the missing bucket.
TEST(ServeBackendStores, TheTypeIsComparedExactly) {
  config::TarvConfig config;
  config.tarv_dir = "/nonexistent/state";
  auto local = serve::build_backend_stores(config);
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_NE(dynamic_cast<storage::LocalSyncLock*>(local->sync_lock.get()), nullptr);
  // Building the local stores must not create the state directory.
  EXPECT_FALSE(fs::exists("/nonexistent/state"));

  struct Case {
    const char* type;
    const char* error;
  };
  for (const Case& c : {Case{"S3", "parse error: unknown backend type: S3"},
                        Case{"Local", "parse error: unknown backend type: Local"},
                        Case{"s3", "storage error: I/O error: backend.bucket is required for remote backends"},
                        Case{"gcs", "storage error: I/O error: backend.bucket is required for remote backends"}}) {
    config.backend.type = c.type;
    auto stores = serve::build_backend_stores(config);
    ASSERT_FALSE(stores) << c.type;
    EXPECT_EQ(stores.error().display(), c.error);
  }
}

// build_notifier gives null when there is no directory, no tarv.yaml, or a file that does not
// parse. It gives a notifier only when the file configures notify.slack.
TEST(ServeNotifier, OnlyWithAProjectDirectoryThatConfiguresSlack) {
  tarv::test::TempDir temp;  // of its own: several test binaries run at once
  const fs::path dir = temp.path();
  EXPECT_EQ(serve::build_notifier(std::nullopt), nullptr);
  EXPECT_EQ(serve::build_notifier(dir.string()), nullptr);  // no tarv.yaml
  std::FILE* f = std::fopen((dir / "tarv.yaml").c_str(), "w");
  std::fputs("notify:\n  slack:\n    channel: '#ops'\n", f);
  std::fclose(f);
  EXPECT_NE(serve::build_notifier(dir.string()), nullptr);
  // Mode "w" truncates, so the broken YAML fully replaces the valid file.
  f = std::fopen((dir / "tarv.yaml").c_str(), "w");
  std::fputs("notify: [\n", f);
  std::fclose(f);
  // A tarv.yaml that fails to parse yields no notifier rather than an error.
  EXPECT_EQ(serve::build_notifier(dir.string()), nullptr);
}

// What a run says once at start-up about Slack notices: that they are
// off and why, or that they go out with an empty token; never the token.
TEST(ServeNotifier, SaysOnceWhatBecomesOfSlackNotices) {
  config::TarvConfig with_slack;
  with_slack.notify.slack = config::SlackConfig{"#ops"};
  const config::TarvConfig without_slack;
  const std::string off = "slack notifications are off";
  const std::string empty = "slack notifications are posted with an empty token";
  const std::string empty_reason =
      "SLACK_BOT_TOKEN is empty: every notice is posted with an empty bearer token, which Slack refuses; each "
      "refusal is logged as \"notification failed\"";
  struct Case {
    const char* what;
    const config::TarvConfig* config;
    std::optional<std::string> project_dir;
    bool has_notifier;
    const char* token;  // nullptr: unset
    std::optional<std::pair<std::string, std::string>> note;  // message, reason
  };
  const std::string project = "/p";
  const Case cases[] = {
      {"no slack section", &without_slack, std::nullopt, false, nullptr, std::nullopt},
      {"no project_dir", &with_slack, std::nullopt, false, "xoxb-1",
       std::pair{off, "serve was given no project_dir"}},
      {"config not read again", &with_slack, project, false, "xoxb-1",
       std::pair{off, "the tarv.yaml of project_dir could not be read again or no longer configures notify.slack"}},
      {"token unset", &with_slack, project, true, nullptr, std::pair{off, "SLACK_BOT_TOKEN is not set"}},
      {"token empty", &with_slack, project, true, "", std::pair{empty, empty_reason}},
      {"token not UTF-8", &with_slack, project, true, "xoxb-\xff", std::pair{off, "SLACK_BOT_TOKEN is not valid UTF-8"}},
      {"token only line breaks", &with_slack, project, true, "\n", std::pair{empty, empty_reason}},
      {"line break inside the token", &with_slack, project, true, "xoxb-\n1",
       std::pair{off, "SLACK_BOT_TOKEN holds a line break, which cannot be sent in an HTTP header"}},
      {"token set", &with_slack, project, true, "xoxb-1", std::nullopt},
      {"token ending in a line break", &with_slack, project, true, "xoxb-1\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Sets SLACK_BOT_TOKEN for one case only, and leaves it unset for a nullptr token. The cases
    // show that a token of only line breaks counts as empty, and a trailing "\r\n" gives no note
    // at all. A line break inside the token turns notices off.
    const tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", c.token);
    auto note = serve::slack_start_note(*c.config, c.project_dir, c.has_notifier);
    ASSERT_EQ(note.has_value(), c.note.has_value()) << c.what;
    if (!note) continue;
    EXPECT_EQ(note->message, c.note->first) << c.what;
    EXPECT_EQ(note->reason, c.note->second) << c.what;
  }
}

// Stand-ins for controller tasks.
async::Task<ControllerOutcome> hangs() {
  co_await async::sleep_for(std::chrono::hours(1));
  co_return ControllerOutcome();
}
async::Task<ControllerOutcome> fails() { co_return fail(serve::ServeError::parse("broken")); }
// The co_return makes this a coroutine, so the throw happens inside the task when it runs and not
// when throws() is called.
async::Task<ControllerOutcome> throws() {
  throw std::runtime_error("boom");
  co_return ControllerOutcome();
}
async::Task<ControllerOutcome> succeeds() { co_return ControllerOutcome(); }


// Each task gets its own TaskSet labelled "controller", so each controller is shut down as a
// separate handle.
ControllerHandle start(const async::asio::any_io_executor& executor, async::Task<ControllerOutcome> task) {
  auto handle = std::make_unique<async::TaskSet<ControllerOutcome>>(executor);
  handle->spawn("controller", std::move(task));
  return handle;
}

enum class Kind { Hangs, Fails, Throws, Succeeds };

// Starts one controller per kind on the current executor and returns, in seconds, how long
// await_controller_shutdown took. The grace value is taken as whole seconds; the timeout test
// expects the field "1s" for a grace of 1.
async::Task<double> shut_down(std::vector<Kind> kinds, std::optional<std::uint64_t> grace) {
  auto executor = co_await async::asio::this_coro::executor;
  std::vector<ControllerHandle> handles;
  for (Kind k : kinds) {
    switch (k) {
      case Kind::Hangs: handles.push_back(start(executor, hangs())); break;
      case Kind::Fails: handles.push_back(start(executor, fails())); break;
      case Kind::Throws: handles.push_back(start(executor, throws())); break;
      case Kind::Succeeds: handles.push_back(start(executor, succeeds())); break;
    }
  }
  const auto began = async::Clock::now();
  co_await serve::await_controller_shutdown(std::move(handles), grace);
  co_return std::chrono::duration<double>(async::Clock::now() - began).count();
}

TEST(ServeControllerShutdown, EachHangingControllerGetsTheWholeGracePeriod) {
  log::Capture capture;
  const double took = test::run_task(shut_down({Kind::Hangs, Kind::Succeeds, Kind::Hangs}, 1));
  // Two hanging controllers with a grace of 1 s take at least 2 s, so each one gets the full
  // second of its own rather than sharing a single deadline.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 30.0);
  auto warnings = capture.find(log::Level::Warn, "controller did not shut down within timeout, aborting");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].fields.at(0).name, "timeout");
  EXPECT_EQ(warnings[0].fields.at(0).value, "1s");
}

TEST(ServeControllerShutdown, ErrorsAndAbnormalEndsAreLoggedAndTheRestAwaited) {
  log::Capture capture;
  // With no grace period the shutdown waits for each controller to end, and all of these end by
  // themselves.
  test::run_task(shut_down({Kind::Fails, Kind::Throws, Kind::Succeeds}, std::nullopt));
  auto errors = capture.find(log::Level::Error, "controller error");
  ASSERT_EQ(errors.size(), 1u);
  // A controller that returns an error is logged with the error's display text.
  EXPECT_EQ(errors[0].fields.at(0).value, "parse error: broken");
  auto panics = capture.find(log::Level::Error, "controller task panicked");
  ASSERT_EQ(panics.size(), 1u);
  // A controller that throws is logged as panicked, and the exception's message appears in the
  // field.
  EXPECT_NE(panics[0].fields.at(0).value.find("boom"), std::string::npos);
  EXPECT_TRUE(capture.find(log::Level::Warn, "controller did not shut down within timeout, aborting").empty());
}

// A blocking job that hangs (a store call, say) until `may_end` is set.
struct HangingJob {
  // Shared with the test, which sets it only after the shutdown has returned. The 60 s cap keeps a
  // pool thread from being held forever if the flag is never set.
  std::shared_ptr<std::atomic<bool>> may_end;
  void operator()() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!*may_end && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// A controller stand-in caught inside that job.
async::Task<ControllerOutcome> inside_a_pool_job(std::shared_ptr<std::atomic<bool>> may_end) {
  // The runtime is found from the executor, to reach its pool for blocking jobs.
  auto* runtime = async::Runtime::of(co_await async::asio::this_coro::executor);
  HangingJob job{std::move(may_end)};
  co_await async::spawn_blocking(runtime->blocking(), std::move(job));
  co_return ControllerOutcome();
}

async::Task<double> shut_down_inside_a_pool_job(std::optional<std::uint64_t> grace, bool hurried) {
  auto executor = co_await async::asio::this_coro::executor;
  auto may_end = std::make_shared<std::atomic<bool>>(false);
  std::vector<ControllerHandle> handles;
  handles.push_back(start(executor, inside_a_pool_job(may_end)));
  // The second-signal check gives the same answer every time it is asked: always hurried, or
  // never.
  std::function<bool()> second_signal = [hurried] { return hurried; };
  const auto began = async::Clock::now();
  co_await serve::await_controller_shutdown(std::move(handles), grace, std::move(second_signal));
  const double took = std::chrono::duration<double>(async::Clock::now() - began).count();
  *may_end = true;
  co_return took;
}

// The grace deadline, and a second stop signal, bound the wait for a
// controller even while it waits on a blocking job that does not end.
TEST(ServeControllerShutdown, DeadlineAndSecondSignalBoundTheWaitForAControllerInABlockingJob) {
  struct Case {
    std::optional<std::uint64_t> grace;
    bool hurried;
    const char* warning;
    double at_least;
  };
  // A grace of 1 s with no second signal ends after at least one second with the timeout warning.
  // No grace with a second signal ends at once with the second-signal warning. Each case must end
  // within 5 s of its lower bound.
  const Case cases[] = {
      {1, false, "controller did not shut down within timeout, aborting", 1.0},
      {std::nullopt, true, "received a second stop signal, aborting controller", 0.0},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const double took = test::run_task(shut_down_inside_a_pool_job(c.grace, c.hurried));
    EXPECT_GE(took, c.at_least) << c.warning;
    EXPECT_LT(took, c.at_least + 5.0) << c.warning;
    EXPECT_EQ(capture.find(log::Level::Warn, c.warning).size(), 1u);
  }
}

// A controller stand-in that, once cancelled, goes on with a long
// clean-up (a release to a slow store, say) until `may_end` is set.
async::Task<ControllerOutcome> slow_to_unwind(std::shared_ptr<std::atomic<bool>> may_end) {
  // The cancelled sleep throws a system_error, which is swallowed so the controller goes on to its
  // clean-up.
  try {
    co_await async::sleep_for(std::chrono::hours(1));
  } catch (const boost::system::system_error&) {
  }
  // Resetting the cancellation state lets the clean-up sleeps below run instead of being cancelled
  // in turn.
  co_await async::asio::this_coro::reset_cancellation_state();
  const auto until = async::Clock::now() + std::chrono::seconds(60);
  while (!*may_end && async::Clock::now() < until) co_await async::sleep_for(std::chrono::milliseconds(20));
  co_return ControllerOutcome();
}

// Shuts one such controller down with a grace period of 1 s and a second
// stop signal `hurried_after` seconds into the shutdown.
async::Task<double> hurry_while_unwinding(double hurried_after) {
  auto executor = co_await async::asio::this_coro::executor;
  auto may_end = std::make_shared<std::atomic<bool>>(false);
  std::vector<ControllerHandle> handles;
  handles.push_back(start(executor, slow_to_unwind(may_end)));
  const auto began = async::Clock::now();
  // Reports a second signal once `hurried_after` seconds have passed since the shutdown began.
  std::function<bool()> second_signal = [began, hurried_after] {
    return async::Clock::now() - began >= std::chrono::duration<double>(hurried_after);
  };
  co_await serve::await_controller_shutdown(std::move(handles), 1, std::move(second_signal));
  const double took = std::chrono::duration<double>(async::Clock::now() - began).count();
  *may_end = true;
  co_return took;
}

// A second stop signal that comes while a controller cut off at its grace
// deadline still unwinds takes effect at once: it was ignored until the
// unwind limit (5 s) had passed.
TEST(ServeControllerShutdown, ASecondSignalAfterAGraceDeadlineTakesEffectAtOnce) {
  log::Capture capture;
  // The grace deadline passes at 1 s and the second signal comes at 1.5 s. Ending before 4.5 s
  // shows the signal took effect at once, well before the 5 s unwind limit.
  const double took = test::run_task(hurry_while_unwinding(1.5));
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(capture.find(log::Level::Warn, "controller did not shut down within timeout, aborting").size(), 1u);
  EXPECT_EQ(capture.find(log::Level::Warn, "received a second stop signal, aborting controller").size(), 1u);
}

// A controller stand-in in a long wait (a running sync, say) that ends
// only when cancelled, counting the ends.
async::Task<ControllerOutcome> runs_until_cancelled(std::shared_ptr<std::atomic<int>> ended) {
  // The destructor runs when the coroutine frame is destroyed. It counts the end whether the sleep
  // was cancelled or the task was destroyed some other way.
  struct Count {
    std::shared_ptr<std::atomic<int>> ended;
    ~Count() { ++*ended; }
  } count{std::move(ended)};
  co_await async::sleep_for(std::chrono::hours(1));
  co_return ControllerOutcome();
}

async::Task<double> hurry_many(std::size_t controllers, std::shared_ptr<std::atomic<int>> ended) {
  auto executor = co_await async::asio::this_coro::executor;
  std::vector<ControllerHandle> handles;
  for (std::size_t i = 0; i < controllers; ++i) handles.push_back(start(executor, runs_until_cancelled(ended)));
  // The signal is reported from the very start, and the grace of 60 s is far longer than the test
  // allows. Only the second signal can make this shutdown end quickly.
  std::function<bool()> second_signal = [] { return true; };
  const auto began = async::Clock::now();
  co_await serve::await_controller_shutdown(std::move(handles), 60, std::move(second_signal));
  co_return std::chrono::duration<double>(async::Clock::now() - began).count();
}

// A second stop signal cancels every controller at once: the wait does
// not grow with their number (one at a time, 300 took over 15 s).
TEST(ServeControllerShutdown, ASecondSignalCancelsEveryControllerAtOnce) {
  log::Capture capture;
  auto ended = std::make_shared<std::atomic<int>>(0);
  const double took = test::run_task(hurry_many(300, ended));
  EXPECT_LT(took, 5.0);
  // Every controller must actually have ended, not merely been left behind by the shutdown.
  EXPECT_EQ(ended->load(), 300);
  auto warnings = capture.find(log::Level::Warn, "received a second stop signal, aborting controller");
  ASSERT_EQ(warnings.size(), 1u);
  // One warning covers all controllers, and its first field holds how many were aborted.
  EXPECT_EQ(warnings[0].fields.at(0).value, "300");
}

}  // namespace

}  // namespace serve_run_test
