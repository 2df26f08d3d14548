/*
 * Runs dbt for each Origin and turns the manifest it writes into resources.
 * collect_dbt_origin_configs joins every Origin to its dbt Connection by name. generate runs
 * load_manifest, that is `dbt compile`, for each resulting configuration. It then parses all the
 * manifest texts, expands each Origin through manifest_to_resources and hands the combined list to
 * link_sources_to_models. list_origin_dirs reuses the configuration join, and run_dbt_debug reuses
 * the command builder.
 */
#include "runtime/dbt/origin.hpp"

#include <map>
#include <unordered_map>
#include <variant>

#include "runtime/compile/resources.hpp"
#include "runtime/dbt/generate.hpp"
#include "runtime/dbt/manifest.hpp"
#include "runtime/dbt/mesh.hpp"
#include "runtime/kind/name_rule.hpp"
#include "runtime/platform/process/process.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/unicode.hpp"
#include "runtime/util/utf8.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::dbt {

namespace process = platform::process;

namespace {

// Standard input is empty, so dbt reads nothing from the caller. Both output streams are captured
// so they can be quoted in error messages.
process::Command dbt_command(std::vector<std::string> args) {
  process::Command command;
  command.program = "dbt";
  command.args = std::move(args);
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Capture;
  command.stderr_mode = process::Stdio::Capture;
  return command;
}

// Decodes lossily, so output that is not UTF-8 still becomes text, then trims surrounding white
// space.
std::string trimmed(const std::string& bytes) { return std::string(util::trim_white_space(util::lossy_utf8(bytes))); }

std::string trimmed_stderr(const process::ProcessOutput& output) { return trimmed(output.stderr_data); }

compile::CompileError expansion_error(std::string message) {
  return compile::CompileError::with_text(compile::CompileError::Code::OriginExpansion, std::move(message));
}

compile::CompileError manifest_error(std::string message) {
  return compile::CompileError::with_text(compile::CompileError::Code::Manifest, std::move(message));
}

bool is_skip_sync(const kind::TarvKind& resource) {
  const auto* sync = std::get_if<kind::SyncResource>(&resource);
  // Only a Sync resource with exactly the skip-sync name matches; other kinds with that name do
  // not.
  return sync && sync->metadata.name == kSkipSyncName;
}

}  // namespace

std::vector<DbtOriginConfig> collect_dbt_origin_configs(const std::vector<kind::TarvKind>& resources) {
  // The map holds pointers into resources, valid for this call. insert_or_assign lets a later dbt
  // Connection of one name replace an earlier one.
  std::unordered_map<std::string, const kind::connection::ConnectionSpec::Dbt*> connections;
  for (const auto& resource : resources) {
    const auto* connection = std::get_if<kind::ConnectionResource>(&resource);
    if (!connection) continue;
    if (const auto* dbt = std::get_if<kind::connection::ConnectionSpec::Dbt>(&connection->spec.value))
      connections.insert_or_assign(connection->metadata.name, dbt);
  }
  std::vector<DbtOriginConfig> out;
  for (const auto& resource : resources) {
    const auto* origin = std::get_if<kind::OriginResource>(&resource);
    if (!origin) continue;
    // std::get throws std::bad_variant_access if an Origin's spec does not hold the dbt
    // alternative.
    const auto& spec = std::get<kind::OriginSpec::Dbt>(origin->spec.value);
    // Profile, target and profiles directory start empty and are filled only when the Connection
    // is found.
    DbtOriginConfig config{origin->metadata.name, spec.project_dir, {}, {}, {}};
    auto found = connections.find(spec.connection);
    if (found != connections.end()) {
      config.profile = found->second->profile;
      config.target = found->second->target;
      config.profiles_dir = found->second->profiles_dir;
    }
    out.push_back(std::move(config));
  }
  return out;
}

Expected<std::vector<std::pair<std::string, std::string>>, compile::CompileError> list_origin_dirs(
    const std::filesystem::path& resources_dir) {
  // TARV_TRY hands a loading error straight back to the caller.
  auto resources = TARV_TRY(compile::load_resources(resources_dir));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& config : collect_dbt_origin_configs(resources))
    out.emplace_back(std::move(config.origin_name), std::move(config.project_dir));
  return out;
}

