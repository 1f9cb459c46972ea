#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/kept_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zarnel/vector.h"

extern char** environ;

namespace {

// The allocator reads the environment once per process, so every tracing
// scenario runs in a fresh process: this binary re-executed with a filter
// that selects the disabled test below, with the scenario's variables set
// and standard error captured in a file.
constexpr const char* kOpsVar = "ZARNEL_ALLOC_TEST_OPS";
constexpr const char* kLogVar = "ZARNEL_ALLOC_TEST_LOG";

std::string pointer_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

void* logged_malloc(FILE* log, size_t size) {
  void* p = zarnel_traced_malloc(size);
  if (p == nullptr) {
    std::fprintf(log, "malloc %zu null\n", size);
  } else {
    std::fprintf(log, "malloc %zu %s %zu\n", size, pointer_text(p).c_str(), malloc_usable_size(p));
  }
  return p;
}

void log_free(FILE* log, const void* p) {
  std::fprintf(log, "free %s %zu\n", pointer_text(p).c_str(), malloc_usable_size(const_cast<void*>(p)));
}

// Fills every buffer of a VectorOwner (and its child's values), logs the
// releases in the order the owner must make them, then destroys it.
void destroy_full_owner(FILE* log) {
  auto owner = std::make_unique<VectorOwner>();
  owner->values.reset(logged_malloc(log, 24));
  owner->validity.reset(static_cast<uint8_t*>(logged_malloc(log, 40)));
  owner->selection.reset(logged_malloc(log, 56));
  owner->spare0.reset(logged_malloc(log, 72));
  owner->child = std::make_unique<VectorOwner>();
  owner->child->values.reset(logged_malloc(log, 88));
  owner->spare1.reset(logged_malloc(log, 104));
  owner->keep_alive = std::shared_ptr<void>(logged_malloc(log, 120), ZarnelFree());
  static const LogicalType kLogical = {};
  owner->logical = &kLogical;  // never released: freeing it would be an invalid free
  const void* release_order[] = {owner->keep_alive.get(), owner->spare1.get(),    owner->child->values.get(),
                                 owner->spare0.get(),     owner->selection.get(), owner->validity.get(),
                                 owner->values.get()};
  for (const void* p : release_order) log_free(log, p);
  owner.reset();
}

// Runs the operations named in the environment and logs what it did, one
// line per operation, so that the parent can predict the trace:
//   aN  allocate N bytes ("aX": SIZE_MAX, which must fail)
//   fK  release the K-th allocation
//   n   release a null pointer, which must trace nothing
//   o   destroy a VectorOwner holding every kind of buffer
//   e   change the trace variables, which must no longer be seen
TEST(TracedAllocChild, DISABLED_RunOps) {
  const char* ops = std::getenv(kOpsVar);
  const char* log_path = std::getenv(kLogVar);
  ASSERT_NE(ops, nullptr);
  ASSERT_NE(log_path, nullptr);
  FILE* log = std::fopen(log_path, "w");
  ASSERT_NE(log, nullptr);
  std::vector<void*> blocks;
  std::istringstream in(ops);
  std::string op;
  while (in >> op) {
    if (op[0] == 'a') {
      blocks.push_back(logged_malloc(log, op == "aX" ? SIZE_MAX : std::stoull(op.substr(1))));
    } else if (op[0] == 'f') {
      void* p = blocks.at(std::stoul(op.substr(1)));
      ASSERT_NE(p, nullptr);
      log_free(log, p);
      zarnel_traced_free(p);
    } else if (op == "n") {
      zarnel_traced_free(nullptr);
    } else if (op == "o") {
      destroy_full_owner(log);
    } else if (op == "e") {
      setenv("WEXLORN_FREE_TRACE", "", 1);
      setenv("WEXLORN_FREE_TRACE_MAX", "0", 1);
    }
  }
  std::fclose(log);
}

struct ChildRun {
  std::string trace;  // the child's standard error
  std::string log;    // its own record of what it did
};

std::string temp_path(const char* stem) {
  std::string path = testing::TempDir() + stem + "XXXXXX";
  int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Re-executes this binary on the child test with the given trace variables
// (nullopt: unset) and operations.
ChildRun run_child(std::optional<std::string> trace, std::optional<std::string> min, std::optional<std::string> max,
                   const std::string& ops) {
  const std::string err_path = temp_path("zarnel_alloc_err");
  const std::string log_path = temp_path("zarnel_alloc_log");

  std::vector<std::string> env;
  std::string asan = "allocator_may_return_null=1";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    // The child runs one disabled test; a shard assignment inherited from
    // the parent's run could leave it running none.
    if (var.rfind("WEXLORN_", 0) == 0 || var.rfind("ZARNEL_ALLOC_TEST_", 0) == 0 || var.rfind("GTEST_", 0) == 0) {
      continue;
    }
    if (var.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = var.substr(13) + ":" + asan;
      continue;
    }
    env.push_back(var);
  }
  env.push_back("ASAN_OPTIONS=" + asan);
  if (trace) env.push_back("WEXLORN_FREE_TRACE=" + *trace);
  if (min) env.push_back("WEXLORN_FREE_TRACE_MIN=" + *min);
  if (max) env.push_back("WEXLORN_FREE_TRACE_MAX=" + *max);
  env.push_back(std::string(kOpsVar) + "=" + ops);
  env.push_back(std::string(kLogVar) + "=" + log_path);

  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=TracedAllocChild.DISABLED_RunOps";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    int null = open("/dev/null", O_WRONLY);
    if (err < 0 || null < 0 || dup2(err, 2) < 0 || dup2(null, 1) < 0) _exit(126);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  ChildRun run{slurp(err_path), slurp(log_path)};
  unlink(err_path.c_str());
  unlink(log_path.c_str());
  return run;
}

// The header lines of the trace blocks in the child's standard error. Each
// block must be its header, at least one backtrace line and the exact closing
// line with its newline; lines outside blocks (a sanitizer's notes) are not
// trace output and are skipped.
std::vector<std::string> trace_headers(const std::string& text) {
  std::vector<std::string> headers;
  const std::string malloc_head = "ZARNEL_MALLOC TRACE: ";
  const std::string free_head = "ZARNEL_FREE TRACE: ";
  size_t pos = 0;
  std::string open_close;  // the closing line the open block needs
  int frames = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "trace output does not end with a newline: " << text.substr(pos);
      break;
    }
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const bool is_head = line.rfind(malloc_head, 0) == 0 || line.rfind(free_head, 0) == 0;
    if (open_close.empty()) {
      if (is_head) {
        headers.push_back(line);
        open_close = line.rfind(malloc_head, 0) == 0 ? "-- end ZARNEL_MALLOC TRACE --" : "-- end ZARNEL_FREE TRACE --";
        frames = 0;
      } else {
        EXPECT_EQ(line.find("ZARNEL_"), std::string::npos) << "stray trace line: " << line;
      }
    } else if (line == open_close) {
      EXPECT_GT(frames, 0) << "no backtrace in the block of " << headers.back();
      // The closing lines are 30 and 28 bytes with their newline.
      EXPECT_EQ(line.size() + 1, open_close.find("MALLOC") != std::string::npos ? 30u : 28u);
      open_close.clear();
    } else {
      EXPECT_FALSE(is_head) << "block of " << headers.back() << " not closed before " << line;
      EXPECT_EQ(line.find("-- end"), std::string::npos) << "wrong closing line: " << line;
      ++frames;
    }
  }
  EXPECT_TRUE(open_close.empty()) << "unterminated trace block";
  return headers;
}

