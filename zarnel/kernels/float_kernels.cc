#include "zarnel/kernels/float_kernels.h"

#include <immintrin.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/float_arith.h"
#include "zarnel/kernels/float_order.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

// ---------------------------------------------------------------------------
// Aggregates.

enum class FloatFold : uint8_t { kSum, kMin, kMax };

template <class C, FloatFold F>
struct Fold {
  // A sum runs in double whatever the element; min and max in the element.
  using Acc = std::conditional_t<F == FloatFold::kSum, double, C>;

  static Acc start() {
    if constexpr (F == FloatFold::kSum) {
      return 0.0;
    } else if constexpr (F == FloatFold::kMin) {
      return fp_canonical_nan<C>();
    } else {
      return -std::numeric_limits<C>::infinity();
    }
  }

  // A tie keeps the accumulator; since the result is canonicalised, which of
  // two tied values is kept never shows.
  static Acc apply(Acc acc, C x) {
    if constexpr (F == FloatFold::kSum) {
      return acc + static_cast<double>(x);
    } else if constexpr (F == FloatFold::kMin) {
      return fp_total_less(x, acc) ? x : acc;
    } else {
      return fp_total_less(acc, x) ? x : acc;
    }
  }
};

// Rows [0, length) in order; a null row's selection entry and value are not
// read. Returns the number of rows that took part.
template <class C, FloatFold F, bool Identity, bool HasValidity>
uint32_t fold_rows(const ZarnelVector& v, typename Fold<C, F>::Acc& acc) {
  const uint32_t n = v.length;
  const void* data = v.data;
  const uint32_t* sel = v.selection;
  const uint8_t* validity = v.validity;
  uint32_t count = 0;
  auto a = acc;
  for (uint32_t row = 0; row < n; ++row) {
    if constexpr (HasValidity) {
      if (!bit_at(validity, row)) continue;
    }
    ++count;
    a = Fold<C, F>::apply(a, load_value<C>(data, Identity ? row : sel[row]));
  }
  acc = a;
  return count;
}

// Minimum or maximum of values [0, n) of a dense buffer without nulls, in
// independent lanes that are folded into one at the end. Lanes keep a
// different one of two tied values than the row-order fold would, but tied
// values lie in one class of the order (both zeros, or all NaNs), which the
// canonical form of the result maps to one pattern: the written result is
// the same.
template <class C, FloatFold F>
C fold_dense(const void* data, uint32_t n) {
  static_assert(F != FloatFold::kSum, "a sum stays sequential");
  typedef C Lanes __attribute__((vector_size(32)));
  constexpr uint32_t kWidth = 32 / sizeof(C);
  constexpr uint32_t kChains = 4;
  const auto* bytes = static_cast<const uint8_t*>(data);
  C acc = Fold<C, F>::start();
  Lanes lanes[kChains];
  for (Lanes& l : lanes) {
    for (uint32_t k = 0; k < kWidth; ++k) l[k] = acc;
  }
  uint32_t i = 0;
  if constexpr (F == FloatFold::kMin) {
    // The IEEE minimum first, one instruction a register: x < a is false for
    // a NaN x, so NaNs are passed over and the lanes, started at +inf, hold
    // the least number. That is the total-order minimum unless no value lay
    // below +inf (every one NaN or +inf), where NaN and +inf differ: then
    // the exact fold below runs over the same rows.
    const C inf = std::numeric_limits<C>::infinity();
    for (Lanes& l : lanes) {
      for (uint32_t k = 0; k < kWidth; ++k) l[k] = inf;
    }
    for (; i + kChains * kWidth <= n; i += kChains * kWidth) {
#pragma GCC unroll 4
      for (uint32_t c = 0; c < kChains; ++c) {
        Lanes x;
        std::memcpy(&x, bytes + (uint64_t{i} + c * kWidth) * sizeof(C), sizeof(x));
        lanes[c] = x < lanes[c] ? x : lanes[c];
      }
    }
    for (const Lanes& l : lanes) {
      for (uint32_t k = 0; k < kWidth; ++k) acc = Fold<C, F>::apply(acc, l[k]);
    }
    if (acc < inf) {
      for (; i < n; ++i) acc = Fold<C, F>::apply(acc, load_value<C>(data, i));
      return acc;
    }
    acc = Fold<C, F>::start();
    for (Lanes& l : lanes) {
      for (uint32_t k = 0; k < kWidth; ++k) l[k] = acc;
    }
    i = 0;
  }
  for (; i + kChains * kWidth <= n; i += kChains * kWidth) {
#pragma GCC unroll 4
    for (uint32_t c = 0; c < kChains; ++c) {
      Lanes x;
      std::memcpy(&x, bytes + (uint64_t{i} + c * kWidth) * sizeof(C), sizeof(x));
      Lanes& a = lanes[c];
      // fp_total_less lane by lane: x == x is false only for a NaN, and
      // !(p >= q) is true when p < q or either is NaN.
      if constexpr (F == FloatFold::kMin) {
        a = ((x == x) & ~(x >= a)) ? x : a;
      } else {
        a = ((a == a) & ~(a >= x)) ? x : a;
      }
    }
  }
  for (const Lanes& l : lanes) {
    for (uint32_t k = 0; k < kWidth; ++k) acc = Fold<C, F>::apply(acc, l[k]);
  }
  for (; i < n; ++i) acc = Fold<C, F>::apply(acc, load_value<C>(data, i));
  return acc;
}

