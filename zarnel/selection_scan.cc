#include "zarnel/selection_scan.h"

#include <immintrin.h>

#include <algorithm>

namespace zarnel {

uint32_t max_code(const uint32_t* codes, uint64_t rows) {
  __m256i m = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 8 <= rows; i += 8) {
    m = _mm256_max_epu32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i)));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
  uint32_t out = 0;
  for (uint32_t lane : lanes) out = std::max(out, lane);
  for (; i < rows; ++i) out = std::max(out, codes[i]);
  return out;
}

}  // namespace zarnel
