// The one treatment of IEEE 754 special values that every floating-point
// kernel follows, for float (FLOAT32) and double (FLOAT64):
//
//   canonical form   every NaN becomes the positive quiet NaN (0x7FC00000,
//                    0x7FF8000000000000), -0 becomes +0, every other value
//                    (infinities and subnormals included) stays bit for bit.
//                    Applied to every value a kernel writes and to every
//                    scalar it takes, never to the values it reads.
//   total order      -inf < negative numbers < {-0, +0} < positive numbers
//                    < +inf < NaN; every NaN equals every other NaN, whatever
//                    its sign or payload, and -0 equals +0. This is not the
//                    IEEE totalOrder predicate (which splits the zeros and
//                    puts negative NaNs first).
//
// NaN is recognised by its bit pattern (exponent all ones, fraction not
// zero), so values need no canonical form to be ordered. The operations hold
// no state, allocate nothing and raise nothing; they rely on exact IEEE
// arithmetic (no -ffast-math).
#pragma once

#include <bit>
#include <cstdint>

namespace zarnel {

template <class T>
struct FloatBits;

template <>
struct FloatBits<float> {
  using U = uint32_t;
  static constexpr U kSign = 0x80000000u;
  static constexpr U kExponent = 0x7F800000u;
  static constexpr U kFraction = 0x007FFFFFu;
  static constexpr U kCanonicalNan = 0x7FC00000u;
};

template <>
struct FloatBits<double> {
  using U = uint64_t;
  static constexpr U kSign = 0x8000000000000000u;
  static constexpr U kExponent = 0x7FF0000000000000u;
  static constexpr U kFraction = 0x000FFFFFFFFFFFFFu;
  static constexpr U kCanonicalNan = 0x7FF8000000000000u;
};

template <class T>
constexpr typename FloatBits<T>::U fp_bits(T x) {
  return std::bit_cast<typename FloatBits<T>::U>(x);
}

// Any NaN, of either sign, quiet or signalling, with any payload: with the
// sign cleared, the pattern lies above the exponent field alone (+inf).
template <class T>
constexpr bool fp_is_nan(T x) {
  using B = FloatBits<T>;
  return (fp_bits(x) & ~B::kSign) > B::kExponent;
}

template <class T>
constexpr T fp_canonical_nan() {
  return std::bit_cast<T>(FloatBits<T>::kCanonicalNan);
}

template <class T>
constexpr T fp_canonicalize(T x) {
  if (fp_is_nan(x)) return fp_canonical_nan<T>();
  if (fp_bits(x) == FloatBits<T>::kSign) return T(0);
  return x;
}

// A double scalar brought into the element type: narrowed to single
// precision for float (to nearest, ties to even; beyond the largest finite
// value to an infinity, below half the least subnormal to a zero of the same
// sign), then canonicalised.
template <class T>
constexpr T fp_prepare_scalar(double s) {
  return fp_canonicalize(static_cast<T>(s));
}

// a before b in the total order.
template <class T>
constexpr bool fp_total_less(T a, T b) {
  if (fp_is_nan(a)) return false;
  if (fp_is_nan(b)) return true;
  return a < b;
}

// a and b in the same place of the total order.
template <class T>
constexpr bool fp_total_equal(T a, T b) {
  if (fp_is_nan(a)) return fp_is_nan(b);
  if (fp_is_nan(b)) return false;
  return a == b;
}

}  // namespace zarnel
