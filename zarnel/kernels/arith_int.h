// Exact arithmetic of the narrow integer types (INT8, INT16, INT32 and the
// types that run INT32's kernels, 30 and 41; UINT8, UINT16, UINT32): slots 4
// to 14 of the kernel table, in the frame of arith_frame.h.
//
// Every result widens one step: INT8 -> INT16, INT16 -> INT32, INT32 ->
// INT64, UINT8 -> UINT16, UINT16 -> UINT32, UINT32 -> UINT64. The result is
// dense (identity selection, flags 3, one unset value when n is 0) and its
// `type` is the result type. A valid row never holds a wrapped value: the
// kernel raises instead. A null row that fails keeps the low bits of its
// exact result (an unsigned difference below zero as 2^w plus it), or 0 for a
// zero divisor, and raises nothing.
//
// Two vectors (slots 4 to 8): left OP right, row by row. The operands'
// lengths must match (std::invalid_argument "fixed_int_<op>: length
// mismatch"). The result validity is the AND of the operands', dropped when
// every row is valid (arith::and_validity). Signed add, subtract, multiply
// and unsigned add, multiply always fit; an unsigned difference below zero on
// a row valid in both raises the UINT<w> subtraction overflow; a zero divisor
// on a row valid in both raises the division or modulo by zero. The smallest
// value divided by -1 is exact in the wider type.
//
// With a scalar (slots 9 to 13): row OP s, s a signed 64-bit integer used as
// it comes; the vector is always the left operand. Every result is exact: add,
// subtract and multiply raise the overflow report when a valid row's exact
// result lies outside the result type (an unsigned one also below zero), an
// unsigned quotient below zero is a division overflow, and s = 0 for divide
// and modulo raises as soon as one of rows 0 .. n-1 is valid (every row holds
// 0 otherwise). With n = 0 the scalar is not examined.
//
// Negation (slot 14, signed types only) never fails.
//
// One-vector results copy the input's validity byte for byte and never drop
// it. Division truncates toward zero; a remainder has the sign of the
// dividend. Reports name the result type and are raised through the throwers
// of zarnel/errors.h; a vector of more than 2^31 rows is refused with
// std::length_error before anything is allocated; allocation failure is
// std::bad_alloc. On any exception every buffer has been released.
#pragma once

#include <cstdint>
#include <type_traits>

#include "zarnel/kernel_result.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/vector.h"

namespace zarnel {

// The type that a narrow operand type's arithmetic produces.
template <ZarnelType T>
inline constexpr ZarnelType arith_result_type = T == INT8     ? INT16
                                                : T == INT16  ? INT32
                                                : T == INT32  ? INT64
                                                : T == UINT8  ? UINT16
                                                : T == UINT16 ? UINT32
                                                              : UINT64;

// The C type of a result value.
template <ZarnelType T>
using arith_out_t = physical_t<arith_result_type<T>>;

// T is one of INT8, INT16, INT32, UINT8, UINT16, UINT32.
template <ZarnelType T>
KernelResult fixed_int_add(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult fixed_int_sub(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult fixed_int_mul(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult fixed_int_div(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult fixed_int_mod(const ZarnelVector& left, const ZarnelVector& right);

template <ZarnelType T>
KernelResult fixed_int_add_scalar(const ZarnelVector& v, int64_t s);
template <ZarnelType T>
KernelResult fixed_int_sub_scalar(const ZarnelVector& v, int64_t s);
template <ZarnelType T>
KernelResult fixed_int_mul_scalar(const ZarnelVector& v, int64_t s);
template <ZarnelType T>
KernelResult fixed_int_div_scalar(const ZarnelVector& v, int64_t s);
template <ZarnelType T>
KernelResult fixed_int_mod_scalar(const ZarnelVector& v, int64_t s);

// T is one of INT8, INT16, INT32.
template <ZarnelType T>
KernelResult fixed_int_neg(const ZarnelVector& v);

}  // namespace zarnel
