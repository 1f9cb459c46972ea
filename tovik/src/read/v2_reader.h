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

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/schema.h"
#include "tovik/src/format/v2_records.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/read/section.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik::v2 {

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
  std::string label;                    // "row group <i>'s region"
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
// the checksum and the parse read only the copy. bytes_may_change is the
// byte source's (section.h). *out must be freshly constructed.
Status parse_row_group_footer(const uint8_t* file, const RowGroupEntry& entry, uint32_t row_group,
                              bool bytes_may_change, RowGroupFooter* out);

// One column entry tree at the cursor; top-level entries at depth 0.
Status parse_column_entry(footer::Cursor* cursor, ColumnEntry* out, int32_t depth);

// The statistics record of `entry` and then of its children, in pre-order.
Status parse_statistics(footer::Cursor* cursor, ColumnEntry* entry);

// Fills a chunk node (and its children) from a parsed entry.
void chunk_head_from_entry(const ColumnEntry& entry, const chunk::SectionResolver* resolver, chunk::ChunkNode* out);

// The metadata of every top-level column of one row group. `file_footer_bytes` is the
// envelope check's verified copy of the file footer; the row group's own
// footer and sections are read from `file`, which may change during the call
// when bytes_may_change is set.
Status read_row_group_metadata(const uint8_t* file, const uint8_t* file_footer_bytes, uint32_t footer_length,
                               uint64_t footer_offset, uint32_t row_group, bool bytes_may_change,
                               RowGroupMetadata* out);

// One row group of a whole-file reader into a batch.
Status read_morsel_at(const uint8_t* file, const ReaderState& state, uint32_t row_group, const ReadOptions& options,
                      CxxMorsel* out);

}  // namespace tovik::v2
