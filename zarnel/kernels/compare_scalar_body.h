// The working part of the INT64 compare kernels (INT64, INT64_T5, INT64_T40,
// INT64_T42): one body per operator, each testing every row of a vector of
// signed 64-bit values against one signed 64-bit scalar as `row OP scalar`.
// They are not table entries; the compare kernels pick one by CompareOp
// (EQ eq, NE ne, GT gt, GE ge, LT lt, LE and every other code le) and return
// its result unchanged. With the constant on the left, the mirrored body
// runs (mirror_compare_op in predicate.h).
//
// Each returns the BOOL result of predicate.h for v's n rows: bit r is 1 when
// row r is valid and its value passes; the validity is v's masked copy (never
// dropped), or null when v has none. By v's shape (scalar_predicate.h): a
// constant is compared once, a dictionary once per physical value into a byte
// map of exactly data_length bytes, anything else row by row, in place when
// the identity flag is set and data_length >= length, through the selection
// otherwise. With a validity the rows are walked 64 at a time: an all-null
// word costs one test and no value reads.
//
// Errors: std::length_error "compare_scalar_<op>: row count above
// 2147483648" before anything is allocated; std::bad_alloc when an allocation
// fails, with nothing left allocated. No value or scalar is an error.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

KernelResult compare_scalar_eq(const ZarnelVector& v, int64_t scalar);
KernelResult compare_scalar_ne(const ZarnelVector& v, int64_t scalar);
KernelResult compare_scalar_gt(const ZarnelVector& v, int64_t scalar);
KernelResult compare_scalar_ge(const ZarnelVector& v, int64_t scalar);
KernelResult compare_scalar_lt(const ZarnelVector& v, int64_t scalar);
KernelResult compare_scalar_le(const ZarnelVector& v, int64_t scalar);

}  // namespace zarnel
