// The stored form of the 56-byte statistics record of tovik/metadata.h, kept
// per column chunk: written by the writer, read back by the readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tovik/metadata.h"
#include "tovik/src/format/record_fields.h"

namespace tovik {

using ColumnStatisticsLayout =
    RecordFields<ColumnStatistics, &ColumnStatistics::flags, &ColumnStatistics::reserved,
                 &ColumnStatistics::min_ordinal, &ColumnStatistics::max_ordinal, &ColumnStatistics::null_count,
                 &ColumnStatistics::sum_lo, &ColumnStatistics::sum_hi, &ColumnStatistics::ndv>;
static_assert(ColumnStatisticsLayout::kBytes == kColumnStatisticsBytes);

// The stored image of s: exactly kColumnStatisticsBytes bytes.
std::array<uint8_t, kColumnStatisticsBytes> encode_statistics(const ColumnStatistics& s);
// Reads exactly kColumnStatisticsBytes bytes at p; every bit pattern is a
// record (callers judge the flags).
ColumnStatistics decode_statistics(const uint8_t* p);

}  // namespace tovik
