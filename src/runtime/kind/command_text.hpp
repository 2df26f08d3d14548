// Readers of the texts that become a child process's program, arguments
// and environment (Command conditions and sync steps). A NUL byte cannot
// pass into a child: the text would be cut there and another command run
// than the resource shows, so such a text is refused with the field named.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/platform/yaml/read.hpp"

namespace tarv::kind {

// A reader of a list of texts for the field `field`.
struct CommandWords {
  std::string_view field;
  Expected<std::vector<std::string>, platform::yaml::ReadError> operator()(const platform::yaml::Node& node,
                                                                           platform::yaml::Scalars scalars) const;
};

// A reader of a text-to-text map (an environment) for the field `field`.
struct CommandEnv {
  std::string_view field;
  Expected<std::unordered_map<std::string, std::string>, platform::yaml::ReadError> operator()(
      const platform::yaml::Node& node, platform::yaml::Scalars scalars) const;
};

}  // namespace tarv::kind
