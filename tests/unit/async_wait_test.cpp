#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/async/detached.hpp"
#include "runtime/async/doorbell.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/select.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/async/watch.hpp"
#include "support/async.hpp"

namespace async_wait_test {

using namespace tarv::async;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// ---- watch ----------------------------------------------------------------

namespace {

Task<std::vector<WatchEvent>> watch_sequence() {
  auto [tx, rx] = make_watch<int>(co_await asio::this_coro::executor, 0);
  std::vector<WatchEvent> seen;
  EXPECT_FALSE(rx.ready());
  tx.send(1);
  tx.send(2);  // merged with the first: only the latest value is kept
  seen.push_back(co_await rx.changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.ready());
  auto late = tx.subscribe();  // has seen 2 already
  EXPECT_FALSE(late.ready());
  tx.send(3);
  {
    auto gone = std::move(tx);  // the sender goes with a change unseen
  }
  seen.push_back(co_await rx.changed());  // the change first ...
  seen.push_back(co_await rx.changed());  // ... then the closure
  seen.push_back(co_await rx.changed());  // and it stays closed
  EXPECT_EQ(rx.borrow(), 3);
  co_return seen;
}

Task<WatchEvent> wait_for_change(WatchReceiver<bool> rx) { co_return co_await rx.changed(); }

Task<std::vector<WatchEvent>> waiting_receivers_wake() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_watch<bool>(ex, false);
  TaskSet<WatchEvent> set(ex);
  set.spawn("a", wait_for_change(rx));
  set.spawn("b", wait_for_change(tx.subscribe()));
  co_await sleep_for(20ms);
  tx.send(true);
  std::vector<WatchEvent> out;
  out.push_back((co_await set.next()).outcome->value());
  out.push_back((co_await set.next()).outcome->value());
  set.spawn("c", wait_for_change(tx.subscribe()));
  co_await sleep_for(20ms);
  tx.close();
  out.push_back((co_await set.next()).outcome->value());
  co_return out;
}

}  // namespace

TEST(Watch, ReportsTheLatestChangeThenClosure) {
  using E = WatchEvent;
  EXPECT_EQ(tarv::test::run_task(watch_sequence()), (std::vector<E>{E::Changed, E::Changed, E::Closed, E::Closed}));
}

TEST(Watch, WaitingReceiversWakeOnSendAndOnClose) {
  using E = WatchEvent;
  EXPECT_EQ(tarv::test::run_task(waiting_receivers_wake()), (std::vector<E>{E::Changed, E::Changed, E::Closed}));
}

// ---- a wake-up right after a cancelled wait ------------------------------

namespace {

// The first wait is cancelled (its time runs out) while nothing was
// rung; the ring that follows must still end the next wait.
Task<std::vector<bool>> doorbell_rung_after_a_cancelled_wait() {
  detail::Doorbell bell(co_await asio::this_coro::executor);
  std::vector<bool> ended;
  ended.push_back((co_await with_timeout(bell.wait(), 20ms)).has_value());
  bell.ring();
  ended.push_back((co_await with_timeout(bell.wait(), 20s)).has_value());
  // The ring was taken: nothing is left over for a later wait.
  ended.push_back((co_await with_timeout(bell.wait(), 20ms)).has_value());
  co_return ended;
}

}  // namespace

TEST(Doorbell, ARingRightAfterACancelledWaitIsSeen) {
  EXPECT_EQ(tarv::test::run_task(doorbell_rung_after_a_cancelled_wait()), (std::vector<bool>{false, true, false}));
}

// ---- timers -----------------------------------------------------------------

namespace {

Task<int> after(int v, Clock::duration d) {
  co_await sleep_for(d);
  co_return v;
}

Task<bool> time_outs() {
  auto fast = co_await with_timeout(after(7, 1ms), 20s);
  EXPECT_TRUE(fast);
  if (fast) {
    EXPECT_EQ(*fast, 7);
  }
  auto start = Clock::now();
  auto slow = co_await with_timeout(after(7, 60s), 30ms);
  EXPECT_FALSE(slow);
  // The loser (a 60 s sleep) is cancelled, not waited for.
  co_return Clock::now() - start < 10s;
}

}  // namespace

TEST(Timer, TimeOutCancelsTheSlowOperationPromptly) { EXPECT_TRUE(tarv::test::run_task(time_outs())); }

