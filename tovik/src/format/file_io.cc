#include "tovik/src/format/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tovik/src/format/envelope.h"

namespace tovik {
namespace {

constexpr char kPartialSuffix[] = ".tovik-partial";

// Reads exactly n bytes the same way; end of file first is EIO.
int read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return err;
    }
    if (r == 0) return EIO;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// What a non-regular file is, for the refusal's message.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "neither a file nor a link";
}

}  // namespace

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

int write_all(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return err;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

Status check_write_destination(const std::string& path) {
  if (path.empty()) return malformed_status("cannot write to an empty path");
  // A path holding a NUL byte is refused by the creation step, which shows
  // it whole; lstat would see only its first part. Past this point the path
  // holds none, so %s prints all of it.
  if (holds_nul(path)) return Status();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status();
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return Status();
  return format_writer_status(StatusCode::Malformed, "cannot write to '%s': not a regular file (%s)", path.c_str(),
                              kind_of(st.st_mode));
}

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temp = path + kPartialSuffix;
  if (holds_nul(temp)) return io_status_errno("cannot create", temp, EINVAL);
  TOVIK_RETURN_IF_ERROR(check_write_destination(path));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return io_status("cannot create", temp);
  int err = write_all(fd, bytes.data(), bytes.size());
  if (err != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return io_status_errno("short write to", temp, err);
  }
  if (::close(fd) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return io_status_errno("cannot close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return io_status_errno("cannot rename into place", path, err);
  }
  return Status();
}

Status read_file(const std::string& path, std::vector<uint8_t>* out) {
  if (out == nullptr) return malformed_status("read_file: out is null");
  if (holds_nul(path)) return io_status_errno("cannot open", path, EINVAL);
  // Non-blocking, so that a FIFO cannot hang the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_status("cannot open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_status_errno("cannot size", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return format_writer_status(StatusCode::Malformed, "cannot open '%s': not a regular file", path.c_str());
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const int err = errno;
    ::close(fd);
    return io_status_errno("cannot seek", path, err);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    return io_status_errno("cannot seek", path, err);
  }
  if (static_cast<uint64_t>(end) < kMinFileBytes) {
    ::close(fd);
    char text[256];
    std::snprintf(text, sizeof text, "'%s' is %ld bytes; the smallest well-formed .tovik file is %zu", path.c_str(),
                  static_cast<long>(end), kMinFileBytes);
    return Status(StatusCode::Truncated, std::string(text));
  }
  std::vector<uint8_t> image(static_cast<size_t>(end));
  const int err = read_all(fd, image.data(), image.size());
  ::close(fd);
  if (err != 0) {
    out->clear();
    return io_status_errno("short read from", path, err);
  }
  *out = std::move(image);
  return Status();
}

}  // namespace tovik