Expected<std::string, compile::CompileError> load_manifest(const std::string& project_dir, const std::string& profile,
                                                          const std::optional<std::string>& target,
                                                          const std::optional<std::string>& profiles_dir) {
  // --profile is always passed, with an empty value when the Origin had no dbt Connection.
  std::vector<std::string> args{"compile", "--project-dir", project_dir, "--profile", profile};
  if (target) args.insert(args.end(), {"--target", *target});
  if (profiles_dir) args.insert(args.end(), {"--profiles-dir", *profiles_dir});
  auto output = process::run_blocking(dbt_command(std::move(args)));
  if (!output) {
    const auto& e = output.error();
    // An operating-system error number is described through IoError; otherwise the process error
    // describes itself.
    std::string why = e.os_error != 0 ? IoError::from_errno(e.os_error).display() : e.display();
    return fail(expansion_error("failed to execute dbt: " + why));
  }
  // A non-zero exit reports dbt's status together with its trimmed standard error.
  if (!output->status.success())
    return fail(expansion_error("dbt compile exited with " + output->status.display() + ": " + trimmed_stderr(*output)));
  const std::filesystem::path path = std::filesystem::path(project_dir) / "target" / "manifest.json";
  // The read is capped at kMaxManifestBytes. The path is fixed below the project directory, not
  // taken from dbt's output.
  auto text = read_regular_file_utf8(path, kMaxManifestBytes);
  if (!text) return fail(compile::CompileError::io("failed to read " + util::shown_path(path) + ": " + text.error().display()));
  return std::move(text).value();
}

DbtDebugOutcome run_dbt_debug(const std::string& project_dir, const std::string& profile,
                              const std::optional<std::string>& target) {
  std::vector<std::string> args{"debug", "--project-dir", project_dir, "--profile", profile};
  if (target) args.insert(args.end(), {"--target", *target});
  auto output = process::run_blocking(dbt_command(std::move(args)));
  if (!output) {
    // A spawn failure means dbt never started, which callers can tell apart from dbt running and
    // failing.
    if (output.error().code == process::ProcessError::Code::Spawn) return {DbtDebugOutcome::Code::NotStarted, {}};
    return {DbtDebugOutcome::Code::Failed, output.error().display()};
  }
  if (output->status.success()) return {DbtDebugOutcome::Code::Succeeded, {}};
  // dbt debug explains a failed check on standard output.
  std::string why = trimmed_stderr(*output);
  if (why.empty()) why = trimmed(output->stdout_data);
  return {DbtDebugOutcome::Code::Failed, std::move(why)};
}

Expected<std::vector<kind::TarvKind>, compile::CompileError> generate(std::vector<kind::TarvKind> resources) {
  const std::vector<DbtOriginConfig> configs = collect_dbt_origin_configs(resources);
  // With no Origins, dbt is never run and the list is returned untouched.
  if (configs.empty()) return resources;

  // Every dbt compile runs before any manifest is read.
  std::unordered_map<std::string, std::string> texts;
  for (const auto& config : configs) {
    auto text = TARV_TRY(load_manifest(config.project_dir, config.profile, config.target, config.profiles_dir));
    // Texts are keyed by Origin name, so with two configurations of one name the later compile's
    // text is kept.
    texts.insert_or_assign(config.origin_name, std::move(text));
  }
  std::unordered_map<std::string, const DbtOriginConfig*> by_name;
  for (const auto& config : configs) by_name.insert_or_assign(config.origin_name, &config);

  // Names and specs are copied rather than pointed to, because resources grows below and push_back
  // may move its elements.
  std::vector<std::pair<std::string, kind::OriginSpec>> origins;
  for (const auto& resource : resources)
    if (const auto* origin = std::get_if<kind::OriginResource>(&resource))
      origins.emplace_back(origin->metadata.name, origin->spec);

  // Every manifest is read before anything is generated; each text is
  // dropped once read.
  std::map<std::string, DbtManifest> manifests;
  for (const auto& [name, spec] : origins) {
    if (manifests.contains(name)) continue;  // two Origins of one name share the later manifest
    auto text = texts.find(name);
    // The error is a manifest error naming the quoted Origin.
    if (text == texts.end()) return fail(manifest_error("no manifest found for Origin " + kind::quoted_name(name)));
    auto manifest = read_manifest(text->second);
    if (!manifest) return fail(manifest_error(manifest.error().display()));
    // Swapping with an empty string releases the text's buffer, not just its contents.
    std::string().swap(text->second);
    manifests.insert_or_assign(name, std::move(manifest).value());
  }

  bool skip_sync_emitted = false;
  for (const auto& [name, spec] : origins) {
    // config is null only when the name is missing from by_name. Profile, target and profiles
    // directory are then passed as absent.
    const DbtOriginConfig* config = by_name.count(name) ? by_name.at(name) : nullptr;
    auto generated = TARV_TRY(manifest_to_resources(
        manifests.at(name), spec, name, config ? config->profiles_dir : std::nullopt,
        config ? std::optional<std::string>(config->profile) : std::nullopt, config ? config->target : std::nullopt));
    resources.reserve(resources.size() + generated.size());
    for (auto& resource : generated) {
      // Only the first skip-sync Sync across all Origins is appended; later copies are skipped.
      if (is_skip_sync(resource)) {
        if (skip_sync_emitted) continue;
        skip_sync_emitted = true;
      }
      resources.push_back(std::move(resource));
    }
  }
  // Linking sees the original and generated resources together, and the manifests in Origin-name
  // order.
  return link_sources_to_models(std::move(resources), manifests);
}

}  // namespace tarv::dbt
