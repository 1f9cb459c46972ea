// The range tests of the integer types and INTERVAL: slot 21 of the kernel
// table. Each kernel tests every row of one vector against a lower and an
// upper bound, each inclusive or exclusive by its flag:
//
//   lo_inclusive  hi_inclusive  a value x passes when
//   true          true          lo <= x <= hi
//   true          false         lo <= x <  hi
//   false         true          lo <  x <= hi
//   false         false         lo <  x <  hi
//
// The bounds are used as given: never narrowed, clamped, moved by one or
// compared with each other, so lo > hi passes nothing and is no error, and a
// bound outside the element's range gives the exact answer. The flags choose
// the arm once per call; no loop tests them.
//
// Each returns the BOOL result of predicate.h for v's n rows: bit r is 1 when
// row r is valid and its value passes; a null row's bit is always 0. The
// result's validity is v's masked copy (never dropped when every row is
// valid), or null when v has none; interval_between also gives none for
// n = 0.
//
// Errors: std::length_error "<kernel>: row count above 2147483648" before
// anything is allocated; std::bad_alloc when an allocation fails, with
// nothing left allocated. No bound, flag or value is an error.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// INT8, INT16, INT32 (and 30, 41), UINT8, UINT16, UINT32: the value widened
// exactly to int64 (sign-extended, or zero-extended for the unsigned types)
// and compared signed with the int64 bounds, so UINT8 [256, 511] passes
// nothing and UINT16 [-1, 0] passes only 0. By v's shape (scalar_predicate.h):
// a constant tested once, a dictionary once per physical value, any other
// vector eight rows to a byte, in place when the identity flag is set and
// data_length >= length, through the selection otherwise. A selection entry
// at or past data_length reads no value and gives its row a 0 bit.
template <ZarnelType T>
KernelResult fixed_int_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);

// INT64 (and 5, 40, 42): the same kernel over the stored signed 64-bit values.
KernelResult i64_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);

// UINT64: values and bounds compared unsigned, by v's shape as the kernels
// above (the unsigned order is the signed one with the top bits flipped).
KernelResult u64_between(const ZarnelVector& v, uint64_t lo, uint64_t hi, bool lo_inclusive, bool hi_inclusive);

// Slot 21 of UINT64: the bounds' bits passed on unchanged, so a bound of -1
// is 2^64 - 1.
inline KernelResult u64_between_entry(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive,
                                      bool hi_inclusive) {
  return u64_between(v, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), lo_inclusive, hi_inclusive);
}

// INTERVAL (16 bytes: int64 months, then int64 micros): the order key
// months * 2592000000000 + micros, computed wrapping in 64 bits and read as
// int64, compared signed with the bounds; the compare and order-key kernels
// of INTERVAL order by the same key (interval_order_key_of). By v's shape as
// the kernels above, the dense rows eight to a byte without lane tests.
KernelResult interval_between(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive, bool hi_inclusive);

// The order key of one interval: 30 days of microseconds per month, wrapping.
constexpr int64_t interval_order_key_of(int64_t months, int64_t micros) {
  constexpr uint64_t kMicrosPerMonth = 2592000000000ull;
  return static_cast<int64_t>(static_cast<uint64_t>(months) * kMicrosPerMonth + static_cast<uint64_t>(micros));
}

}  // namespace zarnel
