#include "runtime/platform/process/capture.hpp"

#include <algorithm>
#include <utility>

namespace tarv::platform::process::detail {

CaptureBuffer::CaptureBuffer(std::optional<std::size_t> limit) : limit_(limit) {
  if (limit_) tail_capacity_ = *limit_ - *limit_ / 2;
}

namespace {
// Up to this size a bounded buffer grows by doubling; past it, to its bound.
constexpr std::size_t kDoublingUpTo = 1 << 20;
}  // namespace

CaptureBuffer CaptureBuffer::bounded(std::size_t bound) {
  CaptureBuffer b(std::nullopt);
  b.bound_ = bound;
  return b;
}

bool CaptureBuffer::append(std::string_view bytes) {
  if (bound_) {
    if (bytes.size() > *bound_ - head_.size()) return false;
    const std::size_t needed = head_.size() + bytes.size();
    if (needed > head_.capacity()) {
      head_.reserve(needed > kDoublingUpTo ? *bound_ : std::min(*bound_, std::max(needed, 2 * head_.capacity())));
    }
    head_.append(bytes);
    return true;
  }
  if (!limit_) {
    head_.append(bytes);
    return true;
  }
  const std::size_t head_limit = *limit_ / 2;
  if (head_.size() < head_limit) {
    const std::size_t n = std::min(bytes.size(), head_limit - head_.size());
    // Grows as a string does, but never past the head's share.
    if (head_.size() + n > head_.capacity()) {
      head_.reserve(std::min(head_limit, std::max(head_.size() + n, 2 * head_.capacity())));
    }
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return true;
  if (bytes.size() >= tail_capacity_) {
    // The new bytes alone fill the tail: everything before their end is out.
    dropped_ += tail_.size() + (bytes.size() - tail_capacity_);
    tail_.reserve(tail_capacity_);
    tail_.assign(bytes.substr(bytes.size() - tail_capacity_));
    tail_pos_ = 0;
    return true;
  }
  if (tail_.size() < tail_capacity_) {
    // Still filling up: the oldest byte is the first one.
    tail_.reserve(tail_capacity_);
    const std::size_t n = std::min(bytes.size(), tail_capacity_ - tail_.size());
    tail_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  // A full ring: each new byte takes the place of the oldest.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), tail_capacity_ - tail_pos_);
    std::copy_n(bytes.data(), n, tail_.data() + tail_pos_);
    dropped_ += n;
    tail_pos_ = (tail_pos_ + n) % tail_capacity_;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string CaptureBuffer::take(CaptureCut& cut) {
  cut = dropped_ == 0 ? CaptureCut{} : CaptureCut{head_.size(), dropped_};
  std::string out = std::move(head_);
  if (!tail_.empty()) {
    out.reserve(out.size() + tail_.size());
    out.append(tail_, tail_pos_, std::string::npos);
    out.append(tail_, 0, tail_pos_);
  }
  head_ = std::string();
  tail_ = std::string();
  tail_pos_ = 0;
  dropped_ = 0;
  return out;
}

}  // namespace tarv::platform::process::detail
