/*
 * Builds id strings from three inputs: nanoseconds since the epoch, a process-wide counter and a
 * per-thread hash. generate_uuid reads the inputs, and format_uuid packs them into the 8-4-4-4-12
 * shape. The time goes into the first two groups, and the XOR of all three goes into the last
 * three. The thread numbers behind the hash are handed out from a second counter the first time
 * each thread asks.
 */
#include "runtime/sync/uuid.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "runtime/platform/time/clock.hpp"

namespace tarv::sync {
namespace {

// Relaxed ordering is enough for both counters, because only the distinct value each fetch_add
// returns is used.
std::atomic<std::uint64_t> COUNTER{0};
std::atomic<std::uint64_t> next_thread_number{1};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::uint64_t thread_hash() {
  // A thread_local with a lambda initialiser runs once per thread, on its first call, so each
  // thread keeps the same number and hash for its whole life.
  thread_local const std::uint64_t hash = [] {
    const std::uint64_t n = next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return fnv1a("ThreadId(" + std::to_string(n) + ")");
  }();
  return hash;
}

std::string format_uuid(std::uint64_t t, std::uint64_t c, std::uint64_t h) {
  const std::uint64_t x = t ^ c ^ h;
  char buf[40];
  // The first group is the low 32 bits of t, and the second is the next 16 bits of t. The third is
  // "4" followed by the low 12 bits of x. The fourth is 14 bits of x with 0x8000 set, so its first
  // digit is 8 to b. The fifth is the low 48 bits of x. The 36 characters plus the terminator fit
  // in buf.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                static_cast<unsigned long long>(t & 0xffffffffULL),
                static_cast<unsigned long long>((t >> 32) & 0xffffULL),
                static_cast<unsigned long long>(x & 0xfffULL),
                static_cast<unsigned long long>(((x >> 12) & 0x3fffULL) | 0x8000ULL),
                static_cast<unsigned long long>(x & 0xffffffffffffULL));
  return buf;
}

std::string generate_uuid() {
  const auto since = platform::time::now().time_since_epoch();
  std::uint64_t t = 0;
  // A clock reading before the epoch leaves t at zero.
  if (since.count() >= 0) {
    // Whole seconds times 1e9 plus the fraction, wrapping modulo 2^64.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // For example, 1.5 s since the epoch gives 1 * 1000000000 + 500000000 = 1500000000.
    t = static_cast<std::uint64_t>(secs.count()) * 1000000000ULL + static_cast<std::uint64_t>(nanos.count());
  }
  const std::uint64_t c = COUNTER.fetch_add(1, std::memory_order_relaxed);
  return format_uuid(t, c, thread_hash());
}

}  // namespace tarv::sync
