#include "zarnel/kernels/interval_arith.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/registration.h"
#include "zarnel/kernels/vectorize.h"

namespace zarnel {
namespace {

// Lane-wise wrapping arithmetic: through uint64_t, so that overflow is
// defined and gives the two's-complement low bits.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The operation on one lane, and on both lanes of an interval.
struct AddLanes {
  static int64_t lane(int64_t l, int64_t r) { return wrap_add(l, r); }
  IntervalValue operator()(IntervalValue l, IntervalValue r) const {
    return {lane(l.months, r.months), lane(l.micros, r.micros)};
  }
};
struct SubLanes {
  static int64_t lane(int64_t l, int64_t r) { return wrap_sub(l, r); }
  IntervalValue operator()(IntervalValue l, IntervalValue r) const {
    return {lane(l.months, r.months), lane(l.micros, r.micros)};
  }
};

// Two operands read in place: the intervals are 2n int64 lanes in a row,
// lane k of row k / 2, combined as one flat array (so the loop fills whole
// vector registers), each lane masked by its row's validity bit. Costed for
// wide vectors, which the default cost model of -O2 refuses for a loop with
// a tail.
template <class Lanes>
ZARNEL_VECTORIZE_WITH_TAIL void combine_lanes(int64_t* __restrict out, const int64_t* left, const int64_t* right,
                                              const uint8_t* valid, uint32_t n, Lanes) {
  const uint64_t lanes = uint64_t{n} * 2;
  if (valid == nullptr) {
    for (uint64_t k = 0; k < lanes; ++k) out[k] = Lanes::lane(left[k], right[k]);
    return;
  }
  for (uint64_t k = 0; k < lanes; ++k) {
    const int64_t keep = -static_cast<int64_t>((valid[k / 16] >> (k / 2 % 8)) & 1);
    out[k] = Lanes::lane(left[k], right[k]) & keep;
  }
}

// The rows of a two-vector result: left OP right where the row is valid in
// both (`valid`, or every row when it is null), (0, 0) elsewhere. A null
// row's operands are combined too and the result masked away, so the loop
// has no branch; rows are read as the readers give them.
template <class Lanes, class L, class R>
void combine_rows(IntervalValue* __restrict out, L left, R right, const uint8_t* valid, uint32_t n, Lanes lanes) {
  if (valid == nullptr) {
    for (uint64_t i = 0; i < n; ++i) out[i] = lanes(left[i], right[i]);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const IntervalValue x = lanes(left[i], right[i]);
    const int64_t keep = -static_cast<int64_t>((valid[i / 8] >> (i % 8)) & 1);
    out[i] = {x.months & keep, x.micros & keep};
  }
}

template <class Lanes>
KernelResult interval_binary(const ZarnelVector& left, const ZarnelVector& right, const char* kernel, Lanes lanes) {
  arith::check_same_length(left, right, kernel);
  const uint32_t n = left.length;
  arith::check_row_count(n, kernel);
  ZarnelBytes values = arith::alloc_values<IntervalValue>(n);
  ZarnelBytes validity;
  if (n != 0 && (left.validity != nullptr || right.validity != nullptr)) {
    // Rows valid in both, bits past n cleared; kept even when all are valid.
    const uint64_t b = arith::bitmap_bytes(n);
    validity = alloc_buffer(b);
    uint8_t* bits = validity.get();
    for (uint64_t k = 0; k < b; ++k) {
      bits[k] = static_cast<uint8_t>((left.validity != nullptr ? left.validity[k] : 0xFF) &
                                     (right.validity != nullptr ? right.validity[k] : 0xFF));
    }
    if (n % 8 != 0) bits[b - 1] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
  }
  auto* out = reinterpret_cast<IntervalValue*>(values.get());
  const uint8_t* valid = validity.get();
  if (left.data_length == 0 || right.data_length == 0) {
    // No values behind an operand: every row is null.
    for (uint64_t i = 0; i < n; ++i) out[i] = {0, 0};
  } else if (reads_identity(left) && reads_identity(right)) {
    combine_lanes(reinterpret_cast<int64_t*>(out), static_cast<const int64_t*>(left.data),
                  static_cast<const int64_t*>(right.data), valid, n, lanes);
  } else {
    arith::with_rows<IntervalValue>(left, [&](auto l) {
      arith::with_rows<IntervalValue>(right, [&](auto r) { combine_rows(out, l, r, valid, n, lanes); });
    });
  }
  return arith::dense_result(std::move(values), std::move(validity), n, INTERVAL);
}

}  // namespace

KernelResult interval_add(const ZarnelVector& left, const ZarnelVector& right) {
  return interval_binary(left, right, "interval_add", AddLanes{});
}

KernelResult interval_sub(const ZarnelVector& left, const ZarnelVector& right) {
  return interval_binary(left, right, "interval_sub", SubLanes{});
}

KernelResult interval_neg(const ZarnelVector& v) {
  const uint32_t n = v.length;
  arith::check_row_count(n, "interval_neg");
  ZarnelBytes values = arith::alloc_values<IntervalValue>(n);
  ZarnelBytes validity = n == 0 ? nullptr : arith::copy_validity(v.validity, n);
  auto* out = reinterpret_cast<IntervalValue*>(values.get());
  for (uint64_t i = 0; i < n; ++i) {
    if (!arith::row_valid(v.validity, i)) {
      out[i] = {0, 0};
      continue;
    }
    const IntervalValue x = load_value<IntervalValue>(v.data, v.selection[i]);
    out[i] = {wrap_sub(0, x.months), wrap_sub(0, x.micros)};
  }
  return arith::dense_result(std::move(values), std::move(validity), n, INTERVAL);
}

// Slots 4, 5 and 14 of INTERVAL.
void register_interval_arith_kernels(KernelTable& table) {
  table[INTERVAL].add = &interval_add;
  table[INTERVAL].sub = &interval_sub;
  table[INTERVAL].neg = &interval_neg;
}

}  // namespace zarnel
