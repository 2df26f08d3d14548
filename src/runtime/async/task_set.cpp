/*
 * Turns the exception that ended a task into a TaskFailure. A null pointer (a task that ended with
 * no value and no exception) and operation_aborted both count as cancellation; any other error is
 * a failure carrying its message.
 */
#include "runtime/async/task_set.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::async {

TaskFailure describe_task_failure(std::exception_ptr error) {
  if (!error) return TaskFailure{true, "task was cancelled"};
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return TaskFailure{true, "task was cancelled"};
    return TaskFailure{false, e.what()};
  } catch (const std::exception& e) {
    return TaskFailure{false, e.what()};
  } catch (...) {
    return TaskFailure{false, "task failed with an unknown exception"};
  }
}

}  // namespace tarv::async
