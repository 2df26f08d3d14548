/*
 * Writes a whole byte string to a file, creating or truncating it, and reports the operating
 * system's error; the _at form adds the path to that error.
 */
#include "runtime/util/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarv {

Expected<void, IoError> write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(IoError::last());
  size_t done = 0;
  // A write may take only part of what is left; EINTR retries.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::last();
      ::close(fd);
      return fail(e);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that the writes did not, so its failure fails the call.
  if (::close(fd) != 0) return fail(IoError::last());
  return {};
}

Expected<void, IoError> write_file_bytes_at(const std::filesystem::path& path, std::string_view bytes) {
  auto written = write_file_bytes(path, bytes);
  if (!written) return fail(io_error_at(path, std::move(written).error()));
  return written;
}

}  // namespace tarv
