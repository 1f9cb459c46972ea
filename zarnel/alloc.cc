#include "zarnel/alloc.h"

#include <execinfo.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "zarnel/alloc_testing.h"
#include "zarnel/huge_pages.h"
#include "zarnel/kept_memory.h"

namespace zarnel {

TraceSettings read_trace_settings() {
  TraceSettings s;
  const char* trace = std::getenv("WEXLORN_FREE_TRACE");
  s.enabled = trace != nullptr && trace[0] != '\0';
  if (const char* lo = std::getenv("WEXLORN_FREE_TRACE_MIN")) s.min_size = std::strtoull(lo, nullptr, 10);
  if (const char* hi = std::getenv("WEXLORN_FREE_TRACE_MAX")) s.max_size = std::strtoull(hi, nullptr, 10);
  return s;
}

void advise_huge_pages(void* p, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (p == nullptr || size < kHugePageAdviceMin) return;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (begin + size) & ~(kHugePage - 1);
  if (end <= first) return;
  // Advice only: a kernel without transparent huge pages says no, and the
  // buffer works the same either way.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zarnel

namespace {

// The trace settings, read on the first allocation or release and then
// published for every later call. Not a function-local static: its one-time
// guard is a lock that no fork handler takes, and a fork while another
// thread was reading them would leave the child's first allocation waiting
// for good. Two first callers may both read; one publishes its copy, and
// the other frees its own and uses that one.
constinit std::atomic<const zarnel::TraceSettings*> g_settings{nullptr};
// Test seam: called once by the next first read, between reading and
// publishing.
constinit std::atomic<void (*)()> g_settings_pause{nullptr};

[[gnu::noinline, gnu::cold]] zarnel::TraceSettings read_and_publish_settings() {
  const zarnel::TraceSettings read = zarnel::read_trace_settings();
  auto* mine = new (std::nothrow) zarnel::TraceSettings(read);
  if (void (*pause)() = g_settings_pause.exchange(nullptr)) pause();
  // Without memory to publish them, this call uses what it read and the
  // next one reads again.
  if (mine == nullptr) return read;
  const zarnel::TraceSettings* published = nullptr;
  if (g_settings.compare_exchange_strong(published, mine, std::memory_order_acq_rel)) return read;
  delete mine;
  return *published;
}

zarnel::TraceSettings settings() {
  const zarnel::TraceSettings* s = g_settings.load(std::memory_order_acquire);
  return s != nullptr ? *s : read_and_publish_settings();
}

bool in_bounds(const zarnel::TraceSettings& s, size_t usable) { return usable >= s.min_size && usable <= s.max_size; }

void write_backtrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, 2);
}

// The failure seam. Relaxed atomics: the switches are armed and disarmed by
// one test thread around the operation it watches.
std::atomic<int64_t> g_fail_after{-1};
std::atomic<uint64_t> g_fail_above{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_refused{0};

bool refuse_allocation(size_t size) {
  const uint64_t above = g_fail_above.load(std::memory_order_relaxed);
  if (above != 0 && size > above) return true;
  if (g_fail_after.load(std::memory_order_relaxed) < 0) return false;
  // Counts down to zero, then stays there: every later call fails.
  int64_t left = g_fail_after.load(std::memory_order_relaxed);
  while (left > 0 && !g_fail_after.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left == 0;
}

// Large blocks are kept for reuse when freed (kept_memory.h). A reader hands
// out the same few block sizes for every row group, and without keeping the
// C library returns a freed large block to the kernel (an unmap, or a trim
// of the heap top once nothing lies above it), so every row group after the
// first paid the first-touch faults again. A block goes only to a request it
// fits closely, and the blocks are plain C library blocks throughout.
//
// Under AddressSanitizer a block handed out is opened only as far as the
// request, and the rest of its size class stays poisoned.

constexpr size_t kKeepMin = size_t{1} << 20;

// Requests from kKeepMin up are rounded to sixteen steps per power of two,
// so that sizes that differ by a few bytes from one row group to the next
// (a string arena) share one block size.
size_t kept_size_class(size_t size) {
  if (size < kKeepMin) return size;
  const size_t step = std::bit_floor(size) >> 4;
  const size_t rounded = (size + step - 1) & ~(step - 1);
  return rounded < size ? size : rounded;  // overflow: leave the request alone
}

void* take_kept_or_malloc(size_t size) {
  if (size < kKeepMin) return zarnel::malloc_or_release(size);
  // A kept block that wastes at most an eighth of itself.
  size_t usable = 0;
  if (void* p = zarnel::take_kept_block(size, size + size / 8, size, &usable)) return p;
  const size_t block = kept_size_class(size);
  void* p = zarnel::malloc_or_release(block);
  if (p != nullptr) zarnel::poison_memory(static_cast<char*>(p) + size, block - size);
  return p;
}

void keep_or_free(void* p) {
  const size_t usable = malloc_usable_size(p);
  if (usable >= kKeepMin) {
    zarnel::keep_block(p, usable);
    return;
  }
  std::free(p);
}

}  // namespace

namespace zarnel::alloc_testing {

void fail_after(int64_t successes) { g_fail_after.store(successes < 0 ? -1 : successes, std::memory_order_relaxed); }
void fail_above(uint64_t max_bytes) { g_fail_above.store(max_bytes, std::memory_order_relaxed); }
void disarm() {
  g_fail_after.store(-1, std::memory_order_relaxed);
  g_fail_above.store(0, std::memory_order_relaxed);
  g_refused.store(0, std::memory_order_relaxed);
  fail_c_mallocs(0);
  fail_mappings(0);
  fail_system_requests(0, 0);
}
int64_t live_blocks() { return g_live.load(std::memory_order_relaxed); }
int64_t refused() { return g_refused.load(std::memory_order_relaxed); }
void forget_trace_settings() { delete g_settings.exchange(nullptr, std::memory_order_acq_rel); }
void pause_trace_settings_read(void (*pause)()) { g_settings_pause.store(pause, std::memory_order_release); }

}  // namespace zarnel::alloc_testing

void* zarnel_traced_malloc(size_t size) {
  if (refuse_allocation(size)) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = take_kept_or_malloc(size);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  const zarnel::TraceSettings s = settings();
  if (!s.enabled || p == nullptr) return p;
  size_t usable = malloc_usable_size(p);
  if (in_bounds(s, usable)) {
    std::fprintf(stderr, "ZARNEL_MALLOC TRACE: ptr=%p req=%zu size=%zu\n", p, size, usable);
    write_backtrace();
    std::fwrite("-- end ZARNEL_MALLOC TRACE --\n", 1, 30, stderr);
    std::fflush(stderr);
  }
  return p;
}

void zarnel_traced_free(void* p) {
  // A null pointer is no block: nothing to release and nothing to trace.
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  const zarnel::TraceSettings s = settings();
  if (s.enabled) {
    size_t usable = malloc_usable_size(p);
    if (in_bounds(s, usable)) {
      std::fprintf(stderr, "ZARNEL_FREE TRACE: ptr=%p size=%zu\n", p, usable);
      write_backtrace();
      std::fwrite("-- end ZARNEL_FREE TRACE --\n", 1, 28, stderr);
      std::fflush(stderr);
    }
  }
  keep_or_free(p);
}
