// The fixed-size records of a version-2 file and its constants. Version 2 is
// read and never written; the grammar that strings these records together
// is described and parsed by read/v2_reader.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tovik/src/format/record_fields.h"

namespace tovik::v2 {

inline constexpr uint16_t kLayoutVersion = 2;
// "TVKI" read as a little-endian u32, as in version 3.
inline constexpr uint32_t kFooterMagic = 0x494B5654;
// The data regions start after the envelope's 16-byte head.
inline constexpr uint64_t kDataRegionStart = 16;
// Bit 8 of a statistics record's first word announces a sketch.
inline constexpr uint32_t kSketchFlag = 0x100;
inline constexpr size_t kSketchHeaderEnd = 64;  // the image, then u32 k and u32 n
inline constexpr size_t kSketchKOffset = 56;
inline constexpr size_t kSketchCountOffset = 60;
// Nesting limit of column entries (the top level is depth 0).
inline constexpr int32_t kMaxEntryDepth = 32;
// The most rows a row group may hold, the limit of every vector.
inline constexpr uint64_t kMaxRowGroupRows = uint64_t{1} << 31;

// File footer header, 56 bytes.
//   0 u32 magic "TVKI" | 4 u16 layout (2) | 6 u16 reserved | 8 u64 row_count |
//   16 u32 row_group_count | 20 u32 column_count | 24 16 file_uuid |
//   40 u64 created_at_unix_us | 48 u32 writer_tag_length | 52 u32 never read
struct FileFooterHeader {
  static constexpr size_t kBytes = 56;
  uint32_t magic = 0;
  uint16_t layout = 0;
  uint16_t reserved = 0;
  uint64_t row_count = 0;
  uint32_t row_group_count = 0;
  uint32_t column_count = 0;
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  uint32_t writer_tag_length = 0;
  uint32_t unread = 0;

  static FileFooterHeader decode(const uint8_t* p);  // reads kBytes at p
};
using FileFooterHeaderLayout =
    RecordFields<FileFooterHeader, &FileFooterHeader::magic, &FileFooterHeader::layout, &FileFooterHeader::reserved,
                 &FileFooterHeader::row_count, &FileFooterHeader::row_group_count, &FileFooterHeader::column_count,
                 &FileFooterHeader::file_uuid, &FileFooterHeader::created_at_unix_us,
                 &FileFooterHeader::writer_tag_length, &FileFooterHeader::unread>;
inline FileFooterHeader FileFooterHeader::decode(const uint8_t* p) { return FileFooterHeaderLayout::read(p); }

// One row-group directory entry, 56 bytes.
//   0 u64 row_count | 8 u64 first_row | 16 u64 data_offset |
//   24 u64 data_length | 32 u64 footer_offset | 40 u64 footer_checksum |
//   48 u32 footer_length | 52 u32 reserved
struct RowGroupEntry {
  static constexpr size_t kBytes = 56;
  uint64_t row_count = 0;
  uint64_t first_row = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint64_t footer_offset = 0;
  uint64_t footer_checksum = 0;
  uint32_t footer_length = 0;
  uint32_t reserved = 0;

  static RowGroupEntry decode(const uint8_t* p);
};
using RowGroupEntryLayout =
    RecordFields<RowGroupEntry, &RowGroupEntry::row_count, &RowGroupEntry::first_row, &RowGroupEntry::data_offset,
                 &RowGroupEntry::data_length, &RowGroupEntry::footer_offset, &RowGroupEntry::footer_checksum,
                 &RowGroupEntry::footer_length, &RowGroupEntry::reserved>;
inline RowGroupEntry RowGroupEntry::decode(const uint8_t* p) { return RowGroupEntryLayout::read(p); }

// Row-group footer header, 48 bytes.
//   0 u64 row_count | 8 u32 column_count | 12 u32 section_count |
//   16 24 never read | 40 u32 writer_tag_length | 44 u32 never read
struct RowGroupFooterHeader {
  static constexpr size_t kBytes = 48;
  uint64_t row_count = 0;
  uint32_t column_count = 0;
  uint32_t section_count = 0;
  std::array<uint8_t, 24> unread0{};
  uint32_t writer_tag_length = 0;
  uint32_t unread1 = 0;

  static RowGroupFooterHeader decode(const uint8_t* p);
};
using RowGroupFooterHeaderLayout =
    RecordFields<RowGroupFooterHeader, &RowGroupFooterHeader::row_count, &RowGroupFooterHeader::column_count,
                 &RowGroupFooterHeader::section_count, &RowGroupFooterHeader::unread0,
                 &RowGroupFooterHeader::writer_tag_length, &RowGroupFooterHeader::unread1>;
inline RowGroupFooterHeader RowGroupFooterHeader::decode(const uint8_t* p) {
  return RowGroupFooterHeaderLayout::read(p);
}

// One column entry of a row-group footer, 80 bytes, followed by the name, a
// 12-byte descriptor when has_logical is non-zero, then the children.
// vector_flags and has_logical sit in the reverse order of the chunk head's.
//   0 u32 field_id | 4 u32 name_length | 8 u32 type | 12 u8 vector_flags |
//   13 u8 has_logical | 14 u8 selection_kind | 15 u8 value_order |
//   16 u32 length | 20 u32 data_length | 24 u32 child_count |
//   28 u32 required_first | 32 u32 required_count | 36 u32 statistics_length |
//   40 u64 slot_count | 48 u64 arena_used | 56 u64 arena_bytes |
//   64 u8 payloads_elided | 65 3 never read | 68 u32 index_first |
//   72 u32 index_count | 76 u32 never read
struct ColumnEntryRecord {
  static constexpr size_t kBytes = 80;
  uint32_t field_id = 0;
  uint32_t name_length = 0;
  uint32_t type = 0;
  uint8_t vector_flags = 0;
  uint8_t has_logical = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint32_t child_count = 0;
  uint32_t required_first = 0;
  uint32_t required_count = 0;
  uint32_t statistics_length = 0;
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_bytes = 0;
  uint8_t payloads_elided = 0;
  std::array<uint8_t, 3> unread0{};
  uint32_t index_first = 0;
  uint32_t index_count = 0;
  uint32_t unread1 = 0;

  static ColumnEntryRecord decode(const uint8_t* p);
};
using ColumnEntryRecordLayout =
    RecordFields<ColumnEntryRecord, &ColumnEntryRecord::field_id, &ColumnEntryRecord::name_length,
                 &ColumnEntryRecord::type, &ColumnEntryRecord::vector_flags, &ColumnEntryRecord::has_logical,
                 &ColumnEntryRecord::selection_kind, &ColumnEntryRecord::value_order, &ColumnEntryRecord::length,
                 &ColumnEntryRecord::data_length, &ColumnEntryRecord::child_count, &ColumnEntryRecord::required_first,
                 &ColumnEntryRecord::required_count, &ColumnEntryRecord::statistics_length,
                 &ColumnEntryRecord::slot_count, &ColumnEntryRecord::arena_used, &ColumnEntryRecord::arena_bytes,
                 &ColumnEntryRecord::payloads_elided, &ColumnEntryRecord::unread0, &ColumnEntryRecord::index_first,
                 &ColumnEntryRecord::index_count, &ColumnEntryRecord::unread1>;
inline ColumnEntryRecord ColumnEntryRecord::decode(const uint8_t* p) { return ColumnEntryRecordLayout::read(p); }

}  // namespace tovik::v2
