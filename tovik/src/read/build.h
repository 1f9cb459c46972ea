// Column and row-group building: turns the checked sections of one row group
// into compute-library vectors.
//
// build_column rebuilds one column node (and an ARRAY's element column) from
// its chunk node: validity, values (fixed-width items, BOOL bits, ARRAY
// offsets, or a StringData block rebuilt from the four slot lanes and the
// arena), selection, all in buffers of the traced allocator owned by one
// VectorOwner. Sections are decoded straight into the buffers the vector
// keeps (a string column's block is built by string_block.h).
// build_row_group assembles the top-level columns a version reader planned
// into a CxxMorsel. Both are shared by the version readers.
#pragma once

#include <cstdint>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/read/section.h"
#include "tovik/src/status.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace tovik {

namespace chunk {

// Rebuilds one column node. length_only asks a VARCHAR or VARBINARY column
// for its lengths only: long slots then carry the elided offset 0xFFFFFFFF,
// the arena is checked but not decoded, and the block says payloads_elided.
// Chunks of more than 2^31 rows or physical values are refused (code 7)
// before anything is read, and so is an ARRAY whose element chunk declares
// other than the rows its offsets address (offset[length]) before the element
// chunk is built. The shared selection tables throw std::bad_alloc when a
// consistent but huge chunk cannot get their memory; it propagates. *out is written only on success; on failure every
// buffer allocated so far is released.
Status build_column(const ChunkNode& node, bool length_only, CxxColumn* out);

// The columns one read builds, resolved once by the version reader that
// holds their chunk nodes: each column's node in the order asked, duplicates
// kept, and, positionally, whether only its lengths are read (empty: none).
struct ColumnPlan {
  std::vector<const ChunkNode*> columns;
  std::vector<uint8_t> length_only;
};

// Checks options.length_only, which is positional, against an explicit
// options.columns (code 7).
Status check_length_only(const ReadOptions& options);

// Plans a read of `nodes`, the top-level chunk nodes of a row group in file
// order: after check_length_only, each of options.columns by exact name (an
// unknown name is code 7), in the order asked, duplicates kept; every node
// in file order when none is named. *out is written only on success.
Status plan_columns(const std::vector<ChunkNode>& nodes, const ReadOptions& options, ColumnPlan* out);

// Builds the planned columns of a row group of `rows` rows into *out. Each
// column's declared row count must equal rows; it is checked before the
// column is built. *out is written only on success.
Status build_row_group(const ColumnPlan& plan, uint64_t rows, CxxMorsel* out);

}  // namespace chunk
}  // namespace tovik