template <class C, FloatFold F>
uint32_t float_fold(const char* kernel, const ZarnelVector& v, double* out) {
  check_row_count(kernel, v.length);
  typename Fold<C, F>::Acc acc = Fold<C, F>::start();
  uint32_t count;
  if (reads_identity(v)) {
    if constexpr (F != FloatFold::kSum) {
      if (v.validity == nullptr) {
        *out = fp_canonicalize(static_cast<double>(fold_dense<C, F>(v.data, v.length)));
        return v.length;
      }
    }
    count = v.validity != nullptr ? fold_rows<C, F, true, true>(v, acc) : fold_rows<C, F, true, false>(v, acc);
  } else {
    count = v.validity != nullptr ? fold_rows<C, F, false, true>(v, acc) : fold_rows<C, F, false, false>(v, acc);
  }
  *out = fp_canonicalize(static_cast<double>(acc));
  return count;
}

// ---------------------------------------------------------------------------
// Arithmetic with a scalar, in the arithmetic frame: no row ever fails.

template <class C, ArithOp A>
struct ScalarOp {
  using In = C;
  using Out = C;
  C s;  // prepared

  C value(C x) const { return fp_arith<A>(x, s); }
  bool fails(C) const { return false; }
  [[noreturn]] void raise(void*, C) const { __builtin_unreachable(); }
};

template <ZarnelType T, ArithOp A>
KernelResult scalar_arith(const ZarnelVector& v, double scalar, const char* kernel) {
  using C = physical_t<T>;
  return arith::unary_arith(v, T, kernel, ScalarOp<C, A>{fp_prepare_scalar<C>(scalar)});
}

// ---------------------------------------------------------------------------
// The AVX2 lane masks: a 256-bit register of 8 floats or 4 doubles gives a
// lane mask. A byte map takes 32 values a step, one 16-value step when 16
// remain, then single values; a map of fewer than 16 values is done one
// value at a time.

template <class C>
inline constexpr uint32_t kLanes = 32 / sizeof(C);

// The lane mask of the IEEE comparison `value kPredicate s`, kPredicate one
// of the _CMP_ codes, over one register of values from p.
template <class C, int kPredicate>
inline uint32_t compare_mask(const uint8_t* p, C s) {
  if constexpr (sizeof(C) == 4) {
    return static_cast<uint32_t>(_mm256_movemask_ps(
        _mm256_cmp_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), _mm256_set1_ps(s), kPredicate)));
  } else {
    return static_cast<uint32_t>(_mm256_movemask_pd(
        _mm256_cmp_pd(_mm256_loadu_pd(reinterpret_cast<const double*>(p)), _mm256_set1_pd(s), kPredicate)));
  }
}