namespace {

struct JobFailed : std::runtime_error {
  JobFailed() : std::runtime_error("job failed") {}
};

Task<int> failing_job() {
  co_await sleep_for(1ms);
  throw JobFailed();
}

Task<void> failing_void_job() {
  co_await sleep_for(1ms);
  throw JobFailed();
}

Task<void> void_job() { co_await sleep_for(1ms); }

// What each race gave: its value, "nothing" when the other side came
// first, or the exception's text.
Task<std::vector<std::string>> races() {
  std::vector<std::string> seen;
  auto note = [&seen](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      seen.push_back(x.what());
    }
  };
  // A job that fails long before the other side ends: its failure ends
  // the race, and is not lost to a time-out.
  try {
    co_await with_timeout(failing_job(), 5s);
    seen.push_back("no exception");
  } catch (...) {
    note(std::current_exception());
  }
  try {
    co_await race_job(failing_void_job(), sleep_for(1h));
    seen.push_back("no exception");
  } catch (...) {
    note(std::current_exception());
  }
  auto value = co_await race_job(after(7, 1ms), sleep_for(1h));
  seen.push_back(value ? std::to_string(*value) : "nothing");
  auto done = co_await race_job(void_job(), sleep_for(1h));
  seen.push_back(done ? "done" : "nothing");
  auto other_first = co_await race_job(after(7, 1h), sleep_for(1ms));
  seen.push_back(other_first ? std::to_string(*other_first) : "nothing");
  co_return seen;
}

}  // namespace

TEST(Timer, AFailingJobEndsItsRaceWithItsException) {
  EXPECT_EQ(tarv::test::run_task(races()),
            (std::vector<std::string>{"job failed", "job failed", "7", "done", "nothing"}));
}

// ---- first of several -----------------------------------------------------------

namespace {

SelectEvent fixed(bool ready) {
  SelectEvent e;
  e.ready = [ready] { return ready; };
  e.wait = [] { return sleep_until(Clock::time_point::max()); };
  return e;
}

}  // namespace

TEST(Select, PickReadyTriesEventsInCyclicOrderFromTheStart) {
  struct Case {
    std::vector<int> ready;  // 1 ready, 0 not, -1 left out
    std::size_t start;
    std::optional<std::size_t> picked;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, 0, 0}, {{1, 1, 1, 1}, 2, 2}, {{0, 0, 1, 0}, 3, 2},
      {{1, 0, 0, 0}, 1, 0}, {{0, 0, 0, 0}, 1, std::nullopt}, {{-1, 1, -1, 0}, 2, 1},
  };
  for (const auto& c : cases) {
    std::vector<SelectEvent> events;
    for (int r : c.ready) events.push_back(r < 0 ? SelectEvent{} : fixed(r == 1));
    EXPECT_EQ(pick_ready(events, c.start), c.picked);
  }
}

namespace {

Task<std::set<std::size_t>> firsts_over_many_waits() {
  std::set<std::size_t> firsts;
  for (int i = 0; i < 400; ++i) {
    std::vector<SelectEvent> events = {fixed(true), fixed(true), fixed(true), fixed(true)};
    firsts.insert(co_await select_ready(std::move(events)));
  }
  co_return firsts;
}

Task<std::size_t> waits_for_the_first_to_happen() {
  auto ex = co_await asio::this_coro::executor;
  auto channel = make_watch<bool>(ex, false);
  auto& tx = channel.first;
  auto& rx = channel.second;
  TaskSet<int> set(ex);
  set.spawn("t", after(1, 60s));
  std::vector<SelectEvent> events(4);
  events[0] = deadline_event(std::nullopt);  // no due time: never happens
  events[1].ready = [&set] { return set.ready(); };
  events[1].wait = [&set] { return set.wait_ready(); };
  events[2] = deadline_event(Clock::now() + 60s);
  events[3].ready = [&rx] { return rx.ready(); };
  events[3].wait = [&rx] { return rx.wait_ready(); };
  auto copy = events;
  auto first = co_await with_timeout(select_ready(std::move(copy)), 30ms);
  EXPECT_FALSE(first);  // nothing happened yet
  tx.send(true);
  std::size_t picked = co_await select_ready(std::move(events));
  // The waits that lost were cancelled without taking anything.
  EXPECT_EQ(rx.take(), WatchEvent::Changed);
  co_return picked;
}

}  // namespace

