// The local suspension directory ("suspended" under the state directory):
// one file "{asset}.json" per suspended asset.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/storage/error.hpp"
#include "runtime/storage/suspended.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::serve {

// "{dir}/{asset}.json". A name that is no valid file name gives the
// message-only error "invalid filename: {asset}".
Expected<std::filesystem::path, IoError> suspended_path(const std::filesystem::path& dir, const std::string& asset);

// One readable record and the file it was read from.
struct SuspendedFile {
  SuspendedInfo info;
  std::filesystem::path path;
};

// Every file of `dir` whose extension is exactly "json" that holds a
// record, sorted by the record's own asset name (byte order; files of
// equal names in file-name order). Files that do not parse are skipped; a
// missing directory gives nothing; a directory that cannot be read, or a
// ".json" entry that cannot be read as UTF-8 text (a directory too), fails
// the whole listing.
Expected<std::vector<SuspendedFile>, IoError> list_suspended_files(const std::filesystem::path& dir);

// The records of list_suspended_files.
Expected<std::vector<SuspendedInfo>, IoError> list_suspended(const std::filesystem::path& dir);

// Deletes the asset's record; a record that is already gone is success.
Expected<void, IoError> remove_suspended(const std::filesystem::path& dir, const std::string& asset);

// The I/O error inside a storage error, as halt and resume report it; any
// other variant keeps its text ("invalid filename: {}").
IoError as_io_error(storage::StorageError e);

}  // namespace tarv::serve