// The mask bits of one comparison with s (not NaN): an ordered predicate
// is false for a NaN value, an unordered one true.
template <class C, int kPredicate>
struct CmpLanes {
  C s;
  uint32_t operator()(const uint8_t* p) const { return compare_mask<C, kPredicate>(p, s); }
};

// The mask bits of a range test with bounds that are not NaN: both
// predicates are ordered, so a NaN value fails.
template <class C, int kLoPredicate, int kHiPredicate>
struct RangeLanes {
  C lo;
  C hi;
  uint32_t operator()(const uint8_t* p) const {
    return compare_mask<C, kLoPredicate>(p, lo) & compare_mask<C, kHiPredicate>(p, hi);
  }
};

// The mask bits of "value is NaN" (or, with Negate, "is not NaN"), from the
// bit patterns alone: the magnitude above that of +inf, compared as signed
// integers (both sides are non-negative).
template <class C, bool Negate>
struct NanLanes {
  uint32_t operator()(const uint8_t* p) const {
    using B = FloatBits<C>;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    uint32_t mask;
    if constexpr (sizeof(C) == 4) {
      const __m256i magnitude = _mm256_and_si256(x, _mm256_set1_epi32(static_cast<int32_t>(~B::kSign)));
      const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(static_cast<int32_t>(B::kExponent)));
      mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(nan)));
    } else {
      const __m256i magnitude = _mm256_and_si256(x, _mm256_set1_epi64x(static_cast<int64_t>(~B::kSign)));
      const __m256i nan = _mm256_cmpgt_epi64(magnitude, _mm256_set1_epi64x(static_cast<int64_t>(B::kExponent)));
      mask = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(nan)));
    }
    return Negate ? mask ^ ((1u << kLanes<C>)-1) : mask;
  }
};

// `count` (16 or 32) mask bits as `count` bytes of 0 or 1.
inline void store_mask_bytes(uint8_t* map, uint32_t mask, uint32_t count) {
  for (uint32_t b = 0; b < count / 8; ++b) {
    const uint64_t bytes = _pdep_u64((mask >> (8 * b)) & 0xFF, 0x0101010101010101u);
    std::memcpy(map + 8 * b, &bytes, 8);
  }
}

// `count` values from p as one mask, value j in bit j.
// Unrolled whole: the callers' counts are constants, and a loop here costs
// more in counting and variable shifts than the compares themselves.
template <class C, class Lanes>
inline uint32_t block_mask(const uint8_t* p, uint32_t count, const Lanes& lanes) {
  uint32_t mask = 0;
#pragma GCC unroll 8
  for (uint32_t j = 0; j < count; j += kLanes<C>) mask |= lanes(p + j * sizeof(C)) << j;
  return mask;
}

template <class C, class Lanes, class Pred>
void fill_map_blocked(const void* data, uint32_t m, uint8_t* map, const Lanes& lanes, const Pred& pred) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t k = 0;
  if (m >= 16) {
    for (; k + 32 <= m; k += 32) store_mask_bytes(map + k, block_mask<C>(p + uint64_t{k} * sizeof(C), 32, lanes), 32);
    if (k + 16 <= m) {
      store_mask_bytes(map + k, block_mask<C>(p + uint64_t{k} * sizeof(C), 16, lanes), 16);
      k += 16;
    }
  }
  for (; k < m; ++k) map[k] = static_cast<uint8_t>(pred(load_value<C>(data, k)));
}

// ---------------------------------------------------------------------------
// Predicates by shape.

// The byte map of a predicate one value at a time.
template <class C, class Pred>
void fill_map_scalar(const void* data, uint32_t m, uint8_t* map, const Pred& pred) {
  for (uint32_t k = 0; k < m; ++k) map[k] = static_cast<uint8_t>(pred(load_value<C>(data, k)));
}

