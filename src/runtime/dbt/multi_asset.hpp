// Recognising a sync step that updates several dbt models in one run,
// which works against reconciling one asset at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarv::dbt {

// "uses `dbt build` ..." when the arguments hold the elements "dbt" and
// "build" (anywhere, any order); else, for the first element starting with
// "tag:", "uses tag-based selector '<element>' ..."; else nothing.
std::optional<std::string> detect_multi_asset_step(const std::vector<std::string>& args);

}  // namespace tarv::dbt
