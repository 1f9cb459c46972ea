#include "tovik/src/format/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tovik/src/format/envelope.h"
#include "zarnel/kept_memory.h"

namespace tovik {
namespace {

constexpr char kPartialSuffix[] = ".tovik-partial";

// How often create() opens the partial file again when the name no longer
// names the file it locked. Each retry means another writer committed or
// gave up in between; one that keeps losing is refused as busy.
constexpr int kOpenAttempts = 8;

// A private name is "<name>.tovik-aside-<pid>-<16 hex digits>", <name> cut
// short where the whole would pass the longest name a folder holds. It never
// ends in the partial suffix, so nothing takes it for a partial file.
constexpr char kAsideTag[] = ".tovik-aside-";
// The same for a scratch file where unnamed files are not to be had.
constexpr char kScratchTag[] = ".tovik-scratch-";
constexpr size_t kLongestName = sizeof(AsideName::text) - 1;
// How many private names a move tries before giving up: another is drawn
// only when the last was taken, which random bits make all but impossible.
constexpr int kAsideAttempts = 8;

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

// The folder that `path` names a file in, as open() takes it, and the
// file's name inside it: the part after the last '/' (empty when the path
// ends in one).
void split_path(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->assign(".");
    name->assign(path);
    return;
  }
  // "/name" lives in the root, which keeps its slash.
  folder->assign(path, 0, slash == 0 ? 1 : slash);
  name->assign(path, slash + 1);
}

// The destination refusals of PartialFile::locate, for `name` in the
// folder `dir_fd`; `path` is what the message shows. An empty
// name examines the folder itself, which a path ending in '/' names.
Status examine_destination(int dir_fd, const std::string& name, const std::string& path) {
  struct stat st;
  const int rc = name.empty() ? ::fstatat(dir_fd, "", &st, AT_EMPTY_PATH)
                              : ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return Status();
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return Status();
  return format_writer_status(StatusCode::Malformed, "cannot write to '%s': not a regular file (%s)", path.c_str(),
                              kind_of(st.st_mode));
}

// The test seams, null unless a test set them. Plain pointers, constant-
// initialised: a std::function here would be set up by code that runs while
// the program loads, built for the library's processor, before a host could
// ask whether this processor qualifies (zarnel/cpu.h). And not
// function-local statics: their one-time guard is a lock that no fork
// handler takes, and every path write's first create would pass it.
constinit std::function<void()>* g_between_open_and_lock = nullptr;
constinit std::function<void(partial_file_testing::NameAct)>* g_before_name_act = nullptr;

void between_open_and_lock() {
  if (g_between_open_and_lock != nullptr) (*g_between_open_and_lock)();
}

void before_name_act(partial_file_testing::NameAct act) {
  if (g_before_name_act != nullptr) (*g_before_name_act)(act);
}

// Replaces a seam's function; an empty one clears it.
template <typename F>
void set_seam(F*& seam, F act) {
  delete seam;
  seam = act ? new F(std::move(act)) : nullptr;
}

// Where the clock stands in for random bits, successive names still differ.
std::atomic<uint64_t> g_aside_count{0};

// 64 bits for a private name: the kernel's random bits, else the clock's.
uint64_t random_bits() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec)) ^
         (g_aside_count.fetch_add(1) * 0x9E3779B97F4A7C15u);
}

// A fresh private name, "<name><tag><pid>-<16 hex digits>", into `out`. No
// allocation: a give-up runs in destructors and after running out of
// memory.
void private_name(const std::string& name, const char* tag, AsideName& out) {
  char tail[64];
  const int n = std::snprintf(tail, sizeof tail, "%s%ld-%016jx", tag, static_cast<long>(::getpid()),
                              static_cast<uintmax_t>(random_bits()));
  const size_t tail_size = static_cast<size_t>(n);
  const size_t head = std::min(name.size(), kLongestName - tail_size);
  std::memcpy(out.text, name.data(), head);
  std::memcpy(out.text + head, tail, tail_size + 1);
}

// Set by tests only (partial_file_testing::set_no_replace_refused and
// fail_next_aside_step).
bool g_no_replace_refused = false;
int g_failing_move_err = 0;
int g_failing_check_err = 0;
// Set by tests only (scratch_file_testing).
bool g_unnamed_refused = false;
using ScratchMade = void (*)();
constinit ScratchMade g_after_scratch_made = nullptr;

