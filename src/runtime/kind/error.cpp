/*
 * Builds KindError values and renders them as text. Each constructor sets only the fields its code
 * uses. display picks the wording by code, and in_file puts a file name in front only for reading
 * failures.
 */
#include "runtime/kind/error.hpp"

namespace tarv::kind {

KindError KindError::yaml(std::string message) {
  KindError e;
  e.code = Code::Yaml;
  e.message = std::move(message);
  return e;
}

// Keeps only the reader's bare message; yaml_in uses display() instead, so that the key path and
// position appear.
KindError KindError::yaml(const platform::yaml::ReadError& error) { return yaml(error.message); }

KindError KindError::yaml_in(std::string_view where, const platform::yaml::ReadError& error) {
  return yaml(std::string(where) + ": " + error.display());
}

// Works on an rvalue, so the updated error can be moved out; InvalidSpec and UnsupportedApiVersion
// errors come back unchanged.
KindError KindError::in_file(std::string_view file) && {
  if (code == Code::Yaml) message = std::string(file) + ": " + message;
  return std::move(*this);
}

// Only a zero-length text fails; " " passes.
Expected<void, KindError> reject_empty(std::string_view kind, std::string_view field, std::string_view value) {
  if (!value.empty()) return {};
  return fail(KindError::invalid_spec(std::string(kind), std::string(field) + " must not be empty"));
}

KindError KindError::invalid_spec(std::string kind, std::string message) {
  KindError e;
  e.code = Code::InvalidSpec;
  e.kind = std::move(kind);
  e.message = std::move(message);
  return e;
}

KindError KindError::unsupported_api_version(std::string found, std::string expected) {
  KindError e;
  e.code = Code::UnsupportedApiVersion;
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

std::string KindError::display() const {
  switch (code) {
    case Code::Yaml:
      return "failed to parse YAML: " + message;
    case Code::InvalidSpec:
      return "invalid spec for kind " + kind + ": " + message;
    case Code::UnsupportedApiVersion:
      return "unsupported apiVersion '" + found + "': expected '" + expected + "'";
  }
  // Reached only if `code` holds a value outside the three enumerators.
  return message;
}

}  // namespace tarv::kind
