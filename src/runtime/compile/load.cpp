#include "runtime/compile/load.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/compile/select.hpp"
#include "runtime/kind/name_rule.hpp"
#include "runtime/platform/json/decode.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::compile {

namespace json = platform::json;

namespace {

Expected<std::string, CompileError> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_regular_file_utf8_at(path, max_bytes);
  if (!text) return fail(CompileError::io(text.error()));
  return std::move(*text);
}

// Both JSON readers accept only well-formed UTF-8, so a graph they read
// needs no check of its own; a text they refuse gets the file reader's
// verdict on its bytes first, as if it had been read as text.
Expected<DependencyGraph, CompileError> graph_of(const std::filesystem::path& path, std::string bytes) {
  auto graph = read_graph(bytes);
  if (graph) return std::move(*graph);
  if (auto text = utf8_text(std::move(bytes)); !text) return fail(CompileError::io(io_error_at(path, text.error())));
  return fail(CompileError::with_text(CompileError::Code::Manifest, graph.error()));
}

// "graph.json".
Expected<std::string, CompileError> read_graph_bytes(const std::filesystem::path& path) {
  auto bytes = read_regular_file_bytes_at(path, kMaxGraphFileBytes);
  if (!bytes) return fail(CompileError::io(bytes.error()));
  return std::move(*bytes);
}

// "graph.json" as selection reads it: checked whole by the rules of the
// graph's records (the same keys, in an object or an array), then walked
// in the fast reader's document, its names and tags viewed in place. Only
// what a selection reaches is looked at; nothing is copied.

json::Result<void> check_text(const json::Value& v) {
  if (!v.is_string()) return json::refused();
  return {};
}

// A list of strings, or null.
json::Result<void> check_tags(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_array()) return json::refused();
  for (json::Value item : v.items())
    if (!item.is_string()) return json::refused();
  return {};
}

json::Result<void> check_node(const json::Value& n) {
  return json::decode_struct(n, "struct GraphNode", json::field_by("name", true, check_text),
                             json::field_by("kind", true, check_text), json::field_by("tags", false, check_tags));
}

json::Result<void> check_edge(const json::Value& n) {
  return json::decode_struct(n, "struct GraphEdge", json::field_by("from", true, check_text),
                             json::field_by("to", true, check_text));
}

template <json::Result<void> (*check)(const json::Value&)>
json::Result<void> check_list(const json::Value& v) {
  if (!v.is_array()) return json::refused();
  for (json::Value item : v.items())
    if (!check(item)) return json::refused();
  return {};
}

json::Result<void> check_graph(const json::Value& root) {
  return json::decode_struct(root, "struct DependencyGraph", json::field_by("nodes", true, check_list<check_node>),
                             json::field_by("edges", true, check_list<check_edge>));
}

// A field of a checked record: by its key in an object, by its position in
// an array; nothing for a key left out.
std::optional<json::Value> field_of(const json::Value& record, std::string_view key, std::size_t position) {
  if (record.is_object()) return record.find(key);
  for (json::Value item : record.items())
    if (position-- == 0) return item;
  return std::nullopt;
}

// The strings of a checked "tags" value; none for null or a key left out.
class TagsView {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;
    std::string_view operator*() const { return (**at_).text(); }
    iterator& operator++() {
      ++*at_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class TagsView;
    std::optional<json::Value::Items::iterator> at_;
  };

  explicit TagsView(std::optional<json::Value> tags) {
    if (tags && tags->is_array()) {
      auto items = tags->items();
      begin_.at_ = items.begin();
      end_.at_ = items.end();
    }
  }
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }

 private:
  iterator begin_, end_;
};

struct NodeView {
  std::string_view name;
  TagsView tags;
  explicit NodeView(const json::Value& n) : name(field_of(n, "name", 0)->text()), tags(field_of(n, "tags", 2)) {}
};

struct EdgeView {
  std::string_view from;
  std::string_view to;
  explicit EdgeView(const json::Value& n) : from(field_of(n, "from", 0)->text()), to(field_of(n, "to", 1)->text()) {}
};

