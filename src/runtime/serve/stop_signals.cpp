/*
 * Counts SIGINT and SIGTERM in one process-wide atomic while any StopSignals object holds the
 * installation: the first holder saves the old dispositions, and the last one's destructor
 * restores them, both under one mutex. Each object subtracts the arrival count it saw at creation,
 * so count() reports only later arrivals plus those added by hand. Waiting polls that count on a
 * timer instead of waking from the handler.
 */
#include "runtime/serve/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::serve {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr std::chrono::milliseconds kPollPeriod{50};

// Bumped by the handler; lock-free, so safe inside a signal handler.
std::atomic<std::uint64_t> g_arrivals{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_arrivals.fetch_add(1, std::memory_order_relaxed); }

struct Installation {
  std::mutex mu;
  int holders = 0;
  struct sigaction saved[std::size(kSignals)] = {};
};

Installation& installation() {
  static Installation* const value = new Installation();  // never destroyed: used until exit
  return *value;
}

void restore(Installation& inst, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) sigaction(kSignals[i], &inst.saved[i], nullptr);
}

}  // namespace

std::unique_ptr<StopSignals> StopSignals::install() {
  Installation& inst = installation();
  std::lock_guard lock(inst.mu);
  if (inst.holders == 0) {
    struct sigaction ours = {};
    ours.sa_handler = on_stop_signal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      // A failure at signal i leaves only entries 0..i-1 replaced, so restoring i entries undoes
      // exactly those, and the holder count stays unchanged.
      if (sigaction(kSignals[i], &ours, &inst.saved[i]) != 0) {
        restore(inst, i);
        return nullptr;
      }
    }
  }
  ++inst.holders;
  return std::unique_ptr<StopSignals>(new StopSignals(g_arrivals.load()));
}

StopSignals::~StopSignals() {
  Installation& inst = installation();
  std::lock_guard lock(inst.mu);
  if (--inst.holders == 0) restore(inst, std::size(kSignals));
}

std::uint64_t StopSignals::count() const { return g_arrivals.load() - baseline_ + caught_.load(); }

async::Task<void> wait_for_stop_signal(const StopSignals* signals, std::uint64_t count) {
  // Without handling, a count of 1 completes at once, while any higher count loops until
  // cancelled.
  if (!signals && count <= 1) co_return;
  auto executor = co_await async::asio::this_coro::executor;
  async::asio::steady_timer timer(executor);
  while (!signals || signals->count() < count) {
    timer.expires_after(kPollPeriod);
    co_await timer.async_wait(async::asio::use_awaitable);
  }
}

}  // namespace tarv::serve
