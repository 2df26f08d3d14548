/*
 * Checks a Sync spec: every step that is present must have args.
 */
#include "runtime/kind/sync.hpp"

namespace tarv::kind {

Expected<void, KindError> SyncSpec::validate() const {
  auto check = [](const SyncStep* step, const char* stage) -> Expected<void, KindError> {
    if (step && step->args.empty()) {
      return fail(KindError::invalid_spec("Sync", std::string(stage) + ".args must not be empty"));
    }
    return {};
  };
  // pre and post may be absent and then pass, while run is always checked; the order pre, run,
  // post decides which error comes first.
  TARV_TRY(check(pre ? &*pre : nullptr, "pre"));
  TARV_TRY(check(&run, "run"));
  TARV_TRY(check(post ? &*post : nullptr, "post"));
  return {};
}

}  // namespace tarv::kind
