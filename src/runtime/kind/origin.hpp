// Origin resources: a dbt project to be turned into assets, with the
// Connection that compiles it and defaults for the assets generated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "runtime/kind/error.hpp"
#include "runtime/platform/yaml/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// The sync every generated drift handler refers to.
struct DefaultSync {
  std::string sync;  // name of a Sync resource
  // Template values copied into each generated handler's `with`.
  std::unordered_map<std::string, std::string> with;
  bool operator==(const DefaultSync&) const = default;
};

struct OriginSpec {
  struct Dbt {
    std::string connection;   // name of a dbt Connection resource
    std::string project_dir;  // as written; relative to the working directory
    std::optional<DefaultSync> default_sync;
    std::optional<bool> auto_sync;  // absent: generated assets sync automatically
    bool operator==(const Dbt&) const = default;
  };

  std::variant<Dbt> value;

  bool operator==(const OriginSpec&) const = default;

  // `connection`, then `projectDir`, must not be the empty text.
  Expected<void, KindError> validate() const;
};

// The `type` words of OriginSpec, in variant order.
inline constexpr std::string_view kOriginTypes[] = {"DBT"};

// Reads the `spec` node of an Origin document.
Expected<OriginSpec, platform::yaml::ReadError> read_origin_spec(const platform::yaml::Node& node);

}  // namespace tarv::kind
