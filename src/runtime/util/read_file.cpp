#include "runtime/util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/util/utf8.hpp"

namespace tarv {

Expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::last());
  std::string out;
  // Room for the whole file (and the padding a fast JSON reader reads
  // past the end), so the text is not copied as it grows.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 64);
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
  }
  ::close(fd);
  return out;
}

Expected<std::string, IoError> read_file_utf8(const std::filesystem::path& path) {
  std::string bytes = TARV_TRY(read_file_bytes(path));
  if (!util::is_valid_utf8(bytes)) return fail(IoError::other("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace tarv
