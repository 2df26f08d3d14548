// Test helper: sets (or unsets) an environment variable for the life of
// the object and restores the earlier value afterwards.
#pragma once

#include <optional>
#include <string>

#include "runtime/util/env.hpp"

namespace tarv::test {

class ScopedEnv {
 public:
  // `value` nullptr unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    old_ = env_entry(name);
    set_env(name, value);
  }
  // std::nullopt unsets the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : ScopedEnv(name, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    set_env(name_.c_str(), old_ ? old_->c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tarv::test
