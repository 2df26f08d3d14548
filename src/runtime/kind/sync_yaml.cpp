// Sync specs in YAML: the readers of resource files and compiled assets,
// and the writer of compiled assets.
#include "runtime/kind/sync.hpp"
#include "runtime/kind/command_text.hpp"

namespace tarv::kind {

namespace yaml = platform::yaml;

namespace {

// Builds a YAML mapping of the env entries in the unordered map's iteration order, so key order in
// the output is unspecified; keys are unique because they come from a map.
yaml::Node string_map(const std::unordered_map<std::string, std::string>& map) {
  yaml::Node out = yaml::Node::mapping();
  for (const auto& [key, value] : map) out.add(key, yaml::Node::string(value));
  return out;
}

}  // namespace

// Writes all three keys even when args or env are empty, so a step with no env still gets an empty
// "env" mapping; "type" is always the text "Command", the one StepType there is.
yaml::Node to_yaml(const SyncStep& step) {
  yaml::Node args = yaml::Node::sequence();
  for (const std::string& arg : step.args) args.push(yaml::Node::string(arg));
  yaml::Node out = yaml::Node::mapping();
  out.add("type", yaml::Node::string("Command"));
  out.add("args", std::move(args));
  out.add("env", string_map(step.env));
  return out;
}

yaml::Node to_yaml(const SyncSpec& spec) {
  yaml::Node out = yaml::Node::mapping();
  // An absent stage is written as an explicit null rather than left out, so "pre" and "post" are
  // always present as keys.
  out.add("pre", spec.pre ? to_yaml(*spec.pre) : yaml::Node::null());
  out.add("run", to_yaml(spec.run));
  out.add("post", spec.post ? to_yaml(*spec.post) : yaml::Node::null());
  return out;
}

}  // namespace tarv::kind

namespace tarv::platform::yaml {

// read_variant yields the index of the matching name, and that index is cast straight to the enum,
// so the order of `names` must match the enum's declaration order (index 0 is Command).
Expected<kind::StepType, ReadError> Read<kind::StepType>::read(const Node& node, Scalars scalars) {
  static constexpr std::string_view names[] = {"Command"};
  auto index = TARV_TRY(read_variant(node, names, scalars));
  return static_cast<kind::StepType>(index);
}

// "type" and "args" must be present; a missing "env" leaves the map empty; args and env are read
// through their own readers, each given its field name.
Expected<kind::SyncStep, ReadError> Read<kind::SyncStep>::read(const Node& node, Scalars scalars) {
  kind::SyncStep out;
  TARV_TRY(Fields(node, "struct SyncStep", scalars)
               .required("type", out.type)
               .required("args", out.args, kind::CommandWords{"args"})
               .optional("env", out.env, kind::CommandEnv{"env"})
               .read());
  return out;
}

// Only "run" is required; a missing "pre" or "post" leaves that stage empty.
Expected<kind::SyncSpec, ReadError> Read<kind::SyncSpec>::read(const Node& node, Scalars scalars) {
  kind::SyncSpec out;
  TARV_TRY(Fields(node, "struct SyncSpec", scalars)
               .optional("pre", out.pre)
               .required("run", out.run)
               .optional("post", out.post)
               .read());
  return out;
}

}  // namespace tarv::platform::yaml
