// Test helpers for processes: those of the system that run with a given
// argument or in a given group, and the arrays a test hands posix_spawn.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarv::test {

// The environment variable that marks a test process's children.
inline constexpr const char* kOwnerVariable = "TARV_TEST_OWNER";

// The null-ended array of C strings posix_spawn takes as argv or envp,
// pointing into `items`, which must outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Calls `visit(pid, text)` with the text of /proc/{pid}/{file} of every
// process of the system (those that end while being read are skipped).
template <class F>
void each_process_file(const std::string& file, F visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    try {
      std::ifstream in(entry.path() / file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    visit(static_cast<pid_t>(std::stoi(name)), text);
  }
}

// Whether the NUL-separated `items` (a command line, an environment)
// hold `item` whole.
inline bool holds_item(const std::string& items, const std::string& item) {
  std::size_t start = 0;
  while (start < items.size()) {
    std::size_t end = items.find('\0', start);
    if (end == std::string::npos) end = items.size();
    if (items.compare(start, end - start, item) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The environment entry that marks what this test process starts: the
// test main sets it, and every child inherits it. Another test binary
// (the sanitized one, say) may run the same test at the same moment and
// start the same commands.
inline std::string own_mark() { return std::string(kOwnerVariable) + "=" + std::to_string(::getpid()); }

// The processes this test process started (they carry its mark) that run
// with `argument` (a sleep with an unusual duration, say), zombies
// included.
inline std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> out;
  const std::string mark = own_mark();
  each_process_file("cmdline", [&](pid_t pid, const std::string& cmdline) {
    if (!holds_item(cmdline, argument)) return;
    std::string environment;
    try {
      std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      environment.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      return;
    }
    if (holds_item(environment, mark)) out.push_back(pid);
  });
  return out;
}

// The processes of the process group `group` that still run (zombies,
// which only wait to be reaped, are not counted).
inline std::vector<pid_t> live_processes_in_group(pid_t group) {
  std::vector<pid_t> out;
  each_process_file("stat", [&](pid_t pid, const std::string& stat) {
    // "pid (comm) state ppid pgrp ...": comm may hold anything but ends at the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) return;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(pid);
  });
  return out;
}

}  // namespace tarv::test
