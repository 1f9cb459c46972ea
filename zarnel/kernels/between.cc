#include "zarnel/kernels/between.h"

#include <immintrin.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/predicate.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/scalar_predicate.h"

namespace zarnel {
namespace {

// The shaped range test over stored values of type C, widened to int64.
template <class C>
KernelResult between_by_shape(const char* kernel, const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive,
                              bool hi_inclusive) {
  return with_range_arm<int64_t>(lo, hi, lo_inclusive, hi_inclusive, [&](auto range) {
    return scalar_predicate<DensePass::kWholeBytes, C>(kernel, v, range);
  });
}

// The range test of UINT64 values, as signed 64-bit compares: flipping the
// top bit of the value and of both bounds maps unsigned order onto signed
// order, so the four-lane signed compares of the shaped passes serve it.
template <class Range>
struct UnsignedRange {
  Range flipped;  // the arm, over bounds whose top bit is flipped
  static constexpr int64_t kTop = std::numeric_limits<int64_t>::min();
  constexpr bool operator()(int64_t x) const { return flipped(x ^ kTop); }
  __m256i lanes(__m256i x) const { return flipped.lanes(_mm256_xor_si256(x, _mm256_set1_epi64x(kTop))); }
};

// The range test of INTERVAL keys by v's shape, the bits of the shaped
// passes: a constant's key tested once, a dictionary's keys once per
// physical value, dense rows eight to a byte, every whole byte ANDed with its
// validity byte (a null row's interval is read but cannot set its bit) and
// the last n % 8 rows one at a time, null rows unread. A selection entry at
// or past data_length reads nothing and gives a 0 bit. With no rows the
// result has no validity.
template <class Range>
KernelResult interval_by_shape(const ZarnelVector& v, const Range& range) {
  constexpr const char* kKernel = "interval_between";
  check_row_count(kKernel, v.length);
  const uint32_t n = v.length;
  const uint32_t d = v.data_length;
  const auto* data = static_cast<const int64_t*>(v.data);
  const auto passes = [data, range](uint64_t j) {
    return range(interval_order_key_of(load_value<int64_t>(data, j * 2), load_value<int64_t>(data, j * 2 + 1)));
  };
  if (n == 0) return make_bool_result(bitmap_alloc_zeroed(0), ZarnelBytes(), 0);
  return bool_result_by_shape(v, passes, [&v, n, d, passes](uint8_t* bits) {
    if (reads_identity(v)) {
      pack_row_bits(bits, n, v.validity, passes);
    } else if (d != 0) {
      const uint32_t* sel = v.selection;
      pack_row_bits(bits, n, v.validity, [sel, d, passes](uint32_t r) {
        const uint32_t s = sel[r];
        const bool inside = s < d;
        return inside & passes(inside ? s : 0);
      });
    }
  });
}

}  // namespace

template <ZarnelType T>
KernelResult fixed_int_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  return between_by_shape<physical_t<T>>("fixed_int_between", v, lo, hi, lo_inclusive, hi_inclusive);
}

KernelResult i64_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  return between_by_shape<int64_t>("i64_between", v, lo, hi, lo_inclusive, hi_inclusive);
}

KernelResult u64_between(const ZarnelVector& v, uint64_t lo, uint64_t hi, bool lo_inclusive, bool hi_inclusive) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  return with_range_arm(static_cast<int64_t>(lo ^ kTop), static_cast<int64_t>(hi ^ kTop), lo_inclusive, hi_inclusive,
                        [&](auto range) {
                          const UnsignedRange<decltype(range)> test{range};
                          return scalar_predicate<DensePass::kWholeBytes, uint64_t>("u64_between", v, test);
                        });
}

KernelResult interval_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  return with_range_arm(lo, hi, lo_inclusive, hi_inclusive, [&](auto range) { return interval_by_shape(v, range); });
}

// Slot 21 of the integer types and INTERVAL.
void register_between_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>(
      [&]<ZarnelType T>() { table[T].between = &fixed_int_between<T>; });
  table[INT64].between = &i64_between;
  table[UINT64].between = &u64_between_entry;
  table[INTERVAL].between = &interval_between;
}

}  // namespace zarnel
