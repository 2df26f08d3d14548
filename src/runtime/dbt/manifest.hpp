// The part of a dbt manifest ("target/manifest.json") that Origin expansion
// uses: every node (models, tests and the rest) and every source. All
// other keys of the document are skipped.
//
// Reading is strict: a known key given twice in one record is refused
// ("duplicate field `x`"), required keys are checked after the record
// ("missing field `x`"), and a value of the wrong JSON type names what was
// expected ("struct DbtNode", ...). Inside the `nodes`, `sources` and
// `kwargs` maps a repeated key keeps the value read last.
#pragma once

#include <concepts>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/json/error.hpp"

namespace tarv::dbt {

struct DbtDependsOn {
  // Unique ids of the nodes and sources depended on, in document order.
  std::vector<std::string> nodes;
};

// Present on generic tests only (singular tests have none).
struct DbtTestMetadata {
  std::string name;
  nlohmann::json kwargs = nlohmann::json::object();  // text -> any value
};

struct DbtNode {
  std::string unique_id;
  std::string resource_type;  // "model", "test", "seed", ...
  std::string name;
  std::string package_name;
  std::vector<std::string> tags;
  DbtDependsOn depends_on;
  std::optional<DbtTestMetadata> test_metadata;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> alias;
  // A versioned model's version (dbt writes a number or a text), as text.
  // Read from the object form only; null reads as absent.
  std::optional<std::string> version;
};

// The name a model's asset and relation default to: its name, with
// "_v{version}" behind it for a versioned model, so the versions of one
// model stay apart.
std::string versioned_model_name(const DbtNode& node);

struct DbtSource {
  std::string unique_id;
  std::string name;         // the table
  std::string source_name;  // the source group
  std::vector<std::string> tags;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> identifier;
};

struct DbtManifest {
  // Keyed by the manifest's own keys; iterated in key order, so nothing
  // depends on the order of the document.
  std::map<std::string, DbtNode> nodes;
  std::map<std::string, DbtSource> sources;
};

// Reads the whole text of a manifest. The error's display() carries the
// line and column where reading stopped.
platform::json::Result<DbtManifest> read_manifest(std::string_view text);
// The same over a whole string, read in place when it has room for the
// reader's padding (as a file read by read_regular_file_bytes() has).
template <std::same_as<std::string> S>
platform::json::Result<DbtManifest> read_manifest(const S& text);

}  // namespace tarv::dbt
