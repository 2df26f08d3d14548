// The compile step that adds the resources managing the log export.
#pragma once

#include <optional>
#include <vector>

#include "runtime/config/config.hpp"
#include "runtime/kind/kind.hpp"

namespace tarv::compile {

// Appends the generated export resources after `resources` (the loaded
// ones and those of dbt Origins) when export settings are given; does
// nothing otherwise.
void append_export_resources(std::vector<kind::TarvKind>& resources,
                             const std::optional<config::ExportConfig>& export_settings);

}  // namespace tarv::compile
