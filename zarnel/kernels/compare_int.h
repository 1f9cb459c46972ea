// Compares of the narrow integers, UINT64 and BOOL: slots 19 (row OP scalar)
// and 20 (left row OP right row) of the kernel table. Every kernel answers
// with a BOOL vector in the layout of predicate.h: bit r is 1 when row r is
// valid in the result and the test holds.
//
// Operator codes 0 to 4 are EQ, NE, GT, GE, LT; every other code (5 and up,
// taken as unsigned) is LE. No code is rejected.
//
// Errors, each raised before anything is allocated:
//   std::invalid_argument "<kernel>: operand lengths must match"  (two vectors)
//   std::invalid_argument "bool_compare_scalar: BOOL column requires a
//                          boolean literal (scalar must be 0 or 1)"
//   std::length_error     "<kernel>: row count above 2147483648"
// and std::bad_alloc when an allocation fails; nothing allocated stays behind.
//
// Inputs are trusted as the vector model states them: type and flags are not
// read, and every selection entry indexes a stored value. The narrow kernels
// read the values of null rows (whole groups of eight rows, every physical
// value of a dictionary), so the entries of null rows must index values too;
// the UINT64 and BOOL kernels never read a null row's entry or value.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// INT8, INT16, INT32 (and 30, 41), UINT8, UINT16, UINT32: row value OP scalar,
// the value widened exactly to int64 (sign- or zero-extended) and compared
// signed, so the scalar is never narrowed: INT8 -1 EQ 255 is false, UINT8 255
// GT -1 is true. By v's shape: a constant is tested once; a dictionary
// (1 < data_length < length) once per physical value into a byte map; any
// other vector row by row through its selection. The result's validity is
// v's, masked past the last row and never dropped.
template <ZarnelType T>
KernelResult fi_compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op);

// The same six types: left row OP right row at the type's own width, signed
// or unsigned. Two constants are compared once; every other pair of shapes
// row by row through both selections. The result's validity is
// validity_and of both operands'.
template <ZarnelType T>
KernelResult fi_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);

// UINT64: row value OP scalar, unsigned (a scalar of -1 is 2^64 - 1), one row
// at a time. The result's validity is v's, masked, never dropped.
KernelResult u64_compare_scalar(const ZarnelVector& v, uint64_t scalar, CompareOp op);

// UINT64: left row OP right row, unsigned, one row at a time. The result's
// validity is validity_and_masked of both operands'.
KernelResult u64_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);

// BOOL: row bit x OP scalar m, where m must be 0 or 1 (checked first, as
// unsigned, before anything else, also for no rows); false orders below
// true. The result's validity is rebuilt row by row and dropped when every
// row is valid (or there are no rows).
KernelResult bool_compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op);

// Slot 19 of UINT64: the scalar's bits passed on unchanged.
inline KernelResult u64_compare_scalar_entry(const ZarnelVector& v, int64_t scalar, CompareOp op) {
  return u64_compare_scalar(v, static_cast<uint64_t>(scalar), op);
}

}  // namespace zarnel
