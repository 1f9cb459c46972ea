#include "zarnel/kernels/arith_wide.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zarnel/errors.h"
#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

// What differs between INT64 and UINT64 beyond the operations.
struct Signed {
  using T = int64_t;
  static constexpr ZarnelType kResult = INT64;
  static constexpr uint8_t kFlagsKept = 0x0b;
};
struct Unsigned {
  using T = uint64_t;
  static constexpr ZarnelType kResult = UINT64;
  static constexpr uint8_t kFlagsKept = 0xff;
};

// One operation of one signedness, in the frame's functor form. Add,
// subtract and multiply wrap; multiply fails by the overflow builtin, which
// is exact for both signednesses (the high half of the unsigned product). A zero divisor stores 0; a signed divisor -1
// is a negation (division) or 0 (modulo), never a hardware division.
template <class P, ArithOp K>
struct WideOp {
  using In = typename P::T;
  using Out = typename P::T;
  static constexpr bool kSigned = std::is_signed_v<In>;

  Out value(In l, In r) const {
    Out out;
    if constexpr (K == ArithOp::kAddition) {
      out = static_cast<Out>(static_cast<uint64_t>(l) + static_cast<uint64_t>(r));
    } else if constexpr (K == ArithOp::kSubtraction) {
      out = static_cast<Out>(static_cast<uint64_t>(l) - static_cast<uint64_t>(r));
    } else if constexpr (K == ArithOp::kMultiplication) {
      __builtin_mul_overflow(l, r, &out);
    } else if constexpr (kSigned) {
      if (r == 0) return 0;
      if (r == -1) return K == ArithOp::kDivision ? static_cast<Out>(0 - static_cast<uint64_t>(l)) : 0;
      out = K == ArithOp::kDivision ? l / r : l % r;
    } else {
      if (r == 0) return 0;
      out = K == ArithOp::kDivision ? l / r : l % r;
    }
    return out;
  }

  // Add and subtract test the wrapped result by its bits, a test without a
  // branch that the frame's blocked pass turns into vector code: a signed
  // sum overflows when it differs in sign from both operands, a signed
  // difference when the operands differ in sign and the result's sign is
  // not the left's; an unsigned sum carries when it is below an operand, a
  // difference borrows when the right operand is the larger.
  bool fails(In l, In r) const {
    Out ignored;
    if constexpr (K == ArithOp::kAddition || K == ArithOp::kSubtraction) {
      const Out out = value(l, r);
      if constexpr (kSigned) {
        return (K == ArithOp::kAddition ? ((l ^ out) & (r ^ out)) : ((l ^ r) & (l ^ out))) < 0;
      } else {
        return K == ArithOp::kAddition ? out < l : l < r;
      }
    }
    if constexpr (K == ArithOp::kMultiplication) return __builtin_mul_overflow(l, r, &ignored);
    if constexpr (K == ArithOp::kDivision && kSigned) return r == 0 || (r == -1 && l == std::numeric_limits<In>::min());
    return r == 0;
  }

  [[noreturn]] void raise(void* values, In l, In r) const {
    if constexpr (kSigned) {
      if constexpr (K == ArithOp::kAddition) throw_i64_add_overflow(values);
      if constexpr (K == ArithOp::kSubtraction) throw_i64_sub_overflow(values, l, r);
      if constexpr (K == ArithOp::kMultiplication) throw_i64_mul_overflow(values);
      if constexpr (K == ArithOp::kDivision) throw_i64_div_error(values, r);
      if constexpr (K == ArithOp::kModulo) throw_i64_mod_by_zero(values);
    } else {
      if constexpr (K == ArithOp::kAddition) throw_u64_add_overflow(values);
      if constexpr (K == ArithOp::kSubtraction) throw_uint_sub_overflow(values, 64);
      if constexpr (K == ArithOp::kMultiplication) throw_u64_mul_overflow(values);
      if constexpr (K == ArithOp::kDivision) throw_u64_div_by_zero(values);
      if constexpr (K == ArithOp::kModulo) throw_u64_mod_by_zero(values);
    }
    (void)l;
    (void)r;
    __builtin_unreachable();
  }
};

