// The error of the reconciliation server and of its halt, resume and
// status commands; its display text is what the host sees.
#pragma once

#include <memory>
#include <string>

#include "runtime/util/io_error.hpp"

namespace tarv::compile { struct CompileError; }
namespace tarv::evaluate { struct EvaluateError; }
namespace tarv::sync { struct SyncError; }
namespace tarv::storage { struct StorageError; }

namespace tarv::serve {

struct ServeError {
  enum class Code {
    Compile,   // "compile error: {}"
    Evaluate,  // "evaluate error: {}"
    Io,        // "io error: {}"
    Sync,      // "sync error: {}"
    Parse,     // "parse error: {}"
    Storage,   // "storage error: {}"
    LogStore,  // "failed to open log store: {}"
  };

  Code code = Code::Io;
  // The wrapped error's display text (Compile, Evaluate, Sync, Storage,
  // LogStore), the I/O error's text (Io) or the message itself (Parse).
  std::string text;

  ServeError() = default;
  ServeError(Code c, std::string t) : code(c), text(std::move(t)) {}
  // Implicit, so that TARV_TRY passes these errors straight through.
  ServeError(const compile::CompileError& e);
  ServeError(const evaluate::EvaluateError& e);
  ServeError(const sync::SyncError& e);
  ServeError(const storage::StorageError& e);
  ServeError(const IoError& e) : code(Code::Io), text(e.display()) {}

  static ServeError parse(std::string message) { return ServeError(Code::Parse, std::move(message)); }

  std::string display() const;
};

}  // namespace tarv::serve
