#include "zarnel/kernels/between.h"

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

// The one-pass range test of UINT64 and INTERVAL: every valid row read
// through its selection and tested as key_of(physical index) by `range`.
// An entry at or past data_length reads nothing and gives a 0 bit.
template <class Range, class KeyOf>
KernelResult between_row_by_row(const char* kernel, const ZarnelVector& v, bool validity_for_no_rows,
                                const Range& range, const KeyOf& key_of) {
  check_row_count(kernel, v.length);
  const uint32_t n = v.length;
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (v.validity != nullptr && (n != 0 || validity_for_no_rows)) validity = bitmap_copy(v.validity, n);
  const uint32_t* sel = v.selection;
  const uint32_t d = v.data_length;
  set_valid_row_bits(bits.get(), n, v.validity, [&](uint32_t r) {
    const uint32_t s = sel[r];
    return s < d && range(key_of(s));
  });
  return make_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace

template <ZarnelType T>
KernelResult fixed_int_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive,
                               bool hi_inclusive) {
  return between_by_shape<physical_t<T>>("fixed_int_between", v, lo, hi, lo_inclusive, hi_inclusive);
}

KernelResult i64_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive) {
  return between_by_shape<int64_t>("i64_between", v, lo, hi, lo_inclusive, hi_inclusive);
}

KernelResult u64_between(const ZarnelVector& v, uint64_t lo, uint64_t hi, bool lo_inclusive, bool hi_inclusive) {
  const void* data = v.data;
  return with_range_arm(lo, hi, lo_inclusive, hi_inclusive, [&](auto range) {
    return between_row_by_row("u64_between", v, true, range,
                              [data](uint32_t s) { return load_value<uint64_t>(data, s); });
  });
}

KernelResult interval_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive,
                              bool hi_inclusive) {
  const void* data = v.data;
  return with_range_arm(lo, hi, lo_inclusive, hi_inclusive, [&](auto range) {
    return between_row_by_row("interval_between", v, false, range, [data](uint32_t s) {
      return interval_order_key_of(load_value<int64_t>(data, uint64_t{s} * 2),
                                   load_value<int64_t>(data, uint64_t{s} * 2 + 1));
    });
  });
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
