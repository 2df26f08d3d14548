// Resource documents: the five kinds, TarvKind (one parsed document) and
// parse_kinds, which turns the text of one resource file into its
// resources. The envelope rules live in resource.hpp; each kind's spec
// record, reader and rule live with the kind (connection/spec.hpp,
// asset.hpp, condition.hpp, sync.hpp, origin.hpp).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection/spec.hpp"
#include "runtime/kind/error.hpp"
#include "runtime/kind/metadata.hpp"
#include "runtime/kind/origin.hpp"
#include "runtime/kind/resource.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// Connection and Origin specs are read by functions of their own.
template <>
struct SpecRules<connection::ConnectionSpec> {
  static Expected<connection::ConnectionSpec, platform::yaml::ReadError> read(
      const platform::yaml::Node& node) {
    return connection::read_connection_spec(node);
  }
  static Expected<void, KindError> validate(const connection::ConnectionSpec& spec) {
    return spec.validate();
  }
};

template <>
struct SpecRules<OriginSpec> {
  static Expected<OriginSpec, platform::yaml::ReadError> read(const platform::yaml::Node& node) {
    return read_origin_spec(node);
  }
  static Expected<void, KindError> validate(const OriginSpec& spec) { return spec.validate(); }
};

using ConnectionResource = Resource<connection::ConnectionSpec>;
using AssetResource = Resource<AssetSpec>;
using ConditionsResource = Resource<ConditionsSpec>;
using SyncResource = Resource<SyncSpec>;
using OriginResource = Resource<OriginSpec>;

// One resource; the alternative is its kind, in this order.
using TarvKind = std::variant<ConnectionResource, AssetResource, ConditionsResource, SyncResource,
                              OriginResource>;

// The tag texts of the kinds, in the order of TarvKind's alternatives.
inline constexpr std::string_view kKindNames[] = {"Connection", "Asset", "Conditions", "Sync",
                                                  "Origin"};

std::string_view kind_name(const TarvKind& resource);
const std::string& api_version(const TarvKind& resource);
const Metadata& metadata(const TarvKind& resource);

// The resources of one resource file's whole text, in document order, or
// the first failure (no partial list). Pure: reads no file.
Expected<std::vector<TarvKind>, KindError> parse_kinds(std::string_view text);

}  // namespace tarv::kind
