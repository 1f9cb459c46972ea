/*
 * Decodes and validates a packed version-3 file footer and encodes one back. decode_footer reads
 * the header, writer tag, row-group table, schema trees and cluster spec, one summary with block
 * extents and sketch per schema node in pre-order, and then a statistics record per node and row
 * group, refusing any trailing bytes. Between reading the summaries and the statistics it checks
 * the byte extents those summaries declare against the data region [kDataRegionStart,
 * footer_offset). encode_footer writes the same sequence in the same order, recomputing every
 * count field from the vectors it holds. encode_directory builds one node's directory block from
 * its chunk and section records.
 */
#include "tovik/src/format/v3_footer.h"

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
Status check_summary(const ColumnSummary& summary, const ParsedSchema& schema, const FooterHeader& header,
                     uint32_t blocks) {
  // The pointer into schema.name is used only for error messages and stays valid while the schema
  // node lives.
  const char* name = schema.name.c_str();
  if (summary.reserved != 0) {
    return format_status(StatusCode::Malformed, "column '%s' summary reserved bytes are %u, not 0", name,
                         summary.reserved);
  }
  if (summary.directory_length == 0) {
    return format_status(StatusCode::Malformed, "column '%s' declares a zero-byte directory block", name);
  }
  // blocks is computed once by the caller from the header; each node must declare the same count.
  if (summary.blocks != blocks) {
    return format_status(StatusCode::Malformed,
                         "column '%s' declares %u blocks but %u row groups at %u per block make %u", name,
                         summary.blocks, header.row_groups, header.block_row_groups, blocks);
  }
  // A summary's child count must equal its schema entry's, keeping the summary order aligned with
  // the flattened schema.
  if (summary.children != schema.entry.child_count) {
    return format_status(StatusCode::Malformed, "column '%s' summary declares %u children but its schema entry %u",
                         name, summary.children, schema.entry.child_count);
  }
  return Status();
}

// The `count` block extents after a summary, checked to fit before any is read.
Status read_block_extents(Cursor* cursor, uint32_t count, const char* name, std::vector<BlockExtent>* extents) {
  // The product is taken in 64 bits so a large count cannot wrap, and the check comes before
  // reserve so the allocation never exceeds what the remaining bytes could hold.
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
    extents->push_back(extent);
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
  // A count of zero means no sketch: family and k must both be zero, and kept is left unchanged.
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
  // k must be non-zero and at least count; for example count 5 with k 4 is refused.
  if (sketch.k == 0 || sketch.k < sketch.count) {
    return format_status(StatusCode::Malformed, "column '%s' sketch holds %u hashes at k %u", name, sketch.count,
                         static_cast<unsigned>(sketch.k));
  }
  // Checked in 64 bits before resizing, so the hash vector's size is bounded by the footer's
  // remaining bytes.
  if (uint64_t{sketch.count} * kSketchHashBytes > cursor->remaining()) {
    return format_status(StatusCode::Truncated,
                         "column '%s' sketch claims %u hashes, which cannot fit in the remaining %zu footer bytes",
                         name, sketch.count, cursor->remaining());
  }
  // kept is filled before the ordering check, so after a failure it can hold the rejected hashes.
  kept->hash_family = sketch.hash_family;
  kept->k = sketch.k;
  kept->hashes.resize(sketch.count);
  for (uint64_t& hash : kept->hashes) cursor->read_u64(&hash);  // in bounds: checked above
  // Strictly ascending also forbids duplicates: hashes 3, 3 fail at index 1.
  for (uint32_t i = 1; i < sketch.count; ++i) {
    if (kept->hashes[i] <= kept->hashes[i - 1]) {
      return format_status(StatusCode::Malformed, "column '%s' sketch hashes are not strictly ascending at %u", name,
                           i);
    }
  }
  return Status();
}