TEST(Select, EveryReadyEventIsTakenFirstSometimes) {
  EXPECT_EQ(tarv::test::run_task(firsts_over_many_waits()), (std::set<std::size_t>{0, 1, 2, 3}));
}

TEST(Select, WaitsUntilOneEventHappens) { EXPECT_EQ(tarv::test::run_task(waits_for_the_first_to_happen()), 3u); }

// ---- detached tasks ---------------------------------------------------------------

namespace {

Task<void> sleep_long(std::shared_ptr<std::atomic<int>> live, std::shared_ptr<std::atomic<bool>> woke) {
  ++*live;
  struct Down {
    std::shared_ptr<std::atomic<int>> live;
    ~Down() { --*live; }
  } down{live};
  co_await sleep_for(60s);
  *woke = true;
}

}  // namespace

TEST(Detached, RuntimeShutdownCancelsDetachedTasks) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto woke = std::make_shared<std::atomic<bool>>(false);
  {
    // Shutdown waits for the tasks as long as they take to end (an hour
    // at most): so they end before the workers stop on any machine, and
    // one that was not cancelled would wake after its minute.
    Runtime rt(2, std::chrono::hours(1));
    spawn_detached(rt.executor(), sleep_long(live, woke));
    spawn_detached(rt.executor(), sleep_long(live, woke));
    auto deadline = Clock::now() + 60s;
    while (live->load() != 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(live->load(), 2);
    EXPECT_EQ(detached_count(asio::query(rt.executor(), asio::execution::context)), 2u);
    rt.shutdown();
    EXPECT_EQ(live->load(), 0);  // unwound before the workers stopped
    EXPECT_EQ(detached_count(asio::query(rt.executor(), asio::execution::context)), 0u);
  }
  EXPECT_FALSE(woke->load());
}

// A context that ends while detached tasks are still registered (their
// cancellation never came, or came too late: a worker stuck past the
// grace, the process exiting with the shared runtime alive) drops their
// frames and then destroys its services; the registry's hold on those
// tasks goes without touching a service that is already gone. Under
// AddressSanitizer a strand released after the strand service is a
// heap-use-after-free.
TEST(Detached, AContextEndingWithTasksStillRegisteredLetsThemGoSafely) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto woke = std::make_shared<std::atomic<bool>>(false);
  {
    // A bare pool: the detached task is the first user of a strand on it.
    asio::thread_pool pool(2);
    spawn_detached(pool.get_executor(), sleep_long(live, woke));
    spawn_detached(pool.get_executor(), sleep_long(live, woke));
    auto deadline = Clock::now() + 60s;
    while (live->load() != 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(live->load(), 2);
    EXPECT_EQ(detached_count(pool), 2u);
    pool.stop();  // no cancellation: both stay registered
    pool.join();
  }
  EXPECT_EQ(live->load(), 0);  // their frames were dropped with the pool
  EXPECT_FALSE(woke->load());
}

namespace {

// Counts the coroutine frames that held it: a task's parameters live in
// its frame from the call that makes it, before its body ever runs, until
// the frame is destroyed.
struct FrameMark {
  explicit FrameMark(std::shared_ptr<std::atomic<int>> gone) : gone(std::move(gone)) {}
  FrameMark(FrameMark&& other) noexcept : gone(std::move(other.gone)) {}
  FrameMark(const FrameMark&) = delete;
  FrameMark& operator=(const FrameMark&) = delete;
  FrameMark& operator=(FrameMark&&) = delete;
  ~FrameMark() {
    if (gone) ++*gone;
  }
  std::shared_ptr<std::atomic<int>> gone;
};

// A task that ignores its cancellation, as a task stuck in a wait that
// nothing cancels would: the runtime's shutdown can only drop it. It
// sleeps, or waits on a doorbell of its own that nobody rings, so that the
// wait it is parked in is held by what its own frame owns.
enum class DeafWait { Sleep, Doorbell };

Task<void> deaf(DeafWait how, [[maybe_unused]] FrameMark mark, std::shared_ptr<std::atomic<int>> live,
                std::shared_ptr<std::atomic<bool>> woke) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  ++*live;
  struct Down {
    std::shared_ptr<std::atomic<int>> live;
    ~Down() { --*live; }
  } down{live};
  if (how == DeafWait::Sleep) {
    co_await sleep_for(std::chrono::hours(1));
  } else {
    auto bell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
    co_await bell->wait();
  }
  *woke = true;
}

