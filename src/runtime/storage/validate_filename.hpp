// The check every lock, asset or condition name passes before it becomes
// part of a file name, a directory name or an object key.
#pragma once

#include <string_view>

#include "runtime/storage/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::storage {

// Refuses the empty name, "." and "..", and any name holding '/', '\' or
// NUL; everything else passes (leading dots, spaces, non-ASCII).
Expected<void, StorageError> validate_filename(std::string_view name);

}  // namespace tarv::storage
