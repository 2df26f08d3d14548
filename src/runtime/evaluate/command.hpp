// Command conditions: a program whose exit status decides.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::evaluate {

// Runs `run` (program first, then its arguments, no shell) with this
// process's environment plus `env`, current directory and standard
// streams, and waits for it without a time limit. Exit code 0: ready;
// another code: drifted "'{program}' exited with code {code}"; ended by a
// signal: drifted "'{program}' exited with code signal". A program that
// cannot be started (or an empty `run`) is EvaluateError::Command.
// Abandoning the wait kills and reaps the child.
async::Task<Expected<ConditionStatus, EvaluateError>> evaluate_command(
    std::vector<std::string> run, std::unordered_map<std::string, std::string> env);

}  // namespace tarv::evaluate