// The shape-keeping result over `values` (one per physical value of v).
// The validity and the selection copy are allocated only here, after every
// check has passed.
template <class P>
KernelResult shape_result(ZarnelBytes values, const ZarnelVector& v) {
  const uint32_t n = v.length;
  ZarnelBytes validity = arith::copy_validity(v.validity, n);
  const uint32_t* selection = nullptr;
  ZarnelBytes owned;
  if (reads_identity(v)) {
    selection = zarnel_identity_sel(n);
  } else if (v.data_length == 1) {
    selection = zarnel_zero_sel(n);
  } else {
    owned = alloc_buffer((n == 0 ? uint64_t{1} : uint64_t{n}) * sizeof(uint32_t));
    if (n != 0) std::memcpy(owned.get(), v.selection, uint64_t{n} * sizeof(uint32_t));
    selection = reinterpret_cast<const uint32_t*>(owned.get());
  }
  KernelResult out;
  out.data = values.release();
  out.validity = validity.release();
  out.selection = selection;
  out.owns_selection = owned != nullptr ? 1 : 0;
  owned.release();
  out.data_length = v.data_length;
  out.length = n;
  out.type = P::kResult;
  out.flags = static_cast<uint8_t>(v.flags & P::kFlagsKept);
  return out;
}

// One operation per physical value of v, the scalar on its own side; returns
// the OR of the failure tests.
// The side is a template argument, and the loop is blocked as the frame's
// first pass, so that the compiler can vectorise it.
template <bool ScalarLeft, class Op, class T>
bool physical_pass_on(const Op& op, const ZarnelVector& v, T s, T* __restrict out) {
  const uint32_t m = v.data_length;
  const auto* data = static_cast<const T*>(v.data);
  struct Rows {
    const T* data;
    T operator[](uint64_t j) const { return load_value<T>(data, j); }
  };
  struct Scalar {
    T s;
    T operator[](uint64_t) const { return s; }
  };
  if constexpr (ScalarLeft) {
    return arith::binary_pass(op, Scalar{s}, Rows{data}, out, m);
  } else {
    return arith::binary_pass(op, Rows{data}, Scalar{s}, out, m);
  }
}

template <class Op, class T>
bool physical_pass(const Op& op, const ZarnelVector& v, T s, bool scalar_left, T* __restrict out) {
  return scalar_left ? physical_pass_on<true>(op, v, s, out) : physical_pass_on<false>(op, v, s, out);
}

bool is_scalar_operand(const ZarnelVector& v) { return v.data_length == 1 && v.validity == nullptr; }

template <class P, ArithOp K>
KernelResult wide_binary(const ZarnelVector& left, const ZarnelVector& right, const char* kernel) {
  using T = typename P::T;
  const WideOp<P, K> op;
  arith::check_same_length(left, right, kernel);
  arith::check_row_count(left.length, kernel);
  const bool left_scalar = is_scalar_operand(left);
  const bool right_scalar = is_scalar_operand(right);
  if (left_scalar || right_scalar) {
    // With both constants, right is the scalar over left.
    const bool scalar_left = left_scalar && !right_scalar;
    const ZarnelVector& shape = scalar_left ? right : left;
    const T s = load_value<T>(scalar_left ? left.data : right.data, 0);
    ZarnelBytes values = arith::alloc_values<T>(shape.data_length);
    if (!physical_pass(op, shape, s, scalar_left, reinterpret_cast<T*>(values.get()))) {
      return shape_result<P>(std::move(values), shape);
    }
  }
  return arith::binary_arith(left, right, P::kResult, kernel, op);
}

// x OP s for every physical value of v, the shape-keeping result; the first
// valid row whose value fails raises.
template <class P, class Op>
KernelResult wide_over_values(const ZarnelVector& v, typename P::T s, const char* kernel, const Op& op) {
  using T = typename P::T;
  arith::check_row_count(v.length, kernel);
  ZarnelBytes values = arith::alloc_values<T>(v.data_length);
  const bool any_fails = physical_pass(op, v, s, false, reinterpret_cast<T*>(values.get()));
  if (any_fails) {
    for (uint64_t i = 0; i < v.length; ++i) {
      if (!arith::row_valid(v.validity, i)) continue;
      const T x = load_value<T>(v.data, v.selection[i]);
      if (op.fails(x, s)) op.raise(values.release(), x, s);
    }
  }
  return shape_result<P>(std::move(values), v);
}

template <class P, ArithOp K>
KernelResult wide_scalar(const ZarnelVector& v, typename P::T s, const char* kernel) {
  return wide_over_values<P>(v, s, kernel, WideOp<P, K>{});
}

// Negation as an operation whose right operand is ignored.
struct NegOp {
  using In = int64_t;
  using Out = int64_t;
  Out value(In x, In) const { return static_cast<Out>(0 - static_cast<uint64_t>(x)); }
  bool fails(In x, In) const { return x == std::numeric_limits<In>::min(); }
  [[noreturn]] void raise(void* values, In, In) const { throw_arith_overflow(values, INT64, ArithOp::kNegation); }
};

}  // namespace

