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
// The value test gets one physical value of the vector's C type and returns
// 0 or 1 without branching; the operator or inclusivity arm is part of its
// type, fixed before any loop.
#pragma once

#include <cstdint>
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

// Bytes [first, last) of a row bitmap: bit j of byte k is test(8k + j), the
// byte ANDed with validity[k] when Masked. Every byte is written whole.
template <bool Masked, class RowTest>
inline void pack_bytes(uint8_t* bits, const uint8_t* validity, uint32_t first, uint32_t last, RowTest& test) {
  for (uint32_t k = first; k < last; ++k) {
    const uint32_t base = k * 8;
    uint32_t byte = 0;
#pragma GCC unroll 8
    for (uint32_t j = 0; j < 8; ++j) byte |= static_cast<uint32_t>(static_cast<bool>(test(base + j))) << j;
    if constexpr (Masked) byte &= validity[k];
    bits[k] = static_cast<uint8_t>(byte);
  }
}

// The word walk (DensePass::kWordWalk) into a zeroed bitmap for n rows.
template <class RowTest>
void pack_rows_by_words(uint8_t* bits, uint32_t n, const uint8_t* validity, RowTest& test) {
  const uint32_t whole_bytes = n / 8;
  if (validity == nullptr) {
    pack_bytes<false>(bits, nullptr, 0, whole_bytes, test);
  } else {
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
        pack_bytes<false>(bits, validity, w * 8, end * 8, test);
      } else if (word == 0) {
        while (end < words && word_at(end) == 0) ++end;
      } else {
        while (end < words && is_mixed(word_at(end))) ++end;
        pack_bytes<true>(bits, validity, w * 8, end * 8, test);
      }
      w = end;
    }
    pack_bytes<true>(bits, validity, words * 8, whole_bytes, test);
  }
  for (uint32_t r = whole_bytes * 8; r < n; ++r) {
    if (validity != nullptr && !bit_at(validity, r)) continue;
    if (test(r)) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
}

template <DensePass Pass, class RowTest>
inline void run_dense_pass(uint8_t* bits, uint32_t n, const uint8_t* validity, RowTest&& test) {
  if constexpr (Pass == DensePass::kWordWalk) {
    pack_rows_by_words(bits, n, validity, test);
  } else {
    pack_row_bits(bits, n, validity, test);
  }
}

// The BOOL result of test over v's rows, by v's shape (see above). Checks the
// row count first, under `kernel`'s name. C is the type of one stored value.
template <DensePass Pass, class C, class ValueTest>
KernelResult scalar_predicate(const char* kernel, const ZarnelVector& v, const ValueTest& test) {
  check_row_count(kernel, v.length);
  const uint32_t n = v.length;
  const uint32_t d = v.data_length;
  const void* data = v.data;
  switch (operand_shape(v)) {
    case OperandShape::kConstant:
      return bool_result_constant(test(load_value<C>(data, 0)), v.validity, n);
    case OperandShape::kDictionary: {
      ZarnelBytes map = alloc_buffer(d);
      uint8_t* m = map.get();
      for (uint32_t j = 0; j < d; ++j) m[j] = static_cast<uint8_t>(static_cast<bool>(test(load_value<C>(data, j))));
      return bool_result_from_physical(m, v);
    }
    case OperandShape::kDense:
      break;
  }
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
  if (reads_identity(v)) {
    run_dense_pass<Pass>(bits.get(), n, v.validity,
                         [&](uint32_t r) { return test(load_value<C>(data, r)); });
  } else if (d != 0) {
    const uint32_t* sel = v.selection;
    run_dense_pass<Pass>(bits.get(), n, v.validity, [&](uint32_t r) {
      const uint32_t s = sel[r];
      const bool inside = s < d;
      return inside & static_cast<bool>(test(load_value<C>(data, inside ? s : 0)));
    });
  }
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// The range test of one arm: lower test LoCmp(x, lo), upper test HiCmp(x, hi)
// (CmpGe or CmpGt, CmpLe or CmpLt), compared in K, joined without a branch.
template <class K, class LoCmp, class HiCmp>
struct RangeTest {
  K lo;
  K hi;
  constexpr bool operator()(K x) const { return LoCmp{}(x, lo) & HiCmp{}(x, hi); }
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

}  // namespace zarnel
