// The error of every store operation.
#pragma once

#include <string>

#include "runtime/platform/json/error.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::storage {

struct StorageError {
  // Unreadable: a read found something stored under the name that the
  // store cannot read as a record at all (not a regular file, larger than
  // a record may be, not UTF-8), as opposed to Io, the store failing to
  // answer. It holds and displays its error as Io does.
  enum class Code { Io, Serde, InvalidFilename, Unreadable };

  Code code = Code::Io;
  IoError io;           // Code::Io and Code::Unreadable: the operating-system or message-only error
  std::string message;  // Code::Serde: the JSON error's text; Code::InvalidFilename: the name

  static StorageError from_io(IoError e) { return StorageError{Code::Io, std::move(e), {}}; }
  static StorageError unreadable(IoError e) { return StorageError{Code::Unreadable, std::move(e), {}}; }
  static StorageError serde(const platform::json::Error& e) { return StorageError{Code::Serde, {}, e.display()}; }
  static StorageError invalid_filename(std::string name) {
    return StorageError{Code::InvalidFilename, {}, std::move(name)};
  }

  // For the error of a read: what is stored under the name is no record
  // (it does not parse, or cannot be read as one), though the store
  // answered. Another read would find the same.
  bool holds_no_record() const { return code == Code::Serde || code == Code::Unreadable; }

  // "I/O error: {}" (Io and Unreadable), "failed to serialize/deserialize: {}", "invalid filename: {}" (the
  // name with its control and bidi characters escaped).
  std::string display() const;
};

}  // namespace tarv::storage
