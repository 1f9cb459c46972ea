/*
 * Classifies arrays of 32-bit codes and a validity bitmap with AVX2: the largest code, whether the
 * codes run 0, 1, 2 and so on, whether they are all zero, and whether the first rows' bits are all
 * set. Both code tests share codes_match, which XORs each code with its expected value and ORs the
 * results over a block.
 */
#include "zarnel/selection_scan.h"

#include <immintrin.h>

#include <algorithm>

namespace zarnel {

// Eight lanes of unsigned max; the lanes and a tail of fewer than eight codes are then folded in
// scalar code. Zero rows give 0.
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

namespace {

// Whole blocks at a time, so that a scrambled selection stops early.
constexpr uint32_t kScanBlock = 1024;

// True when codes[i] ^ (i when `identity`, else 0) is 0 for every row.
bool codes_match(const uint32_t* codes, uint32_t rows, bool identity) {
  // For identity, expected starts at 0 to 7 and rises by 8 with each load; for the all-zero test,
  // both stay zero.
  const __m256i step = _mm256_set1_epi32(identity ? 8 : 0);
  __m256i expected = identity ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256();
  uint32_t i = 0;
  while (i + 8 <= rows) {
    // The block end is rounded down to a multiple of 8. With rows = 1030 it is 1024, so the scalar
    // loop checks rows 1024 to 1029.
    const uint32_t end = std::min(rows, i + kScanBlock) & ~7u;
    __m256i diff = _mm256_setzero_si256();
    for (; i < end; i += 8) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
      diff = _mm256_or_si256(diff, _mm256_xor_si256(c, expected));
      expected = _mm256_add_epi32(expected, step);
    }
    // One test per block, so a mismatch stops the scan within 1024 rows.
    if (!_mm256_testz_si256(diff, diff)) return false;
  }
  for (; i < rows; ++i) {
    if (codes[i] != (identity ? i : 0)) return false;
  }
  return true;
}

}  // namespace

bool is_identity_codes(const uint32_t* codes, uint32_t rows) { return codes_match(codes, rows, true); }

bool all_zero_codes(const uint32_t* codes, uint32_t rows) { return codes_match(codes, rows, false); }

bool all_bits_set(const uint8_t* bitmap, uint32_t rows) {
  const uint32_t full = rows / 8;
  for (uint32_t i = 0; i < full; ++i) {
    if (bitmap[i] != 0xFF) return false;
  }
  const uint32_t rest = rows % 8;
  if (rest == 0) return true;
  // For rows = 13: one full byte is tested, then mask 0x1F covers the low five bits of the second
  // byte.
  const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
  return (bitmap[full] & mask) == mask;
}

}  // namespace zarnel
