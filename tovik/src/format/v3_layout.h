// The version-3 file layout, shared by the reader and the writer: the order
// of the regions, the alignment of sections, and every fixed-size record of a
// directory block and of the footer, each with its byte table beside its one
// field list (record_fields.h), from which its size, its offsets and its
// little-endian encode and decode follow. Nothing else in the library knows a
// record's offsets.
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
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/metadata.h"
#include "tovik/src/format/record_fields.h"
#include "tovik/src/format/records.h"
#include "zarnel/vector.h"

namespace tovik {

// The 12-byte LogicalType descriptor as stored after a schema entry.
//   0 u8 kind | 1 u8 unit | 2 i16 offset_minutes | 4 u8 precision |
//   5 u8 scale | 6 2 reserved | 8 u32 dimension
using LogicalTypeLayout =
    RecordFields<LogicalType, &LogicalType::kind, &LogicalType::unit, &LogicalType::offset_minutes,
                 &LogicalType::precision, &LogicalType::scale, &LogicalType::reserved, &LogicalType::dimension>;
static_assert(LogicalTypeLayout::kBytes == 12);

inline void encode(const LogicalType& v, uint8_t* out) { LogicalTypeLayout::encode(v, out); }
inline void decode(const uint8_t* in, LogicalType* out) { LogicalTypeLayout::decode(in, out); }
inline void encode(const SortKey& v, uint8_t* out) { SortKeyLayout::encode(v, out); }
inline void decode(const uint8_t* in, SortKey* out) { SortKeyLayout::decode(in, out); }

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
  static constexpr size_t kBytes = 64;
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
using FooterHeaderLayout =
    RecordFields<FooterHeader, &FooterHeader::magic, &FooterHeader::layout, &FooterHeader::reserved,
                 &FooterHeader::row_count, &FooterHeader::row_groups, &FooterHeader::columns, &FooterHeader::file_uuid,
                 &FooterHeader::created_at_unix_us, &FooterHeader::writer_tag_length, &FooterHeader::block_row_groups,
                 &FooterHeader::data_region_length>;

// One row-group table entry, 16 bytes.
//   0 u64 rows | 8 u64 first_row
struct RowGroupEntry {
  static constexpr size_t kBytes = 16;
  uint64_t rows = 0;
  uint64_t first_row = 0;
};
using RowGroupEntryLayout = RecordFields<RowGroupEntry, &RowGroupEntry::rows, &RowGroupEntry::first_row>;

// One schema entry, 20 bytes, followed by the name bytes and, when
// has_logical is non-zero, the 12-byte descriptor.
//   0 u32 field_id | 4 u32 name length | 8 u32 type | 12 u8 has_logical |
//   13 3 reserved (never examined) | 16 u32 child_count
struct SchemaEntry {
  static constexpr size_t kBytes = 20;
  uint32_t field_id = 0;
  uint32_t name_length = 0;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  uint8_t reserved[3] = {};
  uint32_t child_count = 0;
};
using SchemaEntryLayout =
    RecordFields<SchemaEntry, &SchemaEntry::field_id, &SchemaEntry::name_length, &SchemaEntry::type,
                 &SchemaEntry::has_logical, &SchemaEntry::reserved, &SchemaEntry::child_count>;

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
  static constexpr size_t kBytes = 64;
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
using ColumnSummaryLayout =
    RecordFields<ColumnSummary, &ColumnSummary::directory_offset, &ColumnSummary::directory_length,
                 &ColumnSummary::reserved, &ColumnSummary::directory_checksum, &ColumnSummary::data_offset,
                 &ColumnSummary::data_length, &ColumnSummary::index_offset, &ColumnSummary::index_length,
                 &ColumnSummary::blocks, &ColumnSummary::children>;

// One block extent after a summary, 16 bytes.
//   0 u64 offset | 8 u64 length (both 0 for a block without stored bytes)
struct BlockExtent {
  static constexpr size_t kBytes = 16;
  uint64_t offset = 0;
  uint64_t length = 0;
};
using BlockExtentLayout = RecordFields<BlockExtent, &BlockExtent::offset, &BlockExtent::length>;

// The sketch header after the block extents, 8 bytes, then n u64 hashes.
//   0 u8 hash_family | 1 u8 reserved | 2 u16 k | 4 u32 n
struct SketchHeader {
  static constexpr size_t kBytes = 8;
  uint8_t hash_family = 0;
  uint8_t reserved = 0;
  uint16_t k = 0;
  uint32_t count = 0;
};
using SketchHeaderLayout = RecordFields<SketchHeader, &SketchHeader::hash_family, &SketchHeader::reserved,
                                        &SketchHeader::k, &SketchHeader::count>;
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
  static constexpr size_t kBytes = 16;
  uint32_t magic = kDirectoryMagic;
  uint32_t node = 0;
  uint32_t chunks = 0;
  uint32_t sections = 0;
};
using DirectoryHeaderLayout = RecordFields<DirectoryHeader, &DirectoryHeader::magic, &DirectoryHeader::node,
                                           &DirectoryHeader::chunks, &DirectoryHeader::sections>;

