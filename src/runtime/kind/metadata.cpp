/*
 * Writes and reads the `metadata` block, which carries only `name`.
 */
#include "runtime/kind/metadata.hpp"

namespace tarv::kind {

platform::yaml::Node to_yaml(const Metadata& metadata) {
  using platform::yaml::Node;
  return Node::mapping().add("name", Node::string(metadata.name));
}

}  // namespace tarv::kind

namespace tarv::platform::yaml {

Expected<kind::Metadata, ReadError> Read<kind::Metadata>::read(const Node& node, Scalars scalars) {
  kind::Metadata out;
  // `scalars` is passed through, so in AsText mode a name written as 42 is read as the text "42".
  TARV_TRY(Fields(node, "struct Metadata", scalars).required("name", out.name).read());
  return out;
}

}  // namespace tarv::platform::yaml
