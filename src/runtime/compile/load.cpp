#include "runtime/compile/load.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "runtime/compile/select.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::compile {

namespace {

Expected<std::string, CompileError> read_text(const std::filesystem::path& path) {
  auto text = read_file_utf8(path);
  if (!text) return fail(CompileError::io(text.error().display()));
  return std::move(*text);
}

Expected<DependencyGraph, CompileError> parse_graph(const std::string& text) {
  auto graph = read_graph(text);
  if (!graph) return fail(CompileError::with_text(CompileError::Code::Manifest, graph.error()));
  return std::move(*graph);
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
  if (!dir) return fail(CompileError::io(IoError::last().display()));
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
  std::string text = TARV_TRY(read_text(target_dir / "graph.json"));
  return parse_graph(text);
}

Expected<std::vector<std::string>, CompileError> resolve_compiled_asset_names(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors) {
  std::string text = TARV_TRY(read_text(target_dir / "graph.json"));
  if (selectors.empty()) return list_asset_names(target_dir);

  DependencyGraph graph = TARV_TRY(parse_graph(text));
  auto selected = select::select_assets(graph, selectors);
  if (selected) return std::move(*selected);
  const auto& e = selected.error();
  if (e.code == select::SelectError::Code::Invalid)
    return fail(CompileError::unresolved_ref("asset", "invalid selector: " + e.text));
  return fail(CompileError::unresolved_ref("asset", "asset '" + e.text + "' not found in graph"));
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
    std::string text = TARV_TRY(read_text(target_dir / "assets" / (name + ".yaml")));
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

}  // namespace tarv::compile