Task<void> count_start([[maybe_unused]] FrameMark mark, std::shared_ptr<std::atomic<int>> started) {
  ++*started;
  co_return;
}

}  // namespace

// A runtime that stops its workers while detached tasks still run (they
// ignore their cancellation here; on a loaded machine their unwinding may
// simply not have come round yet) drops them: they never resume, and
// their frames, with all they own, are gone once the runtime is.
TEST(Detached, TasksARuntimeDropsAreDestroyedWithAllTheyOwn) {
  constexpr int kEach = 50;
  auto gone = std::make_shared<std::atomic<int>>(0);
  auto live = std::make_shared<std::atomic<int>>(0);
  auto woke = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2, 0ms);
    auto& context = asio::query(rt.executor(), asio::execution::context);
    for (int i = 0; i < kEach; ++i) {
      spawn_detached(rt.executor(), deaf(DeafWait::Sleep, FrameMark(gone), live, woke));
      spawn_detached(rt.executor(), deaf(DeafWait::Doorbell, FrameMark(gone), live, woke));
    }
    auto deadline = Clock::now() + 60s;
    while (live->load() != 2 * kEach && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(live->load(), 2 * kEach);
    rt.shutdown();
    // The workers have stopped: the tasks are dropped, not ended.
    EXPECT_EQ(detached_count(context), static_cast<std::size_t>(2 * kEach));
    EXPECT_EQ(gone->load(), 0);
    EXPECT_EQ(live->load(), 2 * kEach);
  }
  EXPECT_EQ(gone->load(), 2 * kEach);
  EXPECT_EQ(live->load(), 0);
  EXPECT_FALSE(woke->load());
}

// Tasks whose start never ran, because the workers stopped first (here
// the one worker is busy until then), never begin their body; their
// frames, made when the tasks were, still go with the context.
TEST(Detached, TasksWhoseStartNeverRanGoWithTheContext) {
  constexpr int kTasks = 1000;
  auto gone = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  {
    asio::thread_pool pool(1);
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    asio::post(pool, [&] {
      busy = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!busy) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kTasks; ++i) spawn_detached(pool.get_executor(), count_start(FrameMark(gone), started));
    cancel_detached(pool, 0ms);  // queued behind the starts, which never run
    EXPECT_EQ(detached_count(pool), static_cast<std::size_t>(kTasks));
    pool.stop();
    release = true;
    pool.join();
    EXPECT_EQ(gone->load(), 0);
  }
  EXPECT_EQ(started->load(), 0);
  EXPECT_EQ(gone->load(), kTasks);
}

namespace {

Task<void> short_wait([[maybe_unused]] FrameMark mark, std::shared_ptr<std::atomic<int>> started,
                      std::shared_ptr<std::atomic<int>> ended) {
  ++*started;
  struct Count {
    std::shared_ptr<std::atomic<int>> ended;
    ~Count() { ++*ended; }
  } count{ended};
  co_await sleep_for(1ms);
}

}  // namespace

// Detached tasks started on one thread while another cancels them (a
// blocking job that sends a notice while the runtime shuts down): a task
// cancelled before its body started, or whose body ended before it ever
// waited, ends quietly like any other. The shutdown waits as long as they
// take (an hour at most), so every one of them runs and ends on any
// machine.
TEST(Detached, TasksStartedWhileTheRuntimeCancelsThemEndQuietly) {
  constexpr int kTasks = 20000;
  auto gone = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(4, std::chrono::hours(1));
    auto& context = asio::query(rt.executor(), asio::execution::context);
    std::atomic<bool> done{false};
    std::thread starter([&] {
      for (int i = 0; i < kTasks; ++i) spawn_detached(rt.executor(), short_wait(FrameMark(gone), started, ended));
      done = true;
    });
    while (!done) cancel_detached(context, 0ms);
    starter.join();
    rt.shutdown();
    EXPECT_EQ(detached_count(context), 0u);
    EXPECT_EQ(gone->load(), kTasks);
  }
  EXPECT_EQ(started->load(), kTasks);
  EXPECT_EQ(ended->load(), kTasks);
}

}  // namespace async_wait_test
