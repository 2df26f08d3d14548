/*
 * Runs the final export unless a second stop signal arrives first, turning either a thrown
 * exception or abandonment into a single warning.
 */
#include "runtime/serve/stop_race.hpp"

#include <exception>

#include "runtime/serve/serve_run.hpp"
#include "runtime/trace/event.hpp"

namespace tarv::serve {

async::Task<void> export_unless_stopped(async::Task<void> final_export, const StopSignals* signals) {
  std::optional<std::monostate> done;
  try {
    done = co_await unless_stop_signal(std::move(final_export), signals, 2);
  } catch (const std::exception& e) {
    log::warn(kServeTarget, "final export failed", {{"e", e.what()}});
    co_return;
  }
  // An empty result means the signal won and the export was cancelled.
  if (!done) log::warn(kServeTarget, "received a second stop signal, final export abandoned");
}

}  // namespace tarv::serve