// The headers the child's log says it must have produced, given whether
// tracing is on and the inclusive bounds on the usable size.
std::vector<std::string> expected_headers(const std::string& log, bool enabled, uint64_t min, uint64_t max) {
  std::vector<std::string> headers;
  std::istringstream in(log);
  std::string kind, a, b, c;
  while (in >> kind) {
    if (kind == "malloc") {
      in >> a >> b;
      if (b == "null") continue;  // a failed allocation traces nothing
      in >> c;
      const uint64_t usable = std::stoull(c);
      if (enabled && usable >= min && usable <= max)
        headers.push_back("ZARNEL_MALLOC TRACE: ptr=" + b + " req=" + a + " size=" + c);
    } else {
      in >> a >> b;
      const uint64_t usable = std::stoull(b);
      if (enabled && usable >= min && usable <= max) headers.push_back("ZARNEL_FREE TRACE: ptr=" + a + " size=" + b);
    }
  }
  return headers;
}

TEST(TracedAlloc, TracesInAFreshProcessPerScenario) {
  struct Case {
    const char* name;
    std::optional<std::string> trace, min, max;
    const char* ops;
    bool enabled;
    uint64_t min_size, max_size;
    size_t traces;  // how many blocks the scenario must trace
  } cases[] = {
      {"on, no bounds; zero-byte and failed requests, null release",
       "1",
       {},
       {},
       "a100 a0 aX n f0 f1",
       true,
       0,
       UINT64_MAX,
       4},
      {"an owner releases keep_alive, spare1, child, spare0, selection, validity, values",
       "1",
       {},
       {},
       "o",
       true,
       0,
       UINT64_MAX,
       14},
      {"unset", {}, {}, {}, "a100 f0", false, 0, 0, 0},
      {"empty value leaves tracing off", "", {}, {}, "a100 f0", false, 0, 0, 0},
      {"\"0\" switches tracing on", "0", {}, {}, "a100 f0", true, 0, UINT64_MAX, 2},
      {"min above max traces nothing", "1", "100", "50", "a24 a40 a200 f0 f1 f2", true, 100, 50, 0},
      {"equal bounds trace only that usable size", "1", "40", "40", "a24 a40 a56 f0 f1 f2", true, 40, 40, 2},
      {"both bounds inclusive", "1", "40", "56", "a24 a40 a56 a200 f3 f2 f1 f0", true, 40, 56, 4},
      {"non-numeric max traces nothing", "1", {}, "abc", "a24 a100 f0 f1", true, 0, 0, 0},
      {"environment read once, at the first call", "1", {}, {}, "a24 e a40 f0 f1", true, 0, UINT64_MAX, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = run_child(c.trace, c.min, c.max, c.ops);
    ASSERT_FALSE(run.log.empty());
    const std::vector<std::string> want = expected_headers(run.log, c.enabled, c.min_size, c.max_size);
    ASSERT_EQ(want.size(), c.traces) << run.log;  // the scenario exercises what it claims
    EXPECT_EQ(trace_headers(run.trace), want) << run.trace;
  }
}

// The variables are parsed as strtoull in base 10 does: leading blanks and a
// sign accepted, parsing stops at the first non-digit, no digits gives 0 and
// an out-of-range value gives all bits set.
TEST(TraceSettings, ParsesTheEnvironment) {
  const char* names[] = {"WEXLORN_FREE_TRACE", "WEXLORN_FREE_TRACE_MIN", "WEXLORN_FREE_TRACE_MAX"};
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;

  struct Case {
    const char* trace;  // null: unset
    const char* min;
    const char* max;
    bool enabled;
    uint64_t min_size, max_size;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, 0, UINT64_MAX},
      {"", "5", "6", false, 5, 6},  // bounds are read even with tracing off
      {"0", nullptr, nullptr, true, 0, UINT64_MAX},
      {"yes", "  42", "+7", true, 42, 7},
      {"1", "12abc", "abc", true, 12, 0},
      {"1", "99999999999999999999999", "18446744073709551615", true, UINT64_MAX, UINT64_MAX},
      {"1", "-1", "", true, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.trace, c.min, c.max};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    const zarnel::TraceSettings s = zarnel::read_trace_settings();
    SCOPED_TRACE(testing::Message() << (c.trace ? c.trace : "(unset)") << " " << (c.min ? c.min : "(unset)") << " "
                                    << (c.max ? c.max : "(unset)"));
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.min_size, c.min_size);
    EXPECT_EQ(s.max_size, c.max_size);
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace

TEST(AllocFailureSeam, FailsFromTheKthAllocationAndCountsLiveBlocks) {
  namespace at = zarnel::alloc_testing;
  const int64_t live_before = at::live_blocks();
  at::fail_after(2);
  void* a = zarnel_traced_malloc(16);
  void* b = zarnel_traced_malloc(16);
  void* c = zarnel_traced_malloc(16);
  void* d = zarnel_traced_malloc(16);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(at::refused(), 2);
  EXPECT_EQ(at::live_blocks(), live_before + 2);
  at::disarm();
  zarnel_traced_free(a);
  zarnel_traced_free(b);
  EXPECT_EQ(at::live_blocks(), live_before);

  at::fail_above(100);
  void* small = zarnel_traced_malloc(100);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(zarnel_traced_malloc(101), nullptr);
  at::disarm();
  zarnel_traced_free(small);
  void* big = zarnel_traced_malloc(101);
  EXPECT_NE(big, nullptr);
  zarnel_traced_free(big);
}

// Freed large blocks are kept and handed to the next request they fit
// closely; small ones and huge ones go straight back to the C library.
TEST(KeptBlocks, ReusesAFreedLargeBlockForARequestItFits) {
  namespace at = zarnel::alloc_testing;
  zarnel::release_kept();
  constexpr size_t kMiB = size_t{1} << 20;

  void* small = zarnel_traced_malloc(kMiB / 2);
  zarnel_traced_free(small);
  EXPECT_EQ(zarnel::kept_bytes(), 0u) << "a block of half a MiB is not kept";

  // A string arena of one row group: its size class runs to 8.5 MiB.
  constexpr size_t kFirst = 8 * kMiB + 1;
  void* big = zarnel_traced_malloc(kFirst);
  ASSERT_NE(big, nullptr);
  const size_t usable = malloc_usable_size(big);
  zarnel_traced_free(big);
  EXPECT_EQ(zarnel::kept_bytes(), usable);

  struct Case {
    size_t request;
    bool reuses;
  } cases[] = {
      {8 * kMiB + 1000, true},          // the next row group's arena, a little longer
      {usable, true},                   // exactly what the block holds
      {usable + 1, false},              // more than the block holds
      {7 * kMiB + kMiB * 5 / 8, true},  // wastes under an eighth
      {4 * kMiB, false},                // would waste half the block
  };
  for (const Case& c : cases) {
    void* p = zarnel_traced_malloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p == big, c.reuses) << c.request;
    EXPECT_GE(malloc_usable_size(p), c.request);
    static_cast<char*>(p)[c.request - 1] = 1;  // the whole request is writable
    zarnel_traced_free(p);
    if (p != big) {
      // Leave only the first block kept for the next case.
      zarnel::release_kept();
      big = zarnel_traced_malloc(kFirst);
      zarnel_traced_free(big);
    }
  }
  zarnel::release_kept();
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
}

