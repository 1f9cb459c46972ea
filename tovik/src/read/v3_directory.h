// Column directory blocks of a version-3 file.
//
// The per-row-group description of a column node (one chunk record per row
// group and the node's section entries) lives in the node's own directory
// block, which the footer's summary locates and checksums:
//
//   DirectoryHeader          16 bytes: "TVKC", node, chunks, sections
//   ChunkRecord × chunks     64 bytes each, one per row group
//   SectionEntry × sections  48 bytes each
//
// Attaching checks a block against the footer (checksum first, then every
// chunk's slices and sections against the node's extents and the footer's
// block extents) and keeps copies of its records in the node. Chunk nodes for
// the column builder are then made from attached nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tovik/src/read/chunk.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v3_state.h"
#include "tovik/src/status.h"

namespace tovik::v3 {

// Checks the block [bytes, bytes + length) against node `node`'s summary and
// the footer and, when every check passes, replaces the node's chunks and
// sections with copies of the block's records and marks it attached. The
// bytes are copied once before anything is checked, so they need only live
// for the call and may change meanwhile. On failure the node is exactly as it
// was. `node` must be one of the state's ordinals. Codes: 6 for a checksum
// mismatch, 2 for a block shorter than its header, 7 otherwise.
Status attach_directory(ReaderState* state, uint32_t node, const uint8_t* bytes, size_t length);

// Success when the node and every descendant are attached; otherwise code 7
// naming the first detached node in pre-order.
Status check_attached(const ReaderState& state, uint32_t node);

// The resolvers that chunk nodes point at; the caller owns them and keeps
// them until the chunk nodes are no longer used.
using ResolverList = std::vector<std::unique_ptr<chunk::SectionResolver>>;

// Fills *out with the chunk node of row group `row_group` for `node` and its
// descendants, each with a new resolver over `source` appended to
// *resolvers. The node must be attached with its descendants (check_attached)
// and the row group below the row-group count. The chunk nodes and resolvers
// point into the state, the source and the nodes' labels, which must outlive
// them.
void build_chunk_node(const ReaderState& state, uint32_t node, uint32_t row_group, const chunk::ByteSource& source,
                      ResolverList* resolvers, chunk::ChunkNode* out);

}  // namespace tovik::v3