inline void encode(const FooterHeader& v, uint8_t* out) { FooterHeaderLayout::encode(v, out); }
inline void decode(const uint8_t* in, FooterHeader* out) { FooterHeaderLayout::decode(in, out); }
inline void encode(const RowGroupEntry& v, uint8_t* out) { RowGroupEntryLayout::encode(v, out); }
inline void decode(const uint8_t* in, RowGroupEntry* out) { RowGroupEntryLayout::decode(in, out); }
inline void encode(const SchemaEntry& v, uint8_t* out) { SchemaEntryLayout::encode(v, out); }
inline void decode(const uint8_t* in, SchemaEntry* out) { SchemaEntryLayout::decode(in, out); }
inline void encode(const ColumnSummary& v, uint8_t* out) { ColumnSummaryLayout::encode(v, out); }
inline void decode(const uint8_t* in, ColumnSummary* out) { ColumnSummaryLayout::decode(in, out); }
inline void encode(const BlockExtent& v, uint8_t* out) { BlockExtentLayout::encode(v, out); }
inline void decode(const uint8_t* in, BlockExtent* out) { BlockExtentLayout::decode(in, out); }
inline void encode(const SketchHeader& v, uint8_t* out) { SketchHeaderLayout::encode(v, out); }
inline void decode(const uint8_t* in, SketchHeader* out) { SketchHeaderLayout::decode(in, out); }
inline void encode(const DirectoryHeader& v, uint8_t* out) { DirectoryHeaderLayout::encode(v, out); }
inline void decode(const uint8_t* in, DirectoryHeader* out) { DirectoryHeaderLayout::decode(in, out); }

}  // namespace v3

// One column node in one row group, as its directory block records it; 64
// bytes.
//   0 u32 length | 4 u32 data_length | 8 u8 vector_flags | 9 u8 selection_kind |
//   10 u8 value_order | 11 u8 payloads_elided | 12 u32 required first |
//   16 u32 required count | 20 u32 index first | 24 u32 index count |
//   28 u32 reserved | 32 u64 slot_count | 40 u64 arena_used |
//   48 u64 arena_bytes | 56 u64 reserved
struct ChunkRecord {
  static constexpr size_t kBytes = 64;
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
using ChunkRecordLayout =
    RecordFields<ChunkRecord, &ChunkRecord::length, &ChunkRecord::data_length, &ChunkRecord::vector_flags,
                 &ChunkRecord::selection_kind, &ChunkRecord::value_order, &ChunkRecord::payloads_elided,
                 &ChunkRecord::required_first, &ChunkRecord::required_count, &ChunkRecord::index_first,
                 &ChunkRecord::index_count, &ChunkRecord::reserved0, &ChunkRecord::slot_count, &ChunkRecord::arena_used,
                 &ChunkRecord::arena_bytes, &ChunkRecord::reserved1>;

inline void encode(const ChunkRecord& v, uint8_t* out) { ChunkRecordLayout::encode(v, out); }
inline void decode(const uint8_t* in, ChunkRecord* out) { ChunkRecordLayout::decode(in, out); }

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
