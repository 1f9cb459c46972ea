#include "zarnel/kernels/bitwise.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

using arith::alloc_values;
using arith::bitmap_bytes;
using arith::check_row_count;
using arith::check_same_length;
using arith::dense_result;
using arith::with_rows;

// The validity of a result over n rows, taken as it stands: none, the copy of
// the one present, or the byte-wise AND, over ceil(n / 8) bytes (one zeroed
// byte when n is 0). Never reduced to none.
ZarnelBytes bitwise_validity(const uint8_t* left, const uint8_t* right, uint32_t n) {
  if (left == nullptr && right == nullptr) return nullptr;
  const uint64_t b = bitmap_bytes(n);
  ZarnelBytes out = alloc_buffer(b == 0 ? 1 : b);
  uint8_t* dst = out.get();
  if (b == 0) {
    dst[0] = 0;
  } else if (left != nullptr && right != nullptr) {
    for (uint64_t k = 0; k < b; ++k) dst[k] = static_cast<uint8_t>(left[k] & right[k]);
  } else {
    std::memcpy(dst, left != nullptr ? left : right, b);
  }
  return out;
}

// And, or, xor as operations of the arithmetic frame's passes: no row fails.
template <class C, class F>
struct BitOp {
  using In = C;
  using Out = C;
  C value(C l, C r) const { return static_cast<C>(F{}(l, r)); }
  C value(C x) const { return static_cast<C>(F{}(x)); }
  bool fails(C, C) const { return false; }
  bool fails(C) const { return false; }
};

struct And {
  template <class C>
  C operator()(C a, C b) const {
    return static_cast<C>(a & b);
  }
};
struct Or {
  template <class C>
  C operator()(C a, C b) const {
    return static_cast<C>(a | b);
  }
};
struct Xor {
  template <class C>
  C operator()(C a, C b) const {
    return static_cast<C>(a ^ b);
  }
};
struct Not {
  template <class C>
  C operator()(C a) const {
    return static_cast<C>(~a);
  }
};

template <ZarnelType T, class F>
KernelResult bitwise_binary(const ZarnelVector& left, const ZarnelVector& right, const char* kernel) {
  using C = physical_t<T>;
  check_same_length(left, right, kernel);
  const uint32_t n = left.length;
  check_row_count(n, kernel);
  ZarnelBytes values = alloc_values<C>(n);
  C* out = reinterpret_cast<C*>(values.get());
  const BitOp<C, F> op;
  with_rows<C>(
      left, [&](auto l) { return with_rows<C>(right, [&](auto r) { return arith::binary_pass(op, l, r, out, n); }); });
  ZarnelBytes validity = bitwise_validity(left.validity, right.validity, n);
  return dense_result(std::move(values), std::move(validity), n, T);
}

enum class Shift : uint8_t { kLeft, kRight };

// One pass over every row: a row valid in both operands with a count in
// range is shifted, every other row stores 0, and a valid row with a count
// out of range is noted. The shift amount is masked, so no row shifts by more
// than the width; the noted error is raised after the pass (no row's outcome
// depends on a later one, so the first bad row and any bad row raise alike).
// With validity, the two operands' bytes are combined once per eight rows.
template <Shift Dir, class C, class L, class R>
struct ShiftRows {
  L l;
  R r;
  C* __restrict out;

  // Row i under `valid` (0 or 1); returns 1 for a valid row out of range.
  uint32_t row(uint64_t i, uint32_t valid) const {
    using U = std::make_unsigned_t<C>;
    constexpr U kWidth = 8 * sizeof(C);
    const C x = l[i];
    const U c = static_cast<U>(r[i]);
    const uint32_t in_range = c < kWidth ? 1u : 0u;
    const unsigned s = static_cast<unsigned>(c & (kWidth - 1));
    // Shifting the unsigned form wraps; a signed right shift copies the sign.
    const C shifted =
        Dir == Shift::kLeft ? static_cast<C>(static_cast<U>(static_cast<U>(x) << s)) : static_cast<C>(x >> s);
    out[i] = (valid & in_range) != 0 ? shifted : C{0};
    return valid & (in_range ^ 1u);
  }
};

