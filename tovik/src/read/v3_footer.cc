/*
 * Parses and checks a v3 footer into a ReaderState and the caller's FileMetadata. parse_footer
 * reads, in order, the fixed header, the writer tag, the row group table, the schema trees and
 * cluster spec, one summary per schema node in pre-order (each followed by its block extents and
 * sketch), and finally per-node statistics. Between the summaries and the statistics it checks the
 * layout: each node's directory block and data extent as runs in node order, then index extents
 * after all runs. Each refusal returns a formatted status, and the footer must be consumed
 * exactly. resolve_columns and collect_node_ordinals later map requested column names to node
 * ordinals.
 */
#include "tovik/src/read/v3_footer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tovik/src/format/schema.h"

namespace tovik::v3 {

namespace {

using footer::Cursor;
using footer::ParsedSchema;
using ull = unsigned long long;

// A summary's own fields against its schema entry and the block count every
// node must declare.
Status check_summary(const ColumnSummary& summary, const ParsedSchema& schema, const ReaderState& state,
                     uint32_t blocks) {
  // The name is used only in messages.
  const char* name = schema.name.c_str();
  if (summary.reserved != 0) {
    return format_status(StatusCode::Malformed, "column '%s' summary reserved bytes are %u, not 0", name,
                         summary.reserved);
  }
  if (summary.directory_length == 0) {
    return format_status(StatusCode::Malformed, "column '%s' declares a zero-byte directory block", name);
  }
  // blocks is computed once by the caller from the header's row group counts, and each node's
  // summary must match it.
  if (summary.blocks != blocks) {
    return format_status(StatusCode::Malformed,
                         "column '%s' declares %u blocks but %u row groups at %u per block make %u", name,
                         summary.blocks, state.header.row_groups, state.header.block_row_groups, blocks);
  }
  // The summary's child count must agree with the schema entry's, because the summaries of the
  // children follow recursively.
  if (summary.children != schema.entry.child_count) {
    return format_status(StatusCode::Malformed, "column '%s' summary declares %u children but its schema entry %u",
                         name, summary.children, schema.entry.child_count);
  }
  return Status();
}

// The `count` block extents after a summary, checked to fit before any is read.
Status read_block_extents(Cursor* cursor, uint32_t count, const char* name, std::vector<chunk::Extent>* extents) {
  // The product is taken in 64 bits so a huge count cannot wrap below the remaining bytes; this
  // also bounds the reserve below by the footer's size.
  if (uint64_t{count} * BlockExtent::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "column '%s' claims %u block extents, which cannot fit in the remaining %zu footer bytes",
                         name, count, cursor->remaining());
  }
  extents->reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    BlockExtent extent;
    if (!read_record(cursor, &extent)) {
      return format_status(StatusCode::Truncated, "footer ends inside column '%s''s block extents", name);
    }
    // Kept as offset and length pairs for check_runs.
    extents->push_back(chunk::Extent{extent.offset, extent.length});
  }
  return Status();
}

