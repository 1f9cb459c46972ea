// A zstd write and a zstd read on a thread of their own, whose allocations
// fail at each one (alone, twice in a row, or from then on): the first zstd
// use of a thread sets up that thread's codec contexts, and whatever fails
// there, or anywhere else in the call, reaches the caller as std::bad_alloc
// or code 11. Nothing ends the process, a write that succeeds wrote the usual
// bytes, a read that succeeds gave the values written, and the next write or
// read on a new thread is as before.
//
// Each family runs in a forked child, so that a process the failure ends
// shows as a child killed by a signal. Four families of allocation fail:
// operator new (tests/support/replaced_new.h), the kept memory's requests to
// the system, the C runtime's records of thread_local destructors, and,
// outside the sanitizers, malloc and calloc themselves, which this file
// replaces for the whole binary (the C runtime's own allocations are made
// there). The sanitizers bring their own malloc, which a test binary cannot
// replace without bypassing them, so that family is skipped under them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/new_schedule.h"
#include "tests/support/writer_test_util.h"
#include "tovik/reader.h"
#include "tovik/writer.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/kept_memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define THREAD_MEMORY_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define THREAD_MEMORY_UNDER_SANITIZER 1
#endif
#endif

namespace thread_memory_failure_test {

// The calling thread's schedules for malloc and calloc and for the C
// runtime's records of thread_local destructors, kept as operator new's is.
// Constant-initialised, so that reading them allocates nothing.
using CallSchedule = new_schedule::NewSchedule;
thread_local CallSchedule t_malloc;
thread_local CallSchedule t_record;

bool refuse(CallSchedule* s) {
  if (!s->counting) return false;
  const int64_t call = s->calls++;
  return call >= s->fail_from && call < s->fail_to;
}

}  // namespace thread_memory_failure_test

// The C runtime records a thread_local object's destructor on the thread's
// first use of it (the C++ runtime calls this), allocating for the record,
// and ends the process when it finds no memory. Where malloc can be made to
// fail, that happens inside the record by itself; this seam fails the
// record as the C runtime does, so that the sanitized tree shows it too.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso_symbol) noexcept {
  if (thread_memory_failure_test::refuse(&thread_memory_failure_test::t_record)) {
    std::fputs("failed to register TLS destructor: out of memory\n", stderr);
    std::abort();
  }
  using Record = int (*)(void (*)(void*), void*, void*);
  const auto record = reinterpret_cast<Record>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  return record(destructor, object, dso_symbol);
}

#ifndef THREAD_MEMORY_UNDER_SANITIZER
// The C library's own allocator under its second names, so that free,
// realloc and the rest stay the C library's and match.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace thread_memory_failure_test {
bool refuse_malloc() {
  if (!refuse(&t_malloc)) return false;
  errno = ENOMEM;
  return true;
}
}  // namespace thread_memory_failure_test

extern "C" void* malloc(size_t size) noexcept {
  return thread_memory_failure_test::refuse_malloc() ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) noexcept {
  return thread_memory_failure_test::refuse_malloc() ? nullptr : __libc_calloc(count, size);
}
#endif