TEST(KeptBlocks, KeepsAtMost64MiBReleasingTheOldestFirst) {
  namespace at = zarnel::alloc_testing;
  zarnel::release_kept();
  constexpr size_t kMiB = size_t{1} << 20;
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(zarnel_traced_malloc(12 * kMiB));
  for (void* p : blocks) zarnel_traced_free(p);
  EXPECT_LE(zarnel::kept_bytes(), uint64_t{64} * kMiB);
  EXPECT_GE(zarnel::kept_bytes(), uint64_t{48} * kMiB);
  // The newest blocks are the ones kept: a request takes one of the last five.
  void* p = zarnel_traced_malloc(12 * kMiB);
  EXPECT_NE(std::find(blocks.end() - 5, blocks.end(), p), blocks.end());
  zarnel_traced_free(p);

  void* huge = zarnel_traced_malloc(40 * kMiB);
  const uint64_t before = zarnel::kept_bytes();
  zarnel_traced_free(huge);
  EXPECT_EQ(zarnel::kept_bytes(), before) << "a block above 32 MiB is not kept";

  // The failure seam refuses even a request a kept block would serve.
  at::fail_after(0);
  EXPECT_EQ(zarnel_traced_malloc(12 * kMiB), nullptr);
  at::disarm();
  zarnel::release_kept();
}