// One node's summary, block extents and sketch. `blocks` is the block count
// every node must declare.
Status read_node(Cursor* cursor, const ParsedSchema& schema, const FooterHeader& header, uint32_t blocks,
                 FooterNode* node) {
  const char* name = schema.name.c_str();
  // Summary, extents and sketch are read back to back, so they must be consumed in this order.
  if (!read_record(cursor, &node->summary)) {
    return format_status(StatusCode::Truncated, "footer ends inside column '%s''s summary", name);
  }
  TOVIK_RETURN_IF_ERROR(check_summary(node->summary, schema, header, blocks));
  // summary.blocks was checked equal to blocks just above, so this is the validated count.
  TOVIK_RETURN_IF_ERROR(read_block_extents(cursor, node->summary.blocks, name, &node->blocks));
  return read_sketch(cursor, name, &node->sketch);
}

// Each node's directory block and data extent inside the data region
// [16, F), runs in pre-order without overlap, block extents ascending inside
// their data extent. Every test compares a length with its bound before the
// offset with the bound minus the length, so no sum can wrap.
Status check_runs(const Footer& footer, const std::vector<const ParsedSchema*>& flat, uint64_t F, uint64_t* run_end) {
  // end tracks where the previous node's run stops; the first directory block may begin right at
  // the data region start.
  uint64_t end = kDataRegionStart;
  for (size_t n = 0; n < footer.nodes.size(); ++n) {
    const FooterNode& node = footer.nodes[n];
    const char* name = flat[n]->name.c_str();
    const uint64_t d = node.summary.directory_offset;
    const uint64_t dl = node.summary.directory_length;
    // dl > F is tested before d > F − dl so the subtraction cannot underflow; for F = 1000, d =
    // 990 and dl = 20, 990 > 980 and the block is refused.
    if (d < kDataRegionStart || dl > F || d > F - dl) {
      return format_status(StatusCode::Malformed,
                           "column '%s' directory block [%llu, +%u) is outside the data region [%llu, %llu)", name,
                           ull(d), node.summary.directory_length, ull(kDataRegionStart), ull(F));
    }
    // Directory blocks follow the node order: each must start at or after the previous node's run
    // end.
    if (d < end) {
      return format_status(StatusCode::Malformed,
                           "column '%s' directory block at %llu overlaps the previous column's run, which ends at %llu",
                           name, ull(d), ull(end));
    }
    const uint64_t a = node.summary.data_offset;
    const uint64_t al = node.summary.data_length;
    // a >= d + dl puts the data extent after the node's own directory block; d + dl cannot wrap
    // because d <= F − dl was established above.
    if (a < kDataRegionStart || al > F || a > F - al || a < d + dl) {
      return format_status(StatusCode::Malformed,
                           "column '%s' data extent [%llu, +%llu) is not inside the data region after its own "
                           "directory block",
                           name, ull(a), ull(al));
    }
    const uint64_t data_end = a + al;
    // This local cursor is a byte position inside the data extent, not a footer Cursor.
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
      // A block must lie inside [a, data_end) and start at or after the previous non-empty block's
      // end; touching blocks such as [100, +10) then [110, +5) are allowed.
      if (o < a || l > data_end || o > data_end - l || o < cursor) {
        return format_status(StatusCode::Malformed,
                             "column '%s' block %zu [%llu, +%llu) is outside its data extent or overlaps the block "
                             "before it",
                             name, k, ull(o), ull(l));
      }
      cursor = o + l;
    }
    // The next node's directory block must start at or after this end.
    end = std::max(d + dl, data_end);
  }
  *run_end = end;
  return Status();
}

