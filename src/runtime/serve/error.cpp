/*
 * Wraps the errors of the compile, evaluate, sync and storage layers into a ServeError, keeping
 * each one's display text under its matching code. display then prefixes that text with a label
 * chosen by the code.
 */
#include "runtime/serve/error.hpp"

#include "runtime/compile/error.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/sync/error.hpp"

namespace tarv::serve {

ServeError::ServeError(const compile::CompileError& e) : code(Code::Compile), text(e.display()) {}
ServeError::ServeError(const evaluate::EvaluateError& e) : code(Code::Evaluate), text(e.display()) {}
ServeError::ServeError(const sync::SyncError& e) : code(Code::Sync), text(e.display()) {}
ServeError::ServeError(const storage::StorageError& e) : code(Code::Storage), text(e.display()) {}

std::string ServeError::display() const {
  switch (code) {
    case Code::Compile: return "compile error: " + text;
    case Code::Evaluate: return "evaluate error: " + text;
    case Code::Io: return "io error: " + text;
    case Code::Sync: return "sync error: " + text;
    case Code::Parse: return "parse error: " + text;
    case Code::Storage: return "storage error: " + text;
    case Code::LogStore: return "failed to open log store: " + text;
  }
  // Reached only when `code` holds a value outside the listed enumerators; this fallback text
  // carries no detail.
  return "serve error";
}

}  // namespace tarv::serve
