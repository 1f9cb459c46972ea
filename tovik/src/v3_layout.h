// The version-3 file layout, shared by the reader and the writer: the order
// of the regions, the alignment of sections, and every fixed-size record of a
// directory block and of the footer, each with its byte table, its size and
// little-endian encode and decode helpers. Nothing else in the library knows
// a record's offsets.
//
// A version-3 file, in order:
//   head            [0, 16)       the envelope's head
//   data runs       from 16       per column node in ordinal order: its
//                                 directory block (unaligned), then its
//                                 required sections, each at a multiple of 64
//   index run                     per node, per row group: its index
//                                 sections, each at a multiple of 64
//   footer          [F, F + L)    unaligned, right after the last byte above
//   tail            [F + L, +24)  the envelope's tail
// Every byte that belongs to none of these is a zero. Fill is at most 63
// bytes at a time, and it may stand right before the footer as well as
// before a section: a section of 0 stored bytes still rounds the offset up to
// a multiple of 64 and takes that offset, so when the last section placed is
// empty, the footer follows zeros. Nothing that reads or patches a file may
// assume that F is the end of the last section's bytes. The data region is
// [16, F).
//
// The footer, records back to back with no fill:
//   FooterHeader, writer tag, RowGroupEntry × row groups,
//   per top-level column its SchemaEntry tree in pre-order (each entry
//   followed by its name and, when has_logical, a 12-byte descriptor),
//   the cluster spec (u32 header, SortKey × keys),
//   per column node in pre-order: ColumnSummary, block extents × blocks,
//   SketchHeader, u64 hashes × n,
//   per node, per row group: u32 length L and L statistics bytes.
//
// A directory block: DirectoryHeader, ChunkRecord × chunks, then the node's
// 48-byte section entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/format.h"
#include "tovik/src/metadata.h"
#include "tovik/src/records.h"
#include "zarnel/vector.h"

