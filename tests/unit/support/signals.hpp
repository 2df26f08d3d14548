// Test helper: lets SIGINT and SIGTERM through to the calling thread for
// the life of the object, and puts its earlier mask back afterwards.
//
// A signal mask is inherited: a test binary started by a parent that
// blocks SIGINT or SIGTERM has them blocked on every thread, and a signal
// a test raises then stays pending instead of reaching the handling
// under test. A test that raises one of them holds this object on the
// thread that raises it (threads it starts afterwards inherit the mask).
#pragma once

#include <pthread.h>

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

}  // namespace tarv::test
