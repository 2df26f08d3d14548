/*
 * Renders resolved assets and the dependency graph as the target directory's files, and reads
 * those files back. Writing renders text first (render_compiled_asset, render_graph), then hands
 * it to put_target_file. That function opens whatever stands at the path without following a link
 * and skips the write when the file already holds the same bytes. Otherwise the file is replaced
 * whole, and the old file stays open in a Standing until after the rename. Reading parses one YAML
 * document into a CompiledAsset, taking every scalar as text, or JSON into a DependencyGraph.
 */
#include "runtime/compile/compiled.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/duration/yaml.hpp"
#include "runtime/kind/name_rule.hpp"
#include "runtime/kind/resource.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/platform/yaml/write.hpp"
#include "runtime/compile/warnings.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::platform::yaml {

// Drift handlers read as list elements through the generic sequence reader.
template <>
struct Read<compile::ResolvedOnDriftEntry> {
  // All four keys are required, so a handler missing any of them fails the whole read rather than
  // taking a default.
  static Expected<compile::ResolvedOnDriftEntry, ReadError> read(const Node& n, Scalars s) {
    compile::ResolvedOnDriftEntry out;
    TARV_TRY(Fields(n, "struct ResolvedOnDriftEntry", s)
                 .required("conditions", out.conditions)
                 .required("conditionsRef", out.conditions_ref)
                 .required("sync", out.sync)
                 .required("syncRefName", out.sync_ref_name)
                 .read());
    return out;
  }
};

}  // namespace tarv::platform::yaml

