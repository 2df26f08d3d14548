// Listing what a compiled target directory holds: its assets and the
// connections, Conditions and Syncs they use.
#pragma once

#include <string>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::ls {

struct LsOnDriftEntry {
  std::string conditions;
  std::string sync;
};

struct LsAsset {
  std::string name;
  std::vector<std::string> tags;
  std::vector<std::string> upstreams;
  bool auto_sync = true;
  std::vector<LsOnDriftEntry> on_drift;
};

struct LsConnection {
  std::string name;
};

struct LsConditions {
  std::string name;
  std::vector<std::string> condition_names;
};

struct LsSync {
  std::string name;
};

struct LsOutput {
  std::vector<LsAsset> assets;
  std::vector<LsConnection> connections;
  std::vector<LsConditions> conditions;
  std::vector<LsSync> syncs;

  // Keys in declaration order; empty `tags` and `upstreams` are left out.
  platform::json::Ordered to_json() const;
};

struct LsError {
  enum class Code { Compile, Parse };
  Code code = Code::Compile;
  compile::CompileError compile;  // Compile
  std::string message;            // Parse: the YAML reader's message

  std::string display() const;
};

// `kinds`: "asset", "connection", "conditions", "sync" in any case; empty
// means every section. The filter is checked before anything is read.
Expected<LsOutput, LsError> ls(const std::string& target_dir, const std::vector<std::string>& kinds);

}  // namespace tarv::interface::ls
