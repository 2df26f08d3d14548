// Expanding dbt Origins: for each Origin, `dbt compile` runs on its
// project with the profile of its dbt Connection, the manifest dbt writes
// is read and turned into resources, and finally the Origins are linked
// to one another. Also the two services of the module functions that list
// the Origins' projects and run `dbt debug`. Everything here blocks the
// calling thread while dbt runs; dbt is started without a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::dbt {

// One Origin joined with its dbt Connection. When the Origin's
// `connection` names no Connection of type dbt, the profile is empty and
// target and profiles directory are absent.
struct DbtOriginConfig {
  std::string origin_name;
  std::string project_dir;
  std::string profile;
  std::optional<std::string> target;
  std::optional<std::string> profiles_dir;

  bool operator==(const DbtOriginConfig&) const = default;
};

// One configuration per Origin, in resource order (a later dbt Connection
// of one name replaces an earlier one). Never fails.
std::vector<DbtOriginConfig> collect_dbt_origin_configs(const std::vector<kind::TarvKind>& resources);

// (Origin name, project directory) of every Origin under `resources_dir`,
// in resource order; dbt is not run.
Expected<std::vector<std::pair<std::string, std::string>>, compile::CompileError> list_origin_dirs(
    const std::filesystem::path& resources_dir);

// The resources in their order followed by those generated from each
// Origin in Origin order, linked across Origins. Without Origins the list
// comes back as it was and dbt is not run. Every Origin's dbt compile runs
// before any manifest is read; the first failure ends the call. The no-op
// Sync of source placeholders is kept once, however many Origins make it.
Expected<std::vector<kind::TarvKind>, compile::CompileError> generate(std::vector<kind::TarvKind> resources);

// Runs "dbt compile --project-dir P --profile R [--target T]
// [--profiles-dir D]" (standard input empty, output captured) and returns
// the text of "target/manifest.json" below the project directory.
Expected<std::string, compile::CompileError> load_manifest(const std::string& project_dir, const std::string& profile,
                                                          const std::optional<std::string>& target,
                                                          const std::optional<std::string>& profiles_dir);

struct DbtDebugOutcome {
  enum class Code { NotStarted, Succeeded, Failed };
  Code code = Code::Succeeded;
  // Failed: dbt's standard error, trimmed, or its standard output, trimmed,
  // when nothing is left of the standard error.
  std::string message;
};

// Runs "dbt debug --project-dir P --profile R [--target T]".
DbtDebugOutcome run_dbt_debug(const std::string& project_dir, const std::string& profile,
                              const std::optional<std::string>& target);

}  // namespace tarv::dbt
