// The `metadata` block of a resource: its name within its kind.
#pragma once

#include <string>

#include "runtime/platform/yaml/read.hpp"

namespace tarv::kind {

struct Metadata {
  std::string name;

  bool operator==(const Metadata&) const = default;
};

// `name` as a mapping.
platform::yaml::Node to_yaml(const Metadata& metadata);

}  // namespace tarv::kind

namespace tarv::platform::yaml {

// "struct Metadata" with a required `name`. Read with Scalars::AsText (the
// compiled asset files) any scalar is the name's text and an empty value
// is a mapping without `name`.
template <>
struct Read<kind::Metadata> {
  static Expected<kind::Metadata, ReadError> read(const Node& node, Scalars scalars);
};

}  // namespace tarv::platform::yaml
