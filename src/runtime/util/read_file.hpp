// Whole-file reads that report the operating system's error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv {

// The bytes as text: the error the readers below give when they are not
// well-formed UTF-8 ("stream did not contain valid UTF-8").
Expected<std::string, IoError> utf8_text(std::string bytes);

// The one reader of files from outside: the bytes of a file that must be
// a regular file (after following links) of at most `max_bytes` bytes.
// It is opened without blocking, so a FIFO never waits for a writer.
// Anything else (a FIFO, a device, a directory) is refused before a byte
// is read, and so is a larger file (also one that grows past the limit
// while it is read, or a file such as /proc's that says it is empty);
// both errors name the path, but for a directory, which fails as a read
// of it does (EISDIR). Failures to open or read it are the operating
// system's errors. The string keeps room past its end for the padding a
// fast JSON reader reads, so that reader reads it in place.
Expected<std::string, IoError> read_regular_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);

// The text of such a file; bytes that are not well-formed UTF-8 are an
// error ("stream did not contain valid UTF-8").
Expected<std::string, IoError> read_regular_file_utf8(const std::filesystem::path& path, std::size_t max_bytes);

// The same reads with every error naming the path ("{path}: {text}"),
// for a caller whose own message has no room for it otherwise.
Expected<std::string, IoError> read_regular_file_bytes_at(const std::filesystem::path& path, std::size_t max_bytes);
Expected<std::string, IoError> read_regular_file_utf8_at(const std::filesystem::path& path, std::size_t max_bytes);

// The most bytes a file of each kind may have. Each is far above what a
// real one holds and low enough that a wrong file fails at once rather
// than fill memory. State records and caches have their own bounds
// (storage/local_files.hpp).
//
// Credential and key files (ADC, service-account keyfiles, the Snowflake
// key, dbt Cloud credentials): real ones are a few kilobytes.
inline constexpr std::size_t kMaxCredentialsFileBytes = std::size_t{1} << 20;
// Configuration files ("tarv.yaml", dbt's "profiles.yml" and
// "dbt_project.yml"): real ones are a few kilobytes, large ones a few
// hundred.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;
// Resource files, and the compiled asset files written from them.
inline constexpr std::size_t kMaxResourceFileBytes = std::size_t{64} << 20;
// The compiled dependency graph: about 200 bytes a node and edge, so a
// million assets still fit.
inline constexpr std::size_t kMaxGraphFileBytes = std::size_t{256} << 20;
// dbt's manifest: projects of tens of thousands of nodes write a few
// hundred megabytes (compiled SQL and docs of every node). It is held as
// text and parsed at once, so the bound is also about what one
// compilation may take.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{512} << 20;

}  // namespace tarv
