// Ids of syncs and logged evaluations: 36 characters in the 8-4-4-4-12
// shape of a version-4 UUID, made from the wall clock, a process-wide
// counter and a hash of the calling thread. Not random.
#pragma once

#include <cstdint>
#include <string>

namespace tarv::sync {

std::string generate_uuid();

// The id for clock nanoseconds `t`, counter value `c` and thread hash `h`.
std::string format_uuid(std::uint64_t t, std::uint64_t c, std::uint64_t h);

// 64-bit FNV-1a of "ThreadId(<n>)" for the calling thread's number n
// (1 for the first thread that asks, then 2, ...).
std::uint64_t thread_hash();

}  // namespace tarv::sync
