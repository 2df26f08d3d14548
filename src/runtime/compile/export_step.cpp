/*
 * Extends a compile's resource list with the resources generated from the export settings, when
 * there are any.
 */
#include "runtime/compile/export_step.hpp"

#include <utility>

#include "runtime/export/generate.hpp"

namespace tarv::compile {

void append_export_resources(std::vector<kind::TarvKind>& resources,
                             const std::optional<config::ExportConfig>& export_settings) {
  if (!export_settings) return;
  // Added after the existing entries, in the generator's order.
  for (auto& resource : exporting::generate_export_resources(*export_settings)) resources.push_back(std::move(resource));
}

}  // namespace tarv::compile
