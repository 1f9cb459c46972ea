#include "zarnel/kernels/interval_arith.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/registration.h"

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

struct AddLanes {
  IntervalValue operator()(IntervalValue l, IntervalValue r) const {
    return {wrap_add(l.months, r.months), wrap_add(l.micros, r.micros)};
  }
};
struct SubLanes {
  IntervalValue operator()(IntervalValue l, IntervalValue r) const {
    return {wrap_sub(l.months, r.months), wrap_sub(l.micros, r.micros)};
  }
};

template <class Lanes>
KernelResult interval_binary(const ZarnelVector& left, const ZarnelVector& right, const char* kernel,
                             Lanes lanes) {
  arith::check_same_length(left, right, kernel);
  const uint32_t n = left.length;
  arith::check_row_count(n, kernel);
  ZarnelBytes values = arith::alloc_values<IntervalValue>(n);
  ZarnelBytes validity;
  const bool with_validity = n != 0 && (left.validity != nullptr || right.validity != nullptr);
  if (with_validity) {
    const uint64_t b = arith::bitmap_bytes(n);
    validity = alloc_buffer(b);
    std::memset(validity.get(), 0, b);
  }
  auto* out = reinterpret_cast<IntervalValue*>(values.get());
  uint8_t* bits = validity.get();
  for (uint64_t i = 0; i < n; ++i) {
    if (!arith::row_valid(left.validity, i) || !arith::row_valid(right.validity, i)) {
      out[i] = {0, 0};
      continue;
    }
    out[i] = lanes(load_value<IntervalValue>(left.data, left.selection[i]),
                   load_value<IntervalValue>(right.data, right.selection[i]));
    if (bits != nullptr) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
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
