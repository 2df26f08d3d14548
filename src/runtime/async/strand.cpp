/*
 * Peels task strands off an executor, so that each new task strand sits directly on the bare
 * workers and never inside another task's strand.
 */
#include "runtime/async/strand.hpp"

namespace tarv::async {

asio::any_io_executor workers_of(const asio::any_io_executor& executor) {
  asio::any_io_executor under = executor;
  while (const auto* strand = under.target<TaskStrand>()) under = strand->get_inner_executor();
  return under;
}

TaskStrand new_task_strand(const asio::any_io_executor& executor) { return TaskStrand(workers_of(executor)); }

bool is_task_strand(const asio::any_io_executor& executor) { return executor.target<TaskStrand>() != nullptr; }

}  // namespace tarv::async
