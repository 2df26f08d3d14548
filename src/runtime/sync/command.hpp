// One sync stage as a child process.
#pragma once

#include <cstddef>

#include "runtime/async/awaitable.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/sync/stage.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::sync {

// What a stage keeps of each output stream, in bytes: the stream's first
// half of this and its last half. The bytes between them are read (the
// child never waits on a full pipe) but not kept: one line in their place,
// "[... N bytes cut ...]", says how many there were.
inline constexpr std::size_t kStageOutputLimit = 8 * 1024 * 1024;

// Runs the step's program (first of `args`, the rest passed unchanged, no
// shell) with this process's environment plus the step's `env`, the
// current directory, standard input from the null device and both output
// streams captured up to kStageOutputLimit each. The stage ends when the
// process has exited and both streams are closed. The exit code is -1
// when the process was ended by a signal; captured bytes that are not
// UTF-8 become U+FFFD.
// A program that does not start is SyncError::Spawn ("{program}: {os
// message}"), a step without a program too; a failure while waiting is
// SyncError::Io, running out of memory for the output too (ENOMEM; the
// process is killed when it is still running).
async::Task<Expected<StageResult, SyncError>> execute_step(Stage stage, kind::SyncStep step);

}  // namespace tarv::sync
