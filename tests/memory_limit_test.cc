// Memory kept between calls never makes a call run out of it: under a limit
// on the address space, a write or a read that succeeds with nothing kept
// succeeds just as well, at the same limit, with the kept memory full.
//
// Each run is a child: this binary started afresh on one disabled test, so
// that the limit binds it alone and no heap left over by other tests serves
// the call. The child goes through the same history (a first call, which
// leaves memory kept), then either gives back everything kept or tops the
// kept memory up to its bound, limits its address space and makes the call. The smallest room at which
// the call succeeds with nothing kept is found first; the call must then
// succeed with that room while the kept memory holds everything it was
// given, blocks the call takes and blocks it cannot use alike.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/writer_test_util.h"
#include "tovik/file.h"
#include "tovik/writer.h"
#include "zarnel/kept_memory.h"

// The sanitizers whose runtime takes address space beyond what the program
// asks for: g++ names two by macro, clang all three by feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMORY_LIMIT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MEMORY_LIMIT_TEST_SANITIZED 1
#endif
#endif

namespace memory_limit_test {
namespace {

using namespace tovik;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The smallest room is found to this step; the most room tried.
constexpr uint64_t kStep = kMiB;
constexpr uint64_t kMostRoom = 64 * kMiB;
constexpr int kChildSeconds = 30;

// The address space this process holds, in bytes (read without the heap).
uint64_t address_space() {
  char text[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Tops the kept memory up towards its bound with mappings of a size that
// nothing asks for, pushing out nothing that is kept already.
void fill_kept() {
  constexpr size_t kOdd = 3 * kMiB + 4096;
  while (zarnel::kept_bytes() + kOdd <= zarnel::kKeptBytes && zarnel::kept_blocks() < zarnel::kKeptSlots) {
    void* p = ::mmap(nullptr, kOdd, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    zarnel::keep_mapping(p, kOdd);
  }
}

struct Case {
  const char* what;
  std::function<void()> prepare;  // the history: leaves memory kept
  std::function<void()> ready;    // what each try does first, in its own child; may be empty
  std::function<bool()> call;     // true when the call succeeded and its result is right
};

enum Exit { kSucceeded = 0, kFailed = 1, kThrew = 2, kNothingKept = 3, kNoSetUp = 4 };

struct Try {
  int exit = -1;      // an Exit, or -1
  uint64_t base = 0;  // the child's address space when it was limited
};

// One try, in a child forked after the case's history: the case's ready
// step, then everything kept given back (or, with `keep`, the kept memory filled), then the address space
// limited to `limit` bytes, or to what it holds plus `room` when `limit` is
// 0, and the call.
Try try_call(const Case& c, bool keep, uint64_t limit, uint64_t room) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Try{};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (c.ready) c.ready();
    if (keep) {
      fill_kept();
    } else {
      zarnel::release_kept();
    }
    const uint64_t base = address_space();
    (void)!::write(pipe_fds[1], &base, sizeof base);
    if (keep && zarnel::kept_bytes() < zarnel::kKeptBytes / 2) ::_exit(kNothingKept);
    rlimit cut{};
    ::getrlimit(RLIMIT_AS, &cut);
    cut.rlim_cur = limit != 0 ? limit : base + room;
    if (::setrlimit(RLIMIT_AS, &cut) != 0) ::_exit(kNoSetUp);
    int exit = kThrew;
    try {
      exit = c.call() ? kSucceeded : kFailed;
    } catch (const std::bad_alloc&) {
    }
    ::_exit(exit);
  }
  ::close(pipe_fds[1]);
  Try t;
  if (child < 0) {
    ::close(pipe_fds[0]);
    return t;
  }
  if (::read(pipe_fds[0], &t.base, sizeof t.base) != sizeof t.base) t.base = 0;
  ::close(pipe_fds[0]);
  t.exit = test::wait_or_kill(child, kChildSeconds);
  return t;
}

// What a case's run reports to the test.
struct Report {
  int at_no_room = -1;    // the try with no room at all: it must fail
  int at_most_room = -1;  // the try with kMostRoom: it must succeed
  uint64_t room = 0;      // the least room, in steps, at which the call succeeded with nothing kept
  int kept = -1;          // the try with that room and the kept memory full
};

// One case's run, in this binary started afresh: the case's history, then
// the tries.
Report run_case(const Case& c) {
  Report r;
  c.prepare();
  r.at_no_room = try_call(c, false, 0, 0).exit;
  const Try most = try_call(c, false, 0, kMostRoom);
  r.at_most_room = most.exit;
  if (r.at_no_room == kSucceeded || r.at_most_room != kSucceeded) return r;
  uint64_t fails = 0;
  uint64_t works = kMostRoom;
  while (works - fails > kStep) {
    const uint64_t mid = (fails + works) / 2 / kStep * kStep;
    if (try_call(c, false, 0, mid).exit == kSucceeded) {
      works = mid;
    } else {
      fails = mid;
    }
  }
  r.room = works;
  // The same limit as the try with nothing kept: every child has the same
  // address space once nothing is kept.
  r.kept = try_call(c, true, most.base + works, 0).exit;
  return r;
}

// What the case's run is told, through its environment.
constexpr char kCaseVar[] = "TOVIK_MEMORY_LIMIT_CASE";  // the case's index
constexpr char kFdVar[] = "TOVIK_MEMORY_LIMIT_FD";      // where it writes its report
constexpr char kDirVar[] = "TOVIK_MEMORY_LIMIT_DIR";    // the folder of the files

// Runs case `index` in this binary started afresh; its report, or nullopt
// when it did not give one.
std::optional<Report> run_case_afresh(size_t index, const std::string& dir) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child =
      test::start_test_afresh("MemoryLimitCase.DISABLED_Run", {std::string(kCaseVar) + "=" + std::to_string(index),
                                                               std::string(kFdVar) + "=" + std::to_string(pipe_fds[1]),
                                                               std::string(kDirVar) + "=" + dir});
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  Report r;
  const bool reported = ::read(pipe_fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(pipe_fds[0]);
  if (test::wait_or_kill(child, 4 * kChildSeconds) != 0 || !reported) return std::nullopt;
  return r;
}

// The batch of the writes: three INT64 columns of values no encoding
// shrinks, about 8 MiB.
CxxMorsel batch(int rows) {
  std::vector<std::pair<std::string, CxxColumn>> columns;
  uint64_t x = 88172645463325252u;
  for (const char* name : {"a", "b", "c"}) {
    std::vector<int64_t> values(static_cast<size_t>(rows));
    for (int64_t& v : values) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<int64_t>(x);
    }
    columns.emplace_back(name, test::int64_column(values));
  }
  return test::morsel(std::move(columns));
}

// What the cases share: the batch, its file, and the writer that a case's
// tries begin and stage. Each run builds its own.
struct Shared {
  explicit Shared(std::string folder) : dir(std::move(folder)), b(batch(150000)) {
    if (!write_morsel(b, WriteOptions{}, &file).ok()) std::abort();
    to_path.scratch_path = dir + "/scratch";
    zstd.codec = Codec::kZstd;
    zstd.zstd_level = 3;
    if (!write_morsel(b, zstd, &zstd_file).ok()) std::abort();
  }
  std::string stored() const { return dir + "/stored.tovik"; }
  std::string out() const { return dir + "/out.tovik"; }

