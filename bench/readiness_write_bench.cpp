// Persisting readiness in the local state store as a serve run does at
// its end, into a fresh directory of the system's temporary directory:
//
//   bench_readiness_write_bench [RECORDS=1000] [spread|one]
//
// spread: RECORDS writers at once, each writing one record (RECORDS
// one-asset controllers), on threads as a server's blocking pool makes
// them (at most 512 at once); one: a single call writing RECORDS records
// (one controller of RECORDS assets). Prints the wall time and the most
// descriptors the process had open, sampled while it wrote.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/storage/local_readiness_store.hpp"

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMostThreads = 512;

std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

int spread(tarv::storage::LocalReadinessStore& store, std::size_t records) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(records, kMostThreads); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < records; i = next++) {
        if (!store.write_all({{"asset_" + std::to_string(i), i % 2 == 0}})) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed.load();
}

int one(tarv::storage::LocalReadinessStore& store, std::size_t records) {
  std::map<std::string, bool> all;
  for (std::size_t i = 0; i < records; ++i) all["asset_" + std::to_string(i)] = i % 2 == 0;
  return store.write_all(all) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::string_view mode = argc > 2 ? argv[2] : "spread";
  if (mode != "spread" && mode != "one") {
    std::fprintf(stderr, "mode: spread or one\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "readiness-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir(pattern);
  tarv::storage::LocalReadinessStore store(dir / "readiness");

  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), open_descriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Wall::now();
  const int failed = mode == "spread" ? spread(store, records) : one(store, records);
  const double seconds = std::chrono::duration<double>(Wall::now() - start).count();
  done = true;
  sampler.join();
  std::printf("%s %zu records: %.3f s, %d failed, at most %zu descriptors open\n", std::string(mode).c_str(), records,
              seconds, failed, most.load());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed == 0 ? 0 : 1;
}
