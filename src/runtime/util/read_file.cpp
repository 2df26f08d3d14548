#include "runtime/util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "runtime/util/huge_pages.hpp"
#include "runtime/util/outside_text.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv {

namespace {

// Reads the rest of `fd` and closes it; more than `limit` bytes stop the
// read (the result is then longer than `limit`).
Expected<std::string, IoError> read_all(int fd, std::size_t limit) {
  std::string out;
  // Room for the whole file and the padding a fast JSON reader reads
  // past the end, so the text is neither copied as it grows nor copied
  // again by that reader.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 64);
    util::advise_huge_pages(out.data(), out.capacity());
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  // The padding holds zeros rather than whatever the allocation held.
  constexpr std::size_t padding = 64;
  out.append(padding, '\0');
  out.resize(out.size() - padding);
  return out;
}

// "64 MiB" for whole mebibytes, else "N bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Expected<std::string, IoError> utf8_text(std::string bytes) {
  if (!util::is_valid_utf8(bytes)) return fail(IoError::other("stream did not contain valid UTF-8"));
  return bytes;
}

Expected<std::string, IoError> read_regular_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // flag does not matter for the regular file that is then read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(IoError::last());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    IoError e = IoError::last();
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory fails as reading it would.
    if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
    return fail(IoError::other(util::shown_path(path) + " is not a regular file"));
  }
  auto too_large = [&] { return IoError::other(util::shown_path(path) + " is larger than " + size_text(max_bytes)); };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(too_large());
  }
  std::string bytes = TARV_TRY(read_all(fd, max_bytes));
  if (bytes.size() > max_bytes) return fail(too_large());
  return bytes;
}

Expected<std::string, IoError> read_regular_file_utf8(const std::filesystem::path& path, std::size_t max_bytes) {
  return utf8_text(TARV_TRY(read_regular_file_bytes(path, max_bytes)));
}

Expected<std::string, IoError> read_regular_file_bytes_at(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = read_regular_file_bytes(path, max_bytes);
  // Its own messages (a special or oversized file) name the path already.
  if (!bytes && bytes.error().os_code != 0) return fail(io_error_at(path, std::move(bytes).error()));
  return bytes;
}

Expected<std::string, IoError> read_regular_file_utf8_at(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = TARV_TRY(read_regular_file_bytes_at(path, max_bytes));
  auto text = utf8_text(std::move(bytes));
  if (!text) return fail(io_error_at(path, std::move(text).error()));
  return text;
}

}  // namespace tarv
