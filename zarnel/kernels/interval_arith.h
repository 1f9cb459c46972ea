// Arithmetic of INTERVAL (slots 4, 5 and 14 of its kernel-table entry):
// add and subtract two vectors, negate one. The two 64-bit lanes (months,
// micros) are combined separately with wrapping two's-complement arithmetic;
// there is no carry between them and no overflow error.
//
// Every null row holds (0, 0). The result is dense (identity selection,
// flags 3, type INTERVAL, one unset value when n is 0).
//
// interval_add, interval_sub: left OP right row by row, through both
// selections. The operands' lengths must match (std::invalid_argument
// "interval_add: length mismatch", "interval_sub: length mismatch"), checked
// before anything is allocated. The result validity is rebuilt row by row:
// none when neither operand has one (or n is 0); otherwise bit i is set when
// row i is valid in both, the bits past n are 0, and the bitmap is kept even
// when every row is valid.
//
// interval_neg: (-months, -micros) for every valid row; the validity is a
// byte-for-byte copy of the input's first ceil(n / 8) bytes, stray bits past
// n included; none when n is 0.
//
// A vector of more than 2^31 rows is refused with std::length_error
// "<kernel>: row count above 2147483648" before anything is allocated;
// allocation failure is std::bad_alloc with every buffer released.
#pragma once

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

KernelResult interval_add(const ZarnelVector& left, const ZarnelVector& right);
KernelResult interval_sub(const ZarnelVector& left, const ZarnelVector& right);
KernelResult interval_neg(const ZarnelVector& v);

}  // namespace zarnel
