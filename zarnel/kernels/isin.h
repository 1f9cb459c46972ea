// Set membership: slot 22 of the kernel table. Each row's value becomes a
// 64-bit key, the key is mixed with simd_hash_i64, and a valid row is a
// member when DovrinSet::probe finds that hash. The keys are those of the row
// hashes (slot 0), so a set filled with the slot-0 hashes of some rows holds
// exactly the values of those rows (the mix is one-to-one on keys):
//
//   INT8, INT16, INT32     the value sign-extended to 64 bits
//   INT64, UINT64          the 8 bytes as they are
//   UINT8, UINT16, UINT32  the value zero-extended
//   FLOAT32, FLOAT64       the raw bit pattern, zero-extended (-0 and +0,
//                          and every NaN pattern, are keys of their own)
//   INTERVAL               months * 2592000000000 + micros, wrapping
//   strings, <= 12 bytes   slot bytes 0-7 + slot bytes 8-15 * 0x9E3779B97F4A7C15
//   strings, > 12 bytes    XXH3-64 of the payload
//
// Every kernel returns the BOOL result of predicate.h for v's n rows: bit r is
// 1 for a valid row found in the set, 0 for every other row; the validity is
// v's masked copy (never dropped), or none when v has none.
//
// Shapes (fixed_int_isin and str_isin; data_length decides):
//   constant (data_length 1)   value 0 is keyed and probed once, whatever
//                              the length and validity, even for no rows
//   dictionary (1 < data_length < length)
//                              every physical value probed once into a byte
//                              map of data_length bytes, then one lookup per row
//   dense (anything else)      every valid row probed, in blocks of 1024 keys
//                              hashed with one simd_hash_i64 call
// float_isin and interval_isin always take the dense path; interval_isin gives
// no validity for n = 0. On the dense path a null row is never probed, so an
// all-null vector succeeds even against a set of capacity 0.
//
// Errors:
//   std::length_error "<kernel>: row count above 2147483648", before
//     anything is allocated;
//   std::invalid_argument "str_isin: string payloads are elided", before
//     anything is allocated when the block says payloads_elided or any of
//     its physical values (a null row's too) is a long slot carrying the
//     elided offset;
//   std::runtime_error "DovrinSet probe exhausted table capacity" from a
//     probe (a set of capacity 0 raises it at the first probe);
//   std::bad_alloc when an allocation fails.
// Every buffer allocated by then is freed. The set and the vector are only
// read; the selection is trusted (every entry, a null row's too, names a
// stored value).
#pragma once

#include <cstdint>

#include "zarnel/hash.h"
#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// INT8, INT16, INT32, INT64, UINT8, UINT16, UINT32, UINT64; the alias types
// run the INT32 and INT64 instances. INT64 and UINT64 run the same code.
template <ZarnelType T>
KernelResult fixed_int_isin(const ZarnelVector& v, const DovrinSet& set);

// FLOAT32, FLOAT64.
template <ZarnelType T>
KernelResult float_isin(const ZarnelVector& v, const DovrinSet& set);

KernelResult interval_isin(const ZarnelVector& v, const DovrinSet& set);

// VARCHAR, STRING_T63, VARBINARY, STRING_T65.
KernelResult str_isin(const ZarnelVector& v, const DovrinSet& set);

// The functions the table stores for the template instances.
template <ZarnelType T>
KernelResult fixed_int_isin_entry(const ZarnelVector& v, const DovrinSet& set) {
  return fixed_int_isin<T>(v, set);
}
template <ZarnelType T>
KernelResult float_isin_entry(const ZarnelVector& v, const DovrinSet& set) {
  return float_isin<T>(v, set);
}

}  // namespace zarnel
