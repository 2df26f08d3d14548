/*
 * A missing file reaches the default state directory through the configuration's own default, and
 * a failed load falls back to it directly.
 */
#include "runtime/config/tarv_dir.hpp"

#include "runtime/config/config.hpp"

namespace tarv::config {

TarvDir resolve_tarv_dir(const std::filesystem::path& project_dir) {
  auto config = load_config(project_dir);
  if (!config) return TarvDir(TarvConfig::default_tarv_dir());
  return TarvDir(std::move(config)->tarv_dir);
}

}  // namespace tarv::config