template <Shift Dir, class C, class L, class R>
bool shift_pass(L l, R r, const uint8_t* lv, const uint8_t* rv, C* __restrict out, uint32_t n) {
  const ShiftRows<Dir, C, L, R> rows{l, r, out};
  uint32_t bad = 0;
  if (lv == nullptr && rv == nullptr) {
    for (uint64_t i = 0; i < n; ++i) bad |= rows.row(i, 1);
    return bad != 0;
  }
  const auto byte_of = [lv, rv](uint64_t g) -> uint32_t {
    return (lv != nullptr ? lv[g] : 0xFFu) & (rv != nullptr ? rv[g] : 0xFFu);
  };
  const uint64_t groups = n / 8;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint32_t valid = byte_of(g);
#pragma GCC unroll 8
    for (uint32_t k = 0; k < 8; ++k) bad |= rows.row(8 * g + k, (valid >> k) & 1u);
  }
  if (n % 8 != 0) {
    const uint32_t valid = byte_of(groups);
    for (uint64_t i = 8 * groups; i < n; ++i) bad |= rows.row(i, (valid >> (i % 8)) & 1u);
  }
  return bad != 0;
}

template <ZarnelType T, Shift Dir>
KernelResult bitwise_shift(const ZarnelVector& left, const ZarnelVector& right, const char* kernel) {
  using C = physical_t<T>;
  check_same_length(left, right, kernel);
  const uint32_t n = left.length;
  check_row_count(n, kernel);
  ZarnelBytes values = alloc_values<C>(n);
  C* out = reinterpret_cast<C*>(values.get());
  const bool bad = with_rows<C>(left, [&](auto l) {
    return with_rows<C>(right, [&](auto r) { return shift_pass<Dir>(l, r, left.validity, right.validity, out, n); });
  });
  if (bad) throw std::invalid_argument(std::string(kernel) + ": shift count out of range");
  ZarnelBytes validity = bitwise_validity(left.validity, right.validity, n);
  return dense_result(std::move(values), std::move(validity), n, T);
}

}  // namespace

template <ZarnelType T>
KernelResult bi_and_tmpl(const ZarnelVector& left, const ZarnelVector& right) {
  return bitwise_binary<T, And>(left, right, "bi_and_tmpl");
}

template <ZarnelType T>
KernelResult bi_or_tmpl(const ZarnelVector& left, const ZarnelVector& right) {
  return bitwise_binary<T, Or>(left, right, "bi_or_tmpl");
}

template <ZarnelType T>
KernelResult bi_xor_tmpl(const ZarnelVector& left, const ZarnelVector& right) {
  return bitwise_binary<T, Xor>(left, right, "bi_xor_tmpl");
}

template <ZarnelType T>
KernelResult bitwise_not(const ZarnelVector& v) {
  using C = physical_t<T>;
  const uint32_t n = v.length;
  check_row_count(n, "bitwise_not");
  ZarnelBytes values = alloc_values<C>(n);
  C* out = reinterpret_cast<C*>(values.get());
  const BitOp<C, Not> op;
  with_rows<C>(v, [&](auto rows) { return arith::unary_pass(op, rows, out, n); });
  ZarnelBytes validity = arith::copy_validity(v.validity, n);
  return dense_result(std::move(values), std::move(validity), n, T);
}

template <ZarnelType T>
KernelResult bitwise_shl(const ZarnelVector& left, const ZarnelVector& right) {
  return bitwise_shift<T, Shift::kLeft>(left, right, "bitwise_shl");
}

template <ZarnelType T>
KernelResult bitwise_shr(const ZarnelVector& left, const ZarnelVector& right) {
  return bitwise_shift<T, Shift::kRight>(left, right, "bitwise_shr");
}

// Slots 35 to 40 of the four signed integer widths.
void register_bitwise_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, INT64>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.bit_and = &bi_and_tmpl<T>;
    k.bit_or = &bi_or_tmpl<T>;
    k.bit_xor = &bi_xor_tmpl<T>;
    k.bit_not = &bitwise_not<T>;
    k.shl = &bitwise_shl<T>;
    k.shr = &bitwise_shr<T>;
  });
}

}  // namespace zarnel
