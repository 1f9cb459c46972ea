/*
 * Converts ColumnStatistics to and from a fixed-offset little-endian record; decode_statistics
 * reads the offsets encode_statistics writes, so moving a field means changing both.
 */
#include "tovik/src/column_statistics.h"

#include "tovik/src/bytes.h"

namespace tovik {

std::array<uint8_t, kColumnStatisticsBytes> encode_statistics(const ColumnStatistics& s) {
  // Value-initialised, so any array bytes past offset 56 stay zero.
  std::array<uint8_t, kColumnStatisticsBytes> b{};
  store_u32(b.data() + 0, s.flags);
  store_u32(b.data() + 4, s.reserved);
  store_i64(b.data() + 8, s.min_ordinal);
  store_i64(b.data() + 16, s.max_ordinal);
  store_u64(b.data() + 24, s.null_count);
  store_u64(b.data() + 32, s.sum_lo);
  store_i64(b.data() + 40, s.sum_hi);
  store_u64(b.data() + 48, s.ndv);
  return b;
}

// No length is passed or checked: p must have at least 56 readable bytes.
ColumnStatistics decode_statistics(const uint8_t* p) {
  ColumnStatistics s;
  s.flags = load_u32(p + 0);
  s.reserved = load_u32(p + 4);
  s.min_ordinal = load_i64(p + 8);
  s.max_ordinal = load_i64(p + 16);
  s.null_count = load_u64(p + 24);
  s.sum_lo = load_u64(p + 32);
  s.sum_hi = load_i64(p + 40);
  s.ndv = load_u64(p + 48);
  return s;
}

}  // namespace tovik
