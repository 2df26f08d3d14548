/*
 * Advises the kernel to use huge pages for the 2 MiB-aligned inside of a large buffer. It does
 * nothing where MADV_HUGEPAGE is not defined.
 */
#include "runtime/util/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarv::util {

void advise_huge_pages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  constexpr std::size_t least = std::size_t{4} << 20;
  // Buffers under 4 MiB are left alone.
  if (!data || size < least) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end down to 2 MiB. For example, a 5 MiB buffer at 0x100000
  // gives first 0x200000 and last 0x600000, so 4 MiB is advised.
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + size) & ~(huge - 1);
  if (last <= first) return;
  // A refusal only means ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tarv::util
