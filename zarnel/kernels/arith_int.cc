#include "zarnel/kernels/arith_int.h"

#include <cstddef>
#include <type_traits>

#include "zarnel/errors.h"
#include "zarnel/kernels/arith_frame.h"

namespace zarnel {
namespace {

using arith::RowValue;

// The C types of one narrow family: In the operand, Out the result, Wide a
// 64-bit type of the same signedness that holds every exact two-vector sum,
// difference and product.
template <ZarnelType T>
struct Narrow {
  using In = physical_t<T>;
  using Out = arith_out_t<T>;
  using Wide = std::conditional_t<std::is_signed_v<In>, int64_t, uint64_t>;
  static constexpr ZarnelType kResult = arith_result_type<T>;
  static constexpr unsigned kWidth = sizeof(Out) * 8;
  static constexpr bool kSigned = std::is_signed_v<In>;
};

// An operation that cannot fail has no report.
[[noreturn]] inline void unreachable_report() { __builtin_unreachable(); }

// Two vectors: add, subtract, multiply. Only an unsigned difference below
// zero fails; its stored value is the difference modulo 2^w.
enum class Combine : uint8_t { Add, Sub, Mul };

template <ZarnelType T, Combine C>
struct CombineOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  using Wide = typename N::Wide;

  RowValue<Out> operator()(In l, In r) const {
    const Wide a = l;
    const Wide b = r;
    if constexpr (C == Combine::Add) return {static_cast<Out>(a + b), false};
    if constexpr (C == Combine::Mul) return {static_cast<Out>(a * b), false};
    if constexpr (C == Combine::Sub) {
      // Unsigned: the 64-bit difference wraps modulo 2^64, whose low w bits
      // are 2^w + l - r.
      return {static_cast<Out>(a - b), !N::kSigned && l < r};
    }
  }
  [[noreturn]] void raise(void* values, In, In) const {
    if constexpr (C == Combine::Sub && !N::kSigned) throw_uint_sub_overflow(values, N::kWidth);
    unreachable_report();
  }
};

// Two vectors: divide and modulo in the result width, so the smallest value
// divided by -1 is exact. The divisor is tested before dividing: a zero
// divisor divides by 1 instead and stores 0.
template <ZarnelType T, ArithOp Word>
struct DivideOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;

  RowValue<Out> operator()(In l, In r) const {
    const bool zero = r == 0;
    const Out divisor = zero ? Out{1} : static_cast<Out>(r);
    const Out dividend = l;
    const Out value = Word == ArithOp::Division ? static_cast<Out>(dividend / divisor)
                                                : static_cast<Out>(dividend % divisor);
    return {zero ? Out{0} : value, zero};
  }
  [[noreturn]] void raise(void* values, In, In) const { throw_arith_zero_divisor(values, N::kResult, Word); }
};

// With a scalar, signed operand: x op s in 64-bit arithmetic, failing on a
// 64-bit overflow or, below 64 bits, outside the result type: r + 2^(w-1)
// as an unsigned number above 2^w - 1. Both tests together are exact.
template <ZarnelType T, Combine C>
struct SignedScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  int64_t s;

  RowValue<Out> operator()(In x) const {
    int64_t r;
    bool fails;
    if constexpr (C == Combine::Add) fails = __builtin_add_overflow(int64_t{x}, s, &r);
    if constexpr (C == Combine::Sub) fails = __builtin_sub_overflow(int64_t{x}, s, &r);
    if constexpr (C == Combine::Mul) fails = __builtin_mul_overflow(int64_t{x}, s, &r);
    if constexpr (N::kWidth < 64) {
      constexpr uint64_t kHalf = uint64_t{1} << (N::kWidth - 1);
      constexpr uint64_t kSpan = (uint64_t{1} << N::kWidth) - 1;
      fails |= static_cast<uint64_t>(r) + kHalf > kSpan;
    }
    return {static_cast<Out>(r), fails};
  }
  [[noreturn]] void raise(void* values, In) const { throw_arith_overflow(values, N::kResult, word()); }
  static constexpr ArithOp word() {
    return C == Combine::Add ? ArithOp::Addition : C == Combine::Sub ? ArithOp::Subtraction : ArithOp::Multiplication;
  }
};