void after_scratch_made() {
  if (g_after_scratch_made != nullptr) g_after_scratch_made();
}

// Renames `from` to `to` in the folder `dir_fd` unless `to` exists: 0, or
// the errno (EEXIST when it does).
int rename_no_replace(int dir_fd, const char* from, const char* to) {
  if (g_no_replace_refused) return EINVAL;
  return ::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// A file system whose rename takes no flags (NFS, some FUSE) refuses the
// no-replace rename as unsupported.
bool no_replace_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

// A plain rename to the private name `to`, once it is seen to be free:
// nobody else knows the name, so nothing appears there in between.
int rename_to_free_name(int dir_fd, const char* from, const char* to) {
  struct stat st;
  if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

// Moves whatever `from` names in the folder `dir_fd` to a fresh private
// name, *to, never replacing a file there. 0, or the errno of the failing
// call: ENOENT when `from` names nothing.
int move_aside(int dir_fd, const char* from, const std::string& name, AsideName& to) {
  if (g_failing_move_err != 0) return std::exchange(g_failing_move_err, 0);
  int err = EEXIST;
  for (int attempt = 0; attempt < kAsideAttempts && err == EEXIST; ++attempt) {
    private_name(name, kAsideTag, to);
    err = rename_no_replace(dir_fd, from, to.text);
    if (no_replace_unsupported(err)) err = rename_to_free_name(dir_fd, from, to.text);
  }
  return err;
}

// Puts a file moved aside that is not ours back at the partial name `to`,
// unless something is there already: then it stays at its private name
// `from`, where no writer removes or takes it over, rather than replace or
// remove what is at `to` (both are someone else's).
void move_back(int dir_fd, const char* from, const char* to) {
  before_name_act(partial_file_testing::NameAct::kMoveBack);
  if (!no_replace_unsupported(rename_no_replace(dir_fd, from, to))) return;
  // A link never replaces either. The file has both names for a moment, in
  // which a writer that opens the partial name refuses it as a hard link.
  if (::linkat(dir_fd, from, dir_fd, to, 0) == 0) ::unlinkat(dir_fd, from, 0);
}

// Takes the open file's exclusive lock without waiting: 0, or the errno
// (EWOULDBLOCK while another open holds it). flock locks belong to the open
// file, not the process, so a second open in this process contends as one
// in another process does.
int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EINTR) return err;
  }
  return 0;
}

// Whether `name` in the folder `dir_fd` still names the open file `fd`:
// the same device and inode, the name examined without following a
// symbolic link. 0 with *same set (false when the name is gone), or the
// errno of a failing call.
int names_file(int dir_fd, const char* name, int fd, bool* same) {
  struct stat named, held;
  *same = false;
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return err == ENOENT ? 0 : err;
  }
  if (::fstat(fd, &held) != 0) return errno;
  *same = named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  return 0;
}

// The refusal of a partial name that is not a regular file of one link: a
// FIFO, device or socket would take the bytes elsewhere, and writing a file
// that other names share would change their file too.
Status unfit_partial(const std::string& path, const std::string& temp_path, const struct stat& st) {
  char kind[64];
  if (S_ISREG(st.st_mode)) {
    std::snprintf(kind, sizeof kind, "a file with %ju links", static_cast<uintmax_t>(st.st_nlink));
  } else {
    std::snprintf(kind, sizeof kind, "%s", kind_of(st.st_mode));
  }
  return format_writer_status(StatusCode::Malformed,
                              "cannot write to '%s': '%s' is not a regular file with one link (%s)", path.c_str(),
                              temp_path.c_str(), kind);
}

// A file system without unnamed files (some network and FUSE file systems)
// refuses them as unsupported; a kernel that predates them takes the flag
// for a directory open and refuses that for writing.
bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR; }