// The bits of rows [0, n) read in place: 64 rows (one bitmap word) a step
// from lane masks (mask(row, count) gives rows row .. row + count - 1 in its
// low bits), ANDed with the validity word when there is one, then the last
// n % 64 rows one at a time with null rows unread (row_pred(r) gives row r).
// Every row gets the bit pack_row_bits would give it; bits past n are left as
// they are.
template <bool HasValidity, class Mask, class RowPred>
void pack_lane_words(uint8_t* bits, uint32_t n, const uint8_t* validity, const Mask& mask, const RowPred& row_pred) {
  const uint32_t words = n / 64;
  for (uint32_t w = 0; w < words; ++w) {
    uint64_t word = mask(w * 64, 32) | uint64_t{mask(w * 64 + 32, 32)} << 32;
    if constexpr (HasValidity) word &= load_value<uint64_t>(validity, w);
    std::memcpy(bits + uint64_t{w} * 8, &word, sizeof(word));
  }
  for (uint32_t r = words * 64; r < n; ++r) {
    if constexpr (HasValidity) {
      if (!bit_at(validity, r)) continue;
    }
    if (row_pred(r)) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
}

template <class C, bool HasValidity, class Lanes, class Pred>
void pack_dense_lanes(uint8_t* bits, const void* data, uint32_t n, const uint8_t* validity, const Lanes& lanes,
                      const Pred& pred) {
  const auto* p = static_cast<const uint8_t*>(data);
  pack_lane_words<HasValidity>(
      bits, n, validity,
      [p, &lanes](uint32_t row, uint32_t count) { return block_mask<C>(p + uint64_t{row} * sizeof(C), count, lanes); },
      [data, &pred](uint32_t r) { return pred(load_value<C>(data, r)); });
}

// No lane form: the predicate runs one value at a time on every path.
struct NoLanes {};

// The predicate of every row of v by v's shape (see float_kernels.h). It is
// predicate_by_shape with the openings that the float compares need: with a
// lane form of the predicate (which must agree with pred on every value),
// the byte map of the dictionary path is filled a register at a time, and
// the rows of a vector whose identity flag may be trusted are tested a
// register at a time in place; without one, the values are still read
// contiguously on that path. The shared helpers of predicate.h build every
// result.
template <class C, class Pred, class Lanes>
KernelResult float_predicate(const char* kernel, const ZarnelVector& v, const Pred& pred, const Lanes& lanes) {
  constexpr bool kHasLanes = !std::is_same_v<Lanes, NoLanes>;
  check_row_count(kernel, v.length);
  const uint32_t n = v.length;
  const void* data = v.data;
  const auto test = [data, &pred](uint32_t j) { return pred(load_value<C>(data, j)); };
  const auto fill_map = [&](uint8_t* map) {
    if constexpr (kHasLanes) {
      fill_map_blocked<C>(data, v.data_length, map, lanes, pred);
    } else {
      fill_map_scalar<C>(data, v.data_length, map, pred);
    }
  };
  return bool_result_by_shape(v, test, fill_map, [&](uint8_t* bits) {
    if (reads_identity(v)) {
      if constexpr (kHasLanes) {
        if (v.validity != nullptr) {
          pack_dense_lanes<C, true>(bits, data, n, v.validity, lanes, pred);
        } else {
          pack_dense_lanes<C, false>(bits, data, n, nullptr, lanes, pred);
        }
      } else {
        pack_row_bits(bits, n, v.validity, test);
      }
    } else {
      const uint32_t* sel = v.selection;
      pack_row_bits(bits, n, v.validity, [&](uint32_t r) { return test(sel[r]); });
    }
  });
}

template <class C, class Pred>
KernelResult float_predicate(const char* kernel, const ZarnelVector& v, const Pred& pred) {
  return float_predicate<C>(kernel, v, pred, NoLanes{});
}

// ---------------------------------------------------------------------------
// Compare bodies.

// a OP b under the total order, any NaN and either zero as stored.
template <CompareOp Op, class C>
constexpr bool total_compare(C a, C b) {
  switch (Op) {
    case CompareOp::EQ: return fp_total_equal(a, b);
    case CompareOp::NE: return !fp_total_equal(a, b);
    case CompareOp::GT: return fp_total_less(b, a);
    case CompareOp::GE: return !fp_total_less(a, b);
    case CompareOp::LT: return fp_total_less(a, b);
    case CompareOp::LE: return !fp_total_less(b, a);
  }
  return false;
}

// value OP s for every row of v. Whether s is NaN (by its bits) is settled
// once; each value then costs one IEEE comparison, or its NaN bit test when
// s is NaN.
template <ZarnelType T, CompareOp Op>
KernelResult compare_body(const char* kernel, const ZarnelVector& v, physical_t<T> s) {
  using C = physical_t<T>;
  if (fp_is_nan(s)) {
    if constexpr (Op == CompareOp::GT || Op == CompareOp::LE) {
      // Nothing lies above NaN, everything at or below it: no value is read.
      check_row_count(kernel, v.length);
      return bool_result_constant(Op == CompareOp::LE, v.validity, v.length);
    } else {
      // EQ and GE hold exactly for NaN values, NE and LT for all others.
      constexpr bool kNegate = Op == CompareOp::NE || Op == CompareOp::LT;
      const auto pred = [](C x) { return fp_is_nan(x) != kNegate; };
      return float_predicate<C>(kernel, v, pred, NanLanes<C, kNegate>{});
    }
  } else if constexpr (Op == CompareOp::EQ || Op == CompareOp::NE) {
    // The IEEE == is false for a NaN value and holds -0 and +0 equal.
    constexpr bool kNegate = Op == CompareOp::NE;
    const auto pred = [s](C x) { return (x == s) != kNegate; };
    return float_predicate<C>(kernel, v, pred, CmpLanes < C, kNegate ? _CMP_NEQ_UQ : _CMP_EQ_OQ > {s});
  } else {
    // With s a number, one IEEE comparison decides every value: it is false
    // for a NaN value of any sign or payload (unordered), which is what LT
    // and LE need, and its negation true, which is what GT (not x <= s) and
    // GE (not x < s) need, since a NaN lies above every number.
    // The lane forms are the same comparisons, unordered where negated.
    if constexpr (Op == CompareOp::GT) {
      return float_predicate<C>(
          kernel, v, [s](C x) { return !(x <= s); }, CmpLanes<C, _CMP_NLE_UQ>{s});
    } else if constexpr (Op == CompareOp::GE) {
      return float_predicate<C>(
          kernel, v, [s](C x) { return !(x < s); }, CmpLanes<C, _CMP_NLT_UQ>{s});
    } else if constexpr (Op == CompareOp::LT) {
      return float_predicate<C>(
          kernel, v, [s](C x) { return x < s; }, CmpLanes<C, _CMP_LT_OQ>{s});
    } else {
      return float_predicate<C>(
          kernel, v, [s](C x) { return x <= s; }, CmpLanes<C, _CMP_LE_OQ>{s});
    }
  }
}

// total_compare of one register of values from a and one from b, as lane
// mask bits: the IEEE comparison, ordered, with the NaN class settled by the
// unordered self-comparisons (a NaN lies above every number and ties with
// every NaN; the zeros tie).
template <CompareOp Op, class C>
inline uint32_t total_compare_lanes(const uint8_t* a, const uint8_t* b) {
  const auto lanes = [](auto x, auto y) {
    using V = decltype(x);
    const auto cmp = [](V p, V q, auto predicate) {
      if constexpr (sizeof(C) == 4) {
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(p, q, decltype(predicate)::value)));
      } else {
        return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(p, q, decltype(predicate)::value)));
      }
    };
    using Lt = std::integral_constant<int, _CMP_LT_OQ>;
    using Eq = std::integral_constant<int, _CMP_EQ_OQ>;
    using Unord = std::integral_constant<int, _CMP_UNORD_Q>;
    using Ord = std::integral_constant<int, _CMP_ORD_Q>;
    constexpr uint32_t kAll = (1u << kLanes<C>)-1;
    // less(p, q): p below q, or p a number and q a NaN.
    const auto less = [&](V p, V q) { return cmp(p, q, Lt{}) | (cmp(p, p, Ord{}) & cmp(q, q, Unord{})); };
    const auto equal = [&](V p, V q) { return cmp(p, q, Eq{}) | (cmp(p, p, Unord{}) & cmp(q, q, Unord{})); };
    switch (Op) {
      case CompareOp::EQ: return equal(x, y);
      case CompareOp::NE: return equal(x, y) ^ kAll;
      case CompareOp::GT: return less(y, x);
      case CompareOp::GE: return less(x, y) ^ kAll;
      case CompareOp::LT: return less(x, y);
      case CompareOp::LE: return less(y, x) ^ kAll;
    }
    return 0u;
  };
  if constexpr (sizeof(C) == 4) {
    return lanes(_mm256_loadu_ps(reinterpret_cast<const float*>(a)),
                 _mm256_loadu_ps(reinterpret_cast<const float*>(b)));
  } else {
    return lanes(_mm256_loadu_pd(reinterpret_cast<const double*>(a)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(b)));
  }
}

