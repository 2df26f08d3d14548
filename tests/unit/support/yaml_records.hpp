// Test helpers for records read from YAML: read one document's text into a
// record, and write a record back to text.
#pragma once

#include <string>

#include "runtime/platform/yaml/read.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/platform/yaml/write.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::test {

// Reads `text` (one document) as a T; the error is the bare reader message.
template <class T>
Expected<T, std::string> read_yaml(const std::string& text,
                                   platform::yaml::Scalars scalars = platform::yaml::Scalars::Typed) {
  auto doc = platform::yaml::load_single(text);
  if (!doc) return fail(doc.error().message);
  auto value = platform::yaml::read<T>(*doc, scalars);
  if (!value) return fail(value.error().message);
  return std::move(value).value();
}

// The reader's message for a text that must fail ("" when it read).
template <class T>
std::string read_error(const std::string& text,
                       platform::yaml::Scalars scalars = platform::yaml::Scalars::Typed) {
  auto value = read_yaml<T>(text, scalars);
  return value ? std::string() : value.error();
}

}  // namespace tarv::test
