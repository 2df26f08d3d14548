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

#include <atomic>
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
  bool received() const { return count() > 0; }
  // How many of them arrived since this object was made, plus those
  // added with `add_caught`.
  std::uint64_t count() const;

  // Counts one stop signal that someone else caught before this object
  // took the signals over (the host interpreter's handler, say, which
  // only notes a Ctrl-C while a call holds the interpreter) as arrived.
  void add_caught() { caught_.fetch_add(1); }

 private:
  explicit StopSignals(std::uint64_t baseline) : baseline_(baseline) {}
  std::uint64_t baseline_;
  std::atomic<std::uint64_t> caught_{0};
};

// Completes once `signals` has received `count` stop signals (at once
// when it already has). Without any handling at all the first signal
// counts as come (else the run could never be stopped) and later ones
// never come. Ends with operation_aborted when cancelled. `signals` must
// outlive the wait.
async::Task<void> wait_for_stop_signal(const StopSignals* signals, std::uint64_t count = 1);

}  // namespace tarv::serve
