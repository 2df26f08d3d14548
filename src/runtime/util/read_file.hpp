// Whole-file reads that report the operating system's error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv {

// The file's bytes, unchanged.
Expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

// The bytes as text: the error read_file_utf8() gives when they are not
// well-formed UTF-8.
Expected<std::string, IoError> utf8_text(std::string bytes);

// The file's text; bytes that are not well-formed UTF-8 are an error
// ("stream did not contain valid UTF-8").
Expected<std::string, IoError> read_file_utf8(const std::filesystem::path& path);

// The bytes of a file that must be a regular file (after following links)
// of at most `max_bytes` bytes. It is opened without blocking, so a FIFO
// never waits for a writer. Anything else (a FIFO, a device, a directory)
// is refused before a byte is read, and so is a larger file (also one that
// grows past the limit while it is read); both errors name the path, but
// for a directory, which fails as a read of it does (EISDIR). Failures to
// open or read it are the operating system's errors.
Expected<std::string, IoError> read_regular_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);

// The text of such a file; not-UTF-8 content fails as read_file_utf8.
Expected<std::string, IoError> read_regular_file_utf8(const std::filesystem::path& path, std::size_t max_bytes);

// The same reads with every error naming the path ("{path}: {text}"),
// for a caller whose own message has no room for it otherwise.
Expected<std::string, IoError> read_file_bytes_at(const std::filesystem::path& path);
Expected<std::string, IoError> read_file_utf8_at(const std::filesystem::path& path);
Expected<std::string, IoError> read_regular_file_utf8_at(const std::filesystem::path& path, std::size_t max_bytes);

// The most bytes a credentials or key file may have; real ones are a few
// kilobytes.
inline constexpr std::size_t kMaxCredentialsFileBytes = std::size_t{1} << 20;

}  // namespace tarv
