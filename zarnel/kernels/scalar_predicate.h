// The frame of the one-vector integer predicates (a row against a scalar, or
// between two bounds): one test of a physical value, evaluated by the
// vector's shape, and the two dense passes that fill the row bitmap.
//
// Shape dispatch, on the unsigned counts d = data_length and n = length:
//   d == 1        constant: value 0 tested once (also for n 0 or 1), then
//                 bool_result_constant
//   1 < d < n     dictionary: every physical value tested once into a byte
//                 map of exactly d bytes, then bool_result_from_physical
//   otherwise     dense: a zeroed bitmap and the masked validity copy, then
//                 one of the passes below over the rows
// The dense rows are read in place (row r is value r, the selection unread)
// only when reads_identity(v) holds: the identity flag and d >= n. Otherwise
// each row goes through its selection entry; an entry at or past d (a broken
// selection) reads no value and gives the row a 0 bit, and a vector with rows
// and no values at all reads nothing. Every path gives a row the same bit.
//
// The value test gets one stored value widened exactly to int64 and returns
// 0 or 1 without branching; its lanes() form tests four values at once for
// the in-place pass (AVX2, which the library is built for). The operator or
// inclusivity arm is part of the test's type, fixed before any loop.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "zarnel/kernel_result.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/vector.h"

namespace zarnel {

// Which dense pass fills the bitmap of a dense vector.
enum class DensePass : uint8_t {
  // Every whole byte computed (null rows tested too), ANDed with its
  // validity byte; the last n % 8 rows one at a time, null rows unread.
  kWholeBytes,
  // The same bits, with the validity classified 64 rows at a time: runs of
  // all-valid words are stored unmasked, runs of all-null words are not
  // read at all, mixed runs are masked byte by byte.
  kWordWalk,
};

// Four lanes of a comparison of signed 64-bit values: all ones where
// a OP b holds, zero elsewhere.
inline __m256i lanes_cmp(CmpEq, __m256i a, __m256i b) { return _mm256_cmpeq_epi64(a, b); }
inline __m256i lanes_cmp(CmpNe, __m256i a, __m256i b) {
  return _mm256_xor_si256(_mm256_cmpeq_epi64(a, b), _mm256_set1_epi64x(-1));
}
inline __m256i lanes_cmp(CmpGt, __m256i a, __m256i b) { return _mm256_cmpgt_epi64(a, b); }
inline __m256i lanes_cmp(CmpGe, __m256i a, __m256i b) {
  return _mm256_xor_si256(_mm256_cmpgt_epi64(b, a), _mm256_set1_epi64x(-1));
}
inline __m256i lanes_cmp(CmpLt, __m256i a, __m256i b) { return _mm256_cmpgt_epi64(b, a); }
inline __m256i lanes_cmp(CmpLe, __m256i a, __m256i b) {
  return _mm256_xor_si256(_mm256_cmpgt_epi64(a, b), _mm256_set1_epi64x(-1));
}

// Four stored values of C from p (unaligned), widened exactly to int64
// lanes: sign-extended for the signed types, zero-extended for the others.
// Reads exactly 4 * sizeof(C) bytes.
template <class C>
inline __m256i widen_four(const uint8_t* p) {
  if constexpr (sizeof(C) == 8) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  } else if constexpr (sizeof(C) == 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return std::is_signed_v<C> ? _mm256_cvtepi32_epi64(x) : _mm256_cvtepu32_epi64(x);
  } else if constexpr (sizeof(C) == 2) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return std::is_signed_v<C> ? _mm256_cvtepi16_epi64(x) : _mm256_cvtepu16_epi64(x);
  } else {
    const __m128i x = _mm_cvtsi32_si128(static_cast<int>(load_value<uint32_t>(p, 0)));
    return std::is_signed_v<C> ? _mm256_cvtepi8_epi64(x) : _mm256_cvtepu8_epi64(x);
  }
}

