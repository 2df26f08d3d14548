/*
 * Returns a reason string when a dbt argument list would update several models in one run,
 * checking `dbt build` before tag selectors.
 */
#include "runtime/dbt/multi_asset.hpp"

#include <algorithm>

namespace tarv::dbt {

std::optional<std::string> detect_multi_asset_step(const std::vector<std::string>& args) {
  auto holds = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  if (holds("dbt") && holds("build"))
    return std::string("uses `dbt build` which updates multiple models in a single execution");
  // Only an element that starts with "tag:" counts, so "--select=tag:x" does not match.
  for (const auto& arg : args) {
    if (arg.starts_with("tag:"))
      return "uses tag-based selector '" + arg + "' which may update multiple models in a single execution";
  }
  return std::nullopt;
}

}  // namespace tarv::dbt