// Index extents after every run, ascending across nodes without overlap.
Status check_index_extents(const Footer& footer, const std::vector<const ParsedSchema*>& flat, uint64_t F,
                           uint64_t run_end) {
  // Index extents start no earlier than the end of the last node's run and then ascend node by
  // node.
  uint64_t end = run_end;
  for (size_t n = 0; n < footer.nodes.size(); ++n) {
    const FooterNode& node = footer.nodes[n];
    const uint64_t x = node.summary.index_offset;
    const uint64_t xl = node.summary.index_length;
    // An empty index must declare offset 0 and does not advance end.
    if (xl == 0) {
      if (x != 0) {
        return format_status(StatusCode::Malformed, "column '%s' has no index sections but declares index offset %llu",
                             flat[n]->name.c_str(), ull(x));
      }
      continue;
    }
    // Same order as in check_runs: length against F first, so F − xl cannot underflow.
    if (x < end || xl > F || x > F - xl) {
      return format_status(StatusCode::Malformed,
                           "column '%s' index extent [%llu, +%llu) is outside the index region or overlaps the column "
                           "before it",
                           flat[n]->name.c_str(), ull(x), ull(xl));
    }
    end = x + xl;
  }
  return Status();
}

// One statistics record per node and row group. Each record takes at least
// its 4-byte length from the footer, so the slots allocated are bounded by
// the footer's size.
Status read_statistics(Cursor* cursor, const std::vector<const ParsedSchema*>& flat, Footer* footer) {
  const uint32_t row_groups = footer->header.row_groups;
  for (size_t n = 0; n < footer->nodes.size(); ++n) {
    FooterNode& node = footer->nodes[n];
    const char* name = flat[n]->name.c_str();
    // Every slot is reset to absent before reading, so row groups with a zero-length record stay
    // not present.
    node.statistics.assign(row_groups, StatisticsSlot{});
    for (uint32_t r = 0; r < row_groups; ++r) {
      uint32_t length;
      if (!cursor->read_u32(&length)) {
        return format_status(StatusCode::Truncated, "footer ends inside column '%s''s statistics", name);
      }
      if (length == 0) continue;
      const uint8_t* record;
      // read_bytes consumes the whole declared length even when only the first
      // kColumnStatisticsBytes are kept, so longer records are skipped past correctly.
      if (!cursor->read_bytes(length, &record)) {
        return format_status(StatusCode::Truncated,
                             "column '%s' row group %u declares %u statistics bytes but only %zu remain in the footer",
                             name, r, length, cursor->remaining());
      }
      StatisticsSlot& slot = node.statistics[r];
      // At most kColumnStatisticsBytes are copied; a shorter record fills only its prefix of the
      // image.
      std::memcpy(slot.image, record, std::min<size_t>(length, kColumnStatisticsBytes));
      // The v2 per-row-group sketch bit is refused because v3 keeps sketches in the column
      // summary.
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
  // The magic is checked first so a foreign footer fails with this message before any other field
  // is trusted.
  if (header.magic != kFooterMagic) {
    return format_status(StatusCode::Malformed,
                         "footer magic is 0x%08X, not 0x%08X — this is not a packed .tovik footer. Regenerate the "
                         "file with the current writer.",
                         header.magic, kFooterMagic);
  }
  if (header.layout != kLayoutVersion) {
    return format_status(StatusCode::UnsupportedVersion,
                         "footer declares layout version %u; the v3 reader implements %u",
                         static_cast<unsigned>(header.layout), static_cast<unsigned>(kLayoutVersion));
  }
  if (header.reserved != 0) {
    return format_status(StatusCode::Malformed, "footer header reserved bytes are %u, not 0",
                         static_cast<unsigned>(header.reserved));
  }
  // Zero row groups is refused, which also means block_count and the statistics loop always see at
  // least one row group.
  if (header.row_groups == 0) {
    return format_status(StatusCode::Malformed,
                         "file declares 0 row groups; a .tovik file with no row groups describes no data");
  }
  if (header.block_row_groups == 0) {
    return format_status(StatusCode::Malformed, "file declares a block size of 0 row groups");
  }
  // The region length is computed without underflow; for F = 1016 it is 1000, and any F below
  // kDataRegionStart is refused in the next check.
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
Status read_row_group_table(Cursor* cursor, Footer* footer) {
  const FooterHeader& header = footer->header;
  // Each entry is RowGroupEntry::kBytes, multiplied in 64 bits; the check bounds the reserve
  // below.
  if (uint64_t{header.row_groups} * RowGroupEntry::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u row groups, which cannot fit in the remaining %zu footer bytes",
                         header.row_groups, cursor->remaining());
  }
  footer->row_groups.reserve(header.row_groups);
  uint64_t rows_before = 0;  // at most 2^32 row groups of below 2^32 rows: no wrap
  for (uint32_t i = 0; i < header.row_groups; ++i) {
    RowGroupEntry entry;
    if (!read_record(cursor, &entry)) {
      return format_status(StatusCode::Truncated, "footer ends inside the row group table");
    }
    // The entry is stored before it is validated, so on failure row_groups ends with the rejected
    // entry.
    footer->row_groups.push_back(entry);
    // Row groups are contiguous: with groups of 10 and 20 rows, the second must declare first_row
    // 10.
    if (entry.first_row != rows_before) {
      return format_status(StatusCode::Malformed,
                           "row group %u declares first_row %llu but the row groups before it hold %llu rows", i,
                           ull(entry.first_row), ull(rows_before));
    }
    if (entry.rows > 0xFFFFFFFFull) {
      return format_status(StatusCode::Malformed, "row group %u declares %llu rows, beyond a vector's 32-bit length", i,
                           ull(entry.rows));
    }
    rows_before += entry.rows;
  }
  // The header's row count must equal the sum of every row group's rows.
  if (header.row_count != rows_before) {
    return format_status(StatusCode::Malformed, "file declares %llu rows but its row groups hold %llu",
                         ull(header.row_count), ull(rows_before));
  }
  return Status();
}

// The schema trees and the cluster spec, then one summary per column node;
// *flat is left holding the nodes' schema entries in ordinal order.
Status read_schema_and_summaries(Cursor* cursor, Footer* footer, std::vector<const ParsedSchema*>* flat) {
  const FooterHeader& header = footer->header;
  // Each tree holds at least one SchemaEntry::kBytes entry, so this is a lower bound on the bytes
  // the trees need.
  if (uint64_t{header.columns} * SchemaEntry::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u columns, which cannot fit in the remaining %zu footer bytes", header.columns,
                         cursor->remaining());
  }
  footer->schema.reserve(header.columns);
  for (uint32_t i = 0; i < header.columns; ++i) {
    // The tree is parsed in place at depth 0; its slot is added first so a failed parse leaves a
    // partial tree at the back.
    footer->schema.emplace_back();
    TOVIK_RETURN_IF_ERROR(footer::parse_schema(cursor, &footer->schema.back(), 0));
  }
  // Cluster keys are checked against the top-level column count, not the node count.
  TOVIK_RETURN_IF_ERROR(footer::parse_cluster_spec(cursor, header.columns, &footer->cluster_keys));

  *flat = flatten_schema(footer->schema);
  // The summary count bound keeps the nodes resize from exceeding what the footer could hold.
  if (uint64_t{flat->size()} * ColumnSummary::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "schema describes %u column nodes, whose summaries cannot fit in the remaining %zu footer "
                         "bytes",
                         static_cast<unsigned>(flat->size()), cursor->remaining());
  }
  footer->nodes.resize(flat->size());
  const uint32_t blocks = block_count(header.row_groups, header.block_row_groups);
  for (size_t n = 0; n < flat->size(); ++n) {
    TOVIK_RETURN_IF_ERROR(read_node(cursor, *(*flat)[n], header, blocks, &footer->nodes[n]));
  }
  return Status();
}