KernelResult i64_add(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Signed, ArithOp::kAddition>(l, r, "i64_add");
}
KernelResult i64_sub(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Signed, ArithOp::kSubtraction>(l, r, "i64_sub");
}
KernelResult i64_mul(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Signed, ArithOp::kMultiplication>(l, r, "i64_mul");
}
KernelResult i64_div(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Signed, ArithOp::kDivision>(l, r, "i64_div");
}
KernelResult i64_mod(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Signed, ArithOp::kModulo>(l, r, "i64_mod");
}
KernelResult i64_add_scalar(const ZarnelVector& v, int64_t s) {
  return wide_scalar<Signed, ArithOp::kAddition>(v, s, "i64_add_scalar");
}
KernelResult i64_sub_scalar(const ZarnelVector& v, int64_t s) {
  return wide_scalar<Signed, ArithOp::kSubtraction>(v, s, "i64_sub_scalar");
}
KernelResult i64_mul_scalar(const ZarnelVector& v, int64_t s) {
  return wide_scalar<Signed, ArithOp::kMultiplication>(v, s, "i64_mul_scalar");
}
KernelResult i64_div_scalar(const ZarnelVector& v, int64_t s) {
  return wide_scalar<Signed, ArithOp::kDivision>(v, s, "i64_div_scalar");
}
KernelResult i64_mod_scalar(const ZarnelVector& v, int64_t s) {
  return wide_scalar<Signed, ArithOp::kModulo>(v, s, "i64_mod_scalar");
}
KernelResult i64_neg(const ZarnelVector& v) { return wide_over_values<Signed>(v, 0, "i64_neg", NegOp{}); }

KernelResult u64_add(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Unsigned, ArithOp::kAddition>(l, r, "u64_add");
}
KernelResult u64_sub(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Unsigned, ArithOp::kSubtraction>(l, r, "u64_sub");
}
KernelResult u64_mul(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Unsigned, ArithOp::kMultiplication>(l, r, "u64_mul");
}
KernelResult u64_div(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Unsigned, ArithOp::kDivision>(l, r, "u64_div");
}
KernelResult u64_mod(const ZarnelVector& l, const ZarnelVector& r) {
  return wide_binary<Unsigned, ArithOp::kModulo>(l, r, "u64_mod");
}
KernelResult u64_add_scalar(const ZarnelVector& v, uint64_t s) {
  return wide_scalar<Unsigned, ArithOp::kAddition>(v, s, "u64_add_scalar");
}
KernelResult u64_sub_scalar(const ZarnelVector& v, uint64_t s) {
  return wide_scalar<Unsigned, ArithOp::kSubtraction>(v, s, "u64_sub_scalar");
}
KernelResult u64_mul_scalar(const ZarnelVector& v, uint64_t s) {
  return wide_scalar<Unsigned, ArithOp::kMultiplication>(v, s, "u64_mul_scalar");
}
KernelResult u64_div_scalar(const ZarnelVector& v, uint64_t s) {
  return wide_scalar<Unsigned, ArithOp::kDivision>(v, s, "u64_div_scalar");
}
KernelResult u64_mod_scalar(const ZarnelVector& v, uint64_t s) {
  return wide_scalar<Unsigned, ArithOp::kModulo>(v, s, "u64_mod_scalar");
}

// Slots 4 to 14 of INT64 and 4 to 13 of UINT64.
void register_arith_wide_kernels(KernelTable& table) {
  TypeKernels& i = table[INT64];
  i.add = &i64_add;
  i.sub = &i64_sub;
  i.mul = &i64_mul;
  i.div = &i64_div;
  i.mod = &i64_mod;
  i.add_scalar = &i64_add_scalar;
  i.sub_scalar = &i64_sub_scalar;
  i.mul_scalar = &i64_mul_scalar;
  i.div_scalar = &i64_div_scalar;
  i.mod_scalar = &i64_mod_scalar;
  i.neg = &i64_neg;
  TypeKernels& u = table[UINT64];
  u.add = &u64_add;
  u.sub = &u64_sub;
  u.mul = &u64_mul;
  u.div = &u64_div;
  u.mod = &u64_mod;
  u.add_scalar = &u64_scalar_entry<&u64_add_scalar>;
  u.sub_scalar = &u64_scalar_entry<&u64_sub_scalar>;
  u.mul_scalar = &u64_scalar_entry<&u64_mul_scalar>;
  u.div_scalar = &u64_scalar_entry<&u64_div_scalar>;
  u.mod_scalar = &u64_scalar_entry<&u64_mod_scalar>;
}

}  // namespace zarnel
