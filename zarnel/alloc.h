// The compute library's one allocation pair. Every buffer that carries vector
// data comes from zarnel_traced_malloc and goes back through
// zarnel_traced_free (directly or via ZarnelFree). With WEXLORN_FREE_TRACE set
// to a non-empty value, each block whose usable size lies within
// [WEXLORN_FREE_TRACE_MIN, WEXLORN_FREE_TRACE_MAX] is traced with a backtrace
// to standard error. The environment is read once per process, on the first
// call of either function.
//
// Freed blocks of 1 to 32 MiB are kept with the rest of the memory kept
// between calls (at most 64 MiB in all for the whole process), and handed to
// later requests they fit closely: a reader asks for the same sizes every row
// group, and reusing a block spares the kernel's first-touch faults of fresh
// pages. Every block is still a plain C library block. When malloc fails
// while memory is kept, all of it is released and the request is tried once
// more before it is reported as failed.
//
// Under AddressSanitizer blocks are kept the same way. A kept block is
// poisoned whole; a block handed out is opened only as far as the request
// (the rest of its size class stays poisoned), so a use after free, or past
// the request, is still reported, as a use of poisoned memory rather than of
// freed memory. The test switches of this allocator are in alloc_testing.h,
// which is not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zarnel/export.h"

// A block of at least `size` bytes, uninitialised, or null when malloc fails.
// Never throws.
ZARNEL_EXPORT void* zarnel_traced_malloc(size_t size);
// Releases a block of zarnel_traced_malloc. A null p releases and traces
// nothing.
ZARNEL_EXPORT void zarnel_traced_free(void* p);

struct ZarnelFree {
  void operator()(void* p) const noexcept { zarnel_traced_free(p); }
};

// Owned buffers: bytes for plain buffers, void for StringData blocks.
using ZarnelBytes = std::unique_ptr<uint8_t, ZarnelFree>;
using ZarnelBlock = std::unique_ptr<void, ZarnelFree>;

namespace zarnel {

struct TraceSettings {
  bool enabled = false;
  uint64_t min_size = 0;
  uint64_t max_size = UINT64_MAX;
};

// Parses the three variables exactly as the allocator does; exposed for tests.
ZARNEL_CXX_EXPORT TraceSettings read_trace_settings();

}  // namespace zarnel
