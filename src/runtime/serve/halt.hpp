// Manual suspensions: halt suspends every compiled asset of a target
// directory, resume lifts suspensions again. Both work on the local
// suspension directory of the state directory, whatever back end the
// server keeps its own suspensions in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/serve/error.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::config { class TarvDir; }

namespace tarv::serve {

// Writes a record (`reason`, one shared time stamp, no execution id) for
// every compiled asset of `target_dir` that has none yet, in name order,
// and returns those names. Existing records stay as they are. The first
// store failure ends the call (ServeError::Storage); records written
// before it stay, each complete, and a later call writes the rest.
Expected<std::vector<std::string>, ServeError> halt(const std::filesystem::path& target_dir,
                                                   const std::string& reason, const config::TarvDir& tarv_dir);

// Removes the records of `names` (exact asset names) and returns, in the
// given order, the names whose record it removed; names without a record
// are left out, a repeated name counts once. A name that is no valid file
// name ends the call ("invalid filename: {}"), as does a failed deletion.
//
// Without names: removes every record that list_suspended finds (the file
// each came from) and returns their asset names in its order, each once.
// Records that do not parse are not listed and so stay.
Expected<std::vector<std::string>, IoError> resume(const std::vector<std::string>& names,
                                                  const config::TarvDir& tarv_dir);

}  // namespace tarv::serve
