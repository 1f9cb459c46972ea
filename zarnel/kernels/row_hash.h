// Row hashes: slot 0 of the kernel table. Every logical row of a vector gets
// one 64-bit hash, the mix (simd_hash_i64) of a 64-bit key formed from the
// row's value; a null row takes kNullRowKey instead. Version-3 files store
// these hashes in their sketches, so equal values of one type must hash alike
// on every build: the keys below are part of the file format.
//
//   INT8, INT16, INT32     the value sign-extended to 64 bits
//   INT64                  the value
//   UINT8 .. UINT64        the value zero-extended to 64 bits
//   FLOAT32, FLOAT64       the bit pattern, zero-extended (-0.0 and NaNs kept)
//   BOOL                   0 or 1
//   INTERVAL               months * 2592000000000 + microseconds, wrapping
//   INT128_T103            lo when the value fits 64 bits (hi is lo's sign),
//                          else lo ^ (hi * 0x9E3779B97F4A7C15), wrapping
//   strings, <= 12 bytes   a + b * 0x9E3779B97F4A7C15, wrapping, where a and b
//                          are slot bytes 0..7 and 8..15 read little-endian
//   strings, > 12 bytes    XXH3-64 (no seed, default secret) of the payload
//
// Every kernel: v, out (at least n entries), n (at most v.length). out[i]
// receives the hash of logical row i for i < n; with n 0 nothing is read or
// written. The vector must keep its invariants (every selection entry below
// data_length, payloads inside the arena). Reentrant; the only scratch space
// is a block of keys on the stack (and, for a dictionary-shaped string
// vector, one key per physical value on the heap).
//
// No kernel throws, except str_hash_rows, which refuses a vector whose
// payloads are elided: std::invalid_argument
// "str_hash_rows: string payloads are elided", raised before it allocates or
// writes out, when the block's payloads_elided flag is set or any of its
// physical values (read by the rows hashed or not) is a long slot without an
// arena offset.
#pragma once

#include <cstdint>

#include "zarnel/vector.h"

namespace zarnel {

// The key of a null row; its hash is 0x73d59cff8f94d86c.
inline constexpr uint64_t kNullRowKey = 0x4c3f95a36ab8eccaull;
// One month in microseconds (30 days), the INTERVAL key's month weight.
inline constexpr uint64_t kMicrosPerMonth = 2592000000000ull;

// INT8, INT16, INT32, UINT8, UINT16, UINT32, UINT64.
template <ZarnelType T>
void fixed_int_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);
// INT64 (and 5, 40, 42).
void i64_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);
// FLOAT32, FLOAT64.
template <ZarnelType T>
void float_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);
void bool_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);
void interval_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);
void int128_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);
// VARCHAR, STRING_T63, VARBINARY, STRING_T65.
void str_hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);

}  // namespace zarnel
