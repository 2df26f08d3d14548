// dbt's profiles file, "profiles.yml": named profiles, each with a default
// target and one adapter output per target. Read for dbt connections and
// for the profile listing the host shows; loaded for each use, never cached.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/platform/yaml/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::warehouse::dbt {

struct DbtProfileError {
  enum class Code {
    NotFound,         // "profiles.yml not found at {}"
    Read,             // "failed to read profiles.yml: {}"
    Parse,            // "failed to parse profiles.yml: {}"
    ProfileNotFound,  // "profile '{}' not found in profiles.yml"
    TargetNotFound,   // "target '{}' not found in profile '{}'"
  };
  Code code = Code::NotFound;
  // The path, the I/O or YAML error's display text, or the profile or
  // target name.
  std::string detail;
  // TargetNotFound: the profile the target was looked for in.
  std::string profile;

  std::string display() const;
  bool operator==(const DbtProfileError&) const = default;
};

// One adapter output: its `type` and every other key with its YAML value,
// uninterpreted.
struct AdapterConfig {
  std::string type;
  std::map<std::string, platform::yaml::Node> values;
};

struct Profile {
  std::string target;  // the default target; need not be among the outputs
  std::map<std::string, AdapterConfig> outputs;
};

struct ProfileInfo {
  std::string name;
  std::string default_target;
  std::vector<std::string> targets;  // sorted byte-wise
  bool operator==(const ProfileInfo&) const = default;
};

class DbtProfilesFile {
 public:
  // "profiles.yml" in ".dbt" under the home directory ("." when none is known).
  static std::filesystem::path default_path();
  static Expected<DbtProfilesFile, DbtProfileError> load_default();
  // A failed metadata lookup (of any kind) is NotFound; a read failure
  // Read; text that is not a map of profiles Parse.
  static Expected<DbtProfilesFile, DbtProfileError> load(const std::filesystem::path& path);
  // Reads the text of a profiles file.
  static Expected<DbtProfilesFile, DbtProfileError> parse(std::string text);

  // The output of `target`, or of the profile's default target when none
  // is given. The reference lives as long as this object.
  Expected<const AdapterConfig*, DbtProfileError> resolve(const std::string& profile,
                                                          const std::optional<std::string>& target) const;

  // Every profile with its default target and target names, by name.
  std::vector<ProfileInfo> profiles_info() const;

  const std::map<std::string, Profile>& profiles() const { return profiles_; }

 private:
  std::map<std::string, Profile> profiles_;
};

}  // namespace tarv::warehouse::dbt
