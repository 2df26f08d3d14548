/*
 * Puts every environment read and change of this code through one mutex. Values are copied into
 * std::string before the lock is released, so no caller keeps a pointer into the C library's
 * array.
 */
#include "runtime/util/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace tarv {

namespace {

std::mutex& env_mutex() {
  // The mutex is allocated and never destroyed, so it outlives static destructors and stays usable
  // while the process exits.
  static std::mutex* mu = new std::mutex();  // used until the process ends
  return *mu;
}

}  // namespace

std::optional<std::string> env_entry(const char* name) {
  const std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_value(const char* name) {
  auto v = env_entry(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::vector<std::string> env_snapshot() {
  const std::lock_guard lock(env_mutex());
  std::vector<std::string> out;
  // The walk over environ runs under the lock and stops at the null entry.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void set_env(const char* name, const char* value) {
  const std::lock_guard lock(env_mutex());
  // The overwrite flag 1 replaces a value that is already set.
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

}  // namespace tarv