void flatten_into(const ParsedSchema& node, std::vector<const ParsedSchema*>* out) {
  // Pre-order, parent before children: the same order in which summaries, statistics and encoded
  // nodes are laid out.
  out->push_back(&node);
  for (const ParsedSchema& child : node.children) flatten_into(child, out);
}

// The header, writer tag, row group table, schema and cluster spec.
void encode_head(const Footer& footer, std::vector<uint8_t>* out) {
  // The count fields are overwritten from the vectors, so stale header counts in footer.header are
  // never written.
  FooterHeader header = footer.header;
  header.writer_tag_length = static_cast<uint32_t>(footer.writer_tag.size());
  header.row_groups = static_cast<uint32_t>(footer.row_groups.size());
  header.columns = static_cast<uint32_t>(footer.schema.size());
  append_record(out, header);
  out->insert(out->end(), footer.writer_tag.begin(), footer.writer_tag.end());
  for (const RowGroupEntry& entry : footer.row_groups) append_record(out, entry);
  for (const ParsedSchema& tree : footer.schema) footer::encode_schema(tree, out);
  // The key count fits 16 bits because encode_footer refuses more than 0xFFFF keys before calling
  // this.
  ByteWriter(out).put_u32(cluster_spec_header(static_cast<uint16_t>(footer.cluster_keys.size())));
  for (const SortKey& key : footer.cluster_keys) append_record(out, key);
}

