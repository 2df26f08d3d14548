// What the runner keeps of one captured stream: everything, or, with a
// limit, the stream's first bytes and its last bytes with a count of what
// was left out between them, or, with a bound, everything up to the bound
// and nothing once the stream passes it. Used by the runner (process.cpp); callers
// read the result through ProcessOutput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform/process/process.hpp"

namespace tarv::platform::process::detail {

class CaptureBuffer {
 public:
  // Without a limit every byte is kept. With one, at most `limit` bytes
  // are held at any time: the first limit/2 bytes of the stream and its
  // last limit - limit/2 bytes.
  explicit CaptureBuffer(std::optional<std::size_t> limit);
  // Every byte, up to `bound` bytes in all. Its memory grows with what is
  // kept: by doubling while that is small, then to the bound in one step
  // (pages the stream never reaches are never touched), so that no large
  // copy is ever held twice.
  static CaptureBuffer bounded(std::size_t bound);

  // Adds bytes read from the stream; false (and nothing added) when they
  // would pass the bound. May throw std::bad_alloc (the bytes are then kept
  // in part or not at all).
  bool append(std::string_view bytes);

  // The kept bytes in stream order (the first ones, then the last ones),
  // and where and how much was left out between them. Empties the buffer.
  std::string take(CaptureCut& cut);

 private:
  std::optional<std::size_t> limit_;
  std::optional<std::size_t> bound_;
  std::string head_;
  // The last bytes, as a ring of tail capacity once it is full: `tail_pos_`
  // is where the oldest byte sits.
  std::string tail_;
  std::size_t tail_pos_ = 0;
  std::size_t tail_capacity_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tarv::platform::process::detail
