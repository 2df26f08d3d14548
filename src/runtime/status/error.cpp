/*
 * Converts each wrapped error into a StatusError by tagging its code and copying its display text.
 */
#include "runtime/status/error.hpp"

#include "runtime/compile/error.hpp"
#include "runtime/log/error.hpp"
#include "runtime/storage/error.hpp"

namespace tarv::status {

StatusError::StatusError(const compile::CompileError& e) : code(Code::Compile), text(e.display()) {}
StatusError::StatusError(const storage::StorageError& e) : code(Code::Storage), text(e.display()) {}
StatusError::StatusError(const log::LogError& e) : code(Code::Log), text(e.display()) {}

}  // namespace tarv::status
