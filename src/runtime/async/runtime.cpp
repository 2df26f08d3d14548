#include "runtime/async/runtime.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/util/internal_failure.hpp"

namespace tarv::async {

Runtime::Runtime(unsigned workers)
    : pool_(workers ? workers : 1), blocking_(std::make_shared<BlockingPool>(512)) {}

Runtime::~Runtime() { shutdown(); }

Expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  unsigned n = std::thread::hardware_concurrency();
  try {
    return std::make_unique<Runtime>(n ? n : 1);
  } catch (const std::system_error& e) {
    return fail(std::string(e.code().message()));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

void Runtime::shutdown() {
  if (shut_) return;
  shut_ = true;
  pool_.stop();
  blocking_->shutdown();
  pool_.join();
}

namespace {

struct SharedSlot {
  std::once_flag once;
  Runtime* runtime = nullptr;  // never destroyed: lives as long as the process
  bool failed = false;
  std::string failure;
};

SharedSlot& slot() {
  static SharedSlot* s = new SharedSlot();
  return *s;
}

}  // namespace

Runtime& shared_runtime() {
  SharedSlot& s = slot();
  bool first = false;
  std::call_once(s.once, [&] {
    first = true;
    auto r = Runtime::create();
    if (r) {
      s.runtime = r.value().release();
    } else {
      s.failed = true;
      s.failure = r.error();
    }
  });
  if (s.failed) {
    if (first) throw InternalFailure("failed to create the asynchronous runtime: " + s.failure);
    throw InternalFailure("the shared runtime is unusable: its initialisation failed earlier");
  }
  return *s.runtime;
}

}  // namespace tarv::async