template <ZarnelType T>
using CompareBody = KernelResult (*)(const ZarnelVector&, physical_t<T>);

template <ZarnelType T, CompareOp Op>
constexpr CompareBody<T> body_of() {
  switch (Op) {
    case CompareOp::EQ: return &fp_compare_scalar_eq<T>;
    case CompareOp::NE: return &fp_compare_scalar_ne<T>;
    case CompareOp::GT: return &fp_compare_scalar_gt<T>;
    case CompareOp::GE: return &fp_compare_scalar_ge<T>;
    case CompareOp::LT: return &fp_compare_scalar_lt<T>;
    case CompareOp::LE: return &fp_compare_scalar_le<T>;
  }
  return nullptr;
}

// One arm of the compare of two vectors.
template <ZarnelType T, CompareOp Op>
KernelResult compare_vector_arm(const ZarnelVector& left, const ZarnelVector& right) {
  using C = physical_t<T>;
  if (left.length != right.length) throw std::invalid_argument("fp_compare_vector: operand lengths must match");
  check_row_count("fp_compare_vector", left.length);
  const uint32_t n = left.length;
  if (is_bare_constant(right)) return body_of<T, Op>()(left, load_value<C>(right.data, 0));
  if (is_bare_constant(left)) return body_of<T, mirror_compare_op(Op)>()(right, load_value<C>(left.data, 0));
  const void* ld = left.data;
  const void* rd = right.data;
  if (reads_identity(left) && reads_identity(right)) {
    ZarnelBytes validity = validity_and(left.validity, right.validity, n);
    ZarnelBytes bits = bitmap_alloc_zeroed(n);
    const auto* a = static_cast<const uint8_t*>(ld);
    const auto* b = static_cast<const uint8_t*>(rd);
    const auto mask = [a, b](uint32_t row, uint32_t count) {
      uint32_t m = 0;
      for (uint32_t j = 0; j < count; j += kLanes<C>) {
        const uint64_t at = (uint64_t{row} + j) * sizeof(C);
        m |= total_compare_lanes<Op, C>(a + at, b + at) << j;
      }
      return m;
    };
    const auto row_pred = [ld, rd](uint32_t r) {
      return total_compare<Op>(load_value<C>(ld, r), load_value<C>(rd, r));
    };
    if (validity != nullptr) {
      pack_lane_words<true>(bits.get(), n, validity.get(), mask, row_pred);
    } else {
      pack_lane_words<false>(bits.get(), n, nullptr, mask, row_pred);
    }
    return make_bool_result(std::move(bits), std::move(validity), n);
  }
  const uint32_t* ls = left.selection;
  const uint32_t* rs = right.selection;
  return bool_result_from_rows(validity_and(left.validity, right.validity, n), n, [&](uint32_t r) {
    return total_compare<Op>(load_value<C>(ld, ls[r]), load_value<C>(rd, rs[r]));
  });
}

