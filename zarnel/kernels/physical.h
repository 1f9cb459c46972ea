// What the kernels share about reading a vector: the C type of one physical
// value of each fixed-width type, an alignment-free load, the validity bit of
// a row, and when the identity flag may stand in for the selection.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zarnel/vector.h"

namespace zarnel {

// The C type of one physical value. Only the types that own kernels appear;
// the alias types (5, 30, 40, 41, 42) run the kernels of INT32 or INT64.
template <ZarnelType T>
struct Physical;
template <>
struct Physical<INT8> {
  using type = int8_t;
};
template <>
struct Physical<INT16> {
  using type = int16_t;
};
template <>
struct Physical<INT32> {
  using type = int32_t;
};
template <>
struct Physical<INT64> {
  using type = int64_t;
};
template <>
struct Physical<UINT8> {
  using type = uint8_t;
};
template <>
struct Physical<UINT16> {
  using type = uint16_t;
};
template <>
struct Physical<UINT32> {
  using type = uint32_t;
};
template <>
struct Physical<UINT64> {
  using type = uint64_t;
};
template <>
struct Physical<FLOAT32> {
  using type = float;
};
template <>
struct Physical<FLOAT64> {
  using type = double;
};

template <ZarnelType T>
using physical_t = typename Physical<T>::type;

// Physical value `index` of a buffer of C values. Goes through memcpy so that
// a view onto an unaligned buffer is still read correctly.
template <class C>
inline C load_value(const void* data, uint64_t index) {
  static_assert(std::is_trivially_copyable_v<C>);
  C value;
  std::memcpy(&value, static_cast<const uint8_t*>(data) + index * sizeof(C), sizeof(C));
  return value;
}

// Bit `row` of a bitmap (least significant bit first): the validity of a
// row, or a BOOL value.
inline bool bit_at(const uint8_t* bits, uint64_t row) { return ((bits[row >> 3] >> (row & 7)) & 1u) != 0; }

// The number of 1 bits among the first n bits of a bitmap; the bits past n
// are ignored.
inline uint32_t count_set_bits(const uint8_t* bits, uint32_t n) {
  const uint32_t whole_bytes = n / 8;
  uint32_t count = 0;
  uint32_t i = 0;
  for (; i + 8 <= whole_bytes; i += 8)
    count += static_cast<uint32_t>(__builtin_popcountll(load_value<uint64_t>(bits + i, 0)));
  for (; i < whole_bytes; ++i) count += static_cast<uint32_t>(__builtin_popcount(bits[i]));
  if (n % 8 != 0) count += static_cast<uint32_t>(__builtin_popcount(bits[whole_bytes] & ((1u << (n % 8)) - 1)));
  return count;
}

// True when logical row i may be read as physical value i: the identity flag
// alone is not trusted unless every row has its physical value.
inline bool reads_identity(const ZarnelVector& v) { return (v.flags & SEL_IDENTITY) != 0 && v.data_length >= v.length; }

}  // namespace zarnel
