/*
 * Reads one row group of a parsed file, either decoded into a batch or summarized as per-column
 * metadata. Both paths check the row-group index against the parsed state and require each
 * column's directory block to be attached before building anything. They then build one chunk node
 * per top-level column from the attached state and the byte source. The batch path collects those
 * nodes into a column plan for the shared chunk builder. The metadata path builds, describes and
 * drops one node at a time.
 */
#include "tovik/src/read/v3_reader.h"

#include "tovik/src/read/build.h"
#include "tovik/src/read/chunk_metadata.h"
#include "tovik/src/read/v3_directory.h"

namespace tovik::v3 {

Status read_row_group(const ReaderState& state, const chunk::ByteSource& source, uint32_t row_group,
                      const ReadOptions& options, CxxMorsel* out) {
  // Checked before anything indexes row_groups. With three row groups, index 3 is refused as
  // Malformed and its message names both numbers.
  if (row_group >= state.row_groups.size()) {
    return format_status(StatusCode::Malformed, "row group %u was requested but this file has %zu", row_group,
                         state.row_groups.size());
  }
  std::vector<uint32_t> top_level;
  std::vector<uint32_t> all_nodes;
  // Turns the requested column list into node ordinals. Only the top-level ones drive the checks
  // and the plan below.
  TOVIK_RETURN_IF_ERROR(resolve_columns(state, options.columns, &top_level, &all_nodes));
  for (uint32_t ordinal : top_level) {
    // Every requested column is checked before any node is built, so a later column that is not
    // attached fails the read without partial work.
    TOVIK_RETURN_IF_ERROR(check_attached(state, ordinal));
  }
  TOVIK_RETURN_IF_ERROR(chunk::check_length_only(options));
  // The resolvers outlive the chunk nodes that point at them. The nodes are
  // built in the order asked, so they are the plan as they stand.
  ResolverList resolvers;
  // Sized once up front, so the &nodes[i] pointers stored in the plan stay valid. Growing this
  // vector while filling it would move the nodes out from under those pointers.
  std::vector<chunk::ChunkNode> nodes(top_level.size());
  chunk::ColumnPlan plan;
  plan.columns.reserve(top_level.size());
  for (size_t i = 0; i < top_level.size(); ++i) {
    build_chunk_node(state, top_level[i], row_group, source, &resolvers, &nodes[i]);
    plan.columns.push_back(&nodes[i]);
  }
  plan.length_only = options.length_only;
  // The row count comes from the parsed row-group entry, not from the chunks.
  return chunk::build_row_group(plan, state.row_groups[row_group].rows, out);
}

Status read_row_group_metadata(const ReaderState& state, const chunk::ByteSource& source, uint32_t row_group,
                               RowGroupMetadata* out) {
  if (row_group >= state.row_groups.size()) {
    return format_status(StatusCode::Malformed, "row group %u was requested but this file has %zu", row_group,
                         state.row_groups.size());
  }
  out->row_count = state.row_groups[row_group].rows;
  out->columns.clear();
  // One slot per top-level column, in state order, so columns[i] describes state.top_level[i].
  out->columns.resize(state.top_level.size());
  for (size_t i = 0; i < state.top_level.size(); ++i) {
    const uint32_t ordinal = state.top_level[i];
    TOVIK_RETURN_IF_ERROR(check_attached(state, ordinal));
    // The resolvers and node live for one iteration only, so each column's node is built,
    // described and released before the next one is built.
    ResolverList resolvers;
    chunk::ChunkNode node;
    build_chunk_node(state, ordinal, row_group, source, &resolvers, &node);
    TOVIK_RETURN_IF_ERROR(chunk::fill_metadata(node, &out->columns[i]));
  }
  return Status();
}

}  // namespace tovik::v3
