/*
 * Tells which kind a parsed resource is and reaches its shared envelope fields without naming its
 * spec type.
 */
#include "runtime/kind/kind.hpp"

namespace tarv::kind {

// TarvKind's alternatives are in the same order as kKindNames, so index 0 reads "Connection".
std::string_view kind_name(const TarvKind& resource) { return kKindNames[resource.index()]; }

const std::string& api_version(const TarvKind& resource) {
  return std::visit([](const auto& r) -> const std::string& { return r.api_version; }, resource);
}

const Metadata& metadata(const TarvKind& resource) {
  return std::visit([](const auto& r) -> const Metadata& { return r.metadata; }, resource);
}

// The spec types are listed in TarvKind's order, so each document lands in the matching
// alternative.
Expected<std::vector<TarvKind>, KindError> parse_kinds(std::string_view text) {
  return parse_documents<connection::ConnectionSpec, AssetSpec, ConditionsSpec, SyncSpec,
                         OriginSpec>(std::string(text), kKindNames);
}

}  // namespace tarv::kind
