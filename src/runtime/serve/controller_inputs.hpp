// What each controller of a serve run is given: the assets of one
// connected component with their compiled texts, the edges touching them
// and the evaluation cache directory. Built once at start-up, before any
// controller exists.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/duration/duration.hpp"
#include "runtime/serve/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::config { struct TarvConfig; }

namespace tarv::serve {

inline constexpr const char* kComponentsTarget = "tarv_core::runtime::serve::components";

struct AssetEntry {
  std::string name;
  std::string compiled_yaml;  // the compiled file's text as read; parsed again by the tasks
  // The smallest interval of any condition of any drift handler; absent
  // when no condition has one.
  std::optional<duration::Length> interval;
  bool auto_sync = true;
  bool has_on_drift = false;
  bool has_connection = false;  // the compiled asset names a connection

  bool operator==(const AssetEntry&) const = default;
};

struct ControllerInput {
  std::vector<AssetEntry> assets;  // selected, readable members in member order
  // Every graph edge with at least one end among the component's members,
  // in graph order.
  std::vector<compile::GraphEdge> edges;
  // Set by load_controller_inputs before a controller receives the input.
  std::optional<std::filesystem::path> evaluate_cache_dir;
  // The run's state directory, resolved once at start-up (condition
  // caches, lock rows); none: the working directory's, resolved each time.
  std::optional<std::filesystem::path> state_dir;

  bool operator==(const ControllerInput&) const = default;
};

// The entry of one compiled text; logs WARN "skipping asset" (`asset`,
// `error`) and gives nothing when the text does not read.
std::optional<AssetEntry> make_asset_entry(const std::string& name, const std::string& compiled_yaml);

// One input per component (connected_components) holding at least one
// name of `compiled` whose text reads; names missing from `compiled`
// (not selected) are left out silently. No cache directory is set.
std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::unordered_map<std::string, std::string>& compiled);

// Refuses more inputs than `max_controllers` (equality passes) with the
// Parse error that tells the user to raise maxControllers.
Expected<void, ServeError> check_controller_count(std::size_t inputs, std::optional<std::size_t> max_controllers);

// Loads the selected compiled assets and the graph from `target_dir`
// (failures: ServeError::Compile), builds the inputs, checks
// maxControllers and gives every input the cache directory (`cache_dir`
// as given, else the state directory's "cache/evaluate") and the
// configuration's state directory.
Expected<std::vector<ControllerInput>, ServeError> load_controller_inputs(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors,
    const config::TarvConfig& config, const std::optional<std::string>& cache_dir);

}  // namespace tarv::serve
