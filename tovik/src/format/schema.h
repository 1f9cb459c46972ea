// The two descriptions of the relation that every footer carries: the schema
// (one tree of schema entries per top-level column) and the cluster spec (the
// sort keys the writer ordered rows by). Both footer versions share these
// parsers; the byte layouts are in v3_layout.h.
//
// Column nodes are numbered from 0 in depth-first pre-order: a node before
// its children, top-level trees in schema order. That column-node ordinal
// indexes the per-node records of both footers and the directory blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/format/metadata.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik::footer {

// The read position over footer bytes. Every read compares the bytes it
// needs with the bytes that remain and advances only on success.
using Cursor = tovik::Cursor;

// One node of a parsed schema tree. After a successful parse:
//   - an ARRAY (type 80) node has exactly one child, any other node none;
//   - no node is deeper than 32 (the top level is depth 0).
struct ParsedSchema {
  v3::SchemaEntry entry;  // the 20 bytes as stored
  std::string name;       // bytes as stored, no character-set check
  LogicalType logical{};  // as stored when entry.has_logical != 0, else zero
  std::vector<ParsedSchema> children;
};

// Reads one schema entry at the cursor and, recursively, its children into
// *out, which the caller provides default-constructed. Pass depth 0 for a
// top-level entry. Reads only inside the cursor's bytes and copies every
// field once. On failure *out holds what was parsed so far (discard it) and
// the cursor sits after the last successful read.
Status parse_schema(Cursor* cursor, ParsedSchema* out, int32_t depth);

// Reads the cluster spec that follows the schema: a u32 header (key count in
// the low 16 bits, zero high bits) and 8 bytes per key. Each key must name a
// top-level column below `top_level_columns`, keep its reserved bytes zero
// and put nulls first exactly when it is ascending. The key count is checked
// against the bytes that remain before anything is allocated. On failure
// *out holds the keys read so far.
Status parse_cluster_spec(Cursor* cursor, uint32_t top_level_columns, std::vector<SortKey>* out);

// Appends the tree in its footer form: the 20-byte entry as held but for its
// name length and child count, which are those of `name` and `children`;
// the name; the 12-byte descriptor when has_logical is not 0; then each
// child the same way.
void encode_schema(const ParsedSchema& node, std::vector<uint8_t>* out);

// The node and all its descendants.
uint32_t count_schema_nodes(const ParsedSchema& node);

// Copies a parsed tree into the public record, replacing its name, fields
// and children.
void fill_schema(const ParsedSchema& node, ColumnSchema* out);

}  // namespace tovik::footer
