// The error of a file-system or stream operation: an operating-system
// error number with its text, or a message-only error (kind "other").
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "runtime/util/outside_text.hpp"

namespace tarv {

struct IoError {
  int os_code = 0;       // errno value; 0 for a message-only error
  std::string message;   // the system's text, or the message itself

  static IoError from_errno(int code) { return IoError{code, std::strerror(code)}; }
  static IoError last() { return from_errno(errno); }
  static IoError from(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
      return from_errno(ec.value());
    return other(ec.message());
  }
  static IoError other(std::string message) { return IoError{0, std::move(message)}; }

  // "No such file or directory (os error 2)", or the bare message.
  std::string display() const {
    if (os_code == 0) return message;
    return message + " (os error " + std::to_string(os_code) + ")";
  }
};

// The error of an operation on `path`, naming it: "{path}: {text}", the
// path as util::shown_path() shows it.
inline IoError io_error_at(const std::filesystem::path& path, IoError error) {
  error.message = util::shown_path(path) + ": " + error.message;
  return error;
}

}  // namespace tarv
