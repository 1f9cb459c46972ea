// The records through which the reader reports a file: its schema, row
// groups, statistics slots, sketches and per-row-group column metadata, and
// the caller's choice of columns to read. Records only; the readers that fill
// them live elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovik/src/format/column_statistics.h"
#include "tovik/src/format/record_fields.h"
#include "zarnel/vector.h"

namespace tovik {

// One column node's statistics for one row group: a presence byte, then the
// statistics image exactly as stored (zero-filled when absent or shorter).
struct StatisticsSlot {
  uint8_t present = 0;
  uint8_t image[kColumnStatisticsBytes] = {};
};
static_assert(sizeof(StatisticsSlot) == 1 + kColumnStatisticsBytes);

inline constexpr size_t kZoneMapHeaderBytes = 8;
inline constexpr size_t kZoneBytes = 16;
inline constexpr int64_t kAllNullZoneMin = INT64_MAX;
inline constexpr int64_t kAllNullZoneMax = INT64_MIN;

// The zone map of one column chunk as a reader reports it.
struct ZoneMap {
  uint32_t chunk_rows = 0;                          // 0: the chunk has no zone map
  std::vector<std::pair<int64_t, int64_t>> chunks;  // {min_ordinal, max_ordinal} per zone, in zone order
};

// One cluster key, 8 bytes, the same in memory and on disk. Any non-zero
// byte counts as true; the bytes are kept exactly as read.
//   0 u32 column | 4 u8 descending | 5 u8 nulls_first | 6 u16 reserved
struct SortKey {
  uint32_t column = 0;  // ordinal of a top-level column
  uint8_t descending = 0;
  uint8_t nulls_first = 0;  // set exactly when descending is not
  uint16_t reserved = 0;
};
using SortKeyLayout =
    RecordFields<SortKey, &SortKey::column, &SortKey::descending, &SortKey::nulls_first, &SortKey::reserved>;
static_assert(SortKeyLayout::kBytes == 8);

// One schema node.
struct ColumnSchema {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;  // ZarnelType
  bool has_logical = false;
  LogicalType logical{};               // meaningful when has_logical
  std::vector<ColumnSchema> children;  // one for ARRAY, else none
};

// Hash families of a sketch.
inline constexpr uint8_t kSketchNone = 0;
inline constexpr uint8_t kSketchMergedV2 = 1;  // a version-2 sketch merged across row groups
inline constexpr uint8_t kSketchRowHash = 2;   // the compute library's row hash

// The KMV sketch of one column node.
struct ColumnSketch {
  uint8_t hash_family = kSketchNone;
  uint32_t k = 0;
  std::vector<uint64_t> hashes;  // ascending
};

// One row group in the file's metadata.
struct RowGroupInfo {
  uint64_t row_count = 0;
  uint64_t first_row = 0;                         // rows in the row groups before it
  std::vector<StatisticsSlot> column_statistics;  // one per column node, pre-order
};

// The decoded file footer.
struct FileMetadata {
  uint16_t version = 0;  // 2 or 3
  uint64_t row_count = 0;
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;             // bytes as written, no character-set check
  std::vector<ColumnSchema> columns;  // one per top-level column
  std::vector<RowGroupInfo> row_groups;
  std::vector<SortKey> cluster_keys;
  uint32_t block_row_groups = 0;       // 0 for a version-2 file
  std::vector<ColumnSketch> sketches;  // one per column node, pre-order
};

// One column node in one row group.
struct ColumnMetadata {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;
  bool has_logical = false;
  LogicalType logical{};
  uint32_t length = 0;       // logical rows
  uint32_t data_length = 0;  // physical values
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  uint64_t byte_offset = 0;  // span of the chunk's required sections, children included
  uint64_t byte_bytes = 0;
  StatisticsSlot statistics;
  ZoneMap zone_map;
  std::vector<uint8_t> bloom;  // the whole bloom-filter section, empty when none
  std::vector<ColumnMetadata> children;
};

// One row group's metadata: its rows and every top-level column.
struct RowGroupMetadata {
  uint64_t row_count = 0;
  std::vector<ColumnMetadata> columns;
};

// The caller's choice of columns, and what the caller's bytes allow.
struct ReadOptions {
  std::vector<std::string> columns;  // top-level names in the order wanted; empty = all
  std::vector<uint8_t> length_only;  // positional with columns; empty = none
  // Set when the file's bytes may be written during the read (a writable
  // buffer that another thread can change): every checksummed run of bytes
  // is then copied out before it is hashed and used only from that copy, so
  // no value that failed its checksum is ever returned; the read costs
  // more. Left unset, the bytes are hashed and used where they are, and
  // must stay unchanged for the call.
  bool bytes_may_change = false;
};

}  // namespace tovik
