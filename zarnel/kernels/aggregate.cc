#include "zarnel/kernels/aggregate.h"

#include <immintrin.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/scalar_predicate.h"

#include "zarnel/kernels/predicate.h"

namespace zarnel {
namespace {

enum class Reduce : uint8_t { kSum, kMin, kMax };

// Flags bits 2 and 3 together: the physical values are ordered, so the first
// is the least and the last the greatest of the valid rows.

template <class C>
using Wide = std::conditional_t<std::is_signed_v<C>, int64_t, uint64_t>;

// One reduction over values of C. A sum runs in unsigned 64 bits so that it
// wraps; min and max compare in C itself, which orders like the widened value.
template <class C, Reduce R>
struct Fold {
  using Acc = std::conditional_t<R == Reduce::kSum, uint64_t, C>;
  static constexpr Acc kStart = R == Reduce::kSum   ? Acc{0}
                                : R == Reduce::kMin ? std::numeric_limits<C>::max()
                                                    : std::numeric_limits<C>::min();
  // The value a null row contributes: it changes nothing.
  static constexpr C kNeutral = R == Reduce::kSum ? C{0} : static_cast<C>(kStart);

  static Acc apply(Acc acc, C x) {
    if constexpr (R == Reduce::kSum) {
      return acc + static_cast<uint64_t>(x);  // sign- or zero-extends x
    } else if constexpr (R == Reduce::kMin) {
      return x < acc ? x : acc;
    } else {
      return x > acc ? x : acc;
    }
  }
};

// Rows [0, length) one at a time; returns the number of valid rows.
template <class C, Reduce R, bool Identity, bool HasValidity>
uint32_t fold_rows(const ZarnelVector& v, typename Fold<C, R>::Acc& acc) {
  using F = Fold<C, R>;
  const uint32_t n = v.length;
  uint32_t count = 0;
  typename F::Acc a = acc;
  for (uint32_t row = 0; row < n; ++row) {
    const C x = load_value<C>(v.data, Identity ? row : v.selection[row]);
    if constexpr (HasValidity) {
      const bool valid = bit_at(v.validity, row);
      count += valid ? 1u : 0u;
      a = F::apply(a, valid ? x : F::kNeutral);
    } else {
      a = F::apply(a, x);
    }
  }
  acc = a;
  return HasValidity ? count : n;
}

// Values [0, n) of a dense buffer without nulls, a 256-bit register at a
// time, then the tail one by one.
template <class C, Reduce R>
typename Fold<C, R>::Acc reduce_dense(const void* data, uint32_t n) {
  using F = Fold<C, R>;
  constexpr uint32_t kLanes = 32 / sizeof(C);
  const auto* bytes = static_cast<const uint8_t*>(data);
  typename F::Acc result = F::kStart;
  uint32_t i = 0;
  if constexpr (R == Reduce::kSum && sizeof(C) == 1) {
    // One-byte values need no widening: vpsadbw against zero adds each eight
    // unsigned bytes of a register into one 64-bit lane, 32 values an
    // instruction. Signed bytes are first offset by 128 (the sign bit
    // flipped), which makes them unsigned; the offset is taken back once at
    // the end. Two accumulators keep the adds off one chain.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i offset = _mm256_set1_epi8(std::is_signed_v<C> ? static_cast<char>(0x80) : 0);
    const auto lanes_of = [&](uint32_t at) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
      return _mm256_sad_epu8(_mm256_xor_si256(x, offset), zero);
    };
    __m256i acc0 = zero, acc1 = zero;
    for (; i + 64 <= n; i += 64) {
      acc0 = _mm256_add_epi64(acc0, lanes_of(i));
      acc1 = _mm256_add_epi64(acc1, lanes_of(i + 32));
    }
    for (; i + 32 <= n; i += 32) acc0 = _mm256_add_epi64(acc0, lanes_of(i));
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
    result = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    if constexpr (std::is_signed_v<C>) result -= uint64_t{128} * i;
  } else if constexpr (R == Reduce::kSum) {
    // Values widened four at a time into 64-bit lanes, which wrap like the
    // scalar sum. One chain of additions would wait a cycle on each add, below
    // what the cache delivers, so four registers' worth go into four
    // independent accumulators; a wrapping sum is the same total in any
    // grouping. What is left after the last whole step goes four at a time
    // into the first accumulator, then one by one.
    constexpr uint32_t kChains = 4;
    constexpr uint32_t kStep = kChains * kLanes;
    __m256i acc[kChains];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (; i + kStep <= n; i += kStep) {
#pragma GCC unroll 32
      for (uint32_t g = 0; g < kStep / 4; ++g) {
        acc[g % kChains] = _mm256_add_epi64(acc[g % kChains], widen_four<C>(bytes + (size_t{i} + 4 * g) * sizeof(C)));
      }
    }
    for (; i + 4 <= n; i += 4) acc[0] = _mm256_add_epi64(acc[0], widen_four<C>(bytes + size_t{i} * sizeof(C)));
    const __m256i total = _mm256_add_epi64(_mm256_add_epi64(acc[0], acc[1]), _mm256_add_epi64(acc[2], acc[3]));
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), total);
    result = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  } else {
    // Lane-wise min or max in C's own width: 32 INT8 values per register.
    // Independent accumulators hide the latency of the 64-bit compare-and-
    // blend, which AVX2 has no single instruction for.
    typedef C Lanes __attribute__((vector_size(32)));
    constexpr uint32_t kChains = 4;
    Lanes acc[kChains];
    for (Lanes& a : acc) {
      for (uint32_t k = 0; k < kLanes; ++k) a[k] = F::kStart;
    }
    for (; i + kChains * kLanes <= n; i += kChains * kLanes) {
#pragma GCC unroll 4
      for (uint32_t c = 0; c < kChains; ++c) {
        Lanes x;
        std::memcpy(&x, bytes + (size_t{i} + c * kLanes) * sizeof(C), sizeof(x));
        if constexpr (R == Reduce::kMin) {
          acc[c] = x < acc[c] ? x : acc[c];
        } else {
          acc[c] = x > acc[c] ? x : acc[c];
        }
      }
    }
    for (const Lanes& a : acc) {
      for (uint32_t k = 0; k < kLanes; ++k) result = F::apply(result, a[k]);
    }
  }
  for (; i < n; ++i) result = F::apply(result, load_value<C>(data, i));
  return result;
}