// Per node its summary, block extents and sketch; then per node, per row
// group, its statistics record.
void encode_nodes(const Footer& footer, const std::vector<const ParsedSchema*>& flat, std::vector<uint8_t>* out) {
  for (size_t n = 0; n < footer.nodes.size(); ++n) {
    const FooterNode& node = footer.nodes[n];
    ColumnSummary summary = node.summary;
    // blocks and children are recomputed from the node and its schema entry, matching what
    // check_summary requires on decode.
    summary.blocks = static_cast<uint32_t>(node.blocks.size());
    summary.children = static_cast<uint32_t>(flat[n]->children.size());
    append_record(out, summary);
    for (const BlockExtent& block : node.blocks) append_record(out, block);
    // Family, k and count are set only when hashes exist; an empty sketch keeps the header's
    // default fields.
    SketchHeader sketch;
    if (!node.sketch.hashes.empty()) {
      sketch.hash_family = node.sketch.hash_family;
      sketch.k = static_cast<uint16_t>(node.sketch.k);
      sketch.count = static_cast<uint32_t>(node.sketch.hashes.size());
    }
    append_record(out, sketch);
    ByteWriter writer(out);
    for (uint64_t hash : node.sketch.hashes) writer.put_u64(hash);
  }
  // Statistics follow all node records, node by node and then row group by row group, the order
  // read_statistics expects.
  ByteWriter writer(out);
  for (const FooterNode& node : footer.nodes) {
    for (const StatisticsSlot& slot : node.statistics) {
      if (slot.present != 0) {
        // A present slot is always written as a full kColumnStatisticsBytes record and an absent
        // one as length 0, so record lengths read from other writers are not preserved.
        writer.put_u32(static_cast<uint32_t>(kColumnStatisticsBytes));
        writer.put_bytes(slot.image, kColumnStatisticsBytes);
      } else {
        writer.put_u32(0);
      }
    }
  }
}

}  // namespace

// Trees are flattened in order, each in pre-order, giving the ordinal order of the footer's nodes.
std::vector<const ParsedSchema*> flatten_schema(const std::vector<ParsedSchema>& trees) {
  std::vector<const ParsedSchema*> flat;
  for (const ParsedSchema& tree : trees) flatten_into(tree, &flat);
  return flat;
}

