// Running independent pieces of one blocking job on several threads while
// the caller waits: for work such as parsing many files, whose results the
// caller then takes in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarv::util {

// Calls `work(i)` for the indices 0 .. count-1 on up to `max_threads`
// threads (the hardware concurrency when 0; the caller's thread is one of
// them). `work` returns false to report a failure at i: indices above the
// lowest failed one may then be skipped, while every index below it is
// still done, so the caller can take the first failure in index order.
// `work` must not throw.
template <class Work>
void parallel_for(std::size_t count, Work&& work, unsigned max_threads = 0) {
  unsigned threads = max_threads ? max_threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop_at{count};
  auto run = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= stop_at.load(std::memory_order_relaxed)) return;
      if (!work(i)) {
        std::size_t seen = stop_at.load(std::memory_order_relaxed);
        while (i < seen && !stop_at.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
      }
    }
  };
  if (threads <= 1) {
    run();
    return;
  }
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  run();
}

}  // namespace tarv::util
