// The floating-point kernels of FLOAT32 and FLOAT64: sum, minimum and
// maximum (slots 25 to 27), arithmetic with a double scalar (28 to 32),
// compare with a double scalar (33), the range test (34), and the compare of
// two vectors (20). Every kernel follows the canonical form and total order
// of float_order.h: scalars and bounds are prepared (narrowed, canonicalised)
// once per call, every value written is canonical, values read are taken as
// stored, NaN is recognised by its bits.
//
// Predicate results (compares and range tests) take the BOOL layout of
// predicate.h, with v's validity kept as a masked copy (never dropped) by
// the one-vector kernels and validity_and of both operands by the compare of
// two vectors. By v's shape (data_length m, length n):
//   m == 1          one outcome for every row (bool_result_constant)
//   1 < m < n       one outcome per physical value into a byte map of m
//                   bytes, then bool_result_from_physical
//   otherwise       every row through its selection (or contiguously when the
//                   identity flag holds and m >= n), eight rows per byte
// so the values of null rows are read too: every selection entry must index
// a stored value.
//
// Errors: std::length_error "<kernel>: row count above 2147483648" for a
// vector of more than 2^31 rows, before anything is allocated;
// std::invalid_argument "fp_compare_vector: operand lengths must match";
// std::bad_alloc when an allocation fails. Nothing allocated stays behind.
// No value, scalar or operator code is an error: every code above 4 acts as
// LE.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/vector.h"

namespace zarnel {

// Sum, minimum and maximum of the valid rows, written through out (always,
// also when no row is valid) after fp_canonicalize; returns the number of
// valid rows, NaN rows included. The sum adds each value, widened to double,
// in row order to one double accumulator starting at +0 (no reassociation).
// Minimum and maximum fold under the total order in the element's own
// precision, starting from the canonical NaN (min) or -inf (max); a NaN
// therefore loses every minimum and wins every maximum. With no valid row the
// start value is written. Rows are read through the selection unless the
// identity flag holds (and data_length >= length); a null row's selection
// entry and value are not read. Allocate nothing; the only error is a vector
// of more than 2^31 rows, refused before any row is read with
// std::length_error "<kernel>: row count above 2147483648".
template <ZarnelType T>
uint32_t float_sum(const ZarnelVector& v, double* out);
template <ZarnelType T>
uint32_t float_min(const ZarnelVector& v, double* out);
template <ZarnelType T>
uint32_t float_max(const ZarnelVector& v, double* out);

// Row value OP scalar for every row, null rows included, in the element's
// precision after fp_prepare_scalar; each result canonicalised. A dense
// result of length values (one unset value when length is 0); its validity
// an unmasked byte copy of v's first ceil(n / 8) bytes (one byte for n = 0),
// or none. Modulo is fmodf / fmod (exact, the dividend's sign) and may set
// errno.
template <ZarnelType T>
KernelResult float_add_scalar(const ZarnelVector& v, double scalar);
template <ZarnelType T>
KernelResult float_sub_scalar(const ZarnelVector& v, double scalar);
template <ZarnelType T>
KernelResult float_mul_scalar(const ZarnelVector& v, double scalar);
template <ZarnelType T>
KernelResult float_div_scalar(const ZarnelVector& v, double scalar);
template <ZarnelType T>
KernelResult float_mod_scalar(const ZarnelVector& v, double scalar);

// Slot 33: prepares the scalar and hands v to the body of op (0 EQ, 1 NE,
// 2 GT, 3 GE, 4 LT, every other code LE).
template <ZarnelType T>
KernelResult fp_compare_scalar(const ZarnelVector& v, double scalar, CompareOp op);

// The per-operator bodies: bit r is 1 when row r is valid and value OP s
// holds under the total order. s needs no canonical form: any NaN acts as
// the canonical NaN and -0 as +0, so fp_compare_vector may pass a constant's
// stored value as it is.
template <ZarnelType T>
KernelResult fp_compare_scalar_eq(const ZarnelVector& v, physical_t<T> s);
template <ZarnelType T>
KernelResult fp_compare_scalar_ne(const ZarnelVector& v, physical_t<T> s);
template <ZarnelType T>
KernelResult fp_compare_scalar_gt(const ZarnelVector& v, physical_t<T> s);
template <ZarnelType T>
KernelResult fp_compare_scalar_ge(const ZarnelVector& v, physical_t<T> s);
template <ZarnelType T>
KernelResult fp_compare_scalar_lt(const ZarnelVector& v, physical_t<T> s);
template <ZarnelType T>
KernelResult fp_compare_scalar_le(const ZarnelVector& v, physical_t<T> s);

// Slot 34: lo and hi prepared (lo first), then x in range when it passes
// the lower test (lo <= x or lo < x) and the upper test (x <= hi or x < hi),
// both under the total order. Both bounds inclusive goes to
// float_between_closed, which expects prepared bounds.
template <ZarnelType T>
KernelResult float_between(const ZarnelVector& v, double lo, double hi, bool lo_inclusive, bool hi_inclusive);
template <ZarnelType T>
KernelResult float_between_closed(const ZarnelVector& v, physical_t<T> lo, physical_t<T> hi);

// Slot 20: left row OP right row under the total order. Lengths are checked
// first. A right operand that is a constant without validity goes to the
// body of op with its stored value as the scalar; failing that, such a left
// operand goes to the body of the mirrored operator. Every other pair is
// compared row by row through both selections, with validity_and of both.
template <ZarnelType T>
KernelResult fp_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);
template <ZarnelType T>
KernelResult fp_compare_vector_eq(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult fp_compare_vector_ne(const ZarnelVector& left, const ZarnelVector& right);

}  // namespace zarnel