// Where unnamed files are not to be had: a file created exclusively under a
// private name, "<name>.tovik-scratch-<pid>-<16 hex digits>", and removed at
// once. A process killed between the two leaves that name behind, but a
// later write draws a fresh one, so it refuses nothing, and the name given
// (perhaps the output, or a link) is never touched.
int create_and_remove_named(int dir_fd, const std::string& name, int* err) {
  AsideName own;
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    private_name(name, kScratchTag, own);
    const int fd = ::openat(dir_fd, own.text, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *err = errno;
      if (*err == EEXIST) continue;
      return -1;
    }
    after_scratch_made();
    if (::unlinkat(dir_fd, own.text, 0) != 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

}  // namespace

Status begun_by_another_process(const std::string& path) {
  return format_writer_status(StatusCode::Malformed, "cannot write to '%s': the write was begun by another process",
                              path.c_str());
}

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

int create_unnamed(const std::string& path, int* err) {
  std::string folder, name;
  split_path(path, &folder, &name);
  const int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    *err = errno;
    return -1;
  }
  // A file that never has a name: nothing is left however the process ends,
  // and nothing at the name (a file of a dead process, the output, a link)
  // is touched. O_EXCL: it can never be given a name later either.
  int fd = g_unnamed_refused ? (errno = EOPNOTSUPP, -1)
                             : ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    after_scratch_made();
  } else {
    *err = errno;
    // The private name's own creation calls the seam before its removal.
    if (unnamed_unsupported(*err)) fd = create_and_remove_named(dir_fd, name, err);
  }
  ::close(dir_fd);
  return fd;
}

PartialFile::~PartialFile() { abandon(); }

Status PartialFile::locate(const std::string& path) {
  abandon();
  state_ = State::kNone;
  located_ = false;
  path_ = path;
  temp_path_ = path + kPartialSuffix;
  folder_err_ = 0;
  if (path.empty()) return malformed_status("cannot write to an empty path");
  // A path holding a NUL byte is left to create(), which refuses it showing
  // it whole.
  if (!holds_nul(path)) {
    std::string folder;
    split_path(path, &folder, &name_);
    temp_name_ = name_ + kPartialSuffix;
    dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
      folder_err_ = errno;
    } else {
      TOVIK_RETURN_IF_ERROR(examine_destination(dir_fd_, name_, path));
    }
  }
  located_ = true;
  return Status();
}