// ---------------------------------------------------------------------------
// Range test, with prepared bounds. Which bound is NaN is settled once; a
// NaN bound reduces its test to the NaN class of the value.
template <ZarnelType T, bool LoInclusive, bool HiInclusive>
KernelResult between_arm(const char* kernel, const ZarnelVector& v, physical_t<T> lo, physical_t<T> hi) {
  using C = physical_t<T>;
  const auto lower = [lo](C x) { return LoInclusive ? lo <= x : lo < x; };
  if (!fp_is_nan(lo) && !fp_is_nan(hi)) {
    // A NaN value passes the lower test but fails the upper one, as it fails
    // every IEEE comparison.
    return float_predicate<C>(
        kernel, v, [=](C x) { return lower(x) & (HiInclusive ? x <= hi : x < hi); }, RangeLanes < C,
        LoInclusive ? _CMP_GE_OQ : _CMP_GT_OQ, HiInclusive ? _CMP_LE_OQ : _CMP_LT_OQ > {lo, hi});
  }
  if (fp_is_nan(lo)) {
    // Only NaN values pass an inclusive NaN lower bound, none an exclusive
    // one, and a NaN passes the upper test only under an inclusive NaN.
    const bool nan_in_range = LoInclusive && HiInclusive && fp_is_nan(hi);
    return float_predicate<C>(kernel, v, [=](C x) { return nan_in_range & fp_is_nan(x); });
  }
  // hi NaN: every number passes the upper test, a NaN only when inclusive;
  // a NaN passes every lower bound that is a number.
  return float_predicate<C>(kernel, v, [=](C x) { return fp_is_nan(x) ? HiInclusive : lower(x); });
}

}  // namespace

