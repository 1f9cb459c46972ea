// Inputs of the kernel benchmarks that are set beside NumPy
// (bench/numpy_bench.py). NumPy asks for transparent huge pages on every
// array of 4 MiB and more, and the reader asks for them on its decoded
// blocks, while a plain std::vector gets small pages. These vectors take
// their memory 2 MiB aligned and advised before the first touch, so that both
// sides read through the same kind of pages; huge_page_mib() says how much of
// the process the system actually backed with huge pages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zarnel/huge_pages.h"

namespace bench_input {

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    // Whole huge pages, so that no part of the input is left on small ones.
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* p = nullptr;
    if (posix_memalign(&p, kHuge, bytes == 0 ? 1 : bytes) != 0) throw std::bad_alloc();
    zarnel::advise_huge_pages(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// MiB of this process's anonymous memory on transparent huge pages.
inline double huge_page_mib() {
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "AnonHugePages:", 14) == 0) kib = std::strtod(line + 14, nullptr);
  }
  std::fclose(f);
  return kib / 1024;
}

}  // namespace bench_input