// The scalar compare of a body: x OP s, one value or four lanes at a time.
template <class Cmp>
struct ScalarTest {
  int64_t s;
  constexpr bool operator()(int64_t x) const { return Cmp{}(x, s); }
  __m256i lanes(__m256i x) const { return lanes_cmp(Cmp{}, x, _mm256_set1_epi64x(s)); }
};

// The range test of one arm: lower test LoCmp(x, lo), upper test HiCmp(x, hi)
// (CmpGe or CmpGt, CmpLe or CmpLt), compared in K and joined without a
// branch; lanes() is the same test on four int64 lanes (K = int64_t only).
template <class K, class LoCmp, class HiCmp>
struct RangeTest {
  K lo;
  K hi;
  constexpr bool operator()(K x) const { return static_cast<int>(LoCmp{}(x, lo)) & static_cast<int>(HiCmp{}(x, hi)); }
  __m256i lanes(__m256i x) const {
    return _mm256_and_si256(lanes_cmp(LoCmp{}, x, _mm256_set1_epi64x(lo)),
                            lanes_cmp(HiCmp{}, x, _mm256_set1_epi64x(hi)));
  }
};

// Calls f with the RangeTest of the arm the two flags name, testing
// lo_inclusive first and hi_inclusive second, once.
template <class K, class F>
decltype(auto) with_range_arm(K lo, K hi, bool lo_inclusive, bool hi_inclusive, F&& f) {
  if (lo_inclusive) {
    if (hi_inclusive) return f(RangeTest<K, CmpGe, CmpLe>{lo, hi});
    return f(RangeTest<K, CmpGe, CmpLt>{lo, hi});
  }
  if (hi_inclusive) return f(RangeTest<K, CmpGt, CmpLe>{lo, hi});
  return f(RangeTest<K, CmpGt, CmpLt>{lo, hi});
}

// Bytes [first, last) of a row bitmap: byte k is group(k) (the outcomes of
// rows 8k to 8k + 7 in bits 0 to 7), ANDed with validity[k] when Masked.
// Every byte is written whole. With Words, eight bytes at a time are put
// together in one word and stored (and masked) at once: for a group of a
// few instructions, as the in-place lane tests are, the byte stores and the
// loop's counting cost as much as the tests.
template <bool Masked, bool Words = false, class Group>
inline void pack_bytes(uint8_t* bits, const uint8_t* validity, uint32_t first, uint32_t last, const Group& group) {
  uint32_t k = first;
  if constexpr (Words) {
    for (; k + 8 <= last; k += 8) {
      uint64_t word = 0;
#pragma GCC unroll 8
      for (uint32_t b = 0; b < 8; ++b) word |= uint64_t{group(k + b)} << (8 * b);
      if constexpr (Masked) word &= load_value<uint64_t>(validity + k, 0);
      std::memcpy(bits + k, &word, sizeof(word));
    }
  }
  for (; k < last; ++k) {
    uint32_t byte = group(k);
    if constexpr (Masked) byte &= validity[k];
    bits[k] = static_cast<uint8_t>(byte);
  }
}

