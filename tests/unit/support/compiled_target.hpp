// Test helper: compiled target directories written through the compiled
// asset writer, with assets whose drift handlers hold given conditions.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/duration/duration.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/sync.hpp"
#include "support/conditions.hpp"

namespace tarv::test {

inline compile::ResolvedOnDriftEntry drift_handler(std::vector<kind::DesiredCondition> conditions) {
  compile::ResolvedOnDriftEntry e;
  e.conditions = std::move(conditions);
  e.conditions_ref = "checks";
  e.sync.run.args = {"true"};
  e.sync_ref_name = "rebuild";
  return e;
}

inline compile::ResolvedAsset compiled_asset(std::string name, std::vector<compile::ResolvedOnDriftEntry> handlers,
                                             std::optional<kind::connection::ResolvedConnection> connection = {}) {
  compile::ResolvedAsset a;
  a.name = name;
  a.model_name = std::move(name);
  a.resolved = std::move(handlers);
  a.connection = std::move(connection);
  return a;
}

inline kind::SyncStep step(std::vector<std::string> args) {
  kind::SyncStep s;
  s.args = std::move(args);
  return s;
}

// A sync spec with a run step and optional pre and post steps.
inline kind::SyncSpec sync_spec(std::vector<std::string> run, std::optional<std::vector<std::string>> pre = {},
                                std::optional<std::vector<std::string>> post = {}) {
  kind::SyncSpec s;
  s.run = step(std::move(run));
  if (pre) s.pre = step(std::move(*pre));
  if (post) s.post = step(std::move(*post));
  return s;
}

// An asset with one drift handler holding `conditions` and `sync`; no
// drift handler at all when `sync` is absent.
inline compile::ResolvedAsset resolved_asset(std::string name, std::vector<kind::DesiredCondition> conditions,
                                             std::optional<kind::SyncSpec> sync) {
  std::vector<compile::ResolvedOnDriftEntry> handlers;
  if (sync) {
    handlers.push_back(drift_handler(std::move(conditions)));
    handlers.back().sync = std::move(*sync);
  }
  return compiled_asset(std::move(name), std::move(handlers));
}

// Writes every asset under "assets" and a graph with one node per asset.
inline void write_target(const std::filesystem::path& target, const std::vector<compile::ResolvedAsset>& assets) {
  auto fail = [](const compile::CompileError& e) { throw std::runtime_error(e.display()); };
  if (auto r = compile::create_assets_dir(target); !r) fail(r.error());
  compile::DependencyGraph graph;
  for (const auto& a : assets) {
    if (auto r = compile::write_compiled_asset(target, a); !r) fail(r.error());
    graph.nodes.push_back({a.name, "Asset", {}});
  }
  if (auto r = compile::write_graph(target, graph); !r) fail(r.error());
}

}  // namespace tarv::test
