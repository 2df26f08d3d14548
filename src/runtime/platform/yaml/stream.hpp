// Reading YAML text into value trees (node.hpp), one document at a time,
// so that a later document's syntax error is only met when the reader gets
// there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform/yaml/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::yaml {

class DocumentStream {
 public:
  explicit DocumentStream(std::string text);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  // The next document, or nullopt after the last one. A document that is
  // explicitly empty ("---" and nothing) is a null node. After an error
  // the stream yields nothing more.
  Expected<std::optional<Node>, ReadError> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A text that must hold exactly one document (an empty document reads as a
// null node). None: "EOF while parsing a value"; several: "deserializing
// from YAML containing more than one document is not supported".
Expected<Node, ReadError> load_single(std::string text);

}  // namespace tarv::platform::yaml