// The sketch header and its hashes: none at all, or a row-hash sketch of at
// most k strictly ascending hashes.
Status read_sketch(Cursor* cursor, const char* name, ColumnSketch* kept) {
  SketchHeader sketch;
  if (!read_record(cursor, &sketch)) {
    return format_status(StatusCode::Truncated, "footer ends inside column '%s''s sketch", name);
  }
  if (sketch.reserved != 0) {
    return format_status(StatusCode::Malformed, "column '%s' sketch reserved byte is %u, not 0", name,
                         static_cast<unsigned>(sketch.reserved));
  }
  // No hashes means no sketch: family and k must both be zero, and nothing is stored in kept.
  if (sketch.count == 0) {
    if (sketch.hash_family != 0 || sketch.k != 0) {
      return format_status(StatusCode::Malformed, "column '%s' has no sketch hashes but declares family %u and k %u",
                           name, static_cast<unsigned>(sketch.hash_family), static_cast<unsigned>(sketch.k));
    }
    return Status();
  }
  if (sketch.hash_family != kSketchRowHash) {
    return format_status(StatusCode::Malformed,
                         "column '%s' sketch declares hash family %u; a v3 file's sketches are family %u (zarnel "
                         "Vector.hash)",
                         name, static_cast<unsigned>(sketch.hash_family), static_cast<unsigned>(kSketchRowHash));
  }
  // k bounds the count. Five hashes need k of at least 5, and k of 0 is refused whenever there are
  // hashes.
  if (sketch.k == 0 || sketch.k < sketch.count) {
    return format_status(StatusCode::Malformed, "column '%s' sketch holds %u hashes at k %u", name, sketch.count,
                         static_cast<unsigned>(sketch.k));
  }
  // Checked before resizing, so the allocation is bounded by the footer bytes that remain.
  if (uint64_t{sketch.count} * kSketchHashBytes > cursor->remaining()) {
    return format_status(StatusCode::Truncated,
                         "column '%s' sketch claims %u hashes, which cannot fit in the remaining %zu footer bytes",
                         name, sketch.count, cursor->remaining());
  }
  kept->hash_family = sketch.hash_family;
  kept->k = sketch.k;
  kept->hashes.resize(sketch.count);
  for (uint64_t& hash : kept->hashes) cursor->read_u64(&hash);  // in bounds: checked above
  // Strictly ascending also refuses duplicates: hashes 3, 3 fail at index 1.
  for (uint32_t i = 1; i < sketch.count; ++i) {
    if (kept->hashes[i] <= kept->hashes[i - 1]) {
      return format_status(StatusCode::Malformed, "column '%s' sketch hashes are not strictly ascending at %u", name,
                           i);
    }
  }
  return Status();
}

// Appends the node of `schema` and, recursively, its children to the state's
// nodes, reading each node's summary, block extents and sketch. `blocks` is
// the block count every node must declare.
Status parse_column_summary(Cursor* cursor, const ParsedSchema& schema, ReaderState* state, uint32_t blocks,
                            int32_t depth, uint32_t* ordinal_out) {
  // Depth grows by one per nesting level, and the top level starts at 0.
  if (depth > kMaxSchemaDepth) {
    return format_status(StatusCode::Malformed, "column nesting exceeds 32 levels; refusing to recurse further");
  }
  // parse_footer reserved room for every node, but nodes are addressed by
  // ordinal throughout so that nothing depends on it.
  const uint32_t ordinal = static_cast<uint32_t>(state->nodes.size());
  state->nodes.emplace_back();
  {
    // The reference is confined to this block because the recursive calls below emplace more nodes
    // and may move the vector's storage.
    ColumnNode& node = state->nodes[ordinal];
    node.name = schema.name;
    node.field_id = schema.entry.field_id;
    node.type = schema.entry.type;
    node.has_logical = schema.entry.has_logical != 0;
    node.logical = schema.logical;
    node.label = "column '" + schema.name + "''s extent";
  }
  const char* name = schema.name.c_str();

  ColumnSummary summary;
  if (!read_record(cursor, &summary)) {
    return format_status(StatusCode::Truncated, "footer ends inside column '%s''s summary", name);
  }
  // The summary is stored before it is checked, so a refused node still shows what was read.
  state->nodes[ordinal].summary = summary;
  TOVIK_RETURN_IF_ERROR(check_summary(summary, schema, *state, blocks));
  TOVIK_RETURN_IF_ERROR(read_block_extents(cursor, summary.blocks, name, &state->nodes[ordinal].blocks));
  // Extents and sketch are read in the footer's order, right after the summary and before any
  // child's.
  TOVIK_RETURN_IF_ERROR(read_sketch(cursor, name, &state->nodes[ordinal].sketch));

  for (const ParsedSchema& child : schema.children) {
    uint32_t child_ordinal;
    // Children's summaries follow their parent's, giving pre-order ordinals: a, list and
    // list.element get 0, 1 and 2.
    TOVIK_RETURN_IF_ERROR(parse_column_summary(cursor, child, state, blocks, depth + 1, &child_ordinal));
    // state->nodes is indexed again here rather than through a reference held across the
    // recursion.
    state->nodes[ordinal].children.push_back(child_ordinal);
  }
  *ordinal_out = ordinal;
  return Status();
}

