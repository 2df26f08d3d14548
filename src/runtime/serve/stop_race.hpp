// A job of the serve run raced against the stop signals: the start-up
// (against the first signal) and the final export (against the second).
// Whatever the job says, value or failure, ends the race at once and
// reaches the caller; the signal never waits on a failed job.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "runtime/async/race.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/serve/stop_signals.hpp"

namespace tarv::serve {

// Runs `job` unless `signals` reaches `count` stop signals first (nullopt:
// the job is cancelled and has unwound). The job's exception is rethrown.
// Without any signal handling the job just runs.
template <class T>
async::Task<std::optional<async::JobValue<T>>> unless_stop_signal(async::Task<T> job, const StopSignals* signals,
                                                                  std::uint64_t count = 1) {
  if (!signals) co_return co_await async::race_job(std::move(job), async::sleep_until(async::Clock::time_point::max()));
  if (signals->count() >= count) co_return std::nullopt;
  co_return co_await async::race_job(std::move(job), wait_for_stop_signal(signals, count));
}

// The final export, abandoned on a second stop signal (WARN "received a
// second stop signal, final export abandoned"); an export that throws is
// one WARN "final export failed" with field `e`. Never fails.
async::Task<void> export_unless_stopped(async::Task<void> final_export, const StopSignals* signals);

}  // namespace tarv::serve
