// Ctrl-C and SIGTERM as the stop request of a long-running call.
//
// While a StopSignals object lives, SIGINT and SIGTERM no longer do what
// the process had them do (the host interpreter's handler, the default
// action): they are counted, and `wait_for_stop_signal` completes. The
// destructor puts back exactly the dispositions found at installation
// (handler, flags and mask), so that afterwards Ctrl-C in the host
// behaves as before. Several objects may live at once (one per call);
// the first one saves the dispositions and the last one restores them.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/async/awaitable.hpp"

namespace tarv::serve {

class StopSignals {
 public:
  // Installs the handling; nullptr when it cannot be installed (then
  // nothing was changed).
  static std::unique_ptr<StopSignals> install();

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether SIGINT or SIGTERM arrived since this object was made.
  bool received() const;

 private:
  explicit StopSignals(std::uint64_t baseline) : baseline_(baseline) {}
  std::uint64_t baseline_;
};

// Completes once `signals` has received a stop signal (at once when it
// already has, and at once when there is no handling at all: without it
// the run could never be stopped). Ends with operation_aborted when
// cancelled. `signals` must outlive the wait.
async::Task<void> wait_for_stop_signal(const StopSignals* signals);

}  // namespace tarv::serve
