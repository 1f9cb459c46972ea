// Dictionary encode of the fixed-width types (slot 18), and the INTERVAL
// compaction that slot 18 holds for INTERVAL.
//
// Dictionary encode (v): the distinct values of v's valid rows, in the order
// in which the rows first show them, and one 32-bit code per row. Every input
// shape goes through the same row walk, so a dictionary input is encoded
// afresh (unused entries drop, equal entries merge). Values are told apart by
// their key, which is also their map hash:
//   integers        the value sign-extended (signed) or zero-extended to 64 bits
//   FLOAT32/64      the bit pattern zero-extended: +0 and -0 are two entries,
//                   NaNs with different payloads several; nothing is
//                   canonicalised
//   INT128_T103     the 16 bytes; hash lo ^ (hi * 0x100000001b3), wrapping
// This hash belongs to the dictionary map alone; it is not the row hash of
// slot 0 and must not be replaced by it.
//
// Result, by case (flags always 0, type the kernel's own):
//   n = 0           one zero value, no validity, zarnel_identity_sel(0)
//                   (not owned), data_length 0, length 0
//   every row null  one zero value, the validity's (n + 7) / 8 bytes as they
//                   are, zarnel_zero_sel(n) (not owned), data_length 1
//   otherwise       the d distinct values, n owned codes (a null row's 0), the
//                   validity's (n + 7) / 8 bytes as they are, data_length d
//
// interval_compact (v): the valid rows of an INTERVAL vector in row order,
// dense, without validity: identity selection over c rows, flags 3 (flags 0
// and one zero value for n = 0).
//
// Errors: std::length_error "<kernel>: row count above 2147483648" before
// anything is allocated; std::bad_alloc when an allocation (result buffers,
// the map or the list of values) fails, with everything freed.
#pragma once

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64.
template <ZarnelType T>
KernelResult fixed_int_dictionary_encode(const ZarnelVector& v);
// FLOAT32, FLOAT64.
template <ZarnelType T>
KernelResult float_dictionary_encode(const ZarnelVector& v);
KernelResult i64_dictionary_encode(const ZarnelVector& v);
KernelResult int128_dictionary_encode(const ZarnelVector& v);

KernelResult interval_compact(const ZarnelVector& v);

}  // namespace zarnel
