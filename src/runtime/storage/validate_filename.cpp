/*
 * Refuses names that cannot become a single path component or key.
 */
#include "runtime/storage/validate_filename.hpp"

namespace tarv::storage {

Expected<void, StorageError> validate_filename(std::string_view name) {
  // The length 3 keeps NUL in the searched set; the literal alone would end before it.
  bool bad = name.empty() || name == "." || name == ".." ||
             name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) return fail(StorageError::invalid_filename(std::string(name)));
  return {};
}

}  // namespace tarv::storage
