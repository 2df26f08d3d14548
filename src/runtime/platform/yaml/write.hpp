// Writing value trees (node.hpp) as YAML text that reads back as the same
// values: block style, two-space indentation, "[]" and "{}" for empty
// collections, null as "null", and every string plain only where its plain
// form reads back as that same string (numbers, booleans, null words, YAML
// 1.1 words such as yes/no/on, leading indicators and surrounding blanks are
// not). A mapping value holding line breaks is a literal block ("|", with
// the indentation and chomping indicators it needs); other strings that
// cannot stand plain are single-quoted when they hold only printable
// characters, else double-quoted with escapes.
//
//   yaml::Node doc = yaml::Node::mapping();
//   doc.add("apiVersion", yaml::Node::string(API_VERSION));
//   doc.add("run", yaml::Node::sequence().push(yaml::Node::string("dbt")));
//   std::string text = yaml::write(doc);   // ends with a newline
#pragma once

#include <string>
#include <string_view>

#include "runtime/platform/yaml/node.hpp"

namespace tarv::platform::yaml {

// One document, without a "---" marker.
std::string write(const Node& root);

// Whether the string may be written plain (unquoted) and read back as itself.
bool plain_safe(std::string_view text);

// The string as a scalar token: plain when safe, else single-quoted when
// printable, else double-quoted.
std::string scalar_text(std::string_view text);

// The string double-quoted with YAML escapes.
std::string double_quoted(std::string_view text);

}  // namespace tarv::platform::yaml
