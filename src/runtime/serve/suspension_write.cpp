#include "runtime/serve/suspension_write.hpp"

#include "runtime/async/stop_check.hpp"

namespace tarv::serve {

storage::Result<SuspensionCreated> create_suspension(storage::SuspendedStore& store, const SuspendedInfo& info) {
  if (TARV_TRY(store.create(info))) return SuspensionCreated::Stored;
  auto found = store.read(info.asset_name);
  if (!found) {
    // Something that is no record (it does not parse, or cannot be read
    // as one: a directory, bytes that are not UTF-8, a file too large)
    // holds the asset as every reader counts it: someone else's.
    if (found.error().holds_no_record()) return SuspensionCreated::OtherFound;
    return fail(std::move(found).error());
  }
  if (!*found)
    return fail(storage::StorageError::from_io(IoError::other("the suspension found there was removed before it was read")));
  return **found == info ? SuspensionCreated::OwnFound : SuspensionCreated::OtherFound;
}

std::vector<SuspensionWrite> write_suspensions(storage::SuspendedStore& store, const std::vector<SuspendedInfo>& records) {
  const auto* stop = async::this_thread_stop_check();
  std::vector<SuspensionWrite> out;
  out.reserve(records.size());
  for (const auto& info : records) {
    if (stop && (*stop)()) break;
    out.push_back(SuspensionWrite{info, create_suspension(store, info)});
  }
  return out;
}

}  // namespace tarv::serve