template <ZarnelType T>
uint32_t float_sum(const ZarnelVector& v, double* out) {
  return float_fold<physical_t<T>, FloatFold::kSum>("float_sum", v, out);
}
template <ZarnelType T>
uint32_t float_min(const ZarnelVector& v, double* out) {
  return float_fold<physical_t<T>, FloatFold::kMin>("float_min", v, out);
}
template <ZarnelType T>
uint32_t float_max(const ZarnelVector& v, double* out) {
  return float_fold<physical_t<T>, FloatFold::kMax>("float_max", v, out);
}

template <ZarnelType T>
KernelResult float_add_scalar(const ZarnelVector& v, double scalar) {
  return scalar_arith<T, ArithOp::kAddition>(v, scalar, "float_add_scalar");
}
template <ZarnelType T>
KernelResult float_sub_scalar(const ZarnelVector& v, double scalar) {
  return scalar_arith<T, ArithOp::kSubtraction>(v, scalar, "float_sub_scalar");
}
template <ZarnelType T>
KernelResult float_mul_scalar(const ZarnelVector& v, double scalar) {
  return scalar_arith<T, ArithOp::kMultiplication>(v, scalar, "float_mul_scalar");
}
template <ZarnelType T>
KernelResult float_div_scalar(const ZarnelVector& v, double scalar) {
  return scalar_arith<T, ArithOp::kDivision>(v, scalar, "float_div_scalar");
}
template <ZarnelType T>
KernelResult float_mod_scalar(const ZarnelVector& v, double scalar) {
  return scalar_arith<T, ArithOp::kModulo>(v, scalar, "float_mod_scalar");
}

template <ZarnelType T>
KernelResult fp_compare_scalar(const ZarnelVector& v, double scalar, CompareOp op) {
  check_row_count("fp_compare_scalar", v.length);
  const physical_t<T> s = fp_prepare_scalar<physical_t<T>>(scalar);
  switch (static_cast<uint32_t>(op)) {
    case 0: return fp_compare_scalar_eq<T>(v, s);
    case 1: return fp_compare_scalar_ne<T>(v, s);
    case 2: return fp_compare_scalar_gt<T>(v, s);
    case 3: return fp_compare_scalar_ge<T>(v, s);
    case 4: return fp_compare_scalar_lt<T>(v, s);
    default: return fp_compare_scalar_le<T>(v, s);
  }
}