// The allocator's blocks are kept with the rest of the memory kept between
// calls: past its bounds (bytes and blocks), each newly freed block gives
// back the oldest ones, so what is kept is always the newest blocks that
// fit, and a request gets one of them.
TEST(KeptBlocks, KeepsTheNewestBlocksThatFitReleasingTheOldestFirst) {
  namespace at = zarnel::alloc_testing;
  zarnel::release_kept();
  constexpr size_t kMiB = size_t{1} << 20;
  std::vector<void*> blocks;
  for (size_t i = 0; i < zarnel::kKeptSlots + 6; ++i) {
    blocks.push_back(zarnel_traced_malloc(kMiB));
    ASSERT_NE(blocks.back(), nullptr);
  }
  std::vector<size_t> usable;
  for (void* p : blocks) usable.push_back(malloc_usable_size(p));
  size_t kept = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    zarnel_traced_free(blocks[k]);
    uint64_t expected = 0;
    kept = 0;
    for (size_t j = k + 1; j-- > 0 && kept < zarnel::kKeptSlots && expected + usable[j] <= zarnel::kKeptBytes;) {
      expected += usable[j];
      ++kept;
    }
    // A count past the bounds would already have corrupted the books: stop
    // at the first difference.
    ASSERT_EQ(zarnel::kept_bytes(), expected) << k + 1 << " blocks freed";
    ASSERT_EQ(zarnel::kept_blocks(), kept) << k + 1 << " blocks freed";
  }
  ASSERT_LT(kept, blocks.size());
  std::vector<void*> again;
  for (size_t i = 0; i < kept; ++i) {
    again.push_back(zarnel_traced_malloc(kMiB));
    EXPECT_NE(std::find(blocks.end() - static_cast<std::ptrdiff_t>(kept), blocks.end(), again.back()), blocks.end())
        << i;
  }
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
  for (void* p : again) zarnel_traced_free(p);
  zarnel::release_kept();
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
}

