// Manual suspensions: halt suspends every compiled asset of a target
// directory, resume lifts suspensions again. Both work on the suspension
// store the servers of the workspace read (see suspension_store).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/serve/error.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::config { struct TarvConfig; }
namespace tarv::storage { class SuspendedStore; }

namespace tarv::serve {

// The suspension store of the back end that `config` (the loaded
// "tarv.yaml") names, built as serve builds it (the state directory's
// "suspended", or the bucket), so that what halt writes is what the
// servers read. A back end that cannot be built (no bucket, an unknown
// type) is an error, never a quiet fallback: a halt written where no
// server looks would stop nothing. The caller loads the configuration and
// reports a "tarv.yaml" that does not read or parse: only a missing one
// means the defaults (the home state directory).
Expected<std::shared_ptr<storage::SuspendedStore>, ServeError> suspension_store(const config::TarvConfig& config);

// Writes a record (`reason`, one shared time stamp, no execution id) for
// every compiled asset of `target_dir`, in name order, and returns those
// names. An asset without a record gets one; so does an asset the server
// suspended itself (its record would be lifted at the asset's next Ready
// evaluation), so the halt holds until resume. Anything else at the
// asset's path stays as it is: an earlier halt, and whatever is no record
// the store can read (it does not parse, is not UTF-8, is no regular file
// or is too large; see StorageError::holds_no_record), which a server
// counts as a suspension too. An asset the store fails for (a refused
// name, a failed check or write, a record the store could not give, which
// may be the server's own) is left and the others are still halted; the
// call then fails (ServeError::Storage, "could not halt {names}: {the
// first failure}") naming every such asset, and a later call halts them.
// Every record written is complete.
Expected<std::vector<std::string>, ServeError> halt(const std::filesystem::path& target_dir,
                                                   const std::string& reason, storage::SuspendedStore& store);

// Removes the records of `names` (exact asset names) and returns, in the
// given order, the names whose record it removed; names without a record
// are left out, a repeated name counts once. A name that is no valid file
// name ends the call ("invalid filename: {}"), as does a failed lookup or
// deletion.
//
// Without names: removes every record that reads (under whatever name it
// is stored) and returns their asset names sorted, each once. Records
// that do not parse are not listed and so stay; any other failure to read
// one ends the call before anything is removed.
Expected<std::vector<std::string>, IoError> resume(const std::vector<std::string>& names,
                                                  storage::SuspendedStore& store);

}  // namespace tarv::serve
