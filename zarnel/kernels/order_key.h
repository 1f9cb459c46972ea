// Order keys: slot 41 of the kernel table. Every row of a vector maps to a
// signed 64-bit key whose order, compared as int64_t, never contradicts the
// order of the values; null rows take kNullOrderKey, the least key.
//
//   INT8, INT16, INT32     the value sign-extended
//   INT64                  the value
//   UINT8, UINT16, UINT32  the value zero-extended
//   UINT64                 the value xor 2^63 (0 keys to INT64_MIN)
//   BOOL                   0 or 1, bit selection[i] of the packed values
//   FLOAT64                the bit pattern b: b when the sign is clear, else
//                          b with its 63 low bits inverted (-1 - |b|), the
//                          IEEE totalOrder of the patterns. Unlike the float
//                          compare order, -0 keys below +0 (-1 against 0), a
//                          NaN with the sign set keys below -inf and NaNs of
//                          different patterns key apart.
//   FLOAT32                widened exactly to double, then keyed as FLOAT64
//   INTERVAL               months * 2592000000000 + micros, wrapping
//   strings                the first min(length, 8) bytes big-endian,
//                          zero-filled to 8 bytes, shifted right by one bit:
//                          a prefix key in [0, 2^63), so s < t gives
//                          key(s) <= key(t), never more
//   NULL_T101              every row is null
//
// Strings whose payloads are elided (the block's payloads_elided flag, or a
// long slot carrying the elided offset) have only their first four bytes at
// hand. Then every string of the vector, short ones too, is keyed by its
// first min(length, 4) bytes, so that keys still never contradict each
// other; no arena byte is read.
//
// Every kernel: v, out (n entries), n (at most v.length). Writes out[0 .. n)
// and nothing else, allocates nothing and throws nothing. Row i reads
// validity bit i and the value at selection[i], whatever the shape; the
// selection and, for strings, the arena offsets are trusted.
#pragma once

#include <cstdint>

#include "zarnel/vector.h"

namespace zarnel {

inline constexpr int64_t kNullOrderKey = INT64_MIN;

// INT8, INT16, INT32, INT64, UINT8, UINT16, UINT32, UINT64, FLOAT32, FLOAT64
// and BOOL; the alias types run the INT32 and INT64 instances.
template <ZarnelType T>
void order_key(const ZarnelVector& v, int64_t* out, uint32_t n);

void interval_order_key(const ZarnelVector& v, int64_t* out, uint32_t n);
// VARCHAR, STRING_T63, VARBINARY, STRING_T65.
void str_order_key(const ZarnelVector& v, int64_t* out, uint32_t n);
// NULL_T101: reads nothing of v.
void null_order_key(const ZarnelVector& v, int64_t* out, uint32_t n);

// The key of one double's bit pattern.
constexpr int64_t float64_order_key_of(uint64_t bits) {
  const uint64_t low_mask = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) >> 1;
  return static_cast<int64_t>(bits ^ low_mask);
}

}  // namespace zarnel