namespace tovik {

namespace layout_detail {
struct FieldSpan {
  size_t offset;
  size_t width;
};
// True when the fields follow each other without gap or overlap from 0 and
// the last one ends at `total`: the check behind every byte table below.
constexpr bool tiles(std::initializer_list<FieldSpan> fields, size_t total) {
  size_t at = 0;
  for (const FieldSpan& f : fields) {
    if (f.offset != at) return false;
    at += f.width;
  }
  return at == total;
}
}  // namespace layout_detail

// The 12-byte LogicalType descriptor as stored after a schema entry.
//   0 u8 kind | 1 u8 unit | 2 i16 offset_minutes | 4 u8 precision |
//   5 u8 scale | 6 2 reserved | 8 u32 dimension
struct LogicalTypeLayout {
  static constexpr size_t kKind = 0, kUnit = 1, kOffsetMinutes = 2, kPrecision = 4, kScale = 5, kReserved = 6,
                          kDimension = 8, kBytes = 12;
};
static_assert(layout_detail::tiles({{LogicalTypeLayout::kKind, 1},
                                    {LogicalTypeLayout::kUnit, 1},
                                    {LogicalTypeLayout::kOffsetMinutes, 2},
                                    {LogicalTypeLayout::kPrecision, 1},
                                    {LogicalTypeLayout::kScale, 1},
                                    {LogicalTypeLayout::kReserved, 2},
                                    {LogicalTypeLayout::kDimension, 4}},
                                   LogicalTypeLayout::kBytes));

// One cluster key, 8 bytes (tovik::SortKey).
//   0 u32 column | 4 u8 descending | 5 u8 nulls_first | 6 u16 reserved
struct SortKeyLayout {
  static constexpr size_t kColumn = 0, kDescending = 4, kNullsFirst = 5, kReserved = 6, kBytes = 8;
};
static_assert(layout_detail::tiles({{SortKeyLayout::kColumn, 4},
                                    {SortKeyLayout::kDescending, 1},
                                    {SortKeyLayout::kNullsFirst, 1},
                                    {SortKeyLayout::kReserved, 2}},
                                   SortKeyLayout::kBytes));

void encode(const LogicalType& v, uint8_t* out);
void decode(const uint8_t* in, LogicalType* out);
void encode(const SortKey& v, uint8_t* out);
void decode(const uint8_t* in, SortKey* out);

namespace v3 {

// Sections start at multiples of this; the bytes skipped are zeros.
inline constexpr uint64_t kSectionAlignment = 64;
// The data region starts right after the envelope's head.
inline constexpr uint64_t kDataRegionStart = kFileHeadBytes;
static_assert(kDataRegionStart == 16);
inline constexpr uint16_t kLayoutVersion = 3;
// "TVKI" and "TVKC" read as little-endian u32.
inline constexpr uint32_t kFooterMagic = 0x494B5654;
inline constexpr uint32_t kDirectoryMagic = 0x434B5654;
// The deepest a schema node may sit, the top level being depth 0: a tree has
// at most kMaxSchemaDepth + 1 levels, and anything deeper is refused.
inline constexpr int32_t kMaxSchemaDepth = 32;

// The first multiple of kSectionAlignment at or after h; false when it would
// pass 2^64 - 1.
inline bool align_section(uint64_t h, uint64_t* out) {
  uint64_t bumped;
  if (!checked_add(h, kSectionAlignment - 1, &bumped)) return false;
  *out = bumped & ~(kSectionAlignment - 1);
  return true;
}

// ⌈row_groups / block_row_groups⌉ without forming row_groups + block_row_groups − 1,
// which may pass 32 bits. block_row_groups must be at least 1.
inline uint32_t block_count(uint32_t row_groups, uint32_t block_row_groups) {
  return row_groups / block_row_groups + (row_groups % block_row_groups != 0 ? 1u : 0u);
}

// Bytes of a directory block with `chunks` chunk records and `sections`
// section entries: 16 + 64 × chunks + 48 × sections, which cannot pass 2^64
// for 32-bit counts.
uint64_t directory_bytes(uint32_t chunks, uint32_t sections);

// Footer header, 64 bytes at the footer offset.
//   0 u32 magic "TVKI" | 4 u16 layout (3) | 6 u16 reserved | 8 u64 row_count |
//   16 u32 row groups | 20 u32 top-level columns | 24 16 file_uuid |
//   40 u64 created_at_unix_us | 48 u32 writer tag length |
//   52 u32 block_row_groups | 56 u64 data region length (F − 16)
struct FooterHeader {
  static constexpr size_t kMagic = 0, kLayout = 4, kReserved = 6, kRowCount = 8, kRowGroups = 16, kColumns = 20,
                          kUuid = 24, kCreatedAt = 40, kWriterTagLength = 48, kBlockRowGroups = 52,
                          kDataRegionLength = 56, kBytes = 64;
  uint32_t magic = kFooterMagic;
  uint16_t layout = kLayoutVersion;
  uint16_t reserved = 0;
  uint64_t row_count = 0;
  uint32_t row_groups = 0;
  uint32_t columns = 0;
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  uint32_t writer_tag_length = 0;
  uint32_t block_row_groups = 0;
  uint64_t data_region_length = 0;
};
static_assert(layout_detail::tiles({{FooterHeader::kMagic, 4},
                                    {FooterHeader::kLayout, 2},
                                    {FooterHeader::kReserved, 2},
                                    {FooterHeader::kRowCount, 8},
                                    {FooterHeader::kRowGroups, 4},
                                    {FooterHeader::kColumns, 4},
                                    {FooterHeader::kUuid, 16},
                                    {FooterHeader::kCreatedAt, 8},
                                    {FooterHeader::kWriterTagLength, 4},
                                    {FooterHeader::kBlockRowGroups, 4},
                                    {FooterHeader::kDataRegionLength, 8}},
                                   FooterHeader::kBytes));

// One row-group table entry, 16 bytes.
//   0 u64 rows | 8 u64 first_row
struct RowGroupEntry {
  static constexpr size_t kRows = 0, kFirstRow = 8, kBytes = 16;
  uint64_t rows = 0;
  uint64_t first_row = 0;
};
static_assert(layout_detail::tiles({{RowGroupEntry::kRows, 8}, {RowGroupEntry::kFirstRow, 8}}, RowGroupEntry::kBytes));

// One schema entry, 20 bytes, followed by the name bytes and, when
// has_logical is non-zero, the 12-byte descriptor.
//   0 u32 field_id | 4 u32 name length | 8 u32 type | 12 u8 has_logical |
//   13 3 reserved (never examined) | 16 u32 child_count
struct SchemaEntry {
  static constexpr size_t kFieldId = 0, kNameLength = 4, kType = 8, kHasLogical = 12, kReserved = 13, kChildCount = 16,
                          kBytes = 20;
  uint32_t field_id = 0;
  uint32_t name_length = 0;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  uint8_t reserved[3] = {};
  uint32_t child_count = 0;
};
static_assert(layout_detail::tiles({{SchemaEntry::kFieldId, 4},
                                    {SchemaEntry::kNameLength, 4},
                                    {SchemaEntry::kType, 4},
                                    {SchemaEntry::kHasLogical, 1},
                                    {SchemaEntry::kReserved, 3},
                                    {SchemaEntry::kChildCount, 4}},
                                   SchemaEntry::kBytes));

// The cluster spec's u32 header: the key count in the low 16 bits, the high
// 16 bits reserved (0). SortKeyLayout::kBytes per key follow.
inline constexpr size_t kClusterSpecHeaderBytes = 4;
inline constexpr uint32_t cluster_spec_header(uint16_t key_count) { return key_count; }
inline constexpr uint16_t cluster_spec_key_count(uint32_t header) { return static_cast<uint16_t>(header); }
inline constexpr uint16_t cluster_spec_reserved(uint32_t header) { return static_cast<uint16_t>(header >> 16); }

// One column node's summary, 64 bytes.
//   0 u64 directory offset | 8 u32 directory length | 12 u32 reserved |
//   16 u64 directory checksum | 24 u64 data offset | 32 u64 data length |
//   40 u64 index offset | 48 u64 index length | 56 u32 blocks | 60 u32 children
struct ColumnSummary {
  static constexpr size_t kDirectoryOffset = 0, kDirectoryLength = 8, kReserved = 12, kDirectoryChecksum = 16,
                          kDataOffset = 24, kDataLength = 32, kIndexOffset = 40, kIndexLength = 48, kBlocks = 56,
                          kChildren = 60, kBytes = 64;
  uint64_t directory_offset = 0;
  uint32_t directory_length = 0;
  uint32_t reserved = 0;
  uint64_t directory_checksum = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  uint32_t blocks = 0;
  uint32_t children = 0;
};
static_assert(layout_detail::tiles({{ColumnSummary::kDirectoryOffset, 8},
                                    {ColumnSummary::kDirectoryLength, 4},
                                    {ColumnSummary::kReserved, 4},
                                    {ColumnSummary::kDirectoryChecksum, 8},
                                    {ColumnSummary::kDataOffset, 8},
                                    {ColumnSummary::kDataLength, 8},
                                    {ColumnSummary::kIndexOffset, 8},
                                    {ColumnSummary::kIndexLength, 8},
                                    {ColumnSummary::kBlocks, 4},
                                    {ColumnSummary::kChildren, 4}},
                                   ColumnSummary::kBytes));

// One block extent after a summary, 16 bytes.
//   0 u64 offset | 8 u64 length (both 0 for a block without stored bytes)
struct BlockExtent {
  static constexpr size_t kOffset = 0, kLength = 8, kBytes = 16;
  uint64_t offset = 0;
  uint64_t length = 0;
};
static_assert(layout_detail::tiles({{BlockExtent::kOffset, 8}, {BlockExtent::kLength, 8}}, BlockExtent::kBytes));

// The sketch header after the block extents, 8 bytes, then n u64 hashes.
//   0 u8 hash_family | 1 u8 reserved | 2 u16 k | 4 u32 n
struct SketchHeader {
  static constexpr size_t kHashFamily = 0, kReserved = 1, kK = 2, kCount = 4, kBytes = 8;
  uint8_t hash_family = 0;
  uint8_t reserved = 0;
  uint16_t k = 0;
  uint32_t count = 0;
};
static_assert(layout_detail::tiles(
    {{SketchHeader::kHashFamily, 1}, {SketchHeader::kReserved, 1}, {SketchHeader::kK, 2}, {SketchHeader::kCount, 4}},
    SketchHeader::kBytes));
inline constexpr size_t kSketchHashBytes = 8;

// A statistics record: a u32 length L, then L bytes (L = 0: none). The
// writer stores the 56-byte statistics image; a reader keeps the first 56
// bytes of a longer record.
inline constexpr size_t kStatisticsLengthBytes = 4;
// Bit 0 of the image's byte 1 (flag bit 8) announces a version-2 sketch and
// is never set in a version-3 footer.
inline constexpr size_t kStatisticsV2SketchByte = 1;
inline constexpr uint8_t kStatisticsV2SketchBit = 0x01;

// Directory block header, 16 bytes at the directory offset.
//   0 u32 magic "TVKC" | 4 u32 node ordinal | 8 u32 chunks | 12 u32 sections
struct DirectoryHeader {
  static constexpr size_t kMagic = 0, kNode = 4, kChunks = 8, kSections = 12, kBytes = 16;
  uint32_t magic = kDirectoryMagic;
  uint32_t node = 0;
  uint32_t chunks = 0;
  uint32_t sections = 0;
};
static_assert(layout_detail::tiles({{DirectoryHeader::kMagic, 4},
                                    {DirectoryHeader::kNode, 4},
                                    {DirectoryHeader::kChunks, 4},
                                    {DirectoryHeader::kSections, 4}},
                                   DirectoryHeader::kBytes));

void encode(const FooterHeader& v, uint8_t* out);
void decode(const uint8_t* in, FooterHeader* out);
void encode(const RowGroupEntry& v, uint8_t* out);
void decode(const uint8_t* in, RowGroupEntry* out);
void encode(const SchemaEntry& v, uint8_t* out);
void decode(const uint8_t* in, SchemaEntry* out);
void encode(const ColumnSummary& v, uint8_t* out);
void decode(const uint8_t* in, ColumnSummary* out);
void encode(const BlockExtent& v, uint8_t* out);
void decode(const uint8_t* in, BlockExtent* out);
void encode(const SketchHeader& v, uint8_t* out);
void decode(const uint8_t* in, SketchHeader* out);
void encode(const DirectoryHeader& v, uint8_t* out);
void decode(const uint8_t* in, DirectoryHeader* out);

}  // namespace v3

// One column node in one row group, as its directory block records it; 64
// bytes.
//   0 u32 length | 4 u32 data_length | 8 u8 vector_flags | 9 u8 selection_kind |
//   10 u8 value_order | 11 u8 payloads_elided | 12 u32 required first |
//   16 u32 required count | 20 u32 index first | 24 u32 index count |
//   28 u32 reserved | 32 u64 slot_count | 40 u64 arena_used |
//   48 u64 arena_bytes | 56 u64 reserved
struct ChunkRecord {
  static constexpr size_t kLength = 0, kDataLength = 4, kVectorFlags = 8, kSelectionKind = 9, kValueOrder = 10,
                          kPayloadsElided = 11, kRequiredFirst = 12, kRequiredCount = 16, kIndexFirst = 20,
                          kIndexCount = 24, kReserved0 = 28, kSlotCount = 32, kArenaUsed = 40, kArenaBytes = 48,
                          kReserved1 = 56, kBytes = 64;
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  uint8_t payloads_elided = 0;
  uint32_t required_first = 0;
  uint32_t required_count = 0;
  uint32_t index_first = 0;
  uint32_t index_count = 0;
  uint32_t reserved0 = 0;
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_bytes = 0;
  uint64_t reserved1 = 0;
};
static_assert(layout_detail::tiles({{ChunkRecord::kLength, 4},
                                    {ChunkRecord::kDataLength, 4},
                                    {ChunkRecord::kVectorFlags, 1},
                                    {ChunkRecord::kSelectionKind, 1},
                                    {ChunkRecord::kValueOrder, 1},
                                    {ChunkRecord::kPayloadsElided, 1},
                                    {ChunkRecord::kRequiredFirst, 4},
                                    {ChunkRecord::kRequiredCount, 4},
                                    {ChunkRecord::kIndexFirst, 4},
                                    {ChunkRecord::kIndexCount, 4},
                                    {ChunkRecord::kReserved0, 4},
                                    {ChunkRecord::kSlotCount, 8},
                                    {ChunkRecord::kArenaUsed, 8},
                                    {ChunkRecord::kArenaBytes, 8},
                                    {ChunkRecord::kReserved1, 8}},
                                   ChunkRecord::kBytes));

void encode(const ChunkRecord& v, uint8_t* out);
void decode(const uint8_t* in, ChunkRecord* out);

// The stored size of each fixed-size record.
template <typename R>
struct RecordBytes {
  static constexpr size_t value = R::kBytes;
};
template <>
struct RecordBytes<LogicalType> {
  static constexpr size_t value = LogicalTypeLayout::kBytes;
};
template <>
struct RecordBytes<SortKey> {
  static constexpr size_t value = SortKeyLayout::kBytes;
};

// Reads one fixed-size record at the cursor and advances past it; false,
// with cursor and *out untouched, when fewer than its stored size remain. Each byte
// is read once, so a buffer changing underneath cannot show two values.
template <typename R>
bool read_record(Cursor* cursor, R* out) {
  const uint8_t* p;
  if (!cursor->read_bytes(RecordBytes<R>::value, &p)) return false;
  decode(p, out);
  return true;
}

// Appends one fixed-size record to a byte vector.
template <typename R>
void append_record(std::vector<uint8_t>* out, const R& record) {
  size_t at = out->size();
  out->resize(at + RecordBytes<R>::value);
  encode(record, out->data() + at);
}

}  // namespace tovik
