// Column statistics: the 56-byte record kept per column chunk, the value
// ordinal that makes every orderable value comparable as one signed 64-bit
// number, and compute_statistics, which fills the record from a vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

// Bits of ColumnStatistics::flags. The writer sets no other bit.
inline constexpr uint32_t kStatsMinMax = 0x03;         // min_ordinal and max_ordinal, always together
inline constexpr uint32_t kStatsNullCount = 0x04;      // null_count
inline constexpr uint32_t kStatsSum = 0x08;            // sum_lo and sum_hi
inline constexpr uint32_t kStatsCarried4 = 0x10;       // the vector had flag bit 0x10
inline constexpr uint32_t kStatsCarried5 = 0x20;       // the vector had flag bits 0x10 and 0x20
inline constexpr uint32_t kStatsNdv = 0x40;            // ndv
inline constexpr uint32_t kStatsNdvExact = 0x80;       // ndv is exact (only with kStatsNdv)
inline constexpr uint32_t kStatsVersion2Sketch = 0x100;  // version-2 records only: a sketch follows

// Vector flag bits that statistics and ordering carry without interpreting.
inline constexpr uint8_t kVectorCarriedBit4 = 0x10;
inline constexpr uint8_t kVectorCarriedBit5 = 0x20;

// One column chunk's statistics. The footer stores exactly this image,
// little-endian:
//
//   offset  width  field
//        0  u32    flags        which fields are present (kStats*)
//        4  u32    reserved     always 0
//        8  i64    min_ordinal  smallest value ordinal over the valid rows
//       16  i64    max_ordinal  largest value ordinal over the valid rows
//       24  u64    null_count   rows whose validity bit is 0
//       32  u64    sum_lo       low 64 bits of the sum
//       40  i64    sum_hi       high 64 bits; with sum_lo one 128-bit
//                               two's-complement integer
//       48  u64    ndv          distinct values, exact or estimated
//
// Absent fields are 0.
struct ColumnStatistics {
  uint32_t flags = 0;
  uint32_t reserved = 0;
  int64_t min_ordinal = 0;
  int64_t max_ordinal = 0;
  uint64_t null_count = 0;
  uint64_t sum_lo = 0;
  int64_t sum_hi = 0;
  uint64_t ndv = 0;
};
inline constexpr size_t kColumnStatisticsBytes = 56;
static_assert(sizeof(ColumnStatistics) == kColumnStatisticsBytes);
static_assert(offsetof(ColumnStatistics, flags) == 0);
static_assert(offsetof(ColumnStatistics, reserved) == 4);
static_assert(offsetof(ColumnStatistics, min_ordinal) == 8);
static_assert(offsetof(ColumnStatistics, max_ordinal) == 16);
static_assert(offsetof(ColumnStatistics, null_count) == 24);
static_assert(offsetof(ColumnStatistics, sum_lo) == 32);
static_assert(offsetof(ColumnStatistics, sum_hi) == 40);
static_assert(offsetof(ColumnStatistics, ndv) == 48);

// The stored image of s: exactly kColumnStatisticsBytes bytes.
std::array<uint8_t, kColumnStatisticsBytes> encode_statistics(const ColumnStatistics& s);
// Reads exactly kColumnStatisticsBytes bytes at p; every bit pattern is a
// record (callers judge the flags).
ColumnStatistics decode_statistics(const uint8_t* p);

// Which statistics a physical type has. Min/max: the integer, float,
// INTERVAL, BOOL and VARCHAR/STRING_T63/VARBINARY types. Sum: the signed and
// unsigned integer types 1-5 and 104-107.
bool type_has_min_max(ZarnelType type);
bool type_has_sum(ZarnelType type);

// The value ordinal of the physical value at data position `pos`: a signed
// 64-bit number that follows the values' order (equal values, equal
// ordinals; distinct values may share one):
//   signed integers         the value sign-extended
//   UINT8/16/32             the value zero-extended
//   UINT64                  the value with its top bit inverted
//   FLOAT64                 the bits b as signed; for negative b, (not b)
//                           with the sign bit set, so -0.0 is -1, +0.0 is 0,
//                           NaN with a clear sign above +inf and NaN with
//                           the sign set below -inf
//   FLOAT32                 widened to FLOAT64
//   INTERVAL                months * 2,592,000,000,000 + microseconds,
//                           wrapping
//   BOOL                    the value's bit
//   VARCHAR/T63/VARBINARY   the first min(length, 8) bytes, most
//                           significant first, left-aligned in 64 bits,
//                           shifted right by one (never negative)
// `values` is the vector's data: the bitmap for BOOL, the StringData block
// for strings. Returns false, storing nothing, when the type has no ordinal,
// `values` is null, or a string's bytes are unavailable (payloads elided,
// position past the block's slots, or bytes outside the used arena).
// Fixed-width positions are not range-checked: pass positions taken from a
// checked selection.
bool value_ordinal(const void* values, ZarnelType type, uint32_t pos, int64_t* out);

// value_ordinal on the vector's values and type; also false when pos is not
// below v.data_length. The logical type is not consulted.
bool column_ordinal_at(const ZarnelVector& v, const LogicalType* logical, uint32_t pos, int64_t* out);

// Fills *out from the column's vector: null count (every row for
// NULL_T101), the carried flag bits 0x10/0x20, minimum and maximum value
// ordinals over the valid rows, and the 128-bit sum of an integer column.
// ndv is left 0 for the caller, who knows whether the column was ordered.
//
// `ordered_values`/`ordered_count` are the sorted distinct values of an
// ordered fixed-width column, laid out as the column's values; when given,
// the minimum and maximum come from the first and last of them instead of a
// scan. Float columns always scan, because the value order puts -0.0 after
// +0.0 and every NaN last, which the ordinals do not; string columns ignore
// them.
//
// Allocates nothing; *out is written only on success. Fails only with code
// 7: a null output, a null selection on a vector with rows, a null
// (non-string) values buffer with data_length above 0, or a valid row whose
// selection entry is not below data_length. The logical type is not consulted; the name is used
// only in messages.
TOVIK_EXPORT Status compute_statistics(const ZarnelVector& v, const LogicalType* logical, const std::string& name,
                                       ColumnStatistics* out, const void* ordered_values, uint32_t ordered_count);

}  // namespace tovik
