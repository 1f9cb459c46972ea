// Memory kept between calls: one process-wide store for the large blocks that
// calls give back, handed to later calls that ask for blocks they fit.
//
// A program that reads or writes batch after batch asks for the same large
// blocks every time, and a fresh page costs the kernel a fault and a
// zero-fill on its first touch, which is slower than filling it. So the
// traced allocator's large blocks (alloc.h) and a write's staging memory go
// here when they are freed, instead of back to the system, and the next
// request takes them warm.
//
// Two kinds of block are kept under one bound: heap blocks of the C
// library's malloc, and anonymous mappings. At most kKeptBytes in all, in at
// most kKeptSlots blocks; a block of more than half kKeptBytes is never kept.
// Room is made by giving back the oldest blocks first.
//
// Kept memory goes back to the system when room is made for newer blocks,
// and all of it when an allocation or a mapping fails (that request is then
// tried once more: the kept blocks may hold the memory it needs), or when
// release_kept() is called. Otherwise it stays kept while the process lives:
// at most kKeptBytes. The store's own callers follow that rule through
// malloc_or_release and map_or_release; every other step of a read or a
// write that may run out of memory (a container, a caller's object) follows
// it through run_or_release, so that keeping memory never makes a call run
// out of it.
//
// Nothing here throws, and nothing allocates while the store is locked: a
// block that cannot be kept goes back to the system at once, and the kept
// byte and block counts always equal what is held. The lock is held across
// a fork (fork_locks.h), so a child forked while another thread is in here
// finds the store usable.
//
// Under AddressSanitizer a kept block is poisoned whole, and a block handed
// out is opened only as far as its taker asks: a use after it was given
// back, or past what was asked, is still reported.
//
// Internal: no installed header includes this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace zarnel {

inline constexpr size_t kKeptBytes = size_t{64} << 20;
inline constexpr size_t kKeptSlots = 64;

// A kept heap block whose usable size lies in [min_usable, max_usable], the
// smallest such (the oldest among equals), with its first `open` bytes
// usable and the rest poisoned; *usable gets its usable size. Null when none
// fits.
void* take_kept_block(size_t min_usable, size_t max_usable, size_t open, size_t* usable) noexcept;
// A kept mapping of exactly `bytes`, the newest, usable whole; null when none.
void* take_kept_mapping(size_t bytes) noexcept;

// Gives a heap block (p from malloc, `usable` its malloc_usable_size) or a
// mapping of `bytes` to the store, which keeps it or, over the bound, gives
// it back to the system. A null p is ignored.
void keep_block(void* p, size_t usable) noexcept;
void keep_mapping(void* p, size_t bytes) noexcept;

// malloc, and an anonymous private read-write mapping (null on failure, not
// MAP_FAILED), under the one rule for a failure: when the system refuses
// while memory is kept, everything kept goes back and the request is tried
// once more.
void* malloc_or_release(size_t size) noexcept;
void* map_or_release(size_t bytes) noexcept;

// Gives everything kept back to the system; false when nothing was kept.
bool release_kept() noexcept;

// Runs `step`, which changes nothing when it runs out of memory (one
// allocation, or a whole call that has changed nothing yet), under the same
// rule: when it throws std::bad_alloc, or returns a result that `ran_out`
// says reports running out of memory, and anything was kept, everything kept
// goes back to the system and the step runs once more; that second outcome
// stands. With nothing kept the first outcome stands, the exception
// rethrown. A step that succeeds costs nothing more than its own run.
//
// This is what a library can do in place of a std::new_handler, which
// belongs to the program that links it.
template <typename Step, typename RanOut>
auto run_or_release(Step&& step, RanOut&& ran_out) -> decltype(step()) {
  {
    try {
      if constexpr (std::is_void_v<decltype(step())>) {
        step();
        return;
      } else {
        auto result = step();
        if (!ran_out(static_cast<const decltype(result)&>(result)) || !release_kept()) return result;
      }
    } catch (const std::bad_alloc&) {
      if (!release_kept()) throw;
    }
  }
  // Outside the handler: the first failure is gone, its exception included.
  return step();
}

// The same for a step whose only way of running out is std::bad_alloc.
template <typename Step>
auto run_or_release(Step&& step) -> decltype(step()) {
  return run_or_release(static_cast<Step&&>(step), [](const auto&) { return false; });
}

// What the store holds.
uint64_t kept_bytes() noexcept;
size_t kept_blocks() noexcept;

// Marks [p, p + n) unusable, or usable again, under AddressSanitizer;
// nothing otherwise.
void poison_memory(const void* p, size_t n) noexcept;
void unpoison_memory(const void* p, size_t n) noexcept;

}  // namespace zarnel
