// Sum, minimum and maximum of the integer types: slots 1 to 3 of the kernel
// table. (The floating-point aggregates have slots of their own.)
//
// Every kernel reduces the valid rows of v (all rows when v has no validity
// bitmap) to one value widened to 64 bits, signed for the signed types and
// unsigned for the unsigned ones, writes it to *out and returns the number of
// valid rows, so that a caller can tell an empty or all-null input from a
// real result. Row i reads physical value selection[i]: a value that several
// rows select counts once per row.
//
//   sum        wraps modulo 2^64; 0 when no row is valid
//   min, max   the least / greatest value; with no valid row the start value:
//              min starts at the type's largest value, max at its smallest
//
// i64_min and i64_max also trust an ordered dictionary: when v has fewer
// physical values than rows and flags bits 2 and 3 are both set, its first
// physical value is the minimum and its last the maximum, read without
// visiting the rows (when at least one row is valid).
//
// The kernels keep no state and allocate nothing. The only error is a vector
// of more than 2^31 rows, refused before any row is read with
// std::length_error "<kernel>: row count above 2147483648". The vector must
// keep its invariants (every selection entry below data_length).
#pragma once

#include <cstdint>
#include <type_traits>

#include "zarnel/kernels/physical.h"
#include "zarnel/vector.h"

namespace zarnel {

// What an aggregate of type T writes: int64_t or uint64_t.
template <ZarnelType T>
using aggregate_out_t = std::conditional_t<std::is_signed_v<physical_t<T>>, int64_t, uint64_t>;

// INT8, INT16, INT32 (and 30, 41), UINT8, UINT16, UINT32.
template <ZarnelType T>
uint32_t fixed_int_sum(const ZarnelVector& v, aggregate_out_t<T>* out);
template <ZarnelType T>
uint32_t fixed_int_min(const ZarnelVector& v, aggregate_out_t<T>* out);
template <ZarnelType T>
uint32_t fixed_int_max(const ZarnelVector& v, aggregate_out_t<T>* out);

// INT64 (and 5, 40, 42).
uint32_t i64_sum(const ZarnelVector& v, int64_t* out);
uint32_t i64_min(const ZarnelVector& v, int64_t* out);
uint32_t i64_max(const ZarnelVector& v, int64_t* out);

// UINT64. These read every row through the selection, also when the
// identity flag is set.
uint32_t u64_sum(const ZarnelVector& v, uint64_t* out);
uint32_t u64_min(const ZarnelVector& v, uint64_t* out);
uint32_t u64_max(const ZarnelVector& v, uint64_t* out);

// The kernel table's form of an aggregate with an unsigned result: the same
// kernel, its result's bits stored into a signed 64-bit value unchanged.
template <uint32_t (*Kernel)(const ZarnelVector&, uint64_t*)>
uint32_t aggregate_entry(const ZarnelVector& v, int64_t* out) {
  uint64_t bits = 0;
  const uint32_t count = Kernel(v, &bits);
  *out = static_cast<int64_t>(bits);
  return count;
}

}  // namespace zarnel
