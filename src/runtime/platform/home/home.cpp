/*
 * Finds the user's home directory: the HOME variable first, then the password-database entry for
 * the real user ID, with "." as the last fallback in home_dir_or_dot.
 */
#include "runtime/platform/home/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/util/env.hpp"

namespace tarv::platform::home {

namespace {

std::optional<std::filesystem::path> from_user_database() {
  // sysconf returns -1 when it has no limit to suggest; 16384 bytes is then the first size tried.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  // On ERANGE the buffer grows fourfold, for six tries in all: from 16384 bytes, through 65536,
  // 262144, 1 MiB and 4 MiB, up to 16 MiB, after which it gives up.
  for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    // Any other error, a missing entry or an empty directory counts as unknown, not as an error.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto env = env_value("HOME")) return std::filesystem::path(*env);
  return from_user_database();
}

std::filesystem::path home_dir_or_dot() {
  if (auto h = home_dir()) return *h;
  return std::filesystem::path(".");
}

}  // namespace tarv::platform::home
