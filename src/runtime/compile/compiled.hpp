// The compiled target directory: one YAML file per compiled asset under
// "assets" and the dependency graph "graph.json".
//
// Writing goes from a ResolvedAsset (compile's in-memory result) straight
// to text; reading gives a CompiledAsset. Readers ignore keys they do not
// know (the written `kind: Asset` among them) and take any scalar as text,
// since the system wrote these files itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/duration/duration.hpp"
#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection/resolved.hpp"
#include "runtime/kind/metadata.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/platform/yaml/error.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

using JobIds = std::set<std::int64_t>;

// One drift handler with its Conditions and Sync resources copied in.
struct ResolvedOnDriftEntry {
  std::vector<kind::DesiredCondition> conditions;
  std::string conditions_ref;
  kind::SyncSpec sync;
  std::string sync_ref_name;
  bool operator==(const ResolvedOnDriftEntry&) const = default;
};

struct CompiledAssetSpec {
  std::vector<std::string> tags;
  std::vector<std::string> upstreams;
  std::vector<ResolvedOnDriftEntry> on_drift;
  bool auto_sync = true;
  std::optional<JobIds> dbt_cloud_job_ids;
  std::optional<duration::Duration> evaluate_cache_ttl;
  std::optional<std::string> model_name;
  bool operator==(const CompiledAssetSpec&) const = default;
};

struct CompiledAsset {
  std::string api_version;
  kind::Metadata metadata;
  CompiledAssetSpec spec;
  std::optional<kind::connection::ResolvedConnection> connection;
  bool operator==(const CompiledAsset&) const = default;
};

// One asset with every reference resolved, from which its file is written.
struct ResolvedAsset {
  std::string name;
  std::string model_name;
  kind::AssetSpec spec;  // as categorised and merged; on_drift still unresolved
  std::vector<ResolvedOnDriftEntry> resolved;
  std::optional<kind::connection::ResolvedConnection> connection;
  std::optional<JobIds> dbt_cloud_job_ids;
};

struct GraphNode {
  std::string name;
  std::string kind;
  std::vector<std::string> tags;
  bool operator==(const GraphNode&) const = default;
};

struct GraphEdge {
  std::string from;
  std::string to;
  bool operator==(const GraphEdge&) const = default;
  auto operator<=>(const GraphEdge&) const = default;
};

struct DependencyGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  bool operator==(const DependencyGraph&) const = default;
};

// Reads the whole text of one compiled asset file. The error's display()
// is what callers wrap ("failed to parse compiled asset: {}").
Expected<CompiledAsset, platform::yaml::ReadError> read_compiled_asset(std::string text);

// Renders a resolved asset as its compiled asset file (ends with a line break).
std::string render_compiled_asset(const ResolvedAsset& asset);

// Checks that an asset name can be the stem of a file directly inside
// "assets": names a store would refuse, or that could leave the directory,
// fail the compile before anything is written.
Expected<void, CompileError> check_asset_file_name(std::string_view name);

// Compiles of one target run one at a time: each holds an flock on
// "{target}/.tarv-compile.lock" (made when missing; the target must
// exist). A compile that finds it held waits, says so once after about a
// second (INFO "waiting for another compile of the target directory"),
// and gives up when the calling thread's stop check says stop.
Expected<storage::local::DirGuard, CompileError> lock_target(const std::filesystem::path& target);

// Removes the temporary files that a killed compile left in `target` and
// its "assets". Only for a compile holding lock_target(): no other
// compile is writing then, and a writer's own file is kept anyway while
// it holds its flock.
void remove_write_leftovers(const std::filesystem::path& target);

// Writes `text` at `path` in the target directory unless `path` is a
// regular file (not a link to one) that already holds it: replacing a
// file is slow on some file systems, and a recompile mostly produces what
// is there. The file is replaced whole (storage::local::put_whole_file):
// a link standing at `path` is replaced, never followed, and a reader, or
// a compile killed midway, finds it whole, old or new. Nothing is flushed
// to disk: the target is rebuilt by every compile, and a flush of the
// whole file system, shared with everything else written there, cost a
// compile seconds on a busy machine. The file replaced is freed after
// the rename, not inside it, so that callers writing on several threads
// free their files side by side. Errors name the file and the operation
// that failed (CompileError::Code::Write).
Expected<void, CompileError> put_target_file(const std::filesystem::path& path, const std::string& text);

// Writes "{target}/assets/{name}.yaml" as put_target_file() does. The
// "assets" directory must exist (create_assets_dir).
Expected<void, CompileError> write_compiled_asset(const std::filesystem::path& target,
                                                  const ResolvedAsset& asset);

// Creates "{target}/assets" and its missing parents.
Expected<void, CompileError> create_assets_dir(const std::filesystem::path& target);

// "graph.json": pretty JSON (two-space indent, no final line break),
// written as put_target_file() does.
Expected<std::string, CompileError> render_graph(const DependencyGraph& graph);
Expected<void, CompileError> write_graph(const std::filesystem::path& target,
                                         const DependencyGraph& graph);

// Reads the text of "graph.json"; the error text is the JSON reader's.
Expected<DependencyGraph, std::string> read_graph(std::string_view text);
// The same over a whole string, read in place when it has room for the
// reader's padding (as a file read by read_regular_file_bytes() has).
template <std::same_as<std::string> S>
Expected<DependencyGraph, std::string> read_graph(const S& text);

}  // namespace tarv::compile
