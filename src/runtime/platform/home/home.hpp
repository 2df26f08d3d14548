// The user's home directory, the anchor of every default path under it
// (state directory, dbt profiles, dbt Cloud and cloud credential files).
#pragma once

#include <filesystem>
#include <optional>

namespace tarv::platform::home {

// HOME when it is set and not empty; otherwise the current user's entry
// in the user database when that is not empty; otherwise none.
std::optional<std::filesystem::path> home_dir();

// home_dir(), or "." (the working directory) when none is known.
std::filesystem::path home_dir_or_dot();

}  // namespace tarv::platform::home
