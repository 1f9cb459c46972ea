#include "zarnel/alloc.h"

#include <execinfo.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace zarnel {

TraceSettings read_trace_settings() {
  TraceSettings s;
  const char* trace = std::getenv("WEXLORN_FREE_TRACE");
  s.enabled = trace != nullptr && trace[0] != '\0';
  if (const char* lo = std::getenv("WEXLORN_FREE_TRACE_MIN")) s.min_size = std::strtoull(lo, nullptr, 10);
  if (const char* hi = std::getenv("WEXLORN_FREE_TRACE_MAX")) s.max_size = std::strtoull(hi, nullptr, 10);
  return s;
}

}  // namespace zarnel

namespace {

const zarnel::TraceSettings& settings() {
  static const zarnel::TraceSettings s = zarnel::read_trace_settings();
  return s;
}

bool in_bounds(const zarnel::TraceSettings& s, size_t usable) {
  return usable >= s.min_size && usable <= s.max_size;
}

void write_backtrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, 2);
}

}  // namespace

void* zarnel_traced_malloc(size_t size) {
  void* p = std::malloc(size);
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
  std::free(p);
}
