// The version-2 reader. Version 2 is the older layout, read and never
// written. It describes a file in two levels: one file footer (identity,
// a directory of row groups, the schema, the cluster spec and per-row-group
// statistics with optional sketches) and one footer per row group (column
// entries, section entries, statistics). Version 2 is read from whole
// buffers only.
//
// A version-2 file, all integers little-endian, all offsets absolute:
//   [0, 16)                the head, version 2
//   from 16                per row group: its data region (its sections) and,
//                          at or after the end of that region, its footer
//   [F, F + footer_length) the file footer
//   [size - 24, size)      the tail, version 2
//
// File footer, read front to back by one cursor:
//   FileFooterHeader (56), writer tag, RowGroupEntry (56) × row groups,
//   per top-level column a schema tree, the cluster spec, then per row
//   group, per column node in pre-order: u32 L and L statistics bytes
//   (row group first; version 3 stores them node first). Bytes after the
//   last record are not examined.
//
// Row-group footer, at the directory entry's footer_offset, checksummed by
// its footer_checksum:
//   RowGroupFooterHeader (48), writer tag, ColumnEntry trees (80 bytes,
//   name, optional 12-byte descriptor, children) in pre-order,
//   SectionEntry (48) × sections, then per column node in pre-order its
//   statistics record of statistics_length bytes (no length prefix).
//
// Statistics record (both levels): the 56-byte ColumnStatistics image (a
// shorter record supplies its first L bytes, the rest is zero); when bit 8
// of its first word is set, a sketch follows: u32 k at 56, u32 n at 60 and
// n u64 hashes from 64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovik/src/metadata.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/read/schema.h"
#include "tovik/src/read/section.h"
#include "tovik/src/record_fields.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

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

// One column node's statistics in one row group of the file footer.
struct NodeStatistics {
  bool present = false;  // L > 0 and the record parsed
  std::array<uint8_t, kColumnStatisticsBytes> image{};
  uint32_t k = 0;
  bool has_sketch = false;
  std::vector<uint64_t> hashes;
};

// A parsed file footer.
struct FileFooter {
  FileFooterHeader header;
  std::string writer_tag;
  std::vector<RowGroupEntry> directory;
  std::vector<footer::ParsedSchema> schema;  // one tree per top-level column
  std::vector<SortKey> cluster_keys;
  std::vector<std::vector<NodeStatistics>> statistics;  // [row group][column node]
};

// What a version-2 FileReader keeps: the row-group directory, copied from
// the file footer when the reader opens and never changed afterwards.
struct ReaderState {
  std::vector<RowGroupEntry> directory;
};

// One parsed column entry of a row-group footer.
struct ColumnEntry {
  ColumnEntryRecord record;
  std::string name;
  LogicalType logical{};  // zero unless record.has_logical
  StatisticsSlot statistics;
  std::vector<ColumnEntry> children;
};

// A parsed row-group footer with the chunk nodes that decode it. The
// resolver points at the byte source, the section entries and the label of
// this same record, and every chunk node at the resolver, so the record
// stays where it was built until its chunk nodes are no longer used.
struct RowGroupFooter {
  RowGroupFooterHeader header;
  std::string writer_tag;
  std::vector<ColumnEntry> columns;  // top-level entries
  std::vector<SectionEntry> sections;
  chunk::ByteSource source;
  std::unique_ptr<chunk::SectionResolver> resolver;
  std::string label;  // "row group <i>'s region"
  std::vector<chunk::ChunkNode> nodes;  // one per top-level entry

  RowGroupFooter() = default;
  RowGroupFooter(const RowGroupFooter&) = delete;
  RowGroupFooter& operator=(const RowGroupFooter&) = delete;
};

// Parses and checks the file footer [footer, footer + length), which starts
// at file offset footer_offset (F, the bound of every region check). Reads
// only those bytes, each field once. Every count is checked against the
// bytes that remain before anything sized by it is allocated. On failure
// *out holds what was parsed so far; discard it.
Status parse_file_footer(const uint8_t* footer, uint32_t length, uint64_t footer_offset, FileFooter* out);

// Reads one statistics record of `length` bytes: its first min(length, 56)
// bytes into `image` (56 bytes, zero beforehand) and, when the sketch bit is
// set, k and the hashes. `label` names the record in messages.
Status parse_sketch_statistics(const uint8_t* record, uint32_t length, const char* label, uint8_t* image,
                               bool* has_sketch, uint32_t* k, std::vector<uint64_t>* hashes);

// Parses the file footer, footer_length bytes at `footer` (the envelope
// check's verified copy of [footer_offset, footer_offset + footer_length)),
// and fills *out and, when state is not null, *state. Neither is written on
// failure.
Status read_metadata(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset, FileMetadata* out,
                     ReaderState* state);

// Checksums, checks and parses the footer of row group `row_group`, whose
// directory entry is `entry` (checked against the file footer's offset, so
// the footer and the data region lie inside the file), and builds its chunk
// nodes over the row group's data region. The footer's bytes are copied once;
// the checksum and the parse read only the copy. *out must be freshly
// constructed.
Status parse_row_group_footer(const uint8_t* file, const RowGroupEntry& entry, uint32_t row_group,
                              RowGroupFooter* out);

// One column entry tree at the cursor; top-level entries at depth 0.
Status parse_column_entry(footer::Cursor* cursor, ColumnEntry* out, int32_t depth);

// The statistics record of `entry` and then of its children, in pre-order.
Status parse_statistics(footer::Cursor* cursor, ColumnEntry* entry);

// Fills a chunk node (and its children) from a parsed entry.
void chunk_head_from_entry(const ColumnEntry& entry, const chunk::SectionResolver* resolver, chunk::ChunkNode* out);

// The metadata of every top-level column of one row group. `file_footer_bytes` is the
// envelope check's verified copy of the file footer; the row group's own
// footer and sections are read from `file`.
Status read_row_group_metadata(const uint8_t* file, const uint8_t* file_footer_bytes, uint32_t footer_length,
                               uint64_t footer_offset, uint32_t row_group, RowGroupMetadata* out);

// One row group of a whole-file reader into a batch.
Status read_morsel_at(const uint8_t* file, const ReaderState& state, uint32_t row_group, const ReadOptions& options,
                      CxxMorsel* out);

}  // namespace tovik::v2