namespace tarv::compile {

namespace yaml = platform::yaml;
namespace json = platform::json;

namespace {

using yaml::Node;
using yaml::ReadError;
using yaml::Scalars;

// The integers are read as a list and then put into a set, so duplicates collapse and the order
// becomes ascending: [7, 3, 7] becomes {3, 7}.
Expected<JobIds, ReadError> read_job_ids(const Node& n, Scalars s) {
  auto ids = yaml::read<std::vector<std::int64_t>>(n, s);
  if (!ids) return fail(std::move(ids).error());
  return JobIds(ids->begin(), ids->end());
}

// A null node gives an empty optional rather than an error, which keeps "no job ids" apart from an
// empty set of them.
Expected<std::optional<JobIds>, ReadError> read_optional_job_ids(const Node& n, Scalars s) {
  if (n.is_null()) return std::optional<JobIds>();
  auto ids = read_job_ids(n, s);
  if (!ids) return fail(std::move(ids).error());
  return std::optional<JobIds>(std::move(ids).value());
}

// Every key is optional: a missing key leaves the default in place, so lists stay empty, autoSync
// stays true and the optionals stay unset.
Expected<CompiledAssetSpec, ReadError> read_spec(const Node& n, Scalars s) {
  CompiledAssetSpec out;
  TARV_TRY(yaml::Fields(n, "struct CompiledAssetSpec", s)
               .optional("tags", out.tags)
               .optional("upstreams", out.upstreams)
               .optional("onDrift", out.on_drift)
               .optional("autoSync", out.auto_sync)
               .optional("dbtCloudJobIds", out.dbt_cloud_job_ids, read_optional_job_ids)
               .optional("evaluateCacheTtl", out.evaluate_cache_ttl)
               .optional("modelName", out.model_name)
               .read());
  return out;
}

// As with the job ids, a null connection reads as an absent one instead of failing.
Expected<std::optional<kind::connection::ResolvedConnection>, ReadError> read_connection(const Node& n,
                                                                                        Scalars s) {
  if (n.is_null()) return std::optional<kind::connection::ResolvedConnection>();
  auto c = kind::connection::read_resolved_connection(n, s);
  if (!c) return fail(std::move(c).error());
  return std::optional<kind::connection::ResolvedConnection>(std::move(c).value());
}

Node string_list(const std::vector<std::string>& items) {
  Node seq = Node::sequence();
  for (const auto& i : items) seq.push(Node::string(i));
  return seq;
}

// These key names must match the ones Read<ResolvedOnDriftEntry> requires; renaming one side alone
// makes every written file unreadable.
Node entry_node(const ResolvedOnDriftEntry& e) {
  Node conditions = Node::sequence();
  for (const auto& c : e.conditions) conditions.push(kind::to_yaml(c));
  Node m = Node::mapping();
  m.add("conditions", std::move(conditions));
  m.add("conditionsRef", Node::string(e.conditions_ref));
  m.add("sync", kind::to_yaml(e.sync));
  m.add("syncRefName", Node::string(e.sync_ref_name));
  return m;
}

Node job_ids_node(const JobIds& ids) {
  Node seq = Node::sequence();
  for (std::int64_t id : ids) seq.push(Node::integer(id));
  return seq;
}

// Ordered JSON keeps insertion order, so each node is written as name, kind, tags. Tags are left
// out when empty, and decode() turns a missing "tags" back into an empty list, so a written graph
// reads back equal.
json::Ordered graph_json(const DependencyGraph& g) {
  json::Ordered nodes = json::Ordered::array();
  for (const auto& n : g.nodes) {
    json::Ordered o = json::Ordered::object();
    o["name"] = n.name;
    o["kind"] = n.kind;
    if (!n.tags.empty()) o["tags"] = n.tags;
    nodes.push_back(std::move(o));
  }
  json::Ordered edges = json::Ordered::array();
  for (const auto& e : g.edges) {
    json::Ordered o = json::Ordered::object();
    o["from"] = e.from;
    o["to"] = e.to;
    edges.push_back(std::move(o));
  }
  json::Ordered root = json::Ordered::object();
  root["nodes"] = std::move(nodes);
  root["edges"] = std::move(edges);
  return root;
}

}  // namespace

// The graph's readers take a parsed node or a value of the fast reader.
template <class V>
json::Result<void> decode(const V& n, GraphNode& out) {
  // Tags are read into an optional so that a missing key is accepted; out.tags is only set when
  // the whole struct decoded.
  std::optional<std::vector<std::string>> tags;
  auto r = json::decode_struct(n, "struct GraphNode", json::field("name", out.name), json::field("kind", out.kind),
                               json::field("tags", tags));
  if (r) out.tags = std::move(tags).value_or(std::vector<std::string>{});
  return r;
}

template <class V>
json::Result<void> decode(const V& n, GraphEdge& out) {
  return json::decode_struct(n, "struct GraphEdge", json::field("from", out.from), json::field("to", out.to));
}

template <class V>
json::Result<void> decode(const V& n, DependencyGraph& out) {
  return json::decode_struct(n, "struct DependencyGraph", json::field("nodes", out.nodes),
                             json::field("edges", out.edges));
}

// Missing apiVersion, metadata or spec fails the read; connection may be missing or null. With
// Scalars::AsText, a number or boolean where a string is expected is taken as its text.
Expected<CompiledAsset, ReadError> read_compiled_asset(std::string text) {
  auto doc = yaml::load_single(std::move(text));
  if (!doc) return fail(std::move(doc).error());
  const Scalars s = Scalars::AsText;
  CompiledAsset out;
  TARV_TRY(yaml::Fields(*doc, "struct CompiledAsset", s)
               .required("apiVersion", out.api_version)
               .required("metadata", out.metadata)
               .required("spec", out.spec, read_spec)
               .optional("connection", out.connection, read_connection)
               .read());
  return out;
}

// Tags, upstreams and onDrift are left out when empty, and the two optional values are left out
// when unset; autoSync and modelName are always written. onDrift comes from the resolved handlers,
// not from spec.on_drift. The job ids come from the asset itself, not from its spec.
std::string render_compiled_asset(const ResolvedAsset& a) {
  Node spec = Node::mapping();
  if (!a.spec.tags.empty()) spec.add("tags", string_list(a.spec.tags));
  if (!a.spec.upstreams.empty()) spec.add("upstreams", string_list(a.spec.upstreams));
  if (!a.resolved.empty()) {
    Node handlers = Node::sequence();
    for (const auto& e : a.resolved) handlers.push(entry_node(e));
    spec.add("onDrift", std::move(handlers));
  }
  spec.add("autoSync", Node::boolean(a.spec.auto_sync));
  if (a.dbt_cloud_job_ids) spec.add("dbtCloudJobIds", job_ids_node(*a.dbt_cloud_job_ids));
  if (a.spec.evaluate_cache_ttl) spec.add("evaluateCacheTtl", duration::to_yaml(*a.spec.evaluate_cache_ttl));
  spec.add("modelName", Node::string(a.model_name));

  Node root = Node::mapping();
  root.add("apiVersion", Node::string(std::string(kind::API_VERSION)));
  root.add("kind", Node::string("Asset"));
  root.add("metadata", kind::to_yaml(kind::Metadata{a.name}));
  root.add("spec", std::move(spec));
  if (a.connection) root.add("connection", kind::connection::to_yaml(*a.connection));
  return yaml::write(root);
}

// A refused name is reported as a Parse error carrying an invalid-spec KindError for kind "Asset",
// so its display is that KindError's text.
Expected<void, CompileError> check_asset_file_name(std::string_view name) {
  if (!storage::validate_filename(name))
    return fail(CompileError::parse_error(kind::KindError::invalid_spec(
        "Asset", "asset name " + kind::quoted_name(name) + " cannot be used as a file name")));
  return {};
}

// With the error_code overload, an "assets" directory that already exists is not an error; any
// other failure becomes a Write error naming the path.
Expected<void, CompileError> create_assets_dir(const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path assets = target / "assets";
  std::filesystem::create_directories(assets, ec);
  if (ec) return fail(CompileError::write_failure("failed to create " + util::shown_path(assets) + ": " + IoError::from(ec).display()));
  return {};
}

// The callback only logs that the compile is waiting. ECANCELED from take_waiting is reported as
// stopped while waiting; any other failure carries the guard error's own text.
Expected<storage::local::DirGuard, CompileError> lock_target(const std::filesystem::path& target) {
  auto guard = storage::local::DirGuard::take_waiting(target, ".tarv-compile.lock", [&target] {
    log::info(kCompileTarget, "waiting for another compile of the target directory", {{"target", target.string()}});
  });
  if (guard) return std::move(guard).value();
  if (guard.error().os_code == ECANCELED)
    return fail(CompileError::write_failure("stopped while waiting for another compile of " + util::shown_path(target)));
  return fail(CompileError::write_failure("failed to lock " + util::shown_path(target) + " for compiling: " +
                                          guard.error().display()));
}

// Both directories are cleaned because "graph.json" is written directly in the target and the
// asset files are written in "assets".
void remove_write_leftovers(const std::filesystem::path& target) {
  storage::local::remove_temp_leftovers(target);
  storage::local::remove_temp_leftovers(target / "assets");
}

namespace {

// What stands at a target file's name, looked at without following a
// link: a regular file that already holds exactly the text to write,
// nothing at all, or anything else. A regular file that holds something
// else stays open (`old`) until it has been replaced: the last close of
// a replaced file is what frees it, and on some file systems that waits
// on the disk (ext4 mounted with discard trims the freed blocks then).
// Done by a rename, the freeing would happen inside the rename, under the
// directory's lock, one file at a time; done by this close, after it,
// the writing threads free their files side by side.
struct Standing {
  // The default of Other is what standing() leaves in place on every early exit except ENOENT.
  // Only a Standing that found a regular file with different content holds a descriptor in old.
  enum class What { Holds, Nothing, Other };
  What what = What::Other;
  int old = -1;

