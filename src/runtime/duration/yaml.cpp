#include "runtime/duration/yaml.hpp"

namespace tarv::platform::yaml {

Expected<duration::Duration, ReadError> Read<duration::Duration>::read(const Node& n, Scalars s) {
  auto text = Read<std::string>::read(n, s);
  if (!text) return fail(std::move(text).error());
  auto parsed = duration::Duration::parse(std::move(text).value());
  if (!parsed) return fail(custom_error(n, parsed.error().display()));
  return std::move(parsed).value();
}

}  // namespace tarv::platform::yaml

namespace tarv::duration {

platform::yaml::Node to_yaml(const Duration& d) { return platform::yaml::Node::string(d.text()); }

}  // namespace tarv::duration