Status PartialFile::create() {
  if (!located_ || state_ != State::kNone) return io_status_errno("cannot create", temp_path_, EBADF);
  if (holds_nul(temp_path_)) return io_status_errno("cannot create", temp_path_, EINVAL);
  if (dir_fd_ < 0) return io_status_errno("cannot create", temp_path_, folder_err_);
  const char* name = temp_name_.c_str();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // No O_TRUNC: the file may be another writer's until the lock says not.
    // Non-blocking, so that a FIFO at the name cannot hang the open: with no
    // reader the open fails (ENXIO, as for a socket), with one it is refused
    // below. Writes to a regular file never wait either way.
    const int fd = ::openat(dir_fd_, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      if (err == ENXIO && ::fstatat(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return unfit_partial(path_, temp_path_, st);
      }
      return io_status_errno("cannot create", temp_path_, err);
    }
    between_open_and_lock();
    int err = lock_exclusive(fd);
    if (err == EWOULDBLOCK) {
      ::close(fd);
      break;
    }
    struct stat held, named;
    if (err == 0 && ::fstat(fd, &held) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return io_status_errno("cannot create", temp_path_, err);
    }
    if (::fstatat(dir_fd_, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      ::close(fd);
      if (err == ENOENT) continue;  // removed by the writer that held it
      return io_status_errno("cannot create", temp_path_, err);
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      ::close(fd);  // renamed into place, or replaced, by the writer that held it
      continue;
    }
    // Removed in the meantime all the same: an unlink drops the file's link
    // count before its name leaves the lookup cache, so the name can still
    // be found for a moment after the count read 0.
    if (held.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    // Locked and named, but perhaps not a file to write through.
    if (!S_ISREG(held.st_mode) || held.st_nlink != 1) {
      ::close(fd);
      return unfit_partial(path_, temp_path_, held);
    }
    // Ours now: whatever it held is a dead writer's.
    if (::ftruncate(fd, 0) != 0) {
      err = errno;
      ::close(fd);
      return io_status_errno("cannot create", temp_path_, err);
    }
    fd_ = fd;
    owner_ = ::getpid();
    state_ = State::kOpen;
    return Status();
  }
  return format_writer_status(StatusCode::Malformed, "cannot write to '%s': another write to it is in progress",
                              path_.c_str());
}

Status PartialFile::commit() {
  if (state_ != State::kOpen) return io_status_errno("cannot close", temp_path_, EBADF);
  // A forked child holds the file and its lock too, but the write is the
  // parent's to complete.
  if (owner_ != ::getpid()) return begun_by_another_process(path_);
  // Whatever follows, this file is never renamed into place later: after a
  // failed close its bytes cannot be vouched for.
  state_ = State::kSpent;
  // A file system that writes back late (NFS) reports a failed write-back
  // on close. Closing a duplicate asks for that report while this
  // descriptor keeps the lock, which must be held across the renames.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return io_status("cannot close", temp_path_);
  if (::close(copy) != 0) return io_status("cannot close", temp_path_);
  AsideName aside;
  bool own = false;
  const int aside_err = take_aside(partial_file_testing::NameAct::kFinish, aside, &own);
  if (aside_err != 0) return io_status_errno("cannot rename into place", path_, aside_err);
  if (!own) {
    state_ = State::kDone;
    close_all();
    return format_writer_status(StatusCode::Malformed,
                                "cannot write to '%s': its partial file was removed or replaced during the write",
                                path_.c_str());
  }
  // The private name is ours alone, so the file checked there is the file
  // renamed.
  if (::renameat(dir_fd_, aside.text, dir_fd_, name_.c_str()) != 0) {
    // Left for abandon() to remove from the private name.
    aside_name_ = aside;
    return io_status("cannot rename into place", path_);
  }
  state_ = State::kDone;
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  close_all();
  if (rc != 0) return io_status_errno("cannot close", temp_path_, err);
  return Status();
}

void PartialFile::abandon() {
  // Removed while still locked, so that no other writer can have taken the
  // file over; and only by the process that created it (a forked child
  // shares the lock, but not the write) and only once moved aside and seen
  // to be the file held (the partial name may have been removed and taken by
  // another writer's file).
  if (owned() && owner_ == ::getpid()) {
    AsideName aside = aside_name_;
    bool own = false;
    // A file that a failed commit left at its private name is still ours
    // there; else it is first moved aside.
    const int err = aside.text[0] == '\0' ? take_aside(partial_file_testing::NameAct::kGiveUp, aside, &own)
                                          : names_file(dir_fd_, aside.text, fd_, &own);
    if (err == 0 && own) ::unlinkat(dir_fd_, aside.text, 0);
  }
  aside_name_ = AsideName{};
  if (state_ != State::kNone) state_ = State::kDone;
  located_ = false;
  close_all();
}

int PartialFile::take_aside(partial_file_testing::NameAct act, AsideName& aside, bool* own) {
  *own = false;
  before_name_act(act);
  int err = move_aside(dir_fd_, temp_name_.c_str(), name_, aside);
  // Gone: nothing at the name is ours.
  if (err == ENOENT) return 0;
  if (err != 0) return err;
  err = g_failing_check_err != 0 ? std::exchange(g_failing_check_err, 0) : names_file(dir_fd_, aside.text, fd_, own);
  if (err == 0 && *own) return 0;
  *own = false;
  move_back(dir_fd_, aside.text, temp_name_.c_str());
  return err;
}

void PartialFile::close_all() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

void partial_file_testing::set_between_open_and_lock(std::function<void()> act) {
  set_seam(g_between_open_and_lock, std::move(act));
}

void partial_file_testing::set_no_replace_refused(bool refused) { g_no_replace_refused = refused; }

void scratch_file_testing::set_unnamed_refused(bool refused) { g_unnamed_refused = refused; }

void scratch_file_testing::set_after_scratch_made(void (*act)()) { g_after_scratch_made = act; }

void partial_file_testing::fail_next_aside_step(AsideStep step, int err) {
  (step == AsideStep::kMove ? g_failing_move_err : g_failing_check_err) = err;
}

void partial_file_testing::set_before_name_act(std::function<void(NameAct)> act) {
  set_seam(g_before_name_act, std::move(act));
}

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  PartialFile out;
  TOVIK_RETURN_IF_ERROR(out.locate(path));
  TOVIK_RETURN_IF_ERROR(out.create());
  const int err = write_all(out.fd(), bytes.data(), bytes.size());
  // Failures leave the partial file to the destructor, which removes it.
  if (err != 0) return io_status_errno("short write to", out.temp_path(), err);
  return out.commit();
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
  // Refused, it is tried once more after the memory kept between calls went
  // back (zarnel/kept_memory.h); refused again, it is code 11, as for every
  // other read, and the file is closed.
  std::vector<uint8_t> image;
  try {
    image = zarnel::run_or_release([&] { return std::vector<uint8_t>(static_cast<size_t>(end)); });
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return format_writer_status(StatusCode::OutOfMemory, "read_file: out of memory for the %lld bytes of '%s'",
                                static_cast<long long>(end), path.c_str());
  }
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
