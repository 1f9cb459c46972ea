#include "zarnel/kernels/arith_int.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "zarnel/errors.h"
#include "zarnel/kernels/arith_frame.h"
#include "zarnel/kernels/registration.h"

namespace zarnel {
namespace {

using i128 = __int128;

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
template <ZarnelType T, ArithOp C>
struct CombineOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  using Wide = typename N::Wide;

  Out value(In l, In r) const {
    const Wide a = l;
    const Wide b = r;
    if constexpr (C == ArithOp::kAddition) return static_cast<Out>(a + b);
    if constexpr (C == ArithOp::kMultiplication) return static_cast<Out>(a * b);
    // Unsigned: the 64-bit difference wraps modulo 2^64, whose low w bits
    // are 2^w + l - r.
    if constexpr (C == ArithOp::kSubtraction) return static_cast<Out>(a - b);
  }
  bool fails(In l, In r) const { return C == ArithOp::kSubtraction && !N::kSigned && l < r; }
  [[noreturn]] void raise(void* values, In, In) const {
    if constexpr (C == ArithOp::kSubtraction && !N::kSigned) throw_uint_sub_overflow(values, N::kWidth);
    unreachable_report();
  }
};

// Two vectors: divide and modulo, exact in the result width. The division
// itself runs in the operand width promoted to int (32-bit division, much
// cheaper than 64-bit): a zero divisor divides by 1 instead and stores 0,
// and a signed divisor of -1 divides by 1 and negates in the result width,
// so the smallest value divided by -1 neither traps nor wraps.
template <ZarnelType T, ArithOp Word>
struct DivideOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  using Calc = decltype(In{} + In{});  // int, or the 32-bit operand type

  Out value(In l, In r) const {
    const bool zero = r == 0;
    bool minus_one = false;
    if constexpr (N::kSigned) minus_one = r == -1;
    const Calc divisor = zero || minus_one ? Calc{1} : Calc{r};
    Out value;
    if constexpr (Word == ArithOp::kDivision) {
      const Out q = static_cast<Calc>(Calc{l} / divisor);
      value = minus_one ? static_cast<Out>(-q) : q;
    } else {
      value = static_cast<Out>(static_cast<Calc>(Calc{l} % divisor));
    }
    return zero ? Out{0} : value;
  }
  bool fails(In, In r) const { return r == 0; }
  [[noreturn]] void raise(void* values, In, In) const { throw_arith_zero_divisor(values, N::kResult, Word); }
};

// With a scalar: every row's exact result x op s must lie in the result
// type. For a fixed s that holds exactly for the x of one interval, found
// once per call in 128-bit arithmetic (so nothing wraps, s = INT64_MIN
// included); a row then fails when x lies outside it, one compare in the
// operand's own width. The stored value is the low w bits of the exact
// result, which wrapping arithmetic in w bits gives.
template <ZarnelType T, ArithOp C>
struct ScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  // Unsigned, and at least as wide as int, so that products wrap instead of
  // overflowing a promoted int.
  using Wrap = std::conditional_t<(sizeof(Out) < sizeof(unsigned)), unsigned, std::make_unsigned_t<Out>>;

  In lo, hi;  // x passes when lo <= x <= hi; lo > hi for no x
  Wrap s_bits;

  explicit ScalarOp(int64_t s) : s_bits(static_cast<Wrap>(static_cast<uint64_t>(s))) {
    constexpr i128 kInMin = std::numeric_limits<In>::min(), kInMax = std::numeric_limits<In>::max();
    constexpr i128 kOutMin = std::numeric_limits<Out>::min(), kOutMax = std::numeric_limits<Out>::max();
    i128 first = kInMin, last = kInMax;
    const i128 wide_s = s;
    if constexpr (C == ArithOp::kAddition) {
      first = kOutMin - wide_s;
      last = kOutMax - wide_s;
    } else if constexpr (C == ArithOp::kSubtraction) {
      first = kOutMin + wide_s;
      last = kOutMax + wide_s;
    } else if (wide_s > 0) {
      first = ceil_div(kOutMin, wide_s);
      last = floor_div(kOutMax, wide_s);
    } else if (wide_s < 0) {
      first = ceil_div(kOutMax, wide_s);
      last = floor_div(kOutMin, wide_s);
    }
    first = first < kInMin ? kInMin : first;
    last = last > kInMax ? kInMax : last;
    if (first > last) {
      lo = std::numeric_limits<In>::max();
      hi = std::numeric_limits<In>::min();
    } else {
      lo = static_cast<In>(first);
      hi = static_cast<In>(last);
    }
  }

  Out value(In x) const {
    const Wrap wx = static_cast<Wrap>(x);
    Wrap r;
    if constexpr (C == ArithOp::kAddition) r = static_cast<Wrap>(wx + s_bits);
    if constexpr (C == ArithOp::kSubtraction) r = static_cast<Wrap>(wx - s_bits);
    if constexpr (C == ArithOp::kMultiplication) r = static_cast<Wrap>(wx * s_bits);
    return static_cast<Out>(r);
  }
  bool fails(In x) const { return static_cast<bool>((x < lo) | (x > hi)); }
  [[noreturn]] void raise(void* values, In) const { throw_arith_overflow(values, N::kResult, word()); }
  static constexpr ArithOp word() { return C; }

 private:
  static i128 floor_div(i128 a, i128 b) {
    const i128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
  }
  static i128 ceil_div(i128 a, i128 b) {
    const i128 q = a / b;
    return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
  }
};