  std::string dir;
  CxxMorsel b;
  std::vector<uint8_t> file;
  std::vector<uint8_t> built;  // a buffer writer's output
  WriteOptions to_path;
  WriteOptions zstd;  // compressed sections
  std::vector<uint8_t> zstd_file;
  std::optional<FileWriter> writer;
  // Memory of the caller's own that a write's buffer form asked for.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> caller;
  size_t caller_bytes = 0;
};

// A buffer output in the caller's own memory: malloc's, which says null when
// the limit refuses it.
OutputBuffer caller_memory(Shared& s) {
  return [&s](size_t n) {
    s.caller.reset(static_cast<uint8_t*>(std::malloc(n)));
    s.caller_bytes = n;
    return s.caller.get();
  };
}

bool caller_holds(const Shared& s, const std::vector<uint8_t>& file) {
  return s.caller != nullptr && s.caller_bytes == file.size() &&
         std::memcmp(s.caller.get(), file.data(), file.size()) == 0;
}

std::vector<Case> cases(Shared& s) {
  // The history of most cases: a write that leaves memory kept.
  const std::function<void()> write_first = [&] {
    std::vector<uint8_t> first;
    (void)write_morsel(s.b, WriteOptions{}, &first);
  };
  // A buffer writer begun in each try, with the batch staged: its finish is
  // the call tried.
  const std::function<void()> begin_buffer_writer = [&] {
    s.writer.emplace();
    if (!s.writer->begin(WriteOptions{}, &s.built).ok() || !s.writer->add_row_group(s.b).ok()) std::abort();
  };
  return {
      {"write_morsel into a vector, after another", write_first, nullptr,
       [&] {
         std::vector<uint8_t> again;
         return write_morsel(s.b, WriteOptions{}, &again).ok() && again == s.file;
       }},
      {"a path writer's finish, after write_morsel", write_first,
       // Begun in each try: the files are that try's own.
       [&] {
         s.writer.emplace();
         if (!s.writer->begin(s.to_path, s.out()).ok() || !s.writer->add_row_group(s.b).ok()) std::abort();
       },
       [&] {
         std::vector<uint8_t> written;
         return s.writer->finish().ok() && read_file(s.out(), &written).ok() && written == s.file;
       }},
      {"a buffer writer's finish, after write_morsel", write_first, begin_buffer_writer,
       [&] { return s.writer->finish().ok() && s.built == s.file; }},
      {"write_morsel into a caller's memory, after another", write_first, nullptr,
       [&] { return write_morsel(s.b, WriteOptions{}, caller_memory(s)).ok() && caller_holds(s, s.file); }},
      {"a buffer writer's finish into a caller's memory, after write_morsel", write_first, begin_buffer_writer,
       [&] { return s.writer->finish(caller_memory(s)).ok() && caller_holds(s, s.file); }},
      {"read_file, after another",
       [&] {
         std::vector<uint8_t> first;
         (void)read_file(s.stored(), &first);
       },
       nullptr,
       [&] {
         std::vector<uint8_t> read;
         return read_file(s.stored(), &read).ok() && read == s.file;
       }},
      {"a buffer writer's row group and finish with zstd, after write_morsel", write_first,
       [&] {
         s.writer.emplace();
         if (!s.writer->begin(s.zstd, &s.built).ok()) std::abort();
       },
       [&] { return s.writer->add_row_group(s.b).ok() && s.writer->finish().ok() && s.built == s.zstd_file; }},
  };
}

// The case's run, started by run_case_afresh.
TEST(MemoryLimitCase, DISABLED_Run) {
  const char* index = std::getenv(kCaseVar);
  const char* fd = std::getenv(kFdVar);
  const char* dir = std::getenv(kDirVar);
  if (index == nullptr || fd == nullptr || dir == nullptr) ::_exit(kNoSetUp);
  Shared s(dir);
  const std::vector<Case> all = cases(s);
  const Report r = run_case(all.at(std::strtoull(index, nullptr, 10)));
  ::_exit(::write(std::atoi(fd), &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : kNoSetUp);
}

TEST(MemoryLimit, CallsThatSucceedWithNothingKeptSucceedWithTheKeptMemoryFull) {
#ifdef MEMORY_LIMIT_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime takes address space of its own as the program allocates and keeps "
                  "some when the program gives memory back (AddressSanitizer's quarantine holds freed memory; "
                  "ThreadSanitizer and MemorySanitizer map shadow memory), so a limit on it measures the runtime";
#endif
  test::TempDir dir;
  Shared s(dir.file(""));
  ASSERT_TRUE(write_file(s.stored(), s.file).ok());
  const std::vector<Case> all = cases(s);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].what);
    const std::optional<Report> r = run_case_afresh(i, s.dir);
    ASSERT_TRUE(r.has_value()) << "the case's run gave no report";
    EXPECT_NE(r->at_no_room, kSucceeded) << "the call needs no new memory: it shows nothing";
    ASSERT_EQ(r->at_most_room, kSucceeded) << "the call fails with nothing kept and the most room";
    EXPECT_EQ(r->kept, kSucceeded) << "with the kept memory full, at " << r->room / 1024
                                   << " KiB of room (the least with nothing kept)";
  }
}

}  // namespace
}  // namespace memory_limit_test
