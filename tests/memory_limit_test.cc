// Memory kept between calls never makes a call run out of it: under a limit
// on the address space, a write or a read that succeeds with nothing kept
// succeeds just as well, at the same limit, with the kept memory full.
//
// Each run is a forked child, so that the limit binds it alone. The child
// repeats the same history (a first call, which leaves memory kept), then
// either gives back everything kept or tops the kept memory up to its bound,
// limits its address space and makes the call. The smallest room at which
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
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/writer_test_util.h"
#include "tovik/file.h"
#include "tovik/writer.h"
#include "zarnel/kept_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_LIMIT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_LIMIT_TEST_ASAN 1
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
  std::function<bool()> call;     // true when the call succeeded and its result is right
};

enum Exit { kSucceeded = 0, kFailed = 1, kThrew = 2, kNothingKept = 3 };

struct ChildRun {
  int exit = -1;      // an Exit, or -1 for a child that hung or died otherwise
  uint64_t base = 0;  // the child's address space when it was limited
};

// In a forked child: the case's history, then everything kept given back
// (or, with `keep`, the kept memory filled), then the address space limited
// to `limit` bytes (0: not limited) and the call.
ChildRun run_child(const Case& c, bool keep, uint64_t limit) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return ChildRun{};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    int exit = kThrew;
    try {
      c.prepare();
      if (keep) {
        fill_kept();
      } else {
        zarnel::release_kept();
      }
      const uint64_t base = address_space();
      (void)!::write(pipe_fds[1], &base, sizeof base);
      if (keep && zarnel::kept_bytes() < zarnel::kKeptBytes / 2) ::_exit(kNothingKept);
      if (limit != 0) {
        rlimit cut{};
        ::getrlimit(RLIMIT_AS, &cut);
        cut.rlim_cur = limit;
        if (::setrlimit(RLIMIT_AS, &cut) != 0) ::_exit(kThrew);
      }
      exit = c.call() ? kSucceeded : kFailed;
    } catch (const std::bad_alloc&) {
      exit = kThrew;
    }
    ::_exit(exit);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  if (child < 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  if (::read(pipe_fds[0], &run.base, sizeof run.base) != sizeof run.base) run.base = 0;
  ::close(pipe_fds[0]);
  int status = 0;
  for (int tick = 0; tick < kChildSeconds * 1000; ++tick) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return run;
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

TEST(MemoryLimit, CallsThatSucceedWithNothingKeptSucceedWithTheKeptMemoryFull) {
#ifdef MEMORY_LIMIT_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer holds freed memory in its quarantine, so memory given back frees no address "
                  "space there";
#else
  const CxxMorsel b = batch(150000);
  std::vector<uint8_t> file;
  ASSERT_TRUE(write_morsel(b, WriteOptions{}, &file).ok());
  test::TempDir dir;
  const std::string stored = dir.file("stored.tovik");
  ASSERT_TRUE(write_file(stored, file).ok());
  const std::string out = dir.file("out.tovik");
  WriteOptions to_path;
  to_path.scratch_path = dir.file("scratch");
  // The path writer of one child, begun and staged by its history; the
  // parent never uses it.
  std::optional<FileWriter> writer;

  const Case cases[] = {
      {"write_morsel into a vector, after another",
       [&] {
         std::vector<uint8_t> first;
         (void)write_morsel(b, WriteOptions{}, &first);
       },
       [&] {
         std::vector<uint8_t> again;
         return write_morsel(b, WriteOptions{}, &again).ok() && again == file;
       }},
      {"a path writer's finish, after write_morsel",
       [&] {
         std::vector<uint8_t> first;
         (void)write_morsel(b, WriteOptions{}, &first);
         writer.emplace();
         if (!writer->begin(to_path, out).ok() || !writer->add_row_group(b).ok()) std::abort();
       },
       [&] {
         std::vector<uint8_t> written;
         return writer->finish().ok() && read_file(out, &written).ok() && written == file;
       }},
      {"read_file, after another",
       [&] {
         std::vector<uint8_t> first;
         (void)read_file(stored, &first);
       },
       [&] {
         std::vector<uint8_t> read;
         return read_file(stored, &read).ok() && read == file;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildRun free_run = run_child(c, false, 0);
    ASSERT_EQ(free_run.exit, kSucceeded) << "the call fails with no limit";
    ASSERT_GT(free_run.base, 0u);
    // The smallest room, in steps, at which the call succeeds with nothing
    // kept: it fails with none.
    auto succeeds_with_nothing_kept = [&](uint64_t room) {
      return run_child(c, false, free_run.base + room).exit == kSucceeded;
    };
    ASSERT_FALSE(succeeds_with_nothing_kept(0)) << "the call needs no new memory: it shows nothing";
    ASSERT_TRUE(succeeds_with_nothing_kept(kMostRoom));
    uint64_t fails = 0;
    uint64_t works = kMostRoom;
    while (works - fails > kStep) {
      const uint64_t mid = (fails + works) / 2 / kStep * kStep;
      if (succeeds_with_nothing_kept(mid)) {
        works = mid;
      } else {
        fails = mid;
      }
    }
    const ChildRun kept_run = run_child(c, true, free_run.base + works);
    EXPECT_EQ(kept_run.exit, kSucceeded) << "with the kept memory full, at " << works / 1024
                                         << " KiB of room (the least with nothing kept)";
  }
#endif
}

}  // namespace
}  // namespace memory_limit_test