// With a scalar, unsigned operand: the exact result in 128 bits (x
// zero-extended, s sign-extended), out of range when, read as unsigned, it
// exceeds the result maximum, so a negative result fails too.
template <ZarnelType T, Combine C>
struct UnsignedScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  int64_t s;

  RowValue<Out> operator()(In x) const {
    constexpr unsigned __int128 kMax = static_cast<Out>(~Out{0});
    const __int128 wide_x = static_cast<__int128>(uint64_t{x});
    __int128 r;
    if constexpr (C == Combine::Add) r = wide_x + s;
    if constexpr (C == Combine::Sub) r = wide_x - s;
    if constexpr (C == Combine::Mul) r = wide_x * s;
    return {static_cast<Out>(static_cast<uint64_t>(r)), static_cast<unsigned __int128>(r) > kMax};
  }
  [[noreturn]] void raise(void* values, In) const {
    throw_arith_overflow(values, N::kResult, SignedScalarOp<T, C>::word());
  }
};

template <ZarnelType T, Combine C>
using ScalarOp = std::conditional_t<Narrow<T>::kSigned, SignedScalarOp<T, C>, UnsignedScalarOp<T, C>>;

// Signed x by a scalar s other than 0 and -1: in 64 bits, never failing
// (x is narrow, so x / s cannot overflow, s = INT64_MIN included).
template <ZarnelType T, ArithOp Word>
struct SignedByScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  int64_t s;

  RowValue<Out> operator()(In x) const {
    const int64_t value = Word == ArithOp::Division ? int64_t{x} / s : int64_t{x} % s;
    return {static_cast<Out>(value), false};
  }
  [[noreturn]] void raise(void*, In) const { unreachable_report(); }
};

// Unsigned x by a nonzero scalar s, through the magnitude |s| (exact also
// for INT64_MIN): the quotient is floor(x / |s|), negated for a negative s,
// and fails when negative; the remainder is x mod |s| and never fails.
template <ZarnelType T, ArithOp Word>
struct UnsignedByScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  uint64_t magnitude;
  bool negative;

  RowValue<Out> operator()(In x) const {
    if constexpr (Word == ArithOp::Modulo) {
      return {static_cast<Out>(uint64_t{x} % magnitude), false};
    } else {
      const uint64_t q = uint64_t{x} / magnitude;
      return {static_cast<Out>(negative ? uint64_t{0} - q : q), negative && q != 0};
    }
  }
  [[noreturn]] void raise(void* values, In) const { throw_arith_overflow(values, N::kResult, Word); }
};

template <ZarnelType T>
struct NegateOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;

  RowValue<Out> operator()(In x) const { return {static_cast<Out>(-int64_t{x}), false}; }
  [[noreturn]] void raise(void*, In) const { unreachable_report(); }
};

// Divide or modulo by a scalar: the loop is chosen by s before any row, so
// neither 0 nor (for signed operands) -1 reaches a division instruction.
template <ZarnelType T, ArithOp Word>
KernelResult by_scalar(const ZarnelVector& v, int64_t s, const char* kernel) {
  using N = Narrow<T>;
  using Out = typename N::Out;
  if (v.length == 0) return arith::fill_arith(v, N::kResult, kernel, Out{0}, nullptr);
  if (s == 0) {
    return arith::fill_arith(v, N::kResult, kernel, Out{0},
                             [](void* values) { throw_arith_zero_divisor(values, N::kResult, Word); });
  }
  if constexpr (N::kSigned) {
    if (s == -1) {
      if constexpr (Word == ArithOp::Modulo) return arith::fill_arith(v, N::kResult, kernel, Out{0}, nullptr);
      else return arith::unary_arith(v, N::kResult, kernel, NegateOp<T>{});
    }
    return arith::unary_arith(v, N::kResult, kernel, SignedByScalarOp<T, Word>{s});
  } else {
    const bool negative = s < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    return arith::unary_arith(v, N::kResult, kernel, UnsignedByScalarOp<T, Word>{magnitude, negative});
  }
}

}  // namespace

