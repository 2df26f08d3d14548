// Large fresh buffers touched at once (a whole file read into memory, a
// parser's working arrays) cost one page fault per 4 KiB page, and page
// faults are dear. This asks the kernel to back such a buffer with 2 MiB
// pages instead, one fault each.
#pragma once

#include <cstddef>

namespace tarv::util {

// Advises huge pages for the whole 2 MiB pages inside [data, data + size),
// which must lie in one allocation of the caller's; nothing outside it is
// touched. Only advice: ignored where the kernel does not offer it, and for
// buffers under a few MiB, where it would only add memory.
void advise_huge_pages(const void* data, std::size_t size);

}  // namespace tarv::util
