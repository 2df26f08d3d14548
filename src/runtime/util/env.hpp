// Reading the process environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarv {

// The variable's value; unset and empty both read as none.
inline std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace tarv
