// The error of the status command: the wrapped error's text, unchanged.
#pragma once

#include <string>

namespace tarv::compile { struct CompileError; }
namespace tarv::storage { struct StorageError; }
namespace tarv::log { struct LogError; }

namespace tarv::status {

struct StatusError {
  enum class Code {
    Compile,  // resolving the selected asset names
    Storage,  // reading a cache or suspension file
    Log,      // opening or querying the log database
  };

  Code code = Code::Compile;
  std::string text;  // the wrapped error's display text

  StatusError() = default;
  StatusError(Code c, std::string t) : code(c), text(std::move(t)) {}
  // Implicit, so that TARV_TRY passes these errors straight through.
  StatusError(const compile::CompileError& e);
  StatusError(const storage::StorageError& e);
  StatusError(const log::LogError& e);

  const std::string& display() const { return text; }
};

}  // namespace tarv::status
