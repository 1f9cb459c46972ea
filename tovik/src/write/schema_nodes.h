// What the writer remembers between row groups: the file's schema, one tree
// of SchemaNode per top-level column fixed by the first row group, and one
// StagedNode per column node holding every section entry, chunk record and
// statistics slot staged for it so far, and its sketch.
//
// Each add_row_group stages its columns into StagedColumn trees (one per
// top-level column, chunk_encoder.h); this file turns such a tree into
// schema nodes, compares it with the schema, and, once the row group has
// passed every check, appends its chunk records and statistics slots.
//
// Column-node ordinals number the schema's nodes in depth-first pre-order
// across the top-level columns; they index the staged nodes, the Stage's
// buffers and every per-node record of the footer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/records.h"
#include "tovik/src/format/schema.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/status.h"
#include "tovik/src/write/statistics.h"
#include "zarnel/kmv.h"

namespace tovik {

// The 12-byte LogicalType descriptor as stored, reserved bytes 0.
using LogicalImage = std::array<uint8_t, LogicalTypeLayout::kBytes>;

// The stored image of a descriptor: its fields with the reserved bytes
// cleared, so that two equal descriptors always give equal images.
LogicalImage logical_image(const LogicalType& logical);

// One node of the file's schema.
struct SchemaNode {
  uint32_t field_id = 0;
  std::string name;   // bytes, no character-set check
  uint32_t type = 0;  // ZarnelType
  bool has_logical = false;
  LogicalImage logical{};            // meaningful when has_logical
  std::vector<SchemaNode> children;  // one for ARRAY, else none
};

// An index section built before it is staged.
struct PendingIndexSection {
  uint16_t kind = 0;
  std::vector<uint8_t> bytes;
};

// One column node of one row group as the column stager stored it. Lives for
// one add_row_group call.
struct StagedNode;

struct StagedColumn {
  uint32_t node = 0;  // column-node ordinal
  uint32_t field_id = 0;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  uint8_t vector_flags = 0;    // the flags byte to store
  uint8_t selection_kind = 0;  // chunk::SelectionKind value
  uint8_t value_order = 0;     // 1: sorted distinct values
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint32_t required_first = 0;
  uint32_t required_count = 0;
  uint32_t index_first = 0;
  uint32_t index_count = 0;
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_bytes = 0;
  uint8_t payloads_elided = 0;
  std::string name;
  LogicalImage logical{};
  ColumnStatistics statistics;
  uint8_t statistics_computed = 0;
  std::vector<PendingIndexSection> pending_index;
  std::vector<StagedColumn> children;  // the element node of an ARRAY

  // Appends this node's chunk record and statistics slot to its staged node,
  // then does the same for each child. Called once the row group is accepted.
  void record_chunk(std::deque<StagedNode>* nodes) const;
};

// The writer's per-file record of one column node. Lives in a deque indexed
// by ordinal, so appending a node never moves the others.
struct StagedNode {
  // Every section staged for the node, in staging order across row groups.
  // Offsets are the Stage's; finish puts the final ones into the directory.
  std::vector<SectionEntry> sections;
  std::vector<ChunkRecord> chunks;         // one per accepted row group
  std::vector<StatisticsSlot> statistics;  // one per accepted row group
  zarnel::RowHashSketch sketch;
  uint8_t no_sketch = 0;  // some row group could not be sketched; never cleared

  StagedNode() { sketch.hashes.reserve(zarnel::kRowHashSketchK + 1); }
};

// The schema node tree of one staged top-level column.
SchemaNode schema_node_from_column(const StagedColumn& column);

// Compares a later row group's node tree with the file's; the first
// difference is code 7 naming row group rg.
Status check_schema_node(const SchemaNode& file_node, const StagedColumn& staged, uint32_t rg);

// The node and its descendants as the footer stores them.
footer::ParsedSchema schema_tree(const SchemaNode& node);

}  // namespace tovik
