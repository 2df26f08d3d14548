// Keeping a long-running server's resident memory to what it uses.
//
// glibc's allocator gives each thread that allocates an arena of its own,
// up to eight per core, and keeps the pages freed inside an arena. A
// server whose threads come and go (the blocking pool's) and whose HTTPS
// connections are opened and closed all day spreads its short-lived
// allocations over dozens of arenas: its live heap stays flat while its
// resident size creeps up for hours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarv::platform::process {

// While it lives: a thread of its own hands the pages free in every arena
// back to the system every `period` (malloc_trim). On creation, unless the
// environment sets MALLOC_ARENA_MAX, the number of arenas the process may
// make from then on is capped at kArenaCap; the cap stays for the rest of
// the process (the allocator cannot give arenas back: those made before,
// one per thread that allocated, stay, and no more are made). So it is
// made before the threads of the work it serves (a server's runtime), and
// they share the capped arenas. Both do nothing with an allocator other
// than glibc's.
class MemoryUpkeep {
 public:
  static constexpr int kArenaCap = 2;

  explicit MemoryUpkeep(std::chrono::milliseconds period = std::chrono::seconds(60));
  ~MemoryUpkeep();
  MemoryUpkeep(const MemoryUpkeep&) = delete;
  MemoryUpkeep& operator=(const MemoryUpkeep&) = delete;

  // Times the free pages were handed back so far.
  unsigned long trims() const;

 private:
  void run(std::stop_token stop);

  std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  unsigned long trims_ = 0;
  std::jthread thread_;
};

}  // namespace tarv::platform::process
