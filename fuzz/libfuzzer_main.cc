// The libFuzzer entry of a single-target executable. Traced allocations
// above the input's bound are refused, so a declared size that drives a huge
// allocation is answered with code 11 rather than taken; libFuzzer's own
// -malloc_limit_mb catches the untraced ones.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace at = zarnel::alloc_testing;
  at::fail_above(tovik::fuzz::allocation_bound(size));
  for (const tovik::fuzz::Target& target : tovik::fuzz::targets()) target.body(data, size);
  at::disarm();
  return 0;
}
