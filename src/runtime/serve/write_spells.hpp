// Failures of a write the server repeats all the time (a cache written at
// every evaluation) reported once per spell, not once per write: the
// first failure of a directory begins its spell (one WARN), the first
// write to it that succeeds again ends it (one INFO). Safe from any
// thread; a success while nothing fails costs one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace tarv::serve {

class WriteSpells {
 public:
  // A write to `dir` failed: true when this begins a spell.
  bool failed(const std::filesystem::path& dir);
  // A write to `dir` succeeded: true when this ends a spell.
  bool succeeded(const std::filesystem::path& dir);

 private:
  std::atomic<std::size_t> failing_count_{0};
  std::mutex mu_;
  std::set<std::string> failing_;  // under mu_
};

}  // namespace tarv::serve
