#include "zarnel/hash.h"

#include <immintrin.h>

#include <cstring>
#include <stdexcept>

namespace {

// AVX2 has no 64-bit multiply, so x * golden is built from 32-bit halves:
// lo(x) * lo(g) + ((hi(x) * lo(g) + lo(x) * hi(g)) << 32), modulo 2^64.
inline __m256i mix4(__m256i x) {
  const __m256i golden_lo = _mm256_set1_epi64x(static_cast<int64_t>(zarnel::kGoldenRatio64 & 0xFFFFFFFFu));
  const __m256i golden_hi = _mm256_set1_epi64x(static_cast<int64_t>(zarnel::kGoldenRatio64 >> 32));
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i low = _mm256_mul_epu32(x, golden_lo);
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), golden_lo), _mm256_mul_epu32(x, golden_hi));
  const __m256i t = _mm256_add_epi64(_mm256_add_epi64(low, _mm256_slli_epi64(cross, 32)), one);
  return _mm256_xor_si256(t, _mm256_srli_epi64(t, 32));
}

inline __m256i load4(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store4(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// One value of a column's data, which may stand at any address.
inline uint64_t load1(const uint64_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

}  // namespace

void simd_hash_i64(const uint64_t* src, uint64_t* dst, size_t n) {
  if (src == nullptr || dst == nullptr || n == 0) return;
  size_t i = 0;
  // Each step loads its four values before storing, so dst == src is safe.
  for (; i + 4 <= n; i += 4) store4(dst + i, mix4(load4(src + i)));
  for (; i < n; ++i) dst[i] = zarnel::mix64(load1(src + i));
}

size_t simd_hash_i64_below(const uint64_t* src, size_t n, uint64_t bound, uint64_t* out) {
  // Unsigned order through the signed compare: both sides with the top bit
  // flipped.
  const __m256i flip = _mm256_set1_epi64x(static_cast<int64_t>(uint64_t{1} << 63));
  const __m256i limit = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(bound)), flip);
  size_t k = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i h = mix4(load4(src + i));
    const __m256i below = _mm256_cmpgt_epi64(limit, _mm256_xor_si256(h, flip));
    auto mask = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(below)));
    if (mask == 0) [[likely]]
      continue;
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), h);
    for (; mask != 0; mask &= mask - 1) out[k++] = lanes[__builtin_ctz(mask)];
  }
  for (; i < n; ++i) {
    const uint64_t h = zarnel::mix64(load1(src + i));
    if (h < bound) out[k++] = h;
  }
  return k;
}

void simd_mix_hash(uint64_t* acc, const uint64_t* h, size_t n) {
  if (acc == nullptr || h == nullptr || n == 0) return;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store4(acc + i, mix4(_mm256_xor_si256(load4(acc + i), load4(h + i))));
  for (; i < n; ++i) acc[i] = zarnel::mix64(acc[i] ^ h[i]);
}

void DovrinSet::throw_exhausted() { throw std::runtime_error("DovrinSet probe exhausted table capacity"); }

DovrinSet::DovrinSet(uint64_t slots) {
  if ((slots & (slots - 1)) != 0) throw std::invalid_argument("DovrinSet capacity must be 0 or a power of two");
  capacity = slots;
  control.assign(slots + kGroupWidth - 1, kEmpty);
  keys.assign(slots, 0);
}

bool DovrinSet::insert(uint64_t hash) {
  const DovrinProbe p = probe(*this, hash);
  if (p.found) return false;
  // Write every control byte that describes the slot: the slot's own and its
  // repeats past the end (one for a table of at least 16 slots when the slot
  // is among the first 15; several for smaller tables).
  const uint8_t tag = tag_of(hash);
  for (uint64_t j = p.slot; j < capacity + kGroupWidth - 1; j += capacity) control[j] = tag;
  keys[p.slot] = hash;
  return true;
}
