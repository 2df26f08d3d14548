// The error of every store operation.
#pragma once

#include <string>

#include "runtime/platform/json/error.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::storage {

struct StorageError {
  enum class Code { Io, Serde, InvalidFilename };

  Code code = Code::Io;
  IoError io;           // Code::Io: the operating-system or message-only error
  std::string message;  // Code::Serde: the JSON error's text; Code::InvalidFilename: the name

  static StorageError from_io(IoError e) { return StorageError{Code::Io, std::move(e), {}}; }
  static StorageError serde(const platform::json::Error& e) { return StorageError{Code::Serde, {}, e.display()}; }
  static StorageError invalid_filename(std::string name) {
    return StorageError{Code::InvalidFilename, {}, std::move(name)};
  }

  // "I/O error: {}", "failed to serialize/deserialize: {}", "invalid filename: {}".
  std::string display() const;
};

}  // namespace tarv::storage
