/*
 * Reads a Duration from YAML through the shared parsed-text reader, and writes it back as a string
 * holding its original text.
 */
#include "runtime/duration/yaml.hpp"

namespace tarv::platform::yaml {

Expected<duration::Duration, ReadError> Read<duration::Duration>::read(const Node& n, Scalars s) {
  return read_parsed_text<duration::Duration>(n, s);
}

}  // namespace tarv::platform::yaml

namespace tarv::duration {

platform::yaml::Node to_yaml(const Duration& d) { return platform::yaml::Node::string(d.text()); }

}  // namespace tarv::duration
