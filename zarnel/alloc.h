// The compute library's one allocation pair. Every buffer that carries vector
// data comes from zarnel_traced_malloc and goes back through
// zarnel_traced_free (directly or via ZarnelFree). With WEXLORN_FREE_TRACE set
// to a non-empty value, each block whose usable size lies within
// [WEXLORN_FREE_TRACE_MIN, WEXLORN_FREE_TRACE_MAX] is traced with a backtrace
// to standard error. The environment is read once per process, on the first
// call of either function.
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
TraceSettings read_trace_settings();

}  // namespace zarnel
