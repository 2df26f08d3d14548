/*
 * Reads the project's tarv.yaml into a TarvConfig. load_config reads the file up to a size cap,
 * and parse_config loads a single YAML document. read_config walks that document's mapping with
 * yaml::Fields and hands nested sections to the per-struct readers. Every reader takes scalars as
 * text and returns a yaml::ReadError. The public functions wrap read and I/O failures in
 * ConfigError, and load_config attaches the shown file path to parse failures.
 */
#include "runtime/config/config.hpp"

#include <limits>

#include "runtime/duration/yaml.hpp"
#include "runtime/platform/home/home.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/internal_failure.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::config {

namespace yaml = platform::yaml;

namespace {

// "tarv.yaml" is read with any scalar as text, and `backend:` or `notify:`
// with nothing after the colon as an empty mapping.
constexpr yaml::Scalars kScalars = yaml::Scalars::AsText;

// read_format casts the matched position to ExportFormat, and to_string indexes back by it, so
// this order must match the enum's values.
constexpr std::string_view kFormats[] = {"jsonl", "duckdb"};

Expected<ExportFormat, yaml::ReadError> read_format(const yaml::Node& node) {
  auto index = TARV_TRY(yaml::read_variant(node, kFormats, kScalars));
  return static_cast<ExportFormat>(index);
}

Expected<std::size_t, yaml::ReadError> read_size(const yaml::Node& node) {
  auto v = TARV_TRY(yaml::read_unsigned(node, std::numeric_limits<std::size_t>::max(), "usize"));
  return static_cast<std::size_t>(v);
}

// A null node, such as a key with nothing after the colon, gives an empty optional instead of an
// error.
Expected<std::optional<std::size_t>, yaml::ReadError> read_opt_size(const yaml::Node& node) {
  if (node.is_null()) return std::optional<std::size_t>();
  auto v = TARV_TRY(read_size(node));
  return std::optional<std::size_t>(v);
}

Expected<std::filesystem::path, yaml::ReadError> read_path(const yaml::Node& node) {
  auto text = TARV_TRY(yaml::read<std::string>(node, kScalars));
  return std::filesystem::path(text);
}

// Every key is optional, so an empty mapping yields a BackendConfig with its initial values.
Expected<BackendConfig, yaml::ReadError> read_backend(const yaml::Node& node) {
  BackendConfig out;
  TARV_TRY(yaml::Fields(node, "struct BackendConfig", kScalars)
               .optional("type", out.type)
               .optional("prefix", out.prefix)
               .optional("bucket", out.bucket)
               .optional("region", out.region)
               .read());
  return out;
}

// Null means no Slack section; otherwise the mapping must name a channel.
Expected<std::optional<SlackConfig>, yaml::ReadError> read_slack(const yaml::Node& node) {
  if (node.is_null()) return std::optional<SlackConfig>();
  SlackConfig out;
  TARV_TRY(yaml::Fields(node, "struct SlackConfig", kScalars).required("channel", out.channel).read());
  return std::optional<SlackConfig>(std::move(out));
}

Expected<NotifyConfig, yaml::ReadError> read_notify(const yaml::Node& node) {
  NotifyConfig out;
  TARV_TRY(yaml::Fields(node, "struct NotifyConfig", kScalars).optional("slack", out.slack, read_slack).read());
  return out;
}

// Null leaves export unset. A present section needs connection and dataset, while an absent format
// or interval keeps ExportConfig's initial value.
Expected<std::optional<ExportConfig>, yaml::ReadError> read_export(const yaml::Node& node) {
  if (node.is_null()) return std::optional<ExportConfig>();
  ExportConfig out;
  TARV_TRY(yaml::Fields(node, "struct ExportConfig", kScalars)
               .required("connection", out.connection)
               .required("dataset", out.dataset)
               .optional("format", out.format, read_format)
               .optional("interval", out.interval)
               .read());
  return std::optional<ExportConfig>(std::move(out));
}

}  // namespace

// Indexes kFormats by the enum value, so the text is exactly the one read_format accepts for that
// format.
std::string_view to_string(ExportFormat format) { return kFormats[static_cast<std::size_t>(format)]; }

// Parsed on each call; a parse failure is thrown as InternalFailure rather than returned.
duration::Duration ExportConfig::default_export_interval() {
  auto d = duration::Duration::parse("30m");
  if (!d) throw InternalFailure("the default export interval does not parse");
  return std::move(d).value();
}

// Without a home directory, falls back to ".tarv" relative to the current directory.
std::filesystem::path TarvConfig::default_tarv_dir() {
  if (auto home = platform::home::home_dir()) return *home / ".tarv";
  return std::filesystem::path(".tarv");
}

std::string ConfigError::display() const {
  switch (code) {
    case Code::Io:
      return "io error: " + io.display();
    case Code::Yaml:
      // The file prefix appears only after load_config sets it; parse_config alone leaves it
      // empty.
      return "yaml parse error: " + (file.empty() ? std::string() : file + ": ") + yaml.display();
  }
  return {};
}

// Absent keys keep TarvConfig's initial values, and the three limits read through read_opt_size
// let an explicit null stay unset.
Expected<TarvConfig, yaml::ReadError> read_config(const yaml::Node& node) {
  TarvConfig out;
  // A single empty document is the default record.
  if (node.is_null()) return out;
  TARV_TRY(yaml::Fields(node, "struct TarvConfig", kScalars)
               .optional("backend", out.backend, read_backend)
               .optional("notify", out.notify, read_notify)
               .optional("terminationGracePeriodSeconds", out.termination_grace_period_seconds)
               .optional("maxControllers", out.max_controllers, read_opt_size)
               .optional("lockTtlSeconds", out.lock_ttl_seconds)
               .optional("lockRetryIntervalSeconds", out.lock_retry_interval_seconds)
               .optional("lockRetryMaxAttempts", out.lock_retry_max_attempts)
               .optional("maxEvaluateConcurrency", out.max_evaluate_concurrency, read_opt_size)
               .optional("maxSyncConcurrency", out.max_sync_concurrency, read_opt_size)
               .optional("tarvDir", out.tarv_dir, read_path)
               .optional("export", out.export_config, read_export)
               .read());
  return out;
}

Expected<TarvConfig, ConfigError> parse_config(std::string text) {
  auto node = yaml::load_single(std::move(text));
  if (!node) return fail(ConfigError::from_yaml(std::move(node).error()));
  auto config = read_config(*node);
  if (!config) return fail(ConfigError::from_yaml(std::move(config).error()));
  return std::move(config).value();
}

Expected<TarvConfig, ConfigError> load_config(const std::filesystem::path& project_dir) {
  const auto path = project_dir / "tarv.yaml";
  auto text = read_regular_file_utf8_at(path, kMaxConfigFileBytes);
  if (!text) {
    // A missing tarv.yaml means defaults, not an error; any other read failure becomes an I/O
    // error.
    if (text.error().os_code == ENOENT) return TarvConfig{};
    return fail(ConfigError::from_io(std::move(text).error()));
  }
  auto config = parse_config(std::move(text).value());
  if (!config) {
    ConfigError e = std::move(config).error();
    // Replaces any file name already set, so the message shows this path.
    e.file = util::shown_path(path);
    return fail(std::move(e));
  }
  return config;
}

}  // namespace tarv::config