// Each node's directory block and data extent inside the data region
// [16, F), runs in pre-order without overlap, block extents ascending inside
// their data extent. Every test compares a length with its bound before the
// offset with the bound minus the length, so no sum can wrap.
Status check_runs(const ReaderState& state, uint64_t* run_end) {
  const uint64_t F = state.footer_offset;
  // The first run may start at the beginning of the data region.
  uint64_t end = kDataRegionStart;
  for (const ColumnNode& node : state.nodes) {
    const char* name = node.name.c_str();
    const uint64_t d = node.summary.directory_offset;
    const uint64_t dl = node.summary.directory_length;
    // With F = 1000 and dl = 2000, dl > F refuses the block before F - dl could underflow.
    if (d < kDataRegionStart || dl > F || d > F - dl) {
      return format_status(StatusCode::Malformed,
                           "column '%s' directory block [%llu, +%u) is outside the data region [%llu, %llu)", name,
                           ull(d), node.summary.directory_length, ull(kDataRegionStart), ull(F));
    }
    // Each directory block must start at or after the previous node's run end, which keeps the
    // runs in pre-order.
    if (d < end) {
      return format_status(StatusCode::Malformed,
                           "column '%s' directory block at %llu overlaps the previous column's run, which ends at %llu",
                           name, ull(d), ull(end));
    }
    const uint64_t a = node.summary.data_offset;
    const uint64_t al = node.summary.data_length;
    // a >= d + dl puts the data after its own directory block; d + dl cannot wrap because d <= F -
    // dl has just been checked.
    if (a < kDataRegionStart || al > F || a > F - al || a < d + dl) {
      return format_status(StatusCode::Malformed,
                           "column '%s' data extent [%llu, +%llu) is not inside the data region after its own "
                           "directory block",
                           name, ull(a), ull(al));
    }
    const uint64_t data_end = a + al;
    uint64_t cursor = a;  // end of the last non-empty block
    for (size_t k = 0; k < node.blocks.size(); ++k) {
      const uint64_t o = node.blocks[k].offset;
      const uint64_t l = node.blocks[k].length;
      if (l == 0) {
        if (o != 0) {
          return format_status(StatusCode::Malformed, "column '%s' block %zu is empty but declares offset %llu", name,
                               k, ull(o));
        }
        // An empty block holds no bytes and does not move the cursor: later
        // blocks must still clear the last non-empty one.
        continue;
      }
      // Blocks must ascend inside the extent: after [100, +20), a block at 110 is refused because
      // 110 is below the cursor at 120.
      if (o < a || l > data_end || o > data_end - l || o < cursor) {
        return format_status(StatusCode::Malformed,
                             "column '%s' block %zu [%llu, +%llu) is outside its data extent or overlaps the block "
                             "before it",
                             name, k, ull(o), ull(l));
      }
      cursor = o + l;
    }
    // The run ends at the later of the directory block's end and the data extent's end; the next
    // node must start at or after it.
    end = std::max(d + dl, data_end);
  }
  *run_end = end;
  return Status();
}

// Index extents after every run, ascending across nodes without overlap.
Status check_index_extents(const ReaderState& state, uint64_t run_end) {
  const uint64_t F = state.footer_offset;
  // Index extents start after the last run, so all index bytes follow all directory blocks and
  // data.
  uint64_t end = run_end;
  for (const ColumnNode& node : state.nodes) {
    const uint64_t x = node.summary.index_offset;
    const uint64_t xl = node.summary.index_length;
    // A node without index sections must declare offset 0 and does not move end.
    if (xl == 0) {
      if (x != 0) {
        return format_status(StatusCode::Malformed, "column '%s' has no index sections but declares index offset %llu",
                             node.name.c_str(), ull(x));
      }
      continue;
    }
    // A length above F is refused before F - xl could underflow.
    if (x < end || xl > F || x > F - xl) {
      return format_status(StatusCode::Malformed,
                           "column '%s' index extent [%llu, +%llu) is outside the index region or overlaps the column "
                           "before it",
                           node.name.c_str(), ull(x), ull(xl));
    }
    end = x + xl;
  }
  return Status();
}

