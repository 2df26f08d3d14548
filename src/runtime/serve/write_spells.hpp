// Failures of a write the server repeats all the time (a cache written at
// every evaluation) reported once per spell, not once per write: the
// first failure of a state file begins its spell (one WARN), the first
// write to it that succeeds again ends it (one INFO). A file's spell is
// its own: the writes of other files neither end nor begin it. Safe from
// any thread; a success while nothing fails costs one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace tarv::serve {

class WriteSpells {
 public:
  // A write to the file `key` names failed: true when this begins its spell.
  bool failed(const std::string& key);
  // A write to the file `key` names succeeded: true when this ends its spell.
  bool succeeded(const std::string& key);

 private:
  std::atomic<std::size_t> failing_count_{0};
  std::mutex mu_;
  std::set<std::string> failing_;  // under mu_
};

// The cache-write spells of one server run, shared by its evaluations:
// one per asset's evaluation-cache file and one per asset's
// condition-cache directory. A new run starts with none.
struct CacheWriteSpells {
  WriteSpells results;
  WriteSpells conditions;
};

}  // namespace tarv::serve
