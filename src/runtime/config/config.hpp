// The workspace configuration "tarv.yaml": storage back end, notifications,
// log export, state directory, and the server's limits and lock settings.
// Every key is optional; a missing file means every default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/config/error.hpp"
#include "runtime/duration/duration.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::config {

struct BackendConfig {
  std::string type = "local";  // "local", "s3" or "gcs"; checked by the server
  std::optional<std::string> prefix;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  bool operator==(const BackendConfig&) const = default;
};

struct SlackConfig {
  std::string channel;
  bool operator==(const SlackConfig&) const = default;
};

struct NotifyConfig {
  std::optional<SlackConfig> slack;  // none: no notifications
  bool operator==(const NotifyConfig&) const = default;
};

enum class ExportFormat { Jsonl, Duckdb };

// "jsonl" or "duckdb".
std::string_view to_string(ExportFormat format);

struct ExportConfig {
  std::string connection;  // name of the Connection resource receiving the rows
  std::string dataset;
  ExportFormat format = ExportFormat::Jsonl;
  duration::Duration interval = default_export_interval();
  bool operator==(const ExportConfig&) const = default;

  // "30m".
  static duration::Duration default_export_interval();
};

struct TarvConfig {
  BackendConfig backend;
  NotifyConfig notify;
  std::optional<std::uint64_t> termination_grace_period_seconds;
  std::optional<std::size_t> max_controllers;
  std::uint64_t lock_ttl_seconds = 3600;
  std::uint64_t lock_retry_interval_seconds = 900;
  std::uint32_t lock_retry_max_attempts = 3;
  std::optional<std::size_t> max_evaluate_concurrency;
  std::optional<std::size_t> max_sync_concurrency;
  std::filesystem::path tarv_dir = default_tarv_dir();
  std::optional<ExportConfig> export_config;  // the `export` key

  bool operator==(const TarvConfig&) const = default;

  // The home directory joined with ".tarv" (".tarv" when none is known).
  static std::filesystem::path default_tarv_dir();
};

// Reads "tarv.yaml" in `project_dir`. No file: every default. A file that
// cannot be read as text: ConfigError::Io; one that does not read as a
// configuration (one document exactly): ConfigError::Yaml.
Expected<TarvConfig, ConfigError> load_config(const std::filesystem::path& project_dir);

// Reads a configuration from the text of "tarv.yaml".
Expected<TarvConfig, ConfigError> parse_config(std::string text);

// Reads a configuration from a document's value tree.
Expected<TarvConfig, platform::yaml::ReadError> read_config(const platform::yaml::Node& node);

}  // namespace tarv::config