namespace tovik {
namespace thread_memory_failure_test {
namespace {

namespace at = zarnel::alloc_testing;
using new_schedule::NewSchedule;
using new_schedule::t_new;
using ::thread_memory_failure_test::CallSchedule;
using ::thread_memory_failure_test::t_malloc;
using ::thread_memory_failure_test::t_record;

enum class Family { kMalloc, kThreadLocalRecord, kOperatorNew, kSystemRequest };
// Failing once, twice in a row, or from then on. Twice in a row shows what
// a retry inside zstd makes of a failure, while the status after it can
// still be made; only malloc reaches zstd.
enum class Pattern { kOnce, kTwice, kFromThenOn };

struct Schedule {
  Family family;
  int64_t fail_from;
  int64_t fail_to;
};

// Runs `body` on a new thread with the schedule armed for the whole of it;
// true when the schedule reached its first failure.
bool on_new_thread_failing(const Schedule& s, const std::function<void()>& body) {
  bool injected = false;
  std::thread thread([&] {
    const int64_t requests_before = at::system_requests();
    switch (s.family) {
      case Family::kMalloc: t_malloc = CallSchedule{true, 0, s.fail_from, s.fail_to}; break;
      case Family::kThreadLocalRecord: t_record = CallSchedule{true, 0, s.fail_from, s.fail_to}; break;
      case Family::kOperatorNew: t_new = NewSchedule{true, 0, s.fail_from, s.fail_to}; break;
      case Family::kSystemRequest: at::fail_system_requests(s.fail_from, s.fail_to - s.fail_from); break;
    }
    body();
    switch (s.family) {
      case Family::kMalloc: injected = t_malloc.calls > s.fail_from; break;
      case Family::kThreadLocalRecord: injected = t_record.calls > s.fail_from; break;
      case Family::kOperatorNew: injected = t_new.calls > s.fail_from; break;
      case Family::kSystemRequest: injected = at::system_requests() - requests_before > s.fail_from; break;
    }
    t_malloc = CallSchedule{};
    t_record = CallSchedule{};
    t_new = NewSchedule{};
    at::disarm();
  });
  thread.join();
  return injected;
}

void on_new_thread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

// A section that zstd shrinks.
constexpr int kRows = 3000;
std::vector<int64_t> values() {
  std::vector<int64_t> v(kRows);
  for (int r = 0; r < kRows; ++r) v[static_cast<size_t>(r)] = (r % 97) * 1000003;
  return v;
}
CxxMorsel batch() { return test::morsel({{"i", test::int64_column(values())}}); }
WriteOptions zstd_options() {
  WriteOptions o;
  o.codec = Codec::kZstd;
  o.zstd_level = 1;
  return o;
}

// Whether `m` holds the values batch() wrote.
bool holds_batch(const CxxMorsel& m) {
  if (m.columns.size() != 1) return false;
  const ZarnelVector& v = m.columns[0].vector;
  const std::vector<int64_t> expected = values();
  if (v.length != kRows) return false;
  const auto* data = static_cast<const int64_t*>(v.data);
  for (uint32_t i = 0; i < v.length; ++i) {
    if (data[v.selection[i]] != expected[i]) return false;
  }
  return true;
}

enum class Operation { kWrite, kRead };

// One call under failure: made on the armed thread, judged after it (the
// checks allocate).
struct Outcome {
  bool threw = false;  // std::bad_alloc
  Status status;
  std::vector<uint8_t> written;
  CxxMorsel read;
};

void run_operation(Operation op, const CxxMorsel& b, const std::vector<uint8_t>& file, Outcome* run) {
  try {
    if (op == Operation::kWrite) {
      run->status = write_morsel(b, zstd_options(), &run->written);
    } else {
      run->status = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &run->read);
    }
  } catch (const std::bad_alloc&) {
    run->threw = true;
  }
}

// A call that succeeded wrote the usual bytes, or read the values written.
bool succeeded_right(Operation op, const Outcome& run, const std::vector<uint8_t>& reference) {
  if (run.threw || !run.status.ok()) return false;
  return op == Operation::kWrite ? run.written == reference : holds_batch(run.read);
}

// What the child tells its parent: one line per attempt, and why it gave up.
void say(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int fd, const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n > 0) (void)!::write(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// The child's whole run: for k = 0, 1, ... the operation on a new thread
// with the schedule failing at allocation k (once, or from then on), until
// a run ends before reaching k. 0 when every run ended as it should.
int fail_every_allocation(Operation op, Family family, Pattern pattern, const CxxMorsel& b,
                          const std::vector<uint8_t>& reference, int fd) {
  const char* what = op == Operation::kWrite ? "write" : "read";
  const char* how = pattern == Pattern::kOnce    ? "failing once"
                    : pattern == Pattern::kTwice ? "failing twice in a row"
                                                 : "failing from then on";
  int64_t failed_runs = 0;
  for (int64_t k = 0;; ++k) {
    say(fd, "%s, %s at allocation %lld: ", what, how, static_cast<long long>(k));
    zarnel::release_kept();
    const int64_t count = pattern == Pattern::kOnce ? 1 : pattern == Pattern::kTwice ? 2 : INT64_MAX - k;
    const Schedule schedule{family, k, k + count};
    Outcome run;
    const bool injected = on_new_thread_failing(schedule, [&] { run_operation(op, b, reference, &run); });
    if (run.threw) {
      ++failed_runs;
      say(fd, "std::bad_alloc\n");
    } else if (!run.status.ok()) {
      ++failed_runs;
      say(fd, "code %d: %s\n", run.status.code, run.status.message.c_str());
      if (run.status.code != static_cast<int32_t>(StatusCode::OutOfMemory)) return 1;
    } else {
      say(fd, "ok\n");
      if (!succeeded_right(op, run, reference)) {
        say(fd, op == Operation::kWrite ? "a write that succeeded wrote other bytes\n"
                                        : "a read that succeeded gave other values\n");
        return 1;
      }
    }
    Outcome clean;
    on_new_thread([&] { run_operation(op, b, reference, &clean); });
    if (!succeeded_right(op, clean, reference)) {
      say(fd, "the clean %s after it went wrong\n", what);
      return 1;
    }
    if (!injected) break;
    if (k >= 100000) {
      say(fd, "the call never ran out of allocations\n");
      return 1;
    }
  }
  // (A call that keeps no thread_local object with a destructor makes no
  // record, and so cannot fail for one.)
  if (pattern == Pattern::kFromThenOn && family != Family::kThreadLocalRecord && failed_runs == 0) {
    say(fd, "no run failed\n");
    return 1;
  }
  return 0;
}

// Runs `body` in a forked child; how the child ended and what it said.
struct ChildEnd {
  int exit_code = -1;
  int signal = 0;
  std::string said;
};
ChildEnd in_child(const std::function<int(int fd)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::_exit(body(pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) end.said.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(pipe_fds[0]);
  if (child < 0) return end;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// The child's last lines: what it was doing when it ended.
std::string last_lines(const std::string& said) {
  size_t start = said.size();
  for (int lines = 0; lines < 4 && start > 0; ++lines) {
    const size_t nl = said.rfind('\n', start - 1);
    start = nl == std::string::npos ? 0 : nl;
  }
  return said.substr(start);
}

TEST(ThreadMemoryFailure, EveryAllocationOfAZstdWriteAndReadOnANewThread) {
  const CxxMorsel b = batch();
  std::vector<uint8_t> reference;
  ASSERT_TRUE(write_morsel(b, zstd_options(), &reference).ok());
  std::vector<uint8_t> plain;
  ASSERT_TRUE(write_morsel(b, WriteOptions{}, &plain).ok());
  ASSERT_LT(reference.size(), plain.size()) << "zstd shrinks the sections";
  // In this process too, so that a thread's contexts that outlived it show
  // as a leak under the leak checker.
  Outcome written, read;
  on_new_thread([&] {
    run_operation(Operation::kWrite, b, reference, &written);
    run_operation(Operation::kRead, b, reference, &read);
  });
  ASSERT_TRUE(succeeded_right(Operation::kWrite, written, reference));
  ASSERT_TRUE(succeeded_right(Operation::kRead, read, reference));

  struct Case {
    const char* what;
    Family family;
  } const families[] = {
      {"malloc and calloc", Family::kMalloc},
      {"the C runtime's records of thread_local destructors", Family::kThreadLocalRecord},
      {"operator new", Family::kOperatorNew},
      {"the kept memory's requests to the system", Family::kSystemRequest},
  };
  for (const Case& c : families) {
#ifdef THREAD_MEMORY_UNDER_SANITIZER
    if (c.family == Family::kMalloc) {
      std::puts("(skipped: malloc cannot be replaced under a sanitizer, whose own allocator the test would bypass)");
      continue;
    }
#endif
    SCOPED_TRACE(c.what);
    const ChildEnd end = in_child([&](int fd) {
      for (const Operation op : {Operation::kWrite, Operation::kRead}) {
        for (const Pattern pattern : {Pattern::kOnce, Pattern::kTwice, Pattern::kFromThenOn}) {
          if (pattern == Pattern::kTwice && c.family != Family::kMalloc) continue;
          const int failed = fail_every_allocation(op, c.family, pattern, b, reference, fd);
          if (failed != 0) return failed;
        }
      }
      return 0;
    });
    EXPECT_EQ(end.signal, 0) << "the process was ended by signal " << end.signal << " at\n" << last_lines(end.said);
    EXPECT_EQ(end.exit_code, 0) << last_lines(end.said);
  }
}

}  // namespace
}  // namespace thread_memory_failure_test
}  // namespace tovik
