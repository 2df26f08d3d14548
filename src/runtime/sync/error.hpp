// The error of every sync operation; its display text is what the host sees.
#pragma once

#include <optional>
#include <string>

#include "runtime/compile/error.hpp"
#include "runtime/log/error.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::sync {

struct SyncError {
  enum class Code {
    SpecNotDefined,      // "sync spec not defined for asset '{}'"
    StageNotDefined,     // "stage '{}' is not defined in sync spec"
    Spawn,               // "failed to spawn process: {}"
    Io,                  // "I/O error: {}"
    Log,                 // "log error: {}"
    ParseCompiledAsset,  // "failed to parse compiled asset: {}"
    Compile,             // "compile error: {}"
    DbtCloud,            // "dbt Cloud error: {}"
    Serialization,       // "serialization error: {}"
    InvalidSyncType,     // "invalid sync_type: {}"
  };

  Code code = Code::Io;
  std::string text;  // every code whose payload is a text
  IoError io;        // Io
  std::optional<log::LogError> log;
  std::optional<compile::CompileError> compile;

  SyncError() = default;
  SyncError(Code c, std::string t) : code(c), text(std::move(t)) {}
  // Implicit, so that TARV_TRY passes these errors straight through.
  SyncError(IoError e) : code(Code::Io), io(std::move(e)) {}
  SyncError(log::LogError e) : code(Code::Log), log(std::move(e)) {}
  SyncError(compile::CompileError e) : code(Code::Compile), compile(std::move(e)) {}

  std::string display() const;
};

}  // namespace tarv::sync