  Standing() = default;
  // The move takes the descriptor and leaves -1 behind, so exactly one destructor closes it;
  // assignment is deleted so an open descriptor is never overwritten.
  Standing(Standing&& o) noexcept : what(o.what), old(std::exchange(o.old, -1)) {}
  Standing& operator=(Standing&&) = delete;
  ~Standing() {
    if (old >= 0) ::close(old);
  }
};

// Whether the open file `fd` of `size` bytes holds exactly `text`.
bool holds_text(int fd, std::size_t size, const std::string& text) {
  // A different length rules out a match before any read. Short reads loop, EINTR is retried, and
  // an error or an early end of file counts as not holding the text, which leads to a rewrite.
  if (size != text.size()) return false;
  std::string current(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, current.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return current == text;
}

// O_NOFOLLOW makes open fail on a symbolic link, which leaves Other, so put_target_file replaces
// the link instead of writing through it. Only ENOENT means Nothing. A directory or FIFO opens but
// fails the S_ISREG check.
Standing standing(const std::filesystem::path& path, const std::string& text) {
  Standing out;
  // O_NONBLOCK: a FIFO standing there is not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) out.what = Standing::What::Nothing;
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (holds_text(fd, static_cast<std::size_t>(st.st_size), text)) {
    ::close(fd);
    out.what = Standing::What::Holds;
    return out;
  }
  out.old = fd;
  return out;
}

}  // namespace

// When the file already holds the text, nothing is touched. The third argument tells
// put_whole_file whether nothing stood at the path. A failure becomes a Write error with put's
// display text.
Expected<void, CompileError> put_target_file(const std::filesystem::path& path, const std::string& text) {
  Standing now = standing(path, text);
  if (now.what == Standing::What::Holds) return {};
  auto put = storage::local::put_whole_file(path, text, now.what == Standing::What::Nothing);
  if (!put) return fail(CompileError::write_failure(put.error().display()));
  return {};  // `now` closes the file replaced, freeing it
}

// The name is checked before rendering, so a name that cannot be a file never reaches the file
// system; a valid name "orders" is written to target/assets/orders.yaml.
Expected<void, CompileError> write_compiled_asset(const std::filesystem::path& target, const ResolvedAsset& a) {
  TARV_TRY(check_asset_file_name(a.name));
  return put_target_file(target / "assets" / (a.name + ".yaml"), render_compiled_asset(a));
}

Expected<std::string, CompileError> render_graph(const DependencyGraph& graph) {
  auto text = json::pretty(graph_json(graph));
  if (!text) return fail(CompileError::io(text.error().display()));
  return std::move(text).value();
}

// Going through put_target_file means an unchanged graph leaves "graph.json" untouched.
Expected<void, CompileError> write_graph(const std::filesystem::path& target, const DependencyGraph& graph) {
  auto text = TARV_TRY(render_graph(graph));
  return put_target_file(target / "graph.json", text);
}

namespace {

// Turns the JSON reader's error into its display text, the form both read_graph overloads return.
Expected<DependencyGraph, std::string> graph_or_message(json::Result<DependencyGraph> g) {
  if (!g) return fail(g.error().display());
  return std::move(g).value();
}

}  // namespace

Expected<DependencyGraph, std::string> read_graph(std::string_view text) {
  return graph_or_message(json::read_text<DependencyGraph>(text));
}

// The constraint to exactly std::string makes a std::string argument pick this overload over the
// string_view one, so the reader gets the string object itself.
template <std::same_as<std::string> S>
Expected<DependencyGraph, std::string> read_graph(const S& text) {
  return graph_or_message(json::read_text<DependencyGraph>(text));
}
// The explicit instantiation defines the template in this file so that callers in other files link
// against it.
template Expected<DependencyGraph, std::string> read_graph<std::string>(const std::string&);

}  // namespace tarv::compile