template <ZarnelType T>
KernelResult fp_compare_scalar_eq(const ZarnelVector& v, physical_t<T> s) {
  return compare_body<T, CompareOp::EQ>("fp_compare_scalar_eq", v, s);
}
template <ZarnelType T>
KernelResult fp_compare_scalar_ne(const ZarnelVector& v, physical_t<T> s) {
  return compare_body<T, CompareOp::NE>("fp_compare_scalar_ne", v, s);
}
template <ZarnelType T>
KernelResult fp_compare_scalar_gt(const ZarnelVector& v, physical_t<T> s) {
  return compare_body<T, CompareOp::GT>("fp_compare_scalar_gt", v, s);
}
template <ZarnelType T>
KernelResult fp_compare_scalar_ge(const ZarnelVector& v, physical_t<T> s) {
  return compare_body<T, CompareOp::GE>("fp_compare_scalar_ge", v, s);
}
template <ZarnelType T>
KernelResult fp_compare_scalar_lt(const ZarnelVector& v, physical_t<T> s) {
  return compare_body<T, CompareOp::LT>("fp_compare_scalar_lt", v, s);
}
template <ZarnelType T>
KernelResult fp_compare_scalar_le(const ZarnelVector& v, physical_t<T> s) {
  return compare_body<T, CompareOp::LE>("fp_compare_scalar_le", v, s);
}

template <ZarnelType T>
KernelResult float_between(const ZarnelVector& v, double lo, double hi, bool lo_inclusive, bool hi_inclusive) {
  using C = physical_t<T>;
  check_row_count("float_between", v.length);
  const C l = fp_prepare_scalar<C>(lo);
  const C h = fp_prepare_scalar<C>(hi);
  if (lo_inclusive && hi_inclusive) return float_between_closed<T>(v, l, h);
  if (lo_inclusive) return between_arm<T, true, false>("float_between", v, l, h);
  if (hi_inclusive) return between_arm<T, false, true>("float_between", v, l, h);
  return between_arm<T, false, false>("float_between", v, l, h);
}

template <ZarnelType T>
KernelResult float_between_closed(const ZarnelVector& v, physical_t<T> lo, physical_t<T> hi) {
  return between_arm<T, true, true>("float_between", v, lo, hi);
}

template <ZarnelType T>
KernelResult fp_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return fp_compare_vector_eq<T>(left, right);
    case 1: return fp_compare_vector_ne<T>(left, right);
    case 2: return compare_vector_arm<T, CompareOp::GT>(left, right);
    case 3: return compare_vector_arm<T, CompareOp::GE>(left, right);
    case 4: return compare_vector_arm<T, CompareOp::LT>(left, right);
    default: return compare_vector_arm<T, CompareOp::LE>(left, right);
  }
}

template <ZarnelType T>
KernelResult fp_compare_vector_eq(const ZarnelVector& left, const ZarnelVector& right) {
  return compare_vector_arm<T, CompareOp::EQ>(left, right);
}
template <ZarnelType T>
KernelResult fp_compare_vector_ne(const ZarnelVector& left, const ZarnelVector& right) {
  return compare_vector_arm<T, CompareOp::NE>(left, right);
}

// Slots 20 and 25 to 34 of FLOAT32 and FLOAT64. The one-operator compares
// and the closed range hold no slot, but callers with prepared operands
// name them directly.
void register_float_kernels(KernelTable& table) {
  for_each_type<FLOAT32, FLOAT64>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.compare_vector = &fp_compare_vector<T>;
    k.float_sum = &float_sum<T>;
    k.float_min = &float_min<T>;
    k.float_max = &float_max<T>;
    k.float_add_scalar = &float_add_scalar<T>;
    k.float_sub_scalar = &float_sub_scalar<T>;
    k.float_mul_scalar = &float_mul_scalar<T>;
    k.float_div_scalar = &float_div_scalar<T>;
    k.float_mod_scalar = &float_mod_scalar<T>;
    k.float_compare_scalar = &fp_compare_scalar<T>;
    k.float_between = &float_between<T>;
    keep_out_of_line<&fp_compare_scalar_eq<T>, &fp_compare_scalar_ne<T>, &fp_compare_scalar_gt<T>,
                     &fp_compare_scalar_ge<T>, &fp_compare_scalar_lt<T>, &fp_compare_scalar_le<T>,
                     &float_between_closed<T>, &fp_compare_vector_eq<T>, &fp_compare_vector_ne<T>>();
  });
}

}  // namespace zarnel
