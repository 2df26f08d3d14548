// The envelope shared by every resource document: `kind`, `apiVersion`,
// `metadata` and `spec`, and the reading of a multi-document text into
// resources. kind.hpp instantiates it for the five kinds; this header knows
// nothing of them.
//
// Extension point: a kind's spec is read and checked through SpecRules<Spec>.
// By default it reads with platform::yaml::Read<Spec> (typed scalars) and
// checks with `spec.validate()`; a kind whose reader has another shape
// specialises SpecRules next to its spec record.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/kind/error.hpp"
#include "runtime/kind/metadata.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// The one accepted apiVersion, also written wherever the system writes one.
inline constexpr std::string_view API_VERSION = "tarv.dev/v1alpha1";

template <class Spec>
struct SpecRules {
  static Expected<Spec, platform::yaml::ReadError> read(const platform::yaml::Node& node) {
    return platform::yaml::Read<Spec>::read(node, platform::yaml::Scalars::Typed);
  }
  static Expected<void, KindError> validate(const Spec& spec) { return spec.validate(); }
};

// One resource of the kind whose spec record is Spec.
template <class Spec>
struct Resource {
  std::string api_version;
  Metadata metadata;
  Spec spec;

  bool operator==(const Resource&) const = default;
};

// The checks of `metadata.name` for a document of kind `kind_name`: not
// empty, none of / \ .. ' ` (which would let it escape a path or a
// quoted SQL name), no control characters, and for an Asset, whose name
// becomes file names, at most kMaxAssetNameBytes bytes (name_rule.hpp).
Expected<void, KindError> check_resource_name(std::string_view kind_name, std::string_view name);

// How a reading failure names the document it lies in: "{kind} '{name}'"
// (as quoted_name() shows the name) when the document's `metadata.name`
// is a text, else "{kind} document {number}" (numbered from 1 in the
// file); "document {number}" while its kind is not known.
std::string document_label(const platform::yaml::Node& doc, std::string_view kind_name, std::size_t number);

namespace detail {

inline const char* const kDocumentExpecting = "internally tagged enum TarvKind";

template <class Spec>
Expected<Resource<Spec>, KindError> read_resource(const platform::yaml::Node& doc,
                                                  std::string_view kind_name, std::size_t number) {
  namespace yaml = platform::yaml;
  Resource<Spec> out;
  std::string expecting = "struct variant TarvKind::" + std::string(kind_name);
  auto read = yaml::Fields(doc, expecting)
                  .required("apiVersion", out.api_version)
                  .required("metadata", out.metadata)
                  .required("spec", out.spec,
                            [](const yaml::Node& n) { return SpecRules<Spec>::read(n); })
                  .read();
  if (!read) return fail(KindError::yaml_in(document_label(doc, kind_name, number), read.error()));
  if (out.api_version != API_VERSION)
    return fail(KindError::unsupported_api_version(out.api_version, std::string(API_VERSION)));
  auto name = check_resource_name(kind_name, out.metadata.name);
  if (!name) return fail(std::move(name).error());
  auto rule = SpecRules<Spec>::validate(out.spec);
  if (!rule) return fail(std::move(rule).error());
  return out;
}

template <class Variant, class... Specs, std::size_t... I>
Expected<Variant, KindError> read_kind(std::size_t index, const platform::yaml::Node& doc,
                                       std::span<const std::string_view> names, std::size_t number,
                                       std::index_sequence<I...>) {
  std::optional<Expected<Variant, KindError>> result;
  auto try_one = [&]<std::size_t N, class Spec>() {
    if (index != N) return;
    auto r = read_resource<Spec>(doc, names[N], number);
    if (r)
      result.emplace(Variant(std::in_place_index<N>, std::move(r).value()));
    else
      result.emplace(fail(std::move(r).error()));
  };
  (try_one.template operator()<I, Specs>(), ...);
  return std::move(*result);
}

}  // namespace detail

// Reads every document of `text` as a resource whose kind is one of
// `names` (the tag texts, in the order of Specs). The first failure ends
// the text and nothing read before it is returned; later documents are not
// read at all.
template <class... Specs>
Expected<std::vector<std::variant<Resource<Specs>...>>, KindError> parse_documents(
    std::string text, std::span<const std::string_view, sizeof...(Specs)> names) {
  namespace yaml = platform::yaml;
  using Variant = std::variant<Resource<Specs>...>;
  std::vector<Variant> out;
  yaml::DocumentStream stream(std::move(text));
  for (std::size_t number = 1;; ++number) {
    auto doc = stream.next();
    if (!doc) return fail(KindError::yaml(doc.error()));
    if (!doc->has_value()) break;
    const yaml::Node& node = **doc;
    auto index = yaml::read_tag(node, "kind", detail::kDocumentExpecting, names);
    if (!index) return fail(KindError::yaml_in(document_label(node, {}, number), index.error()));
    auto resource = detail::read_kind<Variant, Specs...>(*index, node, names, number,
                                                         std::index_sequence_for<Specs...>{});
    if (!resource) return fail(std::move(resource).error());
    out.push_back(std::move(resource).value());
  }
  if (out.empty())
    return fail(KindError::yaml("invalid type: Option value, expected " +
                                std::string(detail::kDocumentExpecting)));
  return out;
}

}  // namespace tarv::kind
