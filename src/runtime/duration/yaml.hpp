// Durations inside YAML records. Reading takes the scalar as text (in
// resource documents it must be a YAML string, so a bare 30 is refused as
// an integer; in files read as text any scalar is its text) and parses it;
// a bad duration fails with the parser's message. Writing gives a string
// holding the text as written, never reformatted.
#pragma once

#include "runtime/duration/duration.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/platform/yaml/read.hpp"

namespace tarv::platform::yaml {

template <>
struct Read<duration::Duration> {
  static Expected<duration::Duration, ReadError> read(const Node& n, Scalars s);
};

}  // namespace tarv::platform::yaml

namespace tarv::duration {

platform::yaml::Node to_yaml(const Duration& d);

}  // namespace tarv::duration
