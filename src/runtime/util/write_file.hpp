// Whole-file writes that report the operating system's error.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv {

// Creates the file (mode 0666 before the umask) or truncates it, and
// writes all of `bytes`.
Expected<void, IoError> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The same write with its error naming the path ("{path}: {text}").
Expected<void, IoError> write_file_bytes_at(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarv
