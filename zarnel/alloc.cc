#include "zarnel/alloc.h"

#include <execinfo.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "zarnel/huge_pages.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARNEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARNEL_ASAN 1
#endif
#endif
#ifdef ZARNEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

const zarnel::TraceSettings& settings() {
  static const zarnel::TraceSettings s = zarnel::read_trace_settings();
  return s;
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
std::atomic<int64_t> g_fail_c_mallocs{0};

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

// The C library's malloc, or null while the test switch for it has failures
// left to hand out.
void* c_malloc(size_t size) {
  int64_t left = g_fail_c_mallocs.load(std::memory_order_relaxed);
  while (left > 0 && !g_fail_c_mallocs.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0 ? nullptr : std::malloc(size);
}

// Large blocks are kept for reuse when freed. A reader hands out the same few
// block sizes for every row group, and a fresh page costs the kernel a fault
// and a zero-fill on first touch: on small pages that is slower than decoding
// into it. Without retention the C library returns a freed large block to the
// kernel (an unmap, or a trim of the heap top once nothing lies above it), so
// every row group after the first paid those faults again. A bounded handful
// of blocks is kept; a block goes only to a request it fits closely, and the
// blocks are plain C library blocks throughout.
//
// Under AddressSanitizer a kept block is poisoned whole, and a block handed
// out is opened only as far as the request: a use after free, or past the
// request, is still reported.

void poison(void* p, size_t n) {
#ifdef ZARNEL_ASAN
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison(void* p, size_t n) {
#ifdef ZARNEL_ASAN
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

constexpr size_t kRetainMin = size_t{1} << 20;
constexpr size_t kRetainBytes = size_t{64} << 20;
constexpr size_t kRetainSlots = 16;

// Requests from kRetainMin up are rounded to sixteen steps per power of two,
// so that sizes that differ by a few bytes from one row group to the next
// (a string arena) share one block size.
size_t retained_size_class(size_t size) {
  if (size < kRetainMin) return size;
  const size_t step = std::bit_floor(size) >> 4;
  const size_t rounded = (size + step - 1) & ~(step - 1);
  return rounded < size ? size : rounded;  // overflow: leave the request alone
}

class RetainedBlocks {
 public:
  // A kept block of at least `size` usable bytes that wastes at most an
  // eighth of it, or null.
  void* take(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t best = kRetainSlots;
    for (size_t i = 0; i < count_; ++i) {
      const size_t usable = slots_[i].usable;
      if (usable >= size && usable - size <= size / 8 && (best == kRetainSlots || usable < slots_[best].usable)) {
        best = i;
      }
    }
    if (best == kRetainSlots) return nullptr;
    void* p = slots_[best].block;
    bytes_ -= slots_[best].usable;
    remove(best);
    return p;
  }

  // Keeps p (usable bytes) when it is large enough to matter and small enough
  // to fit; makes room by releasing the oldest kept blocks. False when p was
  // not kept and the caller frees it.
  bool keep(void* p, size_t usable) {
    if (usable < kRetainMin || usable > kRetainBytes / 2) return false;
    void* evicted[kRetainSlots];
    size_t n_evicted = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (count_ == kRetainSlots || bytes_ + usable > kRetainBytes) {
        evicted[n_evicted++] = slots_[0].block;
        bytes_ -= slots_[0].usable;
        remove(0);
      }
      slots_[count_++] = Slot{p, usable};
      bytes_ += usable;
    }
    for (size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
    return true;
  }

  // Releases every kept block; false when none was kept.
  bool release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool any = count_ != 0;
    for (size_t i = 0; i < count_; ++i) std::free(slots_[i].block);
    count_ = 0;
    bytes_ = 0;
    return any;
  }

  size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  struct Slot {
    void* block;
    size_t usable;
  };

  // Keeps the slots oldest first.
  void remove(size_t i) {
    for (size_t j = i + 1; j < count_; ++j) slots_[j - 1] = slots_[j];
    --count_;
  }

  std::mutex mutex_;
  Slot slots_[kRetainSlots] = {};
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Never destroyed: blocks freed by other static destructors may still arrive.
RetainedBlocks& retained() {
  static RetainedBlocks* blocks = new RetainedBlocks;
  return *blocks;
}

// A failed malloc may only mean that the kept blocks hold the memory the
// request needs: they are all given back and the request is tried once more.
void* c_malloc_or_release(size_t size) {
  void* p = c_malloc(size);
  if (p == nullptr && retained().release_all()) p = c_malloc(size);
  return p;
}

void* malloc_retained(size_t size) {
  if (size < kRetainMin) return c_malloc_or_release(size);
  void* p = retained().take(size);
  if (p == nullptr) {
    const size_t block = retained_size_class(size);
    p = c_malloc_or_release(block);
    if (p != nullptr) poison(static_cast<char*>(p) + size, block - size);
    return p;
  }
  unpoison(p, size);
  return p;
}

void free_retained(void* p) {
  const size_t usable = malloc_usable_size(p);
  if (usable >= kRetainMin) {
    poison(p, usable);
    if (retained().keep(p, usable)) return;
    unpoison(p, usable);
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
  g_fail_c_mallocs.store(0, std::memory_order_relaxed);
}
void fail_c_mallocs(int64_t count) { g_fail_c_mallocs.store(count < 0 ? 0 : count, std::memory_order_relaxed); }
int64_t live_blocks() { return g_live.load(std::memory_order_relaxed); }
int64_t refused() { return g_refused.load(std::memory_order_relaxed); }
uint64_t retained_bytes() { return retained().bytes(); }
void release_retained() { retained().release_all(); }

}  // namespace zarnel::alloc_testing

void* zarnel_traced_malloc(size_t size) {
  if (refuse_allocation(size)) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = malloc_retained(size);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  const zarnel::TraceSettings& s = settings();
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
  const zarnel::TraceSettings& s = settings();
  if (s.enabled) {
    size_t usable = malloc_usable_size(p);
    if (in_bounds(s, usable)) {
      std::fprintf(stderr, "ZARNEL_FREE TRACE: ptr=%p size=%zu\n", p, usable);
      write_backtrace();
      std::fwrite("-- end ZARNEL_FREE TRACE --\n", 1, 28, stderr);
      std::fflush(stderr);
    }
  }
  free_retained(p);
}
