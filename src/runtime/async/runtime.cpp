#include "runtime/async/runtime.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "runtime/async/detached.hpp"
#include "runtime/util/internal_failure.hpp"

namespace tarv::async {

namespace {

// Ties a worker pool to the Runtime that owns it.
class Owner : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  Owner(asio::execution_context& context, Runtime* runtime = nullptr) : service(context), runtime(runtime) {}
  void shutdown() override {}
  Runtime* const runtime;
};

}  // namespace

Runtime::Runtime(unsigned workers, std::chrono::milliseconds detached_unwind)
    : pool_(workers ? workers : 1),
      detached_unwind_(detached_unwind),
      blocking_(std::make_shared<BlockingPool>(512, this)) {
  asio::make_service<Owner>(pool_, this);
}

Runtime* Runtime::of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
  if (!asio::has_service<Owner>(context)) return nullptr;
  return asio::use_service<Owner>(context).runtime;
}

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
  // Detached tasks get a moment to unwind from their cancellation (a
  // child process killed, a transfer aborted) while the workers still run.
  cancel_detached(pool_, detached_unwind_);
  blocking_->shutdown();
  // Those the blocking jobs started meanwhile were cancelled as they
  // started: they get the same wait.
  cancel_detached(pool_, detached_unwind_);
  pool_.stop();
  pool_.join();
}

namespace {

struct SharedSlot {
  std::once_flag once;
  Runtime* runtime = nullptr;  // never destroyed: lives as long as the process
  bool failed = false;
  bool ended = false;  // by end_shared_runtime
  std::string failure;
};

SharedSlot& slot() {
  static SharedSlot* s = new SharedSlot();
  return *s;
}

// Destroys the runtime, then tells the waiter.
struct EndRuntime {
  Runtime* runtime;
  std::shared_ptr<std::promise<void>> done;
  void operator()() const {
    delete runtime;
    done->set_value();
  }
};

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
    if (s.ended) throw InternalFailure("the shared runtime has ended: the process is exiting");
    throw InternalFailure("the shared runtime is unusable: its initialisation failed earlier");
  }
  return *s.runtime;
}

std::shared_ptr<BlockingPool> blocking_pool_for(const asio::any_io_executor& executor) {
  if (Runtime* runtime = Runtime::of(executor)) return runtime->blocking();
  return shared_runtime().blocking();
}

bool end_shared_runtime(std::chrono::milliseconds limit) {
  SharedSlot& s = slot();
  std::call_once(s.once, [] {});  // none made yet: none will be
  Runtime* runtime = std::exchange(s.runtime, nullptr);
  s.failed = true;
  s.ended = true;
  if (!runtime) return true;
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // On a thread of its own, so that a blocking job that does not end
  // cannot hold the caller (the exiting process) beyond `limit`.
  std::thread(EndRuntime{runtime, std::move(done)}).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace tarv::async
