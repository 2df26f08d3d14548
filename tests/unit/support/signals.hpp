// Test helpers for a signal's process-wide state.
//
// StopSignalsUnblocked lets SIGINT and SIGTERM through to the calling
// thread for the life of the object, and puts its earlier mask back
// afterwards. A signal mask is inherited: a test binary started by a
// parent that blocks SIGINT or SIGTERM has them blocked on every thread,
// and a signal a test raises then stays pending instead of reaching the
// handling under test. A test that raises one of them holds this object
// on the thread that raises it (threads it starts afterwards inherit the
// mask).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace tarv::test {

class StopSignalsUnblocked {
 public:
  StopSignalsUnblocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, &before_);
  }
  ~StopSignalsUnblocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsUnblocked(const StopSignalsUnblocked&) = delete;
  StopSignalsUnblocked& operator=(const StopSignalsUnblocked&) = delete;

 private:
  sigset_t before_{};
};

// A disposition: `handler` (or SIG_IGN, SIG_DFL) with `flags`, masking
// nothing more while it runs.
inline struct sigaction signal_action(void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  return action;
}

// Sets `sig`'s disposition for the life of the object, and puts the one
// before back afterwards (also when an assertion ends the test early).
class SignalDisposition {
 public:
  SignalDisposition(int sig, const struct sigaction& wanted) : sig_(sig) { ::sigaction(sig, &wanted, &before_); }
  ~SignalDisposition() { ::sigaction(sig_, &before_, nullptr); }
  SignalDisposition(const SignalDisposition&) = delete;
  SignalDisposition& operator=(const SignalDisposition&) = delete;

 private:
  int sig_;
  struct sigaction before_ {};
};

}  // namespace tarv::test
