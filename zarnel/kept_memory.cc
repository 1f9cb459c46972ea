#include "zarnel/kept_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "zarnel/alloc_testing.h"
#include "zarnel/fork_locks.h"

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

void poison_memory(const void* p, size_t n) noexcept {
#ifdef ZARNEL_ASAN
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison_memory(const void* p, size_t n) noexcept {
#ifdef ZARNEL_ASAN
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace zarnel

namespace {

using zarnel::kKeptBytes;
using zarnel::kKeptSlots;

// Test switches: calls to the system that fail while they have failures left
// to hand out. Relaxed atomics: a test arms them around the operation it
// watches.
std::atomic<int64_t> g_fail_c_mallocs{0};
std::atomic<int64_t> g_fail_mappings{0};
// Every request to the system, counted always, and the window of them that
// fails: [g_fail_from, g_fail_to).
std::atomic<int64_t> g_requests{0};
std::atomic<int64_t> g_fail_from{0};
std::atomic<int64_t> g_fail_to{0};

// True, counting one failure down, while the switch has failures left.
bool fail_once(std::atomic<int64_t>* left_failures) {
  int64_t left = left_failures->load(std::memory_order_relaxed);
  while (left > 0 && !left_failures->compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

bool in_failure_window() {
  const int64_t request = g_requests.fetch_add(1, std::memory_order_relaxed);
  return request >= g_fail_from.load(std::memory_order_relaxed) && request < g_fail_to.load(std::memory_order_relaxed);
}

void* system_malloc(size_t size) {
  if (in_failure_window() || fail_once(&g_fail_c_mallocs)) return nullptr;
  return std::malloc(size);
}

void* system_map(size_t bytes) {
  if (in_failure_window() || fail_once(&g_fail_mappings)) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct Slot {
  void* p = nullptr;
  size_t bytes = 0;  // a heap block's usable size, or a mapping's length
  bool mapping = false;
};

// Back to the system, opened first: the sanitizer's view of memory it did
// not poison itself is left as this store found it.
void give_to_system(const Slot& s) {
  zarnel::unpoison_memory(s.p, s.bytes);
  if (s.mapping) {
    ::munmap(s.p, s.bytes);
  } else {
    std::free(s.p);
  }
}

// The books: slots oldest first, and their byte total. Every member works
// on the fixed arrays alone, so no call can fail while the lock is held;
// blocks leave the books under the lock and go back to the system after it.
class KeptMemory {
 public:
  constexpr KeptMemory() = default;

  std::mutex* mutex() { return &mutex_; }

  // The slot that `fits` accepts and `better` prefers, removed from the
  // books; a slot with a null p when none fits.
  template <typename Fits, typename Better>
  Slot take(Fits fits, Better better) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t best = count_;
    for (size_t i = 0; i < count_; ++i) {
      if (fits(slots_[i]) && (best == count_ || better(slots_[i], slots_[best]))) best = i;
    }
    if (best == count_) return Slot{};
    const Slot s = slots_[best];
    remove(best);
    return s;
  }

  void keep(const Slot& s) {
    if (s.p == nullptr) return;
    if (s.bytes > kKeptBytes / 2) {
      give_to_system(s);
      return;
    }
    zarnel::poison_memory(s.p, s.bytes);
    Slot evicted[kKeptSlots];
    size_t n_evicted = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ends with room: a block of at most half the bound fits once the
      // books are empty.
      while (count_ == kKeptSlots || bytes_ + s.bytes > kKeptBytes) {
        evicted[n_evicted++] = slots_[0];
        remove(0);
      }
      slots_[count_++] = s;
      bytes_ += s.bytes;
    }
    for (size_t i = 0; i < n_evicted; ++i) give_to_system(evicted[i]);
  }

  bool release_all() {
    Slot gone[kKeptSlots];
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (count_ > 0) {
        gone[n++] = slots_[count_ - 1];
        remove(count_ - 1);
      }
    }
    for (size_t i = 0; i < n; ++i) give_to_system(gone[i]);
    return n != 0;
  }

  uint64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  // Keeps the slots oldest first; the count and the bytes change together.
  void remove(size_t i) {
    bytes_ -= slots_[i].bytes;
    for (size_t j = i + 1; j < count_; ++j) slots_[j - 1] = slots_[j];
    --count_;
  }

  std::mutex mutex_;
  Slot slots_[kKeptSlots] = {};
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Constant-initialised and never destroyed: blocks freed by static
// destructors, or by threads still running at exit, may still arrive.
union ForeverKept {
  KeptMemory kept;
  constexpr ForeverKept() : kept() {}
  ~ForeverKept() {}
};
constinit ForeverKept g_kept;

[[maybe_unused]] const bool g_kept_held_across_fork =
    zarnel::hold_across_fork(zarnel::ForkLock::kKeptMemory, g_kept.kept.mutex());

KeptMemory& kept() { return g_kept.kept; }

}  // namespace

namespace zarnel {

void* take_kept_block(size_t min_usable, size_t max_usable, size_t open, size_t* usable) noexcept {
  const Slot s =
      kept().take([&](const Slot& c) { return !c.mapping && c.bytes >= min_usable && c.bytes <= max_usable; },
                  [](const Slot& a, const Slot& b) { return a.bytes < b.bytes; });
  if (s.p == nullptr) return nullptr;
  unpoison_memory(s.p, open);
  *usable = s.bytes;
  return s.p;
}

void* take_kept_mapping(size_t bytes) noexcept {
  // The newest of equals: the one most likely still in the caches.
  const Slot s = kept().take([&](const Slot& c) { return c.mapping && c.bytes == bytes; },
                             [](const Slot&, const Slot&) { return true; });
  if (s.p != nullptr) unpoison_memory(s.p, bytes);
  return s.p;
}

void keep_block(void* p, size_t usable) noexcept { kept().keep(Slot{p, usable, false}); }

void keep_mapping(void* p, size_t bytes) noexcept { kept().keep(Slot{p, bytes, true}); }

void* malloc_or_release(size_t size) noexcept {
  void* p = system_malloc(size);
  if (p == nullptr && release_kept()) p = system_malloc(size);
  return p;
}

void* map_or_release(size_t bytes) noexcept {
  void* p = system_map(bytes);
  if (p == nullptr && release_kept()) p = system_map(bytes);
  return p;
}

bool release_kept() noexcept { return kept().release_all(); }

uint64_t kept_bytes() noexcept { return kept().bytes(); }

size_t kept_blocks() noexcept { return kept().count(); }

}  // namespace zarnel

namespace zarnel::alloc_testing {

void fail_c_mallocs(int64_t count) { g_fail_c_mallocs.store(count < 0 ? 0 : count, std::memory_order_relaxed); }
void fail_mappings(int64_t count) { g_fail_mappings.store(count < 0 ? 0 : count, std::memory_order_relaxed); }
int64_t system_requests() { return g_requests.load(std::memory_order_relaxed); }
void fail_system_requests(int64_t skip, int64_t count) {
  const int64_t from = g_requests.load(std::memory_order_relaxed) + (skip < 0 ? 0 : skip);
  g_fail_to.store(0, std::memory_order_relaxed);
  g_fail_from.store(from, std::memory_order_relaxed);
  g_fail_to.store(count <= 0 ? 0 : (count > INT64_MAX - from ? INT64_MAX : from + count), std::memory_order_relaxed);
}

}  // namespace zarnel::alloc_testing
