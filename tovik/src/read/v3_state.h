// The version-3 reader's footer state: parse_footer decodes the footer that
// the envelope located and checksummed (format/v3_footer.h holds the decode
// and its checks) and yields the public FileMetadata together with the
// ReaderState the reader keeps for the life of a FileReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/v3_footer.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/read/section.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik::v3 {

// One column node as the footer describes it, and, once its directory block
// is attached, as that block describes it.
struct ColumnNode {
  ColumnSummary summary;
  std::vector<chunk::Extent> blocks;  // one per block of row groups
  ColumnSketch sketch;
  // From the node's schema entry.
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;
  bool has_logical = false;
  LogicalType logical{};
  std::vector<uint32_t> children;          // node ordinals
  std::vector<StatisticsSlot> statistics;  // one per row group
  // Empty and false until the directory block is attached.
  bool attached = false;
  std::vector<ChunkRecord> chunks;  // one per row group
  std::vector<SectionEntry> sections;
  // "column '<name>''s extent": names the node's extents in section messages.
  std::string label;
};

// A version-3 reader's parsed footer. Filled once by parse_footer; afterwards
// only attaching a directory block changes it (a node's attached, chunks and
// sections).
struct ReaderState {
  FooterHeader header;
  uint64_t footer_offset = 0;
  std::vector<RowGroupEntry> row_groups;
  std::vector<ColumnNode> nodes;    // index = column-node ordinal (pre-order)
  std::vector<uint32_t> top_level;  // ordinals of the top-level columns, schema order
};

// Decodes the footer [footer, footer + length), which starts at file offset
// footer_offset, into *metadata and *state. Reads only inside those bytes and
// each byte once. *state is cleared first and, but for its footer offset,
// filled like *metadata only when the whole footer has passed. Codes: those
// of decode_footer.
Status parse_footer(const uint8_t* footer, size_t length, uint64_t footer_offset, FileMetadata* metadata,
                    ReaderState* state);

// Turns requested top-level column names into node ordinals. top_level: one
// ordinal per name in request order, duplicates kept (every top-level column
// in schema order for an empty request); all_nodes: those columns and all
// their descendants, ascending without repeats, which is file order. Names
// match byte for byte and only top-level columns are matched; an unknown
// name is code 7. Both outputs are emptied first.
Status resolve_columns(const ReaderState& state, const std::vector<std::string>& names,
                       std::vector<uint32_t>* top_level, std::vector<uint32_t>* all_nodes);

// Appends the node's ordinal, then those of its descendants in pre-order.
void collect_node_ordinals(const ReaderState& state, uint32_t node, std::vector<uint32_t>* out);

}  // namespace tovik::v3
