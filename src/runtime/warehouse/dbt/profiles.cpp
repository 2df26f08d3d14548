/*
 * Loads dbt's profiles.yml and answers lookups in it. load probes the path, reads the file within
 * the config size limit and hands the text to parse, which reads one YAML document as a map of
 * profiles through the Read specializations here. resolve picks one adapter output by an explicit
 * or default target, and profiles_info lists every profile. Failures carry a code and a detail
 * that display turns into a message.
 */
#include "runtime/warehouse/dbt/profiles.hpp"

#include <algorithm>
#include <system_error>

#include "runtime/kind/name_rule.hpp"
#include "runtime/platform/home/home.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::warehouse::dbt {

namespace yaml = platform::yaml;

std::string DbtProfileError::display() const {
  switch (code) {
    case Code::NotFound:
      return "profiles.yml not found at " + detail;
    case Code::Read:
      return "failed to read profiles.yml: " + detail;
    case Code::Parse:
      return "failed to parse profiles.yml: " + detail;
    case Code::ProfileNotFound:
      return "profile " + kind::quoted_name(detail) + " not found in profiles.yml";
    case Code::TargetNotFound:
      return "target " + kind::quoted_name(detail) + " not found in profile " + kind::quoted_name(profile);
  }
  // Reached only for a code outside the enum; then the bare detail is shown.
  return detail;
}

}  // namespace tarv::warehouse::dbt

namespace tarv::platform::yaml {

using warehouse::dbt::AdapterConfig;
using warehouse::dbt::Profile;

// An adapter output: `type` (required text, once) and every other key kept
// with its value.
template <>
struct Read<AdapterConfig> {
  // The type key is checked on its own, while every other key is kept as a raw node for the
  // client's config builder to read later.
  static Expected<AdapterConfig, ReadError> read(const Node& node, Scalars scalars) {
    if (!node.is_mapping()) return fail(invalid_type(node, "struct AdapterConfig"));
    AdapterConfig out;
    bool has_type = false;
    for (const Entry& e : node.entries()) {
      // Keys must read as strings; any other key fails the whole output.
      std::string key = TARV_TRY(Read<std::string>::read(e.key, scalars));
      if (key == "type") {
        // A second type key is an error at that key's position, not a silent overwrite.
        if (has_type) return fail(duplicate_field("type", e.key.mark()));
        auto type = Read<std::string>::read(e.value, scalars);
        // The error is placed under the type key, so the message points at that field.
        if (!type) return fail(std::move(type.error().under_key("type")));
        out.type = std::move(type).value();
        has_type = true;
      } else {
        // Within this loop, a repeated non-type key keeps its last value.
        out.values.insert_or_assign(std::move(key), e.value);
      }
    }
    // Without a type the output has no client to map to, so the error is reported at the mapping's
    // position.
    if (!has_type) return fail(missing_field("type", node.mark()));
    return out;
  }
};

template <>
struct Read<Profile> {
  // Both target and outputs must be present; outputs is read as a map of AdapterConfig, so each
  // output's own checks apply.
  static Expected<Profile, ReadError> read(const Node& node, Scalars scalars) {
    Profile out;
    TARV_TRY(Fields(node, "struct RawProfile", scalars)
                 .required("target", out.target)
                 .required("outputs", out.outputs)
                 .read());
    return out;
  }
};

}  // namespace tarv::platform::yaml

namespace tarv::warehouse::dbt {

std::filesystem::path DbtProfilesFile::default_path() {
  return platform::home::home_dir_or_dot() / ".dbt" / "profiles.yml";
}

Expected<DbtProfilesFile, DbtProfileError> DbtProfilesFile::load_default() { return load(default_path()); }

Expected<DbtProfilesFile, DbtProfileError> DbtProfilesFile::load(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Only the metadata lookup is tried here; any failure of it, whatever its cause, is reported as
  // NotFound with the shown path.
  if (ec) return fail(DbtProfileError{DbtProfileError::Code::NotFound, util::shown_path(path), {}});
  auto text = read_regular_file_utf8_at(path, kMaxConfigFileBytes);
  if (!text) return fail(DbtProfileError{DbtProfileError::Code::Read, text.error().display(), {}});
  return parse(std::move(text).value());
}

Expected<DbtProfilesFile, DbtProfileError> DbtProfilesFile::parse(std::string text) {
  // The file holds passwords and keys: the reader's messages would quote them.
  auto parse_error = [](const yaml::ReadError& e) {
    return DbtProfileError{DbtProfileError::Code::Parse, e.display_unquoted(), {}};
  };
  auto doc = yaml::load_single(std::move(text));
  if (!doc) return fail(parse_error(doc.error()));
  // The top level must map profile names to profiles; std::map keeps the names sorted.
  auto profiles = yaml::read<std::map<std::string, Profile>>(*doc);
  if (!profiles) return fail(parse_error(profiles.error()));
  DbtProfilesFile file;
  file.profiles_ = std::move(profiles).value();
  return file;
}

Expected<const AdapterConfig*, DbtProfileError> DbtProfilesFile::resolve(
    const std::string& profile, const std::optional<std::string>& target) const {
  auto p = profiles_.find(profile);
  if (p == profiles_.end()) return fail(DbtProfileError{DbtProfileError::Code::ProfileNotFound, profile, {}});
  // A given target is used as it stands. Otherwise the profile's default is used, which may name
  // no output and then fails below.
  const std::string& name = target ? *target : p->second.target;
  auto o = p->second.outputs.find(name);
  if (o == p->second.outputs.end()) {
    // For example, profile p with default target dev and only a prod output fails here with detail
    // dev and profile p.
    return fail(DbtProfileError{DbtProfileError::Code::TargetNotFound, name, profile});
  }
  // The pointer refers into profiles_ and stays valid as long as this object lives.
  return &o->second;
}

std::vector<ProfileInfo> DbtProfilesFile::profiles_info() const {
  // std::map orders keys byte-wise already.
  std::vector<ProfileInfo> out;
  out.reserve(profiles_.size());
  for (const auto& [name, profile] : profiles_) {
    ProfileInfo info{name, profile.target, {}};
    // Targets are collected in map order, so they come out sorted byte-wise.
    for (const auto& [target, output] : profile.outputs) info.targets.push_back(target);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tarv::warehouse::dbt
