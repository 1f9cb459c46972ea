// Bitwise kernels: slots 35 to 40 of the kernel table, for INT8, INT16,
// INT32 and INT64 only (the alias and unsigned types leave them empty).
//
//   slot  kernel        element of the result
//   35    bi_and_tmpl   left AND right
//   36    bi_or_tmpl    left OR right
//   37    bi_xor_tmpl   left XOR right
//   38    bitwise_not   complement of v
//   39    bitwise_shl   left shifted left by right, wrapping in two's complement
//   40    bitwise_shr   left shifted right by right, copying the sign bit
//
// Row i of an operand is data[selection[i]], whatever its shape (a constant
// operand gives its one value to every row). And, or, xor and complement
// compute every row, null rows included, from the values they hold. A shift
// row null in either operand is 0 and its count is not looked at; on a row
// valid in both, a count outside 0 .. width - 1 (negative ones included) is
// an error.
//
// The result is dense: n = length values of the operands' width (one unset
// value when n is 0), the shared identity selection, data_length = length =
// n, flags 3, type INT8 .. INT64 by width whatever the operands' type says.
// Its validity is taken byte for byte, bits past the last row included, and
// is never dropped, even when every row is valid:
//   no operand with validity     none
//   exactly one (or bitwise_not) a copy of its first ceil(n / 8) bytes
//   both                         the byte-wise AND of their first ceil(n / 8)
// in a buffer of at least one byte (zeroed when n is 0).
//
// Errors:
//   std::invalid_argument "<kernel>: length mismatch" when two operands have
//     different lengths, before anything is allocated;
//   std::length_error "<kernel>: row count above 2147483648", before anything
//     is allocated;
//   std::invalid_argument "bitwise_shl: shift count out of range" (or
//     bitwise_shr) for the first valid row whose count is out of range;
//   std::bad_alloc when an allocation fails.
// Nothing allocated stays behind. Selections are trusted.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// T is INT8, INT16, INT32 or INT64.
template <ZarnelType T>
KernelResult bi_and_tmpl(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult bi_or_tmpl(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult bi_xor_tmpl(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult bitwise_not(const ZarnelVector& v);
template <ZarnelType T>
KernelResult bitwise_shl(const ZarnelVector& left, const ZarnelVector& right);
template <ZarnelType T>
KernelResult bitwise_shr(const ZarnelVector& left, const ZarnelVector& right);

}  // namespace zarnel
