// Registration runs while the libraries load, before a host could ask
// whether the processor has AVX2 (zarnel/cpu.h): the build compiles this
// file for plain x86-64 (TOVIK_BASELINE_FLAGS in CMakeLists.txt).

#include "zarnel/fork_locks.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "zarnel/fork_locks_testing.h"

namespace {

constexpr size_t kLocks = static_cast<size_t>(zarnel::ForkLock::kCount);

constinit std::atomic<std::mutex*> g_locks[kLocks] = {};
// The locks the last prepare took, which the parent and the child release:
// exactly those, even if one were registered during the fork.
constinit std::mutex* g_taken[kLocks] = {};
constinit std::atomic<bool> g_handlers_registered{false};

void take_all() {
  for (size_t i = 0; i < kLocks; ++i) {
    std::mutex* m = g_locks[i].load(std::memory_order_acquire);
    if (m != nullptr) m->lock();
    g_taken[i] = m;
  }
}

void release_all() {
  for (size_t i = kLocks; i-- > 0;) {
    if (g_taken[i] != nullptr) g_taken[i]->unlock();
    g_taken[i] = nullptr;
  }
}

}  // namespace

namespace zarnel {

bool hold_across_fork(ForkLock lock, std::mutex* m) noexcept {
  // One set of handlers per copy of the library, registered with its first
  // lock; a library unloaded later takes its handlers with it.
  if (!g_handlers_registered.exchange(true, std::memory_order_acq_rel)) {
    ::pthread_atfork(take_all, release_all, release_all);
  }
  g_locks[static_cast<size_t>(lock)].store(m, std::memory_order_release);
  return true;
}

}  // namespace zarnel

namespace zarnel::fork_locks_testing {

void lock(ForkLock which) { g_locks[static_cast<size_t>(which)].load()->lock(); }
void unlock(ForkLock which) { g_locks[static_cast<size_t>(which)].load()->unlock(); }

}  // namespace zarnel::fork_locks_testing
