// The version-3 footer and directory blocks as one model, with their encoders
// and the footer's checked decode. The writer and the patcher fill a Footer
// and encode it; the reader decodes one and builds its state from it, so the
// sequence of records (v3_layout.h) is spelled out here alone.
//
// Regions, F being the footer offset: the head is [0, 16) and the data region
// [16, F). Each column node owns a run: its directory block and, at or after
// the block's end, its data extent; runs follow each other in pre-order
// without overlapping. The index region is the rest of the data region after
// the last run; the index extents of all nodes lie there in pre-order without
// overlapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/records.h"
#include "tovik/src/format/schema.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/status.h"

namespace tovik::v3 {

// One column node's records in the footer.
struct FooterNode {
  // Stored as held, except blocks and children, which the encoder takes
  // from `blocks` and from the node's schema entry.
  ColumnSummary summary;
  std::vector<BlockExtent> blocks;  // one per block of row groups
  // Stored when it holds hashes: family, k and the hashes (at most k,
  // strictly ascending); with none, the sketch header is all zeros.
  ColumnSketch sketch;
  std::vector<StatisticsSlot> statistics;  // one per row group; absent slots store length 0
};

// A whole footer. The counts the header and the schema entries carry (writer
// tag length, row groups, top-level columns, name lengths, child counts) are
// those of the vectors and strings here: the encoder derives them and the
// decoder fills them from the bytes.
struct Footer {
  FooterHeader header;
  std::string writer_tag;
  std::vector<RowGroupEntry> row_groups;
  std::vector<footer::ParsedSchema> schema;  // one tree per top-level column
  std::vector<SortKey> cluster_keys;
  std::vector<FooterNode> nodes;  // one per column node, in ordinal (pre-order) order
};

// The nodes of the schema trees in ordinal order: a node before its
// children, top-level trees in schema order.
std::vector<const footer::ParsedSchema*> flatten_schema(const std::vector<footer::ParsedSchema>& trees);

// Appends the footer's bytes to *out. Refuses (code 7, *out partly appended)
// more than 65535 cluster keys, a key naming no top-level column, a node
// count that differs from the schema's, and a footer over 2^32 - 1 bytes.
// Nothing else is checked: what decode_footer refuses, the caller must not
// fill in.
Status encode_footer(const Footer& footer, std::vector<uint8_t>* out);

// Decodes and checks the footer [bytes, bytes + length), which starts at file
// offset footer_offset. Every count is checked against the bytes that remain
// before anything sized by it is allocated, every extent against the file's
// regions, and the footer must end with its last record. Reads only inside
// those bytes and each byte once. *out is cleared first and, on failure,
// holds whatever was decoded before the failing check (discard it). Codes: 2
// where bytes run out, 3 for a layout version other than 3, 7 for every
// other fault.
Status decode_footer(const uint8_t* bytes, size_t length, uint64_t footer_offset, Footer* out);

// Writes node `node`'s directory block into *out (cleared first): the
// header, one chunk record per row group, then the section entries. When
// `offsets` is not empty it holds one offset per section, stored in place of
// each entry's own.
void encode_directory(uint32_t node, std::span<const ChunkRecord> chunks, std::span<const SectionEntry> sections,
                      std::span<const uint64_t> offsets, std::vector<uint8_t>* out);

}  // namespace tovik::v3
