// Sync resources: up to three command stages (pre, run, post) that bring
// an asset back to its desired state.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/kind/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// The only kind of step there is: a program started directly, no shell.
enum class StepType { Command };

struct SyncStep {
  StepType type = StepType::Command;
  // First element: the program; the rest: its arguments.
  std::vector<std::string> args;
  // Added to the inherited environment. Unordered; a repeated key keeps
  // the last value.
  std::unordered_map<std::string, std::string> env;

  bool operator==(const SyncStep&) const = default;
};

struct SyncSpec {
  std::optional<SyncStep> pre;
  SyncStep run;
  std::optional<SyncStep> post;

  bool operator==(const SyncSpec&) const = default;

  // The rule applied to every Sync resource: each present stage needs at
  // least one argument (the program).
  Expected<void, KindError> validate() const;
};

// The YAML form inside compiled assets: "type", "args", "env", always all
// three.
platform::yaml::Node to_yaml(const SyncStep& step);
// "pre", "run", "post", always all three; an absent stage is null.
platform::yaml::Node to_yaml(const SyncSpec& spec);

}  // namespace tarv::kind

namespace tarv::platform::yaml {

template <>
struct Read<kind::StepType> {
  static Expected<kind::StepType, ReadError> read(const Node& node, Scalars scalars);
};

template <>
struct Read<kind::SyncStep> {
  static Expected<kind::SyncStep, ReadError> read(const Node& node, Scalars scalars);
};

template <>
struct Read<kind::SyncSpec> {
  static Expected<kind::SyncSpec, ReadError> read(const Node& node, Scalars scalars);
};

}  // namespace tarv::platform::yaml
