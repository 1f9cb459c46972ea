// The 56-byte statistics record kept per column chunk, shared by the
// readers (which hand it out) and the writer (which fills it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tovik/src/format/record_fields.h"

namespace tovik {

// Bits of ColumnStatistics::flags. The writer sets no other bit.
inline constexpr uint32_t kStatsMinMax = 0x03;           // min_ordinal and max_ordinal, always together
inline constexpr uint32_t kStatsNullCount = 0x04;        // null_count
inline constexpr uint32_t kStatsSum = 0x08;              // sum_lo and sum_hi
inline constexpr uint32_t kStatsCarried4 = 0x10;         // the vector had flag bit 0x10
inline constexpr uint32_t kStatsCarried5 = 0x20;         // the vector had flag bits 0x10 and 0x20
inline constexpr uint32_t kStatsNdv = 0x40;              // ndv
inline constexpr uint32_t kStatsNdvExact = 0x80;         // ndv is exact (only with kStatsNdv)
inline constexpr uint32_t kStatsVersion2Sketch = 0x100;  // version-2 records only: a sketch follows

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
using ColumnStatisticsLayout =
    RecordFields<ColumnStatistics, &ColumnStatistics::flags, &ColumnStatistics::reserved,
                 &ColumnStatistics::min_ordinal, &ColumnStatistics::max_ordinal, &ColumnStatistics::null_count,
                 &ColumnStatistics::sum_lo, &ColumnStatistics::sum_hi, &ColumnStatistics::ndv>;
inline constexpr size_t kColumnStatisticsBytes = ColumnStatisticsLayout::kBytes;
static_assert(kColumnStatisticsBytes == 56);

// The stored image of s: exactly kColumnStatisticsBytes bytes.
std::array<uint8_t, kColumnStatisticsBytes> encode_statistics(const ColumnStatistics& s);
// Reads exactly kColumnStatisticsBytes bytes at p; every bit pattern is a
// record (callers judge the flags).
ColumnStatistics decode_statistics(const uint8_t* p);

}  // namespace tovik
