/*
 * Lays out a workspace on disk and writes starter dbt resources. init_workspace creates the
 * resources and state directories and writes a starter config.yaml only when there is none. It
 * opens the log store once so its tables exist. It empties the watermark directory of JSON files
 * only when the log database did not exist before. write_init_dbt_files builds Connection and
 * Origin YAML documents by joining strings, with every inserted value passed through the YAML
 * scalar writer. It reads each project's dbt_project.yml to name its Origin.
 */
#include "interface/init.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "runtime/config/tarv_dir.hpp"
#include "runtime/dbt/manifest_names.hpp"
#include "runtime/kind/name_rule.hpp"
#include "runtime/kind/resource.hpp"
#include "runtime/log/store.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/platform/yaml/write.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/write_file.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::interface::init {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigYaml = "backend:\n  type: local\n";
constexpr std::string_view kDefaultProjectName = "my-dbt-project";

// Whether the file's status can be read (normally: it exists).
bool status_readable(const fs::path& p) {
  // Any stat failure, not only a missing file, counts as unreadable, and callers treat that as
  // absent.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Expected<void, IoError> create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // create_directories succeeds when the directories already exist, so running init again passes
  // this step.
  if (ec) return fail(io_error_at(p, IoError::from(ec)));
  return {};
}

// Deletes the export watermarks ("*.json") and keeps every other entry.
Expected<void, IoError> clear_watermarks(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error_at(dir, IoError::from(ec)));
  // increment(ec) reports errors through ec instead of throwing, so ec is checked at the top of
  // each pass and again after the loop.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(io_error_at(dir, IoError::from(ec)));
    const fs::path& p = it->path();
    // Only the exact extension ".json" is deleted, so names such as "a.JSON" or "a.json.bak" are
    // kept.
    if (p.filename().extension() != ".json") continue;
    if (::unlink(p.c_str()) != 0) return fail(io_error_at(p, IoError::last()));
  }
  if (ec) return fail(io_error_at(dir, IoError::from(ec)));
  return {};
}

// A value inserted into a starter document: plain where that reads back
// as the same text, double-quoted otherwise.
std::string value(std::string_view text) { return platform::yaml::scalar_text(text); }

std::string api_version_line() { return "apiVersion: " + std::string(kind::API_VERSION) + "\n"; }

std::string connection_document(const std::string& name, const DbtProjectEntry& e) {
  std::string doc = api_version_line();
  // A value that would not read back as the same text in plain form is double-quoted, so the
  // document keeps its shape.
  doc += "kind: Connection\nmetadata:\n  name: " + value(name) + "\nspec:\n  type: dbt\n";
  doc += "  profile: " + value(e.profile) + "\n";
  if (e.target) doc += "  target: " + value(*e.target) + "\n";
  return doc;
}

std::string origin_document(const std::string& project_name, const std::string& connection,
                            const std::string& project_dir) {
  std::string doc = api_version_line();
  doc += "kind: Origin\nmetadata:\n  name: " + value(project_name) + "\nspec:\n  type: DBT\n";
  doc += "  connection: " + value(connection) + "\n";
  doc += "  projectDir: " + value(project_dir) + "\n";
  return doc;
}

std::string join_documents(const std::vector<std::string>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Separators go only between documents, and each document already ends in a newline; an empty
    // list gives an empty string.
    if (i) out += "---\n";
    out += docs[i];
  }
  return out;
}

// The project's `name` when it is a YAML string, else the default name.
// The name becomes the Origin's, and so part of every asset name made
// from the project: it follows the rule of names from dbt projects.
Expected<std::string, InitError> read_project_name(const std::string& project_dir) {
  const fs::path file = fs::path(project_dir) / "dbt_project.yml";
  // Checked first, so a missing file gets its own code naming the project directory instead of a
  // generic I/O error.
  if (!status_readable(file)) return fail(InitError(InitError::Code::DbtProjectNotFound, util::shown_path(project_dir)));
  std::string text = TARV_TRY(read_regular_file_utf8_at(file, kMaxConfigFileBytes));
  auto doc = platform::yaml::load_single(std::move(text));
  if (!doc) return fail(InitError(InitError::Code::DbtProjectParse, doc.error().display()));
  // A document that is not a mapping, or that has no string key "name", yields the default name.
  if (doc->is_mapping()) {
    for (const auto& entry : doc->entries()) {
      if (entry.key.type() == platform::yaml::Type::String && entry.key.text() == "name") {
        // A name that is not a string, such as a number, stops the search and falls back to the
        // default instead of failing.
        if (entry.value.type() != platform::yaml::Type::String) break;
        if (auto problem = dbt::manifest_name_problem(entry.value.text()))
          return fail(InitError(InitError::Code::DbtProjectName,
                                "the project name " + kind::quoted_name(entry.value.text()) + " in " +
                                    util::shown_path(file) + " is refused: " + *problem));
        return entry.value.text();
      }
    }
  }
  return std::string(kDefaultProjectName);
}

}  // namespace