// The checked records of a list, each seen as a Ref.
template <class Ref>
class ListView {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    using pointer = const Ref*;
    using reference = Ref;
    Ref operator*() const { return Ref(*at_); }
    // The record stays while the iterator stays where it is.
    const Ref* operator->() const {
      current_.emplace(*at_);
      return &*current_;
    }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class ListView;
    explicit iterator(json::Value::Items::iterator at) : at_(at) {}
    json::Value::Items::iterator at_;
    mutable std::optional<Ref> current_;
  };

  explicit ListView(const json::Value& list) : items_(list.items()), size_(list.count()) {}
  iterator begin() const { return iterator(items_.begin()); }
  iterator end() const { return iterator(items_.end()); }
  std::size_t size() const { return size_; }

 private:
  json::Value::Items items_;
  std::size_t size_;
};

struct GraphView {
  ListView<NodeView> nodes;
  ListView<EdgeView> edges;
  explicit GraphView(const json::Value& root) : nodes(*field_of(root, "nodes", 0)), edges(*field_of(root, "edges", 1)) {}
};

template <class Graph>
Expected<std::vector<std::string>, CompileError> selection_in(const Graph& graph,
                                                             const std::vector<std::string>& selectors) {
  auto selected = select::select_assets(graph, selectors);
  if (selected) return std::move(*selected);
  const auto& e = selected.error();
  if (e.code == select::SelectError::Code::Invalid)
    return fail(CompileError::unresolved_ref("asset", "invalid selector: " + e.text));
  return fail(CompileError::unresolved_ref("asset", "asset " + kind::quoted_name(e.text) + " not found in graph"));
}

// The asset name an entry of "assets" stands for: the stem of a name whose
// extension is exactly "yaml". A leading dot alone is not an extension.
std::optional<std::string> asset_name_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "yaml") return std::nullopt;
  if (!util::is_valid_utf8(file_name)) return std::nullopt;
  return std::string(file_name.substr(0, dot));
}

Expected<std::vector<std::string>, CompileError> list_asset_names(const std::filesystem::path& target_dir) {
  const auto dir_path = target_dir / "assets";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
  if (!dir) return fail(CompileError::io(io_error_at(dir_path, IoError::last())));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;  // the end, or an entry that cannot be read: nothing more to take
    std::string_view file_name = entry->d_name;
    if (file_name == "." || file_name == "..") continue;
    if (auto name = asset_name_of(file_name)) names.push_back(std::move(*name));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace

Expected<DependencyGraph, CompileError> load_graph(const std::filesystem::path& target_dir) {
  const auto path = target_dir / "graph.json";
  return graph_of(path, TARV_TRY(read_graph_bytes(path)));
}

Expected<std::vector<std::string>, CompileError> resolve_compiled_asset_names(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors) {
  if (selectors.empty()) {
    auto text = read_text(target_dir / "graph.json", kMaxGraphFileBytes);
    if (!text) return fail(std::move(text).error());
    return list_asset_names(target_dir);
  }
  // Selection needs only names: the fast reader's document is walked in
  // place, and anything it refuses is read again as records for the
  // verdict and the message.
  const auto path = target_dir / "graph.json";
  std::string bytes = TARV_TRY(read_graph_bytes(path));
  if (auto doc = json::Document::read(bytes)) {
    if (check_graph(doc->root())) return selection_in(GraphView(doc->root()), selectors);
  }
  DependencyGraph graph = TARV_TRY(graph_of(path, std::move(bytes)));
  return selection_in(graph, selectors);
}

Expected<std::vector<std::pair<std::string, std::string>>, CompileError> load_compiled_assets(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors) {
  std::vector<std::string> names = TARV_TRY(resolve_compiled_asset_names(target_dir, selectors));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size());
  for (auto& name : names) {
    // Names come from "graph.json" too, which can be edited by hand: one
    // such as "../x" must not reach a file outside "assets".
    if (auto valid = storage::validate_filename(name); !valid) {
      return fail(CompileError::io(valid.error().display()));
    }
    std::string text = TARV_TRY(read_text(target_dir / "assets" / (name + ".yaml"), kMaxResourceFileBytes));
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

}  // namespace tarv::compile
