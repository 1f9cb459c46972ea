// The process-wide locks that a read or a write may take, kept usable in a
// child forked while another thread holds one of them.
//
// A fork copies only the thread that calls it: a lock that another thread
// held at that moment stays held in the child for good, and the child's first
// call that needs it never returns. So before every fork the calling thread
// takes each registered lock, in the fixed order of ForkLock (the order in
// which they may nest: a table growing allocates, and an allocation takes the
// kept memory's lock), and after the fork releases them in the parent and in
// the child, where they are then free with the state they guard complete.
// A fork waits, at most, for the calls that hold one of them to finish.
//
// Registration happens while the libraries load, before any of these locks
// can be taken. Internal: no installed header includes this one. The test
// switches are in fork_locks_testing.h.
#pragma once

#include <cstdint>
#include <mutex>

namespace zarnel {

enum class ForkLock : uint8_t {
  kLogicalTypes,       // the logical-type intern table
  kIdentitySelection,  // growth of the shared identity selection
  kZeroSelection,      // growth of the shared zero selection
  kZeroValidity,       // growth of the shared zero validity
  kKeptMemory,         // memory kept between calls (kept_memory.h)
  kCount,
};

// Registers the one mutex of `lock`; returns true, so that a namespace-scope
// constant can register at load time. Registering a lock again replaces the
// mutex registered for it.
bool hold_across_fork(ForkLock lock, std::mutex* m) noexcept;

}  // namespace zarnel