// The last n % 8 rows, one at a time: a null row is skipped unread, a
// passing row ORs its bit into the (zeroed) bitmap.
template <class RowTest>
inline void pack_last_rows(uint8_t* bits, uint32_t n, const uint8_t* validity, const RowTest& test) {
  for (uint32_t r = n / 8 * 8; r < n; ++r) {
    if (validity != nullptr && !bit_at(validity, r)) continue;
    if (test(r)) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
}

// The whole bytes of n rows, by the pass: every byte masked (kWholeBytes),
// or the validity walked a word at a time (kWordWalk); Words as pack_bytes.
template <DensePass Pass, bool Words, class Group>
void pack_whole_bytes(uint8_t* bits, uint32_t n, const uint8_t* validity, const Group& group) {
  const uint32_t whole_bytes = n / 8;
  if (validity == nullptr) {
    pack_bytes<false, Words>(bits, nullptr, 0, whole_bytes, group);
    return;
  }
  uint32_t first_masked = 0;
  if constexpr (Pass == DensePass::kWordWalk) {
    constexpr uint64_t kAllValid = ~uint64_t{0};
    const uint32_t words = n / 64;
    const auto word_at = [validity](uint32_t w) { return load_value<uint64_t>(validity, w); };
    const auto is_mixed = [](uint64_t word) { return word != 0 && word != kAllValid; };
    uint32_t w = 0;
    while (w < words) {
      const uint64_t word = word_at(w);
      uint32_t end = w + 1;
      if (word == kAllValid) {
        while (end < words && word_at(end) == kAllValid) ++end;
        pack_bytes<false, Words>(bits, validity, w * 8, end * 8, group);
      } else if (word == 0) {
        while (end < words && word_at(end) == 0) ++end;
      } else {
        while (end < words && is_mixed(word_at(end))) ++end;
        pack_bytes<true, Words>(bits, validity, w * 8, end * 8, group);
      }
      w = end;
    }
    first_masked = words * 8;
  }
  pack_bytes<true, Words>(bits, validity, first_masked, whole_bytes, group);
}

// The dense pass over v's rows: in place with four-lane tests when
// reads_identity(v), else through the selection one row at a time.
template <DensePass Pass, class C, class ValueTest>
void dense_pass(uint8_t* bits, const ZarnelVector& v, const ValueTest& test) {
  const uint32_t n = v.length;
  const uint32_t d = v.data_length;
  const auto* data = static_cast<const uint8_t*>(v.data);
  if (reads_identity(v)) {
    const auto group = [data, &test](uint32_t k) {
      const uint8_t* p = data + uint64_t{k} * 8 * sizeof(C);
      const __m256i low = test.lanes(widen_four<C>(p));
      const __m256i high = test.lanes(widen_four<C>(p + 4 * sizeof(C)));
      return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(low)) |
                                   (_mm256_movemask_pd(_mm256_castsi256_pd(high)) << 4));
    };
    pack_whole_bytes<Pass, true>(bits, n, v.validity, group);
    pack_last_rows(bits, n, v.validity,
                   [data, &test](uint32_t r) { return test(static_cast<int64_t>(load_value<C>(data, r))); });
    return;
  }
  if (d == 0) return;  // rows over no values: nothing to read, every bit 0
  const uint32_t* sel = v.selection;
  const auto row = [data, sel, d, &test](uint32_t r) {
    const uint32_t s = sel[r];
    const bool inside = s < d;
    return inside & test(static_cast<int64_t>(load_value<C>(data, inside ? s : 0)));
  };
  const auto group = [&row](uint32_t k) {
    const uint32_t base = k * 8;
    uint32_t byte = 0;
#pragma GCC unroll 8
    for (uint32_t j = 0; j < 8; ++j) byte |= static_cast<uint32_t>(row(base + j)) << j;
    return byte;
  };
  pack_whole_bytes<Pass, false>(bits, n, v.validity, group);
  pack_last_rows(bits, n, v.validity, row);
}

// The BOOL result of test over v's rows, by v's shape (see above). C is the
// type of one stored value, widened exactly to int64 before it is tested;
// test takes an int64 and has a lanes() form (ScalarTest, RangeTest). Checks
// the row count first, under `kernel`'s name.
template <DensePass Pass, class C, class ValueTest>
KernelResult scalar_predicate(const char* kernel, const ZarnelVector& v, const ValueTest& test) {
  check_row_count(kernel, v.length);
  const void* data = v.data;
  const auto value_test = [data, test](uint32_t j) { return test(static_cast<int64_t>(load_value<C>(data, j))); };
  return bool_result_by_shape(v, value_test, [&v, &test](uint8_t* bits) { dense_pass<Pass, C>(bits, v, test); });
}

}  // namespace zarnel
