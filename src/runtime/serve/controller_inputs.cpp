/*
 * Turns the compiled assets and the dependency graph into one ControllerInput per connected
 * component. load_controller_inputs loads the selected compiled texts and the graph, builds the
 * inputs, checks their count against maxControllers, then gives every input the same cache and
 * state directories. build_controller_inputs sorts the edges into components in one pass, parses
 * every member's text on several threads, and then assembles the components in order. Unreadable
 * assets are skipped with a warning, and components left with no asset are dropped. Each entry
 * keeps the smallest drift-check interval and a few flags read from its compiled spec.
 */
#include "runtime/serve/controller_inputs.hpp"

#include <unordered_set>

#include "runtime/compile/error.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/config/config.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/serve/components.hpp"
#include "runtime/util/parallel.hpp"

namespace tarv::serve {

namespace {

// The smallest interval met in handler and condition order; on a tie the
// first stays (equal lengths are interchangeable anyway).
std::optional<duration::Length> smallest_interval(const compile::CompiledAsset& asset) {
  std::optional<duration::Length> best;
  for (const auto& handler : asset.spec.on_drift) {
    for (const auto& condition : handler.conditions) {
      auto interval = condition.interval();
      if (!interval) continue;
      // Only a strictly smaller length replaces `best`. For example, intervals 10m, 5m, 5m give
      // the first 5m; conditions without an interval are skipped, and none at all gives no value.
      if (!best || interval->length() < *best) best = interval->length();
    }
  }
  return best;
}

// The components that hold each name (more than one only for a name
// listed twice among the nodes).
std::unordered_map<std::string, std::vector<std::size_t>> components_by_name(
    const std::vector<std::vector<std::string>>& components) {
  std::unordered_map<std::string, std::vector<std::size_t>> out;
  for (std::size_t c = 0; c < components.size(); ++c)
    for (const auto& name : components[c]) {
      auto& list = out[name];
      // Components are visited in rising order, so a name's repeats within one component are
      // adjacent. Comparing with the last index keeps each list ascending and free of duplicates.
      if (list.empty() || list.back() != c) list.push_back(c);
    }
  return out;
}

// For each component, the edges with an end among its members, in graph
// order; one pass over the edges.
std::vector<std::vector<compile::GraphEdge>> edges_by_component(
    const compile::DependencyGraph& graph, const std::vector<std::vector<std::string>>& components) {
  const auto holders = components_by_name(components);
  std::vector<std::vector<compile::GraphEdge>> out(components.size());
  // Returning a reference to this static empty list lets an edge end that lies in no component add
  // nothing.
  static const std::vector<std::size_t> none;
  auto of = [&](const std::string& name) -> const std::vector<std::size_t>& {
    auto it = holders.find(name);
    return it == holders.end() ? none : it->second;
  };
  for (const auto& e : graph.edges) {
    const auto& from = of(e.from);
    const auto& to = of(e.to);
    for (std::size_t c : from) out[c].push_back(e);
    // An edge goes to every component of its `from` end, then to each component of its `to` end
    // that did not already get it. For example, `from` in {0} and `to` in {0,2} puts the edge once
    // in component 0 and once in component 2.
    for (std::size_t c : to) {
      bool also_from = false;
      for (std::size_t f : from) also_from = also_from || f == c;
      if (!also_from) out[c].push_back(e);
    }
  }
  return out;
}

}  // namespace

namespace {

// The entry of one compiled text, or the reader's error text.
Expected<AssetEntry, std::string> read_asset_entry(const std::string& name, const std::string& compiled_yaml) {
  auto asset = compile::read_compiled_asset(compiled_yaml);
  // A text that does not read yields the reader's error as display text, which entry_or_warning
  // logs.
  if (!asset) return fail(asset.error().display());
  AssetEntry entry;
  entry.name = name;
  entry.compiled_yaml = compiled_yaml;
  entry.interval = smallest_interval(*asset);
  entry.auto_sync = asset->spec.auto_sync;
  entry.has_on_drift = !asset->spec.on_drift.empty();
  entry.has_connection = asset->connection.has_value();
  return entry;
}

std::optional<AssetEntry> entry_or_warning(const std::string& name, Expected<AssetEntry, std::string> read) {
  if (read) return std::move(read).value();
  log::warn(kComponentsTarget, "skipping asset", {{"asset", name}, {"error", read.error()}});
  return std::nullopt;
}

}  // namespace

std::optional<AssetEntry> make_asset_entry(const std::string& name, const std::string& compiled_yaml) {
  return entry_or_warning(name, read_asset_entry(name, compiled_yaml));
}

std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const std::unordered_map<std::string, std::string>& compiled) {
  const auto components = connected_components(graph);
  auto edges = edges_by_component(graph, components);
  // Every selected member, read on several threads at once (a server
  // over thousands of assets reads thousands of texts here), then taken
  // in component and member order, warnings included.
  struct Member {
    std::size_t component;
    const std::string* name;
    const std::string* text;
  };
  std::vector<Member> members;
  for (std::size_t c = 0; c < components.size(); ++c) {
    for (const auto& name : components[c]) {
      auto text = compiled.find(name);
      // Names without compiled text (not selected) are left out. Members stay in component and
      // then member order, so each component's members are contiguous, which the assembly loop
      // below relies on.
      if (text != compiled.end()) members.push_back(Member{c, &name, &text->second});
    }
  }
  // Each parallel call writes only its own slot, so the threads share no written state; warnings
  // are held back here and logged later on this thread, in order.
  std::vector<std::optional<Expected<AssetEntry, std::string>>> read(members.size());
  util::parallel_for(members.size(), [&](std::size_t i) {
    read[i] = read_asset_entry(*members[i].name, *members[i].text);
    return true;
  });
  std::vector<ControllerInput> inputs;
  std::size_t next = 0;
  for (std::size_t c = 0; c < components.size(); ++c) {
    ControllerInput input;
    // `next` walks the members once across all components, and each inner loop consumes exactly
    // the members of component c.
    for (; next < members.size() && members[next].component == c; ++next) {
      if (auto entry = entry_or_warning(*members[next].name, std::move(*read[next]))) {
        input.assets.push_back(std::move(*entry));
      }
    }
    // A component with no readable selected asset gets no input, and its edges are dropped, so
    // there may be fewer inputs than components.
    if (input.assets.empty()) continue;
    input.edges = std::move(edges[c]);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

Expected<void, ServeError> check_controller_count(std::size_t inputs, std::optional<std::size_t> max_controllers) {
  // An unset limit, or a count at or under it, passes. For example, 12 inputs with maxControllers
  // 10 fail with a parse error naming both numbers.
  if (!max_controllers || inputs <= *max_controllers) return {};
  return fail(ServeError::parse("dependency graph has " + std::to_string(inputs) +
                                " connected components, but maxControllers is set to " +
                                std::to_string(*max_controllers) +
                                ". Reduce the number of independent asset groups or increase maxControllers "
                                "in tarv.yaml."));
}

Expected<std::vector<ControllerInput>, ServeError> load_controller_inputs(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors,
    const config::TarvConfig& config, const std::optional<std::string>& cache_dir) {
  auto selected = TARV_TRY(compile::load_compiled_assets(target_dir, selectors));
  auto graph = TARV_TRY(compile::load_graph(target_dir));

  std::unordered_map<std::string, std::string> compiled;
  compiled.reserve(selected.size());
  // If a name appears twice among the selected assets, the later text wins.
  for (auto& [name, text] : selected) compiled.insert_or_assign(std::move(name), std::move(text));

  auto inputs = build_controller_inputs(graph, compiled);
  TARV_TRY(check_controller_count(inputs.size(), config.max_controllers));

  // Without an explicit cache directory, evaluations cache under the tarv directory's
  // cache/evaluate; every input gets the same path.
  const std::filesystem::path dir =
      cache_dir ? std::filesystem::path(*cache_dir) : config.tarv_dir / "cache" / "evaluate";
  for (auto& input : inputs) {
    input.evaluate_cache_dir = dir;
    input.state_dir = config.tarv_dir;
  }
  return inputs;
}

}  // namespace tarv::serve
