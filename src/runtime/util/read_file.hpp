// Whole-file reads that report the operating system's error.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv {

// The file's bytes, unchanged.
Expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

// The file's text; bytes that are not well-formed UTF-8 are an error
// ("stream did not contain valid UTF-8").
Expected<std::string, IoError> read_file_utf8(const std::filesystem::path& path);

}  // namespace tarv