// One statistics record per node and row group. Each record takes at least
// its 4-byte length from the footer, so the slots allocated are bounded by
// the footer's size.
Status read_statistics(Cursor* cursor, ReaderState* state) {
  const uint32_t row_groups = state->header.row_groups;
  for (ColumnNode& node : state->nodes) {
    const char* name = node.name.c_str();
    // Every slot starts as StatisticsSlot{} and stays that way when its record has length 0.
    node.statistics.assign(row_groups, StatisticsSlot{});
    for (uint32_t r = 0; r < row_groups; ++r) {
      uint32_t length;
      if (!cursor->read_u32(&length)) {
        return format_status(StatusCode::Truncated, "footer ends inside column '%s''s statistics", name);
      }
      if (length == 0) continue;
      const uint8_t* record;
      if (!cursor->read_bytes(length, &record)) {
        return format_status(StatusCode::Truncated,
                             "column '%s' row group %u declares %u statistics bytes but only %zu remain in the footer",
                             name, r, length, cursor->remaining());
      }
      StatisticsSlot& slot = node.statistics[r];
      // Only the first kColumnStatisticsBytes bytes are kept. Longer records are still consumed
      // whole, and shorter ones leave the rest of the slot as it was initialised.
      std::memcpy(slot.image, record, std::min<size_t>(length, kColumnStatisticsBytes));
      if (slot.image[kStatisticsV2SketchByte] & kStatisticsV2SketchBit) {
        return format_status(StatusCode::Malformed,
                             "column '%s' row group %u statistics set the v2 per-row-group sketch flag; v3 sketches "
                             "live in the column summary",
                             name, r);
      }
      // present is set only after the flag check passes.
      slot.present = 1;
    }
  }
  return Status();
}

// The header's magic, layout, reserved bytes, counts and data region.
Status check_footer_header(const FooterHeader& header, uint64_t F) {
  if (header.magic != kFooterMagic) {
    return format_status(StatusCode::Malformed,
                         "footer magic is 0x%08X, not 0x%08X — this is not a packed .tovik footer. Regenerate the "
                         "file with the current writer.",
                         header.magic, kFooterMagic);
  }
  // Refused with a different status code than other header faults, so callers can tell an
  // unsupported layout from a damaged one.
  if (header.layout != kLayoutVersion) {
    return format_status(StatusCode::UnsupportedVersion,
                         "footer declares layout version %u; the v3 reader implements %u",
                         static_cast<unsigned>(header.layout), static_cast<unsigned>(kLayoutVersion));
  }
  if (header.reserved != 0) {
    return format_status(StatusCode::Malformed, "footer header reserved bytes are %u, not 0",
                         static_cast<unsigned>(header.reserved));
  }
  if (header.row_groups == 0) {
    return format_status(StatusCode::Malformed,
                         "file declares 0 row groups; a .tovik file with no row groups describes no data");
  }
  if (header.block_row_groups == 0) {
    return format_status(StatusCode::Malformed, "file declares a block size of 0 row groups");
  }
  // The guard stops F below kDataRegionStart from wrapping. Such an F is refused outright by the
  // test below; otherwise a footer at 1016 needs a region of 1016 - 16 = 1000 bytes.
  const uint64_t region = F >= kDataRegionStart ? F - kDataRegionStart : 0;
  if (F < kDataRegionStart || header.data_region_length != region) {
    return format_status(StatusCode::Malformed,
                         "footer declares a %llu-byte data region but the footer starts at %llu, after %llu",
                         ull(header.data_region_length), ull(F), ull(region));
  }
  return Status();
}

