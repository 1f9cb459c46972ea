/*
 * Converts a column chunk's statistics record to and from its fixed-size stored bytes through
 * ColumnStatisticsLayout's field list.
 */
#include "tovik/src/format/column_statistics.h"

namespace tovik {

std::array<uint8_t, kColumnStatisticsBytes> encode_statistics(const ColumnStatistics& s) {
  std::array<uint8_t, kColumnStatisticsBytes> b{};
  ColumnStatisticsLayout::encode(s, b.data());
  return b;
}

ColumnStatistics decode_statistics(const uint8_t* p) { return ColumnStatisticsLayout::read(p); }

}  // namespace tovik
