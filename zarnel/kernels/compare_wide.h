// Compares of the INT64 group (INT64, INT64_T5, INT64_T40, INT64_T42) and of
// INTERVAL: slots 19 (row OP scalar) and 20 (left row OP right row). Each
// answers with a BOOL vector in the layout of predicate.h: bit r is 1 when
// row r is valid in the result and the test holds.
//
// INT64: signed order; operator codes 0 to 4 as CompareOp names them, every
// other code as LE. compare_scalar hands the work to the body of
// compare_scalar_body.h. compare_vector ("compare_vector: operand lengths
// must match" first) compares two constants once; hands a constant without
// validity to the body (mirrored when it is the left operand); uses a table
// of every pair of physical values when both operands are dictionaries with
// na * nb <= n; compares two operands that both read in place (identity
// flag and data_length >= length) 64 rows to a word; else walks the rows
// eight at a time. Its validity is validity_and of the operands'.
//
// INTERVAL: rows are ordered by the key months * 2592000000000 + micros,
// wrapping, compared signed; the scalar is a key. Codes above 5 are refused
// (std::invalid_argument "<kernel>: unknown op code") when the first row that
// is valid in every operand is reached, so never for no rows or all null.
// The two-vector form checks lengths first ("interval_compare_vector: length
// mismatch"). Every row is read through its selection, null rows not at all.
// The validity is rebuilt row by row: none for n = 0 or when no operand has
// one, else bit i set for rows valid in every operand, kept when all valid.
//
// Every kernel refuses more than 2^31 rows with std::length_error before
// allocating; allocation failure is std::bad_alloc with nothing left behind.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

KernelResult compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op);
KernelResult compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);

KernelResult interval_compare_scalar(const ZarnelVector& v, int64_t scalar, CompareOp op);
KernelResult interval_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);

}  // namespace zarnel