// The one body of every aggregate kernel. Without TrustIdentity the rows are
// always read through the selection, whatever the flags say.
template <class C, Reduce R, bool TrustOrderedValues, bool TrustIdentity = true>
uint32_t aggregate(const char* kernel, const ZarnelVector& v, Wide<C>* out) {
  using F = Fold<C, R>;
  check_row_count(kernel, v.length);
  const uint32_t n = v.length;
  if constexpr (TrustOrderedValues && R != Reduce::kSum) {
    // Only meaningful with at least one valid row: otherwise the answer is
    // the start value, as from the full reduction below.
    if (v.data_length > 0 && v.data_length < n && (v.flags & ORDERED_VALUES) == ORDERED_VALUES) {
      const uint32_t valid = v.validity != nullptr ? count_set_bits(v.validity, n) : n;
      if (valid > 0) {
        *out = load_value<C>(v.data, R == Reduce::kMin ? 0 : v.data_length - 1);
        return valid;
      }
    }
  }

  typename F::Acc acc = F::kStart;
  uint32_t count = n;
  const bool identity = TrustIdentity && reads_identity(v);
  if (v.validity != nullptr) {
    count = identity ? fold_rows<C, R, true, true>(v, acc) : fold_rows<C, R, false, true>(v, acc);
  } else if (identity) {
    acc = reduce_dense<C, R>(v.data, n);
  } else {
    fold_rows<C, R, false, false>(v, acc);
  }
  // For a sum, the unsigned total converts modulo 2^64.
  *out = static_cast<Wide<C>>(acc);
  return count;
}

}  // namespace

template <ZarnelType T>
uint32_t fixed_int_sum(const ZarnelVector& v, aggregate_out_t<T>* out) {
  return aggregate<physical_t<T>, Reduce::kSum, false>("fixed_int_sum", v, out);
}
template <ZarnelType T>
uint32_t fixed_int_min(const ZarnelVector& v, aggregate_out_t<T>* out) {
  return aggregate<physical_t<T>, Reduce::kMin, false>("fixed_int_min", v, out);
}
template <ZarnelType T>
uint32_t fixed_int_max(const ZarnelVector& v, aggregate_out_t<T>* out) {
  return aggregate<physical_t<T>, Reduce::kMax, false>("fixed_int_max", v, out);
}

uint32_t i64_sum(const ZarnelVector& v, int64_t* out) {
  return aggregate<int64_t, Reduce::kSum, false>("i64_sum", v, out);
}
uint32_t i64_min(const ZarnelVector& v, int64_t* out) {
  return aggregate<int64_t, Reduce::kMin, true>("i64_min", v, out);
}
uint32_t i64_max(const ZarnelVector& v, int64_t* out) {
  return aggregate<int64_t, Reduce::kMax, true>("i64_max", v, out);
}

// UINT64 reads every row through its selection.
uint32_t u64_sum(const ZarnelVector& v, uint64_t* out) {
  return aggregate<uint64_t, Reduce::kSum, false, false>("u64_sum", v, out);
}
uint32_t u64_min(const ZarnelVector& v, uint64_t* out) {
  return aggregate<uint64_t, Reduce::kMin, false, false>("u64_min", v, out);
}
uint32_t u64_max(const ZarnelVector& v, uint64_t* out) {
  return aggregate<uint64_t, Reduce::kMax, false, false>("u64_max", v, out);
}

namespace {

// An aggregate as slots 1 to 3 hold it: a kernel with an unsigned result
// goes through its bit-for-bit adapter, and stays callable by name.
template <auto Kernel>
AggregateKernel aggregate_slot() {
  if constexpr (std::is_same_v<decltype(Kernel), AggregateKernel>) {
    return Kernel;
  } else {
    keep_out_of_line<Kernel>();
    return &aggregate_entry<Kernel>;
  }
}

}  // namespace

// Slots 1 to 3.
void register_aggregate_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>([&]<ZarnelType T>() {
    table[T].sum = aggregate_slot<&fixed_int_sum<T>>();
    table[T].min = aggregate_slot<&fixed_int_min<T>>();
    table[T].max = aggregate_slot<&fixed_int_max<T>>();
  });
  table[INT64].sum = aggregate_slot<&i64_sum>();
  table[INT64].min = aggregate_slot<&i64_min>();
  table[INT64].max = aggregate_slot<&i64_max>();
  table[UINT64].sum = aggregate_slot<&u64_sum>();
  table[UINT64].min = aggregate_slot<&u64_min>();
  table[UINT64].max = aggregate_slot<&u64_max>();
}

}  // namespace zarnel
