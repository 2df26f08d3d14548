// Writing the server's own suspension records, each only where no record
// is stored: what such a write found, and the writes of the suspensions
// the store could not take before, done in one blocking job that the
// controller does not wait for.
#pragma once

#include <vector>

#include "runtime/storage/error.hpp"
#include "runtime/storage/stores.hpp"
#include "runtime/storage/suspended.hpp"

namespace tarv::serve {

// What a create-only write of one of the server's records found.
enum class SuspensionCreated {
  Stored,      // written now
  OwnFound,    // this very record: an earlier request for it was stored though its answer was lost
  OtherFound,  // another record holds the asset already (a halt, another server's suspension)
};

// Writes `info` only where nothing is stored under its asset (blocking).
// When something is there it is read: the very record written (the same
// reason, time and execution id) is the server's own, whose create went
// through though its answer never came back (a time-out, a request sent
// again on a new connection); anything else, also what is no readable
// record (StorageError::holds_no_record: it does not parse, or is a
// directory, not UTF-8, too large), is another's. A read that fails, or
// finds the record gone, is the store's error: the write is to be tried
// again.
storage::Result<SuspensionCreated> create_suspension(storage::SuspendedStore& store, const SuspendedInfo& info);

struct SuspensionWrite {
  SuspendedInfo info;
  storage::Result<SuspensionCreated> outcome;
};

// create_suspension for each record in order (blocking). Once the calling
// thread's stop check says stop, the records not tried yet are left out
// of the result (and a request under way ends with its "stopped" error).
std::vector<SuspensionWrite> write_suspensions(storage::SuspendedStore& store, const std::vector<SuspendedInfo>& records);

}  // namespace tarv::serve
