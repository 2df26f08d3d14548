/*
 * Name checks and document labels that read_resource and parse_documents use while reading
 * resources.
 */
#include "runtime/kind/resource.hpp"

#include "runtime/kind/name_rule.hpp"

namespace tarv::kind {

Expected<void, KindError> check_resource_name(std::string_view kind_name, std::string_view name) {
  // The checks run in order, so an empty name reports emptiness rather than a later rule.
  if (name.empty()) return fail(KindError::invalid_spec(std::string(kind_name), "metadata.name must not be empty"));
  // "a..b" fails on the ".." test, while "a.b" passes.
  if (name.find_first_of("/\\'`") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return fail(KindError::invalid_spec(
        std::string(kind_name),
        "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)"));
  TARV_TRY(reject_control(kind_name, "metadata.name", name));
  // Only Asset names are bounded in length, because they become file names.
  if (kind_name == "Asset") TARV_TRY(reject_long_asset_name(kind_name, "metadata.name", name));
  return {};
}

std::string document_label(const platform::yaml::Node& doc, std::string_view kind_name, std::size_t number) {
  const std::string numbered = "document " + std::to_string(number);
  // An empty kind_name means the `kind` tag itself failed, so there is no kind to name.
  if (kind_name.empty()) return numbered;
  if (doc.is_mapping()) {
    for (const auto& entry : doc.entries()) {
      // Walks the raw entries instead of reading fields, so a document that failed to read can
      // still be labelled; a `name` that is not a string falls back to the numbered form.
      if (entry.key.text() != "metadata" || !entry.value.is_mapping()) continue;
      for (const auto& field : entry.value.entries()) {
        if (field.key.text() == "name" && field.value.type() == platform::yaml::Type::String)
          return std::string(kind_name) + " " + quoted_name(field.value.text());
      }
    }
  }
  // For example, "Asset document 3".
  return std::string(kind_name) + " " + numbered;
}

}  // namespace tarv::kind