// Signed x by a scalar s other than 0 and -1, never failing: x is narrow, so
// x / s cannot overflow. D is the width divided in: int when s fits it (x
// fits it too), int64_t otherwise.
template <ZarnelType T, ArithOp Word, class D>
struct SignedByScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  D s;

  Out value(In x) const {
    return static_cast<Out>(Word == ArithOp::kDivision ? static_cast<D>(D{x} / s) : static_cast<D>(D{x} % s));
  }
  bool fails(In) const { return false; }
  [[noreturn]] void raise(void*, In) const { unreachable_report(); }
};

// Unsigned x by a nonzero scalar s, through the magnitude |s| (exact also
// for INT64_MIN): the quotient is floor(x / |s|), negated for a negative s,
// and fails when negative; the remainder is x mod |s| and never fails. A
// magnitude above every x gives quotient 0 and remainder x; any other fits
// 32 bits, as x does.
template <ZarnelType T, ArithOp Word>
struct UnsignedByScalarOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;
  uint32_t magnitude;  // 0 stands for a magnitude above UINT32_MAX
  bool negative;

  uint32_t quotient(In x) const { return magnitude == 0 ? 0 : uint32_t{x} / magnitude; }
  Out value(In x) const {
    const uint32_t q = quotient(x);
    if constexpr (Word == ArithOp::kModulo) return static_cast<Out>(uint32_t{x} - q * magnitude);
    return static_cast<Out>(negative ? uint64_t{0} - q : uint64_t{q});
  }
  bool fails(In x) const { return Word == ArithOp::kDivision && negative && quotient(x) != 0; }
  [[noreturn]] void raise(void* values, In) const { throw_arith_overflow(values, N::kResult, Word); }
};

template <ZarnelType T>
struct NegateOp {
  using N = Narrow<T>;
  using In = typename N::In;
  using Out = typename N::Out;

  Out value(In x) const { return static_cast<Out>(-int64_t{x}); }
  bool fails(In) const { return false; }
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
      if constexpr (Word == ArithOp::kModulo) return arith::fill_arith(v, N::kResult, kernel, Out{0}, nullptr);
      else return arith::unary_arith(v, N::kResult, kernel, NegateOp<T>{});
    }
    if (s >= std::numeric_limits<int>::min() && s <= std::numeric_limits<int>::max()) {
      return arith::unary_arith(v, N::kResult, kernel, SignedByScalarOp<T, Word, int>{static_cast<int>(s)});
    }
    return arith::unary_arith(v, N::kResult, kernel, SignedByScalarOp<T, Word, int64_t>{s});
  } else {
    const bool negative = s < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    const uint32_t narrow = magnitude > UINT32_MAX ? 0 : static_cast<uint32_t>(magnitude);
    return arith::unary_arith(v, N::kResult, kernel, UnsignedByScalarOp<T, Word>{narrow, negative});
  }
}

}  // namespace

template <ZarnelType T>
KernelResult fixed_int_add(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_add", CombineOp<T, ArithOp::kAddition>{});
}

template <ZarnelType T>
KernelResult fixed_int_sub(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_sub", CombineOp<T, ArithOp::kSubtraction>{});
}

template <ZarnelType T>
KernelResult fixed_int_mul(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_mul",
                             CombineOp<T, ArithOp::kMultiplication>{});
}

template <ZarnelType T>
KernelResult fixed_int_div(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_div", DivideOp<T, ArithOp::kDivision>{});
}

template <ZarnelType T>
KernelResult fixed_int_mod(const ZarnelVector& left, const ZarnelVector& right) {
  return arith::binary_arith(left, right, Narrow<T>::kResult, "fixed_int_mod", DivideOp<T, ArithOp::kModulo>{});
}

template <ZarnelType T>
KernelResult fixed_int_add_scalar(const ZarnelVector& v, int64_t s) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_add_scalar", ScalarOp<T, ArithOp::kAddition>{s});
}

template <ZarnelType T>
KernelResult fixed_int_sub_scalar(const ZarnelVector& v, int64_t s) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_sub_scalar", ScalarOp<T, ArithOp::kSubtraction>{s});
}

template <ZarnelType T>
KernelResult fixed_int_mul_scalar(const ZarnelVector& v, int64_t s) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_mul_scalar", ScalarOp<T, ArithOp::kMultiplication>{s});
}

template <ZarnelType T>
KernelResult fixed_int_div_scalar(const ZarnelVector& v, int64_t s) {
  return by_scalar<T, ArithOp::kDivision>(v, s, "fixed_int_div_scalar");
}

template <ZarnelType T>
KernelResult fixed_int_mod_scalar(const ZarnelVector& v, int64_t s) {
  return by_scalar<T, ArithOp::kModulo>(v, s, "fixed_int_mod_scalar");
}

template <ZarnelType T>
KernelResult fixed_int_neg(const ZarnelVector& v) {
  return arith::unary_arith(v, Narrow<T>::kResult, "fixed_int_neg", NegateOp<T>{});
}

// Slots 4 to 14 of the narrow integers; the unsigned types have no negation.
void register_arith_int_kernels(KernelTable& table) {
  for_each_type<INT8, INT16, INT32, UINT8, UINT16, UINT32>([&]<ZarnelType T>() {
    TypeKernels& k = table[T];
    k.add = &fixed_int_add<T>;
    k.sub = &fixed_int_sub<T>;
    k.mul = &fixed_int_mul<T>;
    k.div = &fixed_int_div<T>;
    k.mod = &fixed_int_mod<T>;
    k.add_scalar = &fixed_int_add_scalar<T>;
    k.sub_scalar = &fixed_int_sub_scalar<T>;
    k.mul_scalar = &fixed_int_mul_scalar<T>;
    k.div_scalar = &fixed_int_div_scalar<T>;
    k.mod_scalar = &fixed_int_mod_scalar<T>;
  });
  for_each_type<INT8, INT16, INT32>([&]<ZarnelType T>() { table[T].neg = &fixed_int_neg<T>; });
}

}  // namespace zarnel
