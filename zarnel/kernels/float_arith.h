// Arithmetic of two FLOAT32 or FLOAT64 vectors (slots 4 to 8) and negation
// (slot 14). Each kernel is one template over the two widths; the result
// type is the input type.
//
// float_add, float_sub, float_mul, float_div, float_mod: left OP right for
// every row, null rows included (a null row's stored values are used as
// they are, so nothing is skipped and nothing fails), in the element's own
// precision under round to nearest, ties to even: FLOAT32 rows are never
// widened, so 2^24 + 1 gives 2^24 and a single-precision overflow gives
// infinity. Modulo is fmodf / fmod: exact, the quotient truncated toward
// zero, the sign of the dividend; a zero divisor or an infinite dividend
// sets errno as the math library does. No value raises: IEEE 754 decides
// overflow, division by zero and invalid operations.
//
// float_neg: every row's value with its sign bit flipped.
//
// Every value written takes the canonical form of float_order.h (any NaN the
// one quiet NaN, -0 becomes +0); operands are read as stored, a stored -0 or
// NaN payload taking part as it is.
//
// Results are dense: n values (one unset value when n is 0), the identity
// selection, flags SEL_IDENTITY | SEL_PERMUTATION. Validity: for two vectors
// none when neither operand has one, else the AND of both (a missing one
// counting as all valid), dropped when every row is valid and when n is 0;
// for negation a byte-for-byte copy of the first ceil(n / 8) bytes of v's
// validity (at least one byte), never dropped, or none.
//
// Errors, all raised before anything is allocated: std::invalid_argument
// "<kernel>: length mismatch" when the operands' lengths differ (data_length
// is not compared); std::length_error "<kernel>: row count above 2147483648".
// Allocation failure is std::bad_alloc with nothing left allocated.
#pragma once

#include <cmath>
#include <cstdint>

#include "zarnel/errors.h"
#include "zarnel/kernel_result.h"
#include "zarnel/kernels/float_order.h"
#include "zarnel/vector.h"

namespace zarnel {

// a OP b in C's own precision, in canonical form. Shared by the two-vector
// kernels and the kernels with a scalar.
template <ArithOp A, class C>
inline C fp_arith(C a, C b) {
  C r;
  if constexpr (A == ArithOp::kAddition) {
    r = a + b;
  } else if constexpr (A == ArithOp::kSubtraction) {
    r = a - b;
  } else if constexpr (A == ArithOp::kMultiplication) {
    r = a * b;
  } else if constexpr (A == ArithOp::kDivision) {
    r = a / b;
  } else {
    r = std::fmod(a, b);  // fmodf for float
  }
  return fp_canonicalize(r);
}

template <ZarnelType T>
KernelResult float_add(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult float_sub(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult float_mul(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult float_div(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult float_mod(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult float_neg(const ZarnelVector& v);

}  // namespace zarnel
