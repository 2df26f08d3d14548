#include "runtime/compile/resources.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/util/parallel.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::compile {

namespace fs = std::filesystem;

namespace {

CompileError io_failure(const fs::path& path, const std::error_code& ec) {
  return CompileError::io(io_error_at(path, IoError::from(ec)));
}

// The resource files under `dir` in walk order. A failure of the walk
// itself ends it: the files found before it are kept in `files`.
Expected<void, CompileError> walk(const fs::path& dir, std::vector<fs::path>& files, std::set<fs::path>& visited) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return fail(io_failure(dir, ec));
  if (!visited.insert(canonical).second) return {};

  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_failure(dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return fail(io_failure(dir, ec));
  // Inside one directory the full paths differ only in the last component,
  // so this is the byte order of the file names.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  for (auto& entry : entries) {
    std::error_code dir_ec;
    if (fs::is_directory(entry, dir_ec)) {
      TARV_TRY(walk(entry, files, visited));
      continue;
    }
    if (is_resource_file_name(entry.filename().native())) files.push_back(std::move(entry));
  }
  return {};
}

Expected<std::vector<kind::TarvKind>, CompileError> read_resource_file(const fs::path& file) {
  auto text = read_regular_file_utf8_at(file, kMaxResourceFileBytes);
  if (!text) return fail(CompileError::io(text.error()));
  auto parsed = kind::parse_kinds(*text);
  if (!parsed) return fail(CompileError::parse_error(std::move(parsed.error()).in_file(util::shown_path(file))));
  return std::move(parsed).value();
}

}  // namespace

bool is_resource_file_name(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext(file_name);
  ext.remove_prefix(dot + 1);
  return ext == "yaml" || ext == "yml";
}

namespace {

// The walk of load_resources_recursive; with `sources`, the file of each
// resource appended is appended there.
Expected<void, CompileError> walk_and_load(const fs::path& dir, std::vector<kind::TarvKind>& resources,
                                           std::vector<fs::path>* sources, std::set<fs::path>& visited) {
  std::vector<fs::path> files;
  auto walked = walk(dir, files, visited);

  // Files are read and parsed on several threads; their resources are then
  // taken in walk order, and the first failure in that order wins, as if
  // the files had been read one after another.
  std::vector<std::optional<Expected<std::vector<kind::TarvKind>, CompileError>>> parsed(files.size());
  util::parallel_for(files.size(), [&](std::size_t i) {
    parsed[i] = read_resource_file(files[i]);
    return bool(*parsed[i]);
  });
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto& result = parsed[i];
    if (!result) break;  // skipped after an earlier failure
    if (!*result) return fail(std::move(result->error()));
    if (sources) sources->insert(sources->end(), (*result)->size(), files[i]);
    for (auto& resource : **result) resources.push_back(std::move(resource));
  }
  if (!walked) return fail(std::move(walked.error()));
  return {};
}

}  // namespace

Expected<void, CompileError> load_resources_recursive(const fs::path& dir, std::vector<kind::TarvKind>& resources,
                                                      std::set<fs::path>& visited) {
  return walk_and_load(dir, resources, nullptr, visited);
}

Expected<LoadedResources, CompileError> load_resources_with_files(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return fail(CompileError::io("assets directory not found: " + util::shown_path(dir)));
  LoadedResources out;
  std::set<fs::path> visited;
  TARV_TRY(walk_and_load(dir, out.resources, &out.files, visited));
  return out;
}

Expected<std::vector<kind::TarvKind>, CompileError> load_resources(const fs::path& dir) {
  auto loaded = TARV_TRY(load_resources_with_files(dir));
  return std::move(loaded.resources);
}

}  // namespace tarv::compile
