// KindError: the one error of reading and checking resource documents.
// parse_kinds returns it for every failure of a resource text, and every
// kind's spec rule reports its failure as KindError::invalid_spec.
#pragma once

#include <string>
#include <string_view>

#include "runtime/platform/yaml/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

struct KindError {
  enum class Code { Yaml, InvalidSpec, UnsupportedApiVersion };

  Code code = Code::Yaml;
  std::string kind;     // InvalidSpec: "Connection", "Asset", "Conditions", "Sync" or "Origin"
  std::string message;  // Yaml: the reader's message; InvalidSpec: the rule's message
  std::string found;    // UnsupportedApiVersion: the apiVersion found
  std::string expected; // UnsupportedApiVersion: the one accepted

  // A reading failure. A syntax error carries its line and column in its
  // message; a record error read from a document is told by yaml_in.
  static KindError yaml(std::string message);
  static KindError yaml(const platform::yaml::ReadError& error);
  // A record error inside the document `where` names ("Asset 'orders'"):
  // "{where}: {key path}: {message} at line L column C", leaving out what
  // is unknown.
  static KindError yaml_in(std::string_view where, const platform::yaml::ReadError& error);
  static KindError invalid_spec(std::string kind, std::string message);
  static KindError unsupported_api_version(std::string found, std::string expected);

  // The error of the resource file `file`: a reading failure names the
  // file in front of its message ("{file}: {message}"); the other codes,
  // whose texts have no room for it, stay as they are.
  KindError in_file(std::string_view file) &&;

  // "failed to parse YAML: {}", "invalid spec for kind {}: {}" or
  // "unsupported apiVersion '{}': expected '{}'".
  std::string display() const;

  bool operator==(const KindError&) const = default;
};

// Fails with "{field} must not be empty" for `kind` when `value` has no
// characters (blanks count as characters).
Expected<void, KindError> reject_empty(std::string_view kind, std::string_view field, std::string_view value);

}  // namespace tarv::kind