// footer_offset is F, the file position where the footer begins; it closes the data region checked
// below.
Status decode_footer(const uint8_t* bytes, size_t length, uint64_t footer_offset, Footer* out) {
  *out = Footer();
  Cursor cursor(bytes, length);
  if (!read_record(&cursor, &out->header)) {
    return format_status(StatusCode::Truncated, "footer is too small to hold its header");
  }
  const FooterHeader& header = out->header;
  TOVIK_RETURN_IF_ERROR(check_footer_header(header, footer_offset));

  const uint8_t* tag;
  if (!cursor.read_bytes(header.writer_tag_length, &tag)) {
    return format_status(StatusCode::Truncated, "writer tag claims %u bytes but only %zu remain in the footer",
                         header.writer_tag_length, cursor.remaining());
  }
  // The tag is copied as raw bytes with its declared length, so embedded NULs are kept.
  out->writer_tag.assign(reinterpret_cast<const char*>(tag), header.writer_tag_length);

  TOVIK_RETURN_IF_ERROR(read_row_group_table(&cursor, out));
  std::vector<const ParsedSchema*> flat;
  TOVIK_RETURN_IF_ERROR(read_schema_and_summaries(&cursor, out, &flat));

  uint64_t run_end = kDataRegionStart;
  // The extent checks consume no bytes; they only need the summaries read so far, and statistics
  // follow the summaries in the byte stream.
  TOVIK_RETURN_IF_ERROR(check_runs(*out, flat, footer_offset, &run_end));
  TOVIK_RETURN_IF_ERROR(check_index_extents(*out, flat, footer_offset, run_end));
  TOVIK_RETURN_IF_ERROR(read_statistics(&cursor, flat, out));

  // The footer must be consumed exactly; any trailing bytes are refused.
  if (cursor.remaining() != 0) {
    return format_status(StatusCode::Malformed,
                         "footer has %zu bytes after its last record — it must end exactly at the tail",
                         cursor.remaining());
  }
  return Status();
}

// Keys and node counts are validated before anything is appended, so those failures leave out
// untouched.
Status encode_footer(const Footer& footer, std::vector<uint8_t>* out) {
  const std::vector<SortKey>& keys = footer.cluster_keys;
  if (keys.size() > 0xFFFF) {
    return format_status(StatusCode::Malformed, "%zu cluster keys exceed the 16-bit key count", keys.size());
  }
  for (const SortKey& key : keys) {
    // Key columns index the top-level trees, so ordinals must be below schema.size().
    if (key.column >= footer.schema.size()) {
      return format_status(StatusCode::Malformed,
                           "cluster key names column ordinal %u but the schema has %zu top-level columns", key.column,
                           footer.schema.size());
    }
  }
  const std::vector<const ParsedSchema*> flat = flatten_schema(footer.schema);
  if (flat.size() != footer.nodes.size()) {
    return format_status(StatusCode::Malformed, "internal: the schema describes %zu column nodes but %zu were written",
                         flat.size(), footer.nodes.size());
  }
  // Bytes are appended after whatever out already holds, and the size limit is measured from this
  // start; a too-large footer is reported after its bytes are already appended.
  const size_t start = out->size();
  encode_head(footer, out);
  encode_nodes(footer, flat, out);
  if (out->size() - start > 0xFFFFFFFFull) {
    return format_status(StatusCode::Malformed, "footer is %zu bytes, which exceeds the 32-bit footer_bytes field",
                         out->size() - start);
  }
  return Status();
}

void encode_directory(uint32_t node, std::span<const ChunkRecord> chunks, std::span<const SectionEntry> sections,
                      std::span<const uint64_t> offsets, std::vector<uint8_t>* out) {
  // out is cleared first, unlike encode_footer, which appends.
  out->clear();
  out->reserve(directory_bytes(static_cast<uint32_t>(chunks.size()), static_cast<uint32_t>(sections.size())));
  DirectoryHeader header;
  header.node = node;
  header.chunks = static_cast<uint32_t>(chunks.size());
  header.sections = static_cast<uint32_t>(sections.size());
  append_record(out, header);
  for (const ChunkRecord& chunk : chunks) append_record(out, chunk);
  for (size_t i = 0; i < sections.size(); ++i) {
    SectionEntry entry = sections[i];
    // When offsets is non-empty it supplies each section's offset and must then hold at least one
    // entry per section.
    if (!offsets.empty()) entry.offset = offsets[i];
    const size_t at = out->size();
    // Each section is encoded in place through SectionEntry::encode into space resized for exactly
    // kBytes.
    out->resize(at + SectionEntry::kBytes);
    entry.encode(out->data() + at);
  }
}

}  // namespace tovik::v3
