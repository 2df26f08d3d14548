// What the runner keeps of a captured stream with and without a limit:
// the first and last bytes, and the count of those dropped between them,
// however the stream arrives in pieces.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/platform/process/capture.hpp"

namespace platform_process_capture_test {

using tarv::platform::process::CaptureCut;
using tarv::platform::process::detail::CaptureBuffer;

namespace {

// A stream whose every byte tells where it was, so a kept byte from the
// wrong place shows.
std::string stream_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (i * 7) % 91);
  return s;
}

// Feeds `stream` in pieces of the given sizes, in turn, until it is all in.
std::string feed(CaptureBuffer& buffer, const std::string& stream, const std::vector<std::size_t>& pieces,
                 CaptureCut& cut) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
    buffer.append(std::string_view(stream).substr(at, n));
    at += n;
  }
  return buffer.take(cut);
}

struct Case {
  std::optional<std::size_t> limit;
  std::size_t size;
  std::vector<std::size_t> pieces;
};

}  // namespace

TEST(ProcessCapture, KeepsTheFirstAndLastBytesAndCountsTheRest) {
  const std::vector<Case> cases = {
      {std::nullopt, 100000, {4096}},
      {std::nullopt, 0, {1}},
      {10, 0, {1}},
      {10, 10, {3}},         // exactly the limit: nothing dropped
      {10, 11, {1}},         // one byte over
      {11, 1000, {1}},       // odd limit: head 5, tail 6
      {10, 1000, {4, 7}},    // pieces that wrap the ring at every offset
      {10, 1000, {5, 6}},
      {10, 1000, {1000}},    // one piece far past the limit
      {10, 1000, {6, 500}},  // a piece larger than the tail after a small one
      {10, 1000, {3, 5, 9, 2}},
      {1, 50, {2, 3}},       // no head, a tail of one byte
      {0, 50, {7}},          // nothing kept at all
      {4096, 1000000, {65536}},
      {4096, 1000000, {4095, 4097, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << (c.limit ? std::to_string(*c.limit) : "none") << ", size "
                                    << c.size << ", first piece " << c.pieces.front());
    const std::string stream = stream_of(c.size);
    CaptureBuffer buffer(c.limit);
    CaptureCut cut{99, 99};
    const std::string kept = feed(buffer, stream, c.pieces, cut);
    if (!c.limit || c.size <= *c.limit) {
      EXPECT_EQ(kept, stream);
      EXPECT_EQ(cut, CaptureCut{});
      continue;
    }
    const std::size_t head = *c.limit / 2;
    const std::size_t tail = *c.limit - head;
    EXPECT_EQ(kept, stream.substr(0, head) + stream.substr(c.size - tail));
    EXPECT_EQ(cut.at, head);
    EXPECT_EQ(cut.bytes, c.size - *c.limit);
  }
}

TEST(ProcessCapture, TakingEmptiesTheBufferForAFreshStart) {
  CaptureBuffer buffer(std::optional<std::size_t>(4));
  buffer.append("abcdefgh");
  CaptureCut cut;
  EXPECT_EQ(buffer.take(cut), "abgh");
  EXPECT_EQ(cut, (CaptureCut{2, 4}));
  buffer.append("xyz");
  EXPECT_EQ(buffer.take(cut), "xyz");
  EXPECT_EQ(cut, CaptureCut{});
}

}  // namespace platform_process_capture_test