// The row group table: each row group starts where the ones before it end,
// and together they hold the file's rows.
Status read_row_group_table(Cursor* cursor, ReaderState* state) {
  const FooterHeader& header = state->header;
  // A row group count that cannot fit in the footer is refused before reserving.
  if (uint64_t{header.row_groups} * RowGroupEntry::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u row groups, which cannot fit in the remaining %zu footer bytes",
                         header.row_groups, cursor->remaining());
  }
  state->row_groups.reserve(header.row_groups);
  uint64_t rows_before = 0;  // at most 2^32 row groups of below 2^32 rows: no wrap
  for (uint32_t i = 0; i < header.row_groups; ++i) {
    RowGroupEntry entry;
    if (!read_record(cursor, &entry)) {
      return format_status(StatusCode::Truncated, "footer ends inside the row group table");
    }
    state->row_groups.push_back(entry);
    // Row counts 3, 2 and 4 require first_row values 0, 3 and 5 and a total of 9.
    if (entry.first_row != rows_before) {
      return format_status(StatusCode::Malformed,
                           "row group %u declares first_row %llu but the row groups before it hold %llu rows", i,
                           ull(entry.first_row), ull(rows_before));
    }
    // Each row group must fit a 32-bit vector length.
    if (entry.rows > 0xFFFFFFFFull) {
      return format_status(StatusCode::Malformed, "row group %u declares %llu rows, beyond a vector's 32-bit length", i,
                           ull(entry.rows));
    }
    rows_before += entry.rows;
  }
  if (header.row_count != rows_before) {
    return format_status(StatusCode::Malformed, "file declares %llu rows but its row groups hold %llu",
                         ull(header.row_count), ull(rows_before));
  }
  return Status();
}

// The schema trees and the cluster spec, then one summary per column node.
Status read_schema_and_summaries(Cursor* cursor, ReaderState* state, std::vector<ParsedSchema>* trees,
                                 std::vector<SortKey>* cluster_keys) {
  const FooterHeader& header = state->header;
  // Each schema entry needs at least SchemaEntry::kBytes, so this bounds the reserve by the
  // footer's size.
  if (uint64_t{header.columns} * SchemaEntry::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u columns, which cannot fit in the remaining %zu footer bytes", header.columns,
                         cursor->remaining());
  }
  trees->reserve(header.columns);
  for (uint32_t i = 0; i < header.columns; ++i) {
    trees->emplace_back();
    TOVIK_RETURN_IF_ERROR(footer::parse_schema(cursor, &trees->back(), 0));
  }
  // The cluster spec follows the schema trees in the footer.
  TOVIK_RETURN_IF_ERROR(footer::parse_cluster_spec(cursor, header.columns, cluster_keys));

  uint64_t node_count = 0;
  for (const ParsedSchema& tree : *trees) node_count += footer::count_schema_nodes(tree);
  // node_count is 64-bit, so the product cannot wrap before it is compared.
  if (node_count * ColumnSummary::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "schema describes %u column nodes, whose summaries cannot fit in the remaining %zu footer "
                         "bytes",
                         static_cast<unsigned>(node_count), cursor->remaining());
  }
  state->nodes.reserve(node_count);
  state->top_level.reserve(trees->size());
  // Computed once and passed down, so each node in every tree is checked against the same block
  // count.
  const uint32_t blocks = block_count(header.row_groups, header.block_row_groups);
  for (const ParsedSchema& tree : *trees) {
    uint32_t ordinal;
    TOVIK_RETURN_IF_ERROR(parse_column_summary(cursor, tree, state, blocks, 0, &ordinal));
    // top_level records the root ordinal of each tree.
    state->top_level.push_back(ordinal);
  }
  return Status();
}

// The caller's view of a checked footer.
FileMetadata file_metadata(const ReaderState& state, std::string writer_tag, const std::vector<ParsedSchema>& trees,
                           std::vector<SortKey> cluster_keys) {
  const FooterHeader& header = state.header;
  FileMetadata out;
  out.version = kLayoutVersion;
  out.row_count = header.row_count;
  out.file_uuid = header.file_uuid;
  out.created_at_unix_us = header.created_at_unix_us;
  out.writer_tag = std::move(writer_tag);
  out.columns.resize(trees.size());
  for (size_t i = 0; i < trees.size(); ++i) footer::fill_schema(trees[i], &out.columns[i]);
  out.row_groups.resize(state.row_groups.size());
  for (size_t r = 0; r < state.row_groups.size(); ++r) {
    RowGroupInfo& info = out.row_groups[r];
    info.row_count = state.row_groups[r].rows;
    info.first_row = state.row_groups[r].first_row;
    info.column_statistics.reserve(state.nodes.size());
    // Statistics are regrouped from per node to per row group: row group r lists one slot per node
    // in ordinal order.
    for (const ColumnNode& node : state.nodes) info.column_statistics.push_back(node.statistics[r]);
  }
  out.cluster_keys = std::move(cluster_keys);
  out.block_row_groups = header.block_row_groups;
  out.sketches.reserve(state.nodes.size());
  // One sketch per node in ordinal order, empty where the node declared none.
  for (const ColumnNode& node : state.nodes) out.sketches.push_back(node.sketch);
  return out;
}

}  // namespace

