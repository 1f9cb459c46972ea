// Column patching: a version-3 file rewritten with top-level columns
// dropped, renamed, or added as constant columns, without decoding or
// re-encoding any kept data.
//
// Every section of a kept column node is copied byte for byte and moves by a
// multiple of 64, so it keeps its alignment and its stored checksum; only the
// directory blocks, the footer and the tail are built anew. An added column
// takes its value from a donor: a whole version-3 file of exactly one column
// and one row, whose value is repeated as a CONSTANT chunk in every row group.
//
// The result, laid out from offset 16:
//   per result node in order: its directory block (unaligned), then its data
//     (a kept node: the input's data extent, moved to the first offset at or
//     after the block's end that keeps its offset modulo 64; an added column:
//     its sections, each at a multiple of 64)
//   per kept node with index sections: its index extent, moved the same way
//   the footer, then the input's tail with the new footer's length and
//   checksum
// Fill bytes are zeros. A section of 0 stored bytes still takes an aligned
// offset, so zeros may stand right before the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tovik/rewrite.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/metadata.h"
#include "tovik/src/format/schema.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v3_reader.h"
#include "tovik/src/status.h"

namespace tovik {

// One opened version-3 file: envelope checked, footer parsed, every column
// node's directory block attached, schema trees parsed. The bytes are not
// owned and must outlive the record.
struct PatchInput {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  FileTail tail;
  FileMetadata metadata;
  v3::ReaderState state;
  std::vector<footer::ParsedSchema> schema;  // one tree per top-level column
  // The footer as copied out of the file and checksummed: every record above
  // was parsed from this copy, and the writer tag and row-group table are
  // carried from it unchanged.
  std::vector<uint8_t> footer;
};

// One accepted donor.
struct DonorColumn {
  footer::ParsedSchema schema;  // the donor's top-level entry; no children
  ChunkRecord record;           // the chunk record of its one row group
  // Its required sections other than validity, in order, each resolved and
  // checksummed, with a copy of its stored bytes.
  std::vector<SectionEntry> sections;
  std::vector<std::vector<uint8_t>> bytes;
  bool null = false;  // the donor's one value is null
};

// One column node of the result, in the result's node order.
struct PatchColumn {
  int32_t source_node = -1;  // the node's ordinal in the input; -1 for an added column
  int32_t donor = -1;        // the donor's index; -1 for a kept node
  std::string name;          // as stored in the input, or the donor's column name
  uint32_t child_count = 0;
  std::vector<ChunkRecord> chunks;     // one per row group
  std::vector<SectionEntry> sections;  // offsets as laid out
  std::vector<chunk::Extent> blocks;   // one per block
  uint64_t directory_offset = 0;
  uint32_t directory_length = 0;
  uint64_t directory_checksum = 0;
  chunk::Extent data;
  chunk::Extent index;
  ColumnSketch sketch;
  std::vector<StatisticsSlot> statistics;  // one per row group
  uint64_t data_start = 0;                 // where a kept node's copied data extent goes
  uint64_t index_start = 0;                // where a kept node's copied index extent goes
  // An added column: per section, the bytes it stores (a donor's copy or an
  // entry of owned_bitmaps). A deque keeps those addresses stable.
  std::vector<const std::vector<uint8_t>*> section_sources;
  std::deque<std::vector<uint8_t>> owned_bitmaps;
};

// Opens [file, file + size) into *out. `label` ("file" or "donor") names the
// buffer in messages. The head's endianness, checksum algorithm and reserved
// bytes and the tail's are held to the envelope's rules as every reader
// holds them, since the result carries them over. On failure *out is partly
// filled; discard it.
Status open_patch_input(const uint8_t* file, size_t size, const char* label, PatchInput* out);

// Appends the PatchColumn of input node `node` (source set, donor -1; name,
// child count, chunk records, sections, block extents, sketch and statistics
// copied; the rest zero), then those of its descendants: the node's subtree in
// pre-order. `node` must be one of the input's ordinals.
void copy_column_node(const PatchInput& input, uint32_t node, std::vector<PatchColumn>* out);

}  // namespace tovik