template <ZarnelType T>
KernelResult fixed_int_add(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_add", CombineOp<T, Combine::Add>{});
}

template <ZarnelType T>
KernelResult fixed_int_sub(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_sub", CombineOp<T, Combine::Sub>{});
}

template <ZarnelType T>
KernelResult fixed_int_mul(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_mul", CombineOp<T, Combine::Mul>{});
}

template <ZarnelType T>
KernelResult fixed_int_div(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_div", DivideOp<T, ArithOp::Division>{});
}

template <ZarnelType T>
KernelResult fixed_int_mod(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_mod", DivideOp<T, ArithOp::Modulo>{});
}

template <ZarnelType T>
KernelResult fixed_int_add_scalar(const ZarnelVector& v, int64_t s) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_add_scalar", ScalarOp<T, Combine::Add>{s});
}

template <ZarnelType T>
KernelResult fixed_int_sub_scalar(const ZarnelVector& v, int64_t s) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_sub_scalar", ScalarOp<T, Combine::Sub>{s});
}

template <ZarnelType T>
KernelResult fixed_int_mul_scalar(const ZarnelVector& v, int64_t s) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_mul_scalar", ScalarOp<T, Combine::Mul>{s});
}

template <ZarnelType T>
KernelResult fixed_int_div_scalar(const ZarnelVector& v, int64_t s) {
  return by_scalar<T, ArithOp::Division>(v, s, "fixed_int_div_scalar");
}

template <ZarnelType T>
KernelResult fixed_int_mod_scalar(const ZarnelVector& v, int64_t s) {
  return by_scalar<T, ArithOp::Modulo>(v, s, "fixed_int_mod_scalar");
}

template <ZarnelType T>
KernelResult fixed_int_neg(const ZarnelVector& v) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_neg", NegateOp<T>{});
}

#define ZARNEL_ARITH_INT_INSTANCES(T)                                                   \
  template KernelResult fixed_int_add<T>(const ZarnelVector&, const ZarnelVector&); \
  template KernelResult fixed_int_sub<T>(const ZarnelVector&, const ZarnelVector&); \
  template KernelResult fixed_int_mul<T>(const ZarnelVector&, const ZarnelVector&); \
  template KernelResult fixed_int_div<T>(const ZarnelVector&, const ZarnelVector&); \
  template KernelResult fixed_int_mod<T>(const ZarnelVector&, const ZarnelVector&); \
  template KernelResult fixed_int_add_scalar<T>(const ZarnelVector&, int64_t);      \
  template KernelResult fixed_int_sub_scalar<T>(const ZarnelVector&, int64_t);      \
  template KernelResult fixed_int_mul_scalar<T>(const ZarnelVector&, int64_t);      \
  template KernelResult fixed_int_div_scalar<T>(const ZarnelVector&, int64_t);      \
  template KernelResult fixed_int_mod_scalar<T>(const ZarnelVector&, int64_t);
ZARNEL_ARITH_INT_INSTANCES(INT8)
ZARNEL_ARITH_INT_INSTANCES(INT16)
ZARNEL_ARITH_INT_INSTANCES(INT32)
ZARNEL_ARITH_INT_INSTANCES(UINT8)
ZARNEL_ARITH_INT_INSTANCES(UINT16)
ZARNEL_ARITH_INT_INSTANCES(UINT32)
#undef ZARNEL_ARITH_INT_INSTANCES
template KernelResult fixed_int_neg<INT8>(const ZarnelVector&);
template KernelResult fixed_int_neg<INT16>(const ZarnelVector&);
template KernelResult fixed_int_neg<INT32>(const ZarnelVector&);

}  // namespace zarnel