Status parse_footer(const uint8_t* footer, size_t length, uint64_t footer_offset, FileMetadata* metadata,
                    ReaderState* state) {
  *state = ReaderState();
  state->footer_offset = footer_offset;

  Cursor cursor(footer, length);
  if (!read_record(&cursor, &state->header)) {
    return format_status(StatusCode::Truncated, "footer is too small to hold its header");
  }
  const FooterHeader& header = state->header;
  // The header is checked before any count in it sizes a read.
  TOVIK_RETURN_IF_ERROR(check_footer_header(header, footer_offset));

  const uint8_t* tag;
  if (!cursor.read_bytes(header.writer_tag_length, &tag)) {
    return format_status(StatusCode::Truncated, "writer tag claims %u bytes but only %zu remain in the footer",
                         header.writer_tag_length, cursor.remaining());
  }
  // The tag bytes are copied, so the metadata does not depend on the footer buffer.
  std::string writer_tag(reinterpret_cast<const char*>(tag), header.writer_tag_length);

  TOVIK_RETURN_IF_ERROR(read_row_group_table(&cursor, state));
  std::vector<ParsedSchema> trees;
  std::vector<SortKey> cluster_keys;
  TOVIK_RETURN_IF_ERROR(read_schema_and_summaries(&cursor, state, &trees, &cluster_keys));

  // The layout checks only read the parsed state and consume no footer bytes.
  uint64_t run_end = kDataRegionStart;
  TOVIK_RETURN_IF_ERROR(check_runs(*state, &run_end));
  TOVIK_RETURN_IF_ERROR(check_index_extents(*state, run_end));
  // The statistics are the footer's last records.
  TOVIK_RETURN_IF_ERROR(read_statistics(&cursor, state));

  // Trailing bytes after the statistics are refused, so a footer of the wrong length fails here.
  if (cursor.remaining() != 0) {
    return format_status(StatusCode::Malformed,
                         "footer has %zu bytes after its last record — it must end exactly at the tail",
                         cursor.remaining());
  }
  *metadata = file_metadata(*state, std::move(writer_tag), trees, std::move(cluster_keys));
  return Status();
}

Status resolve_columns(const ReaderState& state, const std::vector<std::string>& names,
                       std::vector<uint32_t>* top_level, std::vector<uint32_t>* all_nodes) {
  top_level->clear();
  all_nodes->clear();
  // With no names, every top-level column is selected in file order.
  if (names.empty()) {
    *top_level = state.top_level;
  } else {
    for (const std::string& name : names) {
      // Only top-level names are looked up, so a nested name such as list.element is reported as
      // not in the file.
      auto found = std::find_if(state.top_level.begin(), state.top_level.end(),
                                [&](uint32_t ordinal) { return state.nodes[ordinal].name == name; });
      if (found == state.top_level.end()) {
        return format_status(StatusCode::Malformed, "requested column '%s' is not in this file", name.c_str());
      }
      top_level->push_back(*found);
    }
  }
  // Each selected column's whole subtree is collected. Sorting and removing duplicates yields
  // ascending ordinals with each node once, even when a column is named twice.
  for (uint32_t ordinal : *top_level) collect_node_ordinals(state, ordinal, all_nodes);
  std::sort(all_nodes->begin(), all_nodes->end());
  all_nodes->erase(std::unique(all_nodes->begin(), all_nodes->end()), all_nodes->end());
  return Status();
}

void collect_node_ordinals(const ReaderState& state, uint32_t node, std::vector<uint32_t>* out) {
  // Pre-order: the node comes before its children, matching the order in which the summaries were
  // parsed.
  out->push_back(node);
  for (uint32_t child : state.nodes[node].children) collect_node_ordinals(state, child, out);
}

}  // namespace tovik::v3