std::string InitError::display() const {
  switch (code) {
    case Code::Io: return "I/O error: " + io.display();
    case Code::Log: return "log error: " + (log ? log->display() : std::string());
    case Code::DbtProjectNotFound: return "dbt_project.yml not found in " + text;
    case Code::DbtProjectParse: return "failed to parse dbt_project.yml: " + text;
    case Code::DbtProjectName: return text;
  }
  return "init error";
}

platform::json::Result<void> decode(const platform::json::Node& node, DbtProjectEntry& out) {
  using platform::json::field;
  return platform::json::decode_struct(node, "struct DbtProjectEntry",
                                       {field("projectDir", out.project_dir), field("profile", out.profile),
                                        field("target", out.target)});
}

Expected<void, InitError> init_workspace(const fs::path& base_dir, const fs::path& state_dir) {
  const config::TarvDir dir(state_dir);
  TARV_TRY(create_dirs(base_dir / "resources"));
  TARV_TRY(create_dirs(dir.path()));
  if (!status_readable(dir.config_file())) TARV_TRY(write_file_bytes_at(dir.config_file(), kConfigYaml));

  const fs::path db_path = dir.log_db();
  // Sampled before the store is opened, since opening it creates the database, and a later check
  // would then always find it.
  const bool db_existed = status_readable(db_path);
  if (db_path.has_parent_path()) TARV_TRY(create_dirs(db_path.parent_path()));
  {
    // Opened for its tables only, and closed again at once.
    auto store = TARV_TRY(log::LogStore::open(db_path, dir.logs_dir()));
    (void)store;
  }

  // Watermarks are deleted only when the database is new, and kept when it already existed. The
  // directory is then created in either case.
  if (!db_existed && status_readable(dir.watermarks_dir())) TARV_TRY(clear_watermarks(dir.watermarks_dir()));
  TARV_TRY(create_dirs(dir.watermarks_dir()));
  return {};
}

Expected<InitDbtFiles, InitError> write_init_dbt_files(const fs::path& base_dir,
                                                       const std::vector<DbtProjectEntry>& entries) {
  const fs::path resources = base_dir / "resources";
  const fs::path connection_file = resources / "connection.yaml";
  const fs::path origin_file = resources / "origin.yaml";
  InitDbtFiles result;
  // An existing origin.yaml makes the whole call a no-op that reports no paths, even when
  // connection.yaml is missing.
  if (status_readable(origin_file)) return result;

  std::vector<std::string> connections;
  std::set<std::string> seen;
  std::vector<std::string> origins;
  for (const auto& e : entries) {
    // Profile "p" with target "dev" gives the name "p-dev", and "p" alone without a target.
    // Entries with the same pair share one Connection, but each entry still gets its own Origin.
    const std::string name = e.target ? e.profile + "-" + *e.target : e.profile;
    if (seen.insert(name).second) connections.push_back(connection_document(name, e));
    // A failing project stops the call before any file is written, because this loop only collects
    // documents.
    const std::string project_name = TARV_TRY(read_project_name(e.project_dir));
    origins.push_back(origin_document(project_name, name, e.project_dir));
  }

  // An existing connection.yaml is left as it is and its path is not reported, while origin.yaml
  // is written anyway.
  if (!connections.empty() && !status_readable(connection_file)) {
    TARV_TRY(write_file_bytes_at(connection_file, join_documents(connections)));
    result.connection_path = connection_file;
  }
  // With no entries nothing is written and both paths stay empty.
  if (!origins.empty()) {
    TARV_TRY(write_file_bytes_at(origin_file, join_documents(origins)));
    result.origin_path = origin_file;
  }
  return result;
}

}  // namespace tarv::interface::init
