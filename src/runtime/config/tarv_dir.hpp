// The state directory and the names under it.
#pragma once

#include <filesystem>

namespace tarv::config {

class TarvDir {
 public:
  explicit TarvDir(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& path() const { return root_; }

  std::filesystem::path log_db() const { return root_ / "logs.db"; }
  std::filesystem::path logs_dir() const { return root_ / "logs"; }
  std::filesystem::path locks_dir() const { return root_ / "locks"; }
  std::filesystem::path suspended_dir() const { return root_ / "suspended"; }
  std::filesystem::path readiness_dir() const { return root_ / "readiness"; }
  std::filesystem::path watermarks_dir() const { return root_ / "watermarks"; }
  std::filesystem::path evaluate_cache_dir() const { return root_ / "cache" / "evaluate"; }
  // The starter file written by workspace initialisation.
  std::filesystem::path config_file() const { return root_ / "config.yaml"; }

  bool operator==(const TarvDir&) const = default;

 private:
  std::filesystem::path root_;
};

// The configured state directory of "tarv.yaml" in `project_dir`. Never
// fails: when the configuration cannot be loaded, the default state
// directory (home directory joined with ".tarv") is used, silently.
TarvDir resolve_tarv_dir(const std::filesystem::path& project_dir);

}  // namespace tarv::config