// The kept-byte count follows the blocks: a block handed out again is no
// longer counted, so one block reused many times never grows the count.
TEST(KeptBlocks, CountsNothingForALiveReusedBlockAcrossManyReuses) {
  namespace at = zarnel::alloc_testing;
  zarnel::release_kept();
  constexpr size_t kRequest = size_t{3} << 20;
  void* first = zarnel_traced_malloc(kRequest);
  ASSERT_NE(first, nullptr);
  const size_t usable = malloc_usable_size(first);
  zarnel_traced_free(first);
  ASSERT_EQ(zarnel::kept_bytes(), usable);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    void* p = zarnel_traced_malloc(kRequest);
    ASSERT_EQ(p, first);
    ASSERT_EQ(zarnel::kept_bytes(), 0u) << "a live block is not kept";
    zarnel_traced_free(p);
    ASSERT_EQ(zarnel::kept_bytes(), usable);
  }
  zarnel::release_kept();
}

// A malloc that fails while blocks are kept gives them all back and tries
// once more; with nothing kept the failure is reported at once.
TEST(KeptBlocks, AFailedMallocReleasesTheKeptBlocksAndRetriesOnce) {
  namespace at = zarnel::alloc_testing;
  constexpr size_t kMiB = size_t{1} << 20;
  const auto keep_two = [] {
    zarnel::release_kept();
    void* a = zarnel_traced_malloc(2 * kMiB);
    void* b = zarnel_traced_malloc(5 * kMiB);
    zarnel_traced_free(a);
    zarnel_traced_free(b);
    return zarnel::kept_bytes();
  };
  struct Case {
    const char* name;
    bool keep;         // blocks are kept when the request arrives
    int64_t failures;  // C library mallocs that fail first
    size_t request;
    bool served;
  } cases[] = {
      {"small request, one failure", true, 1, 64, true},
      {"large request, one failure", true, 1, 12 * kMiB, true},
      {"two failures: the one retry fails too", true, 2, 12 * kMiB, false},
      {"nothing kept: no retry", false, 1, 64, false},
  };
  const int64_t live_before = at::live_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keep) {
      ASSERT_GE(keep_two(), 7 * kMiB);
    } else {
      zarnel::release_kept();
    }
    at::fail_c_mallocs(c.failures);
    void* p = zarnel_traced_malloc(c.request);
    at::disarm();
    EXPECT_EQ(p != nullptr, c.served);
    EXPECT_EQ(zarnel::kept_bytes(), 0u) << "every kept block is released by the failure";
    EXPECT_EQ(at::live_blocks(), live_before + (p != nullptr ? 1 : 0));
    zarnel_traced_free(p);
  }
  // A request a kept block serves makes no C library call to fail.
  keep_two();
  at::fail_c_mallocs(1);
  void* p = zarnel_traced_malloc(5 * kMiB);
  at::disarm();
  EXPECT_NE(p, nullptr);
  zarnel_traced_free(p);
  zarnel::release_kept();
}
