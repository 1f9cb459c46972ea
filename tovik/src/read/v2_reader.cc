/*
 * Parses a version-2 .tovik file footer and each row group's own footer, then turns them into file
 * metadata, per-row-group column metadata, or a built morsel. parse_file_footer moves one Cursor
 * through the header, writer tag, row-group directory, schema trees with cluster spec, and
 * statistics records, in that order, each step reading where the last one stopped. read_metadata
 * merges each node's per-row-group KMV sketches and can store the directory in a ReaderState.
 * read_morsel_at reads that stored directory, while read_row_group_metadata parses the file footer
 * again. Both copy and checksum one row group's footer and build ChunkNodes that share a
 * SectionResolver over that row group's data region.
 */
#include "tovik/src/read/v2_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/read/build.h"
#include "tovik/src/read/chunk_metadata.h"
#include "tovik/src/read/file_metadata.h"

namespace tovik::v2 {

namespace {

using ull = unsigned long long;

// Sized for labels such as "row group %u column %u": with two 10-digit u32 values that is 38
// characters plus the terminator, so snprintf never truncates.
constexpr size_t kStatisticsLabelBuffer = 64;
constexpr uint32_t kArrayType = ARRAY;

}  // namespace

// ------------------------------------------------------------ file footer

namespace {

// One directory entry's own checks, against F. Every bound compares a length
// with the bound first and then the offset with the bound minus the length,
// so no sum can wrap.
Status check_directory_entry(const RowGroupEntry& e, uint32_t i, uint64_t rows_before, uint64_t F) {
  if (e.reserved != 0)
    return format_status(StatusCode::Malformed, "row group %u: reserved bytes are %u, not 0", i, e.reserved);
  // Row groups must tile the rows in directory order. For example, row counts 100, 50, 20 require
  // first_row values of 0, 100 and 150.
  if (e.first_row != rows_before) {
    return format_status(StatusCode::Malformed,
                         "row group %u declares first_row %llu but the row groups before it hold %llu rows", i,
                         static_cast<ull>(e.first_row), static_cast<ull>(rows_before));
  }
  if (e.data_offset < kDataRegionStart) {
    return format_status(StatusCode::Malformed, "row group %u: data region starts at %llu, inside the %zu-byte head", i,
                         static_cast<ull>(e.data_offset), static_cast<size_t>(kDataRegionStart));
  }
  // Example with F = 1000: a length of 1200 fails the first test. Offset 900 with length 200 fails
  // the second, because 900 > 1000 - 200.
  if (e.data_length > F || e.data_offset > F - e.data_length) {
    return format_status(
        StatusCode::Malformed, "row group %u: data region spans [%llu, %llu) which runs past the file footer at %llu",
        i, static_cast<ull>(e.data_offset), static_cast<ull>(e.data_offset + e.data_length), static_cast<ull>(F));
  }
  if (e.footer_length == 0) {
    return format_status(StatusCode::Malformed,
                         "row group %u declares a zero-byte footer, which cannot hold even its header", i);
  }
  // This sum cannot wrap, because the check above kept both the offset and the length within F.
  const uint64_t data_end = e.data_offset + e.data_length;  // at most F
  // A row group's footer must start at or after the end of its own data region.
  if (e.footer_offset < data_end) {
    return format_status(StatusCode::Malformed,
                         "row group %u: its footer at %llu overlaps its own data region, which ends at %llu", i,
                         static_cast<ull>(e.footer_offset), static_cast<ull>(data_end));
  }
  if (e.footer_length > F || e.footer_offset > F - e.footer_length) {
    return format_status(
        StatusCode::Malformed, "row group %u: its footer spans [%llu, %llu) which runs past the file footer at %llu", i,
        static_cast<ull>(e.footer_offset), static_cast<ull>(e.footer_offset + e.footer_length), static_cast<ull>(F));
  }
  return Status();
}

// The header's own checks, then the writer tag after it.
Status parse_footer_header(footer::Cursor* cursor, FileFooter* out) {
  // The caller has already checked that the footer holds at least FileFooterHeader::kBytes, so
  // this read is not checked.
  const uint8_t* p = nullptr;
  cursor->read_bytes(FileFooterHeader::kBytes, &p);
  out->header = FileFooterHeader::decode(p);
  const FileFooterHeader& h = out->header;

  if (h.magic != kFooterMagic) {
    return format_status(StatusCode::Malformed,
                         "file footer magic is 0x%08X, not 0x%08X. This is almost certainly a .tovik file written "
                         "before row groups were packed into files, when one file WAS one row group; v1 was draft "
                         "and its layout changed. Regenerate the file with the current writer.",
                         h.magic, kFooterMagic);
  }
  if (h.layout != kLayoutVersion) {
    return format_status(StatusCode::UnsupportedVersion,
                         "file footer declares layout version %u; the v2 reader implements %u", unsigned{h.layout},
                         unsigned{kLayoutVersion});
  }
  if (h.reserved != 0) {
    return format_status(StatusCode::Malformed, "file footer header reserved bytes are %u, not 0",
                         unsigned{h.reserved});
  }
  // The tag is bounded by the remaining bytes before it is read, so the read below cannot fail.
  if (h.writer_tag_length > cursor->remaining()) {
    return format_status(StatusCode::Truncated,
                         "file writer tag claims %u bytes but only %zu remain in the file footer", h.writer_tag_length,
                         cursor->remaining());
  }
  cursor->read_bytes(h.writer_tag_length, &p);
  out->writer_tag.assign(reinterpret_cast<const char*>(p), h.writer_tag_length);
  return Status();
}

// The row-group directory: each entry checked against F, and the rows they
// hold against the header's row count.
Status parse_directory(footer::Cursor* cursor, uint64_t F, FileFooter* out) {
  const FileFooterHeader& h = out->header;
  if (h.row_group_count == 0) {
    return Status(StatusCode::Malformed,
                  "file declares 0 row groups; a .tovik file with no row groups describes no data");
  }
  // The count is widened to 64 bits so count * kBytes cannot wrap. The bound is checked before the
  // directory vector is allocated, so the unchecked per-entry reads below stay in range.
  if (uint64_t{h.row_group_count} * RowGroupEntry::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u row groups, which cannot fit in its remaining %zu footer bytes",
                         h.row_group_count, cursor->remaining());
  }
  out->directory.assign(h.row_group_count, RowGroupEntry{});
  uint64_t rows = 0;
  for (uint32_t i = 0; i < h.row_group_count; ++i) {
    const uint8_t* p = nullptr;
    cursor->read_bytes(RowGroupEntry::kBytes, &p);
    const RowGroupEntry e = RowGroupEntry::decode(p);
    // The entry is stored before it is checked, so on failure out->directory already holds it.
    out->directory[i] = e;
    TOVIK_RETURN_IF_ERROR(check_directory_entry(e, i, rows, F));
    // Each entry's check runs with the rows counted before it, and only then is its own row_count
    // added.
    if (!checked_add(rows, e.row_count, &rows)) {
      return format_status(StatusCode::Malformed,
                           "row group %u declares %llu rows, which overflows the file's 64-bit row count", i,
                           static_cast<ull>(e.row_count));
    }
  }
  // The rows held by the row groups must equal the header's row_count exactly.
  if (rows != h.row_count) {
    return format_status(StatusCode::Malformed, "file declares %llu rows but its row groups hold %llu",
                         static_cast<ull>(h.row_count), static_cast<ull>(rows));
  }
  return Status();
}

// The schema trees and the cluster spec; *nodes counts the schema nodes.
Status parse_schema_and_cluster(footer::Cursor* cursor, FileFooter* out, uint64_t* nodes) {
  const FileFooterHeader& h = out->header;
  // Each schema tree takes at least one SchemaEntry, so the column count is bounded by the
  // remaining bytes before any tree is allocated.
  if (uint64_t{h.column_count} * v3::SchemaEntry::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u columns, which cannot fit in its remaining %zu footer bytes", h.column_count,
                         cursor->remaining());
  }
  out->schema.assign(h.column_count, footer::ParsedSchema{});
  *nodes = 0;
  for (footer::ParsedSchema& tree : out->schema) {
    TOVIK_RETURN_IF_ERROR(footer::parse_schema(cursor, &tree, 0));
    *nodes += footer::count_schema_nodes(tree);
  }
  // The cluster spec follows the last schema tree, and its status is this step's result.
  return footer::parse_cluster_spec(cursor, h.column_count, &out->cluster_keys);
}

// One statistics record per row group per schema node, each with its
// sketch when it declares one.
Status parse_footer_statistics(footer::Cursor* cursor, uint64_t nodes, FileFooter* out) {
  const uint32_t row_groups = out->header.row_group_count;
  // Every statistics record takes at least its 4-byte length, so the
  // records the footer claims must fit before any is allocated. Each node
  // took at least 20 footer bytes, so nodes < 2^28 and the product of the
  // two counts and 4 stays below 2^62.
  const uint64_t min_statistics_bytes = uint64_t{row_groups} * nodes * v3::kStatisticsLengthBytes;
  if (min_statistics_bytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "file claims %u row groups of statistics for %llu column nodes, which cannot fit in its "
                         "remaining %zu footer bytes",
                         row_groups, static_cast<ull>(nodes), cursor->remaining());
  }
  // One NodeStatistics per node per row group. A node left untouched by the loop below keeps
  // present false.
  out->statistics.assign(row_groups, std::vector<NodeStatistics>(static_cast<size_t>(nodes)));
  char label[kStatisticsLabelBuffer];
  for (uint32_t r = 0; r < row_groups; ++r) {
    for (uint32_t c = 0; c < nodes; ++c) {
      uint32_t record_length = 0;
      if (!cursor->read_u32(&record_length)) {
        return format_status(StatusCode::Truncated, "file footer ends inside row group %u's statistics", r);
      }
      // A zero length means there is no record for this node in this row group, so its slot stays
      // not present.
      if (record_length == 0) continue;
      if (record_length > cursor->remaining()) {
        return format_status(StatusCode::Truncated,
                             "row group %u column %u declares %u statistics bytes but only %zu remain in the file "
                             "footer",
                             r, c, record_length, cursor->remaining());
      }
      const uint8_t* p = nullptr;
      cursor->read_bytes(record_length, &p);
      // The label is used only inside error messages from parse_sketch_statistics.
      std::snprintf(label, sizeof label, "row group %u column %u", r, c);
      NodeStatistics& slot = out->statistics[r][c];
      TOVIK_RETURN_IF_ERROR(
          parse_sketch_statistics(p, record_length, label, slot.image.data(), &slot.has_sketch, &slot.k, &slot.hashes));
      // present is set only after the record has parsed without error.
      slot.present = true;
    }
  }
  return Status();
}

}  // namespace

// The steps must run in this order because each one resumes the cursor where the previous step
// left it. On failure, out may hold the fields parsed so far.
Status parse_file_footer(const uint8_t* footer, uint32_t length, uint64_t footer_offset, FileFooter* out) {
  if (length < FileFooterHeader::kBytes) {
    return Status(StatusCode::Truncated, "file footer is too small to hold its header");
  }
  footer::Cursor cursor(footer, length);
  TOVIK_RETURN_IF_ERROR(parse_footer_header(&cursor, out));
  TOVIK_RETURN_IF_ERROR(parse_directory(&cursor, footer_offset, out));
  uint64_t nodes = 0;
  TOVIK_RETURN_IF_ERROR(parse_schema_and_cluster(&cursor, out, &nodes));
  return parse_footer_statistics(&cursor, nodes, out);
}

Status parse_sketch_statistics(const uint8_t* record, uint32_t length, const char* label, uint8_t* image,
                               bool* has_sketch, uint32_t* k, std::vector<uint64_t>* hashes) {
  // At most kColumnStatisticsBytes are copied. When length is shorter, the bytes of image past
  // length keep whatever they held before.
  std::memcpy(image, record, std::min<size_t>(length, kColumnStatisticsBytes));
  // The flag is read from the copy, never from the caller's bytes again.
  if ((load_u32(image) & kSketchFlag) == 0) return Status();
  // The k and count fields lie inside the sketch header, so both are read only after length covers
  // it.
  if (length < kSketchHeaderEnd) {
    return format_status(StatusCode::Truncated,
                         "%s declares a KMV sketch but its %u statistics bytes cannot hold the sketch header", label,
                         length);
  }
  const uint32_t sketch_k = load_u32(record + kSketchKOffset);
  const uint32_t count = load_u32(record + kSketchCountOffset);
  // count is widened before it is multiplied. For example, count 3 needs kSketchHeaderEnd + 24
  // bytes, and a huge count cannot wrap to a small value.
  const uint64_t needed = kSketchHeaderEnd + uint64_t{count} * sizeof(uint64_t);
  if (length < needed) {
    return format_status(StatusCode::Truncated,
                         "%s declares a %u-hash KMV sketch needing %llu statistics bytes but only %u were written",
                         label, count, static_cast<ull>(needed), length);
  }
  *has_sketch = true;
  *k = sketch_k;
  // The outputs are written only after every check has passed, so a rejected record leaves
  // has_sketch, k and hashes as they were.
  hashes->resize(count);
  // Hashes are little-endian u64 values laid back to back from kSketchHeaderEnd.
  for (uint32_t i = 0; i < count; ++i) (*hashes)[i] = load_u64(record + kSketchHeaderEnd + 8 * size_t{i});
  return Status();
}

namespace {

// One column node's sketch merged across row groups: usable only when every
// row group carries a sketch for it with the first row group's non-zero k.
ColumnSketch merge_sketch(const std::vector<std::vector<NodeStatistics>>& statistics, size_t node) {
  // A default ColumnSketch is returned whenever the merge is not usable.
  ColumnSketch none;
  const uint32_t k = statistics.empty() ? 0 : statistics[0][node].k;
  size_t total = 0;
  for (const auto& row_group : statistics) {
    const NodeStatistics& s = row_group[node];
    // A single row group that lacks the record or the sketch, or that has a different k, makes the
    // whole node unusable.
    if (!s.present || !s.has_sketch || k == 0 || s.k != k) return none;
    total += s.hashes.size();
  }
  ColumnSketch merged;
  merged.hash_family = kSketchMergedV2;
  merged.k = k;
  merged.hashes.reserve(total);
  for (const auto& row_group : statistics) {
    const auto& h = row_group[node].hashes;
    merged.hashes.insert(merged.hashes.end(), h.begin(), h.end());
  }
  // The hashes are unioned, sorted, deduplicated and cut to the k smallest. Example with k 3:
  // {1,5,9} and {2,5,7} become {1,2,5,5,7,9}, then {1,2,5,7,9}, then {1,2,5}.
  std::sort(merged.hashes.begin(), merged.hashes.end());
  merged.hashes.erase(std::unique(merged.hashes.begin(), merged.hashes.end()), merged.hashes.end());
  if (merged.hashes.size() > k) merged.hashes.resize(k);
  return merged;
}

}  // namespace

Status read_metadata(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset, FileMetadata* out,
                     ReaderState* state) {
  FileFooter parsed;
  // Parsing fails before anything is written, so out and state are untouched on error.
  TOVIK_RETURN_IF_ERROR(parse_file_footer(footer, footer_length, footer_offset, &parsed));

  FooterFacts facts;
  facts.version = kLayoutVersion;
  facts.row_count = parsed.header.row_count;
  facts.file_uuid = parsed.header.file_uuid;
  facts.created_at_unix_us = parsed.header.created_at_unix_us;
  facts.row_groups = parsed.directory.size();
  // A version-2 sketch is merged across row groups, so a file without row
  // groups has no nodes to report, and no sketch.
  facts.nodes = parsed.statistics.empty() ? 0 : parsed.statistics[0].size();
  // These callbacks give file_metadata read access to the parsed footer. row_group returns
  // (row_count, first_row) for row group r.
  const auto row_group = [&parsed](size_t r) {
    return std::pair<uint64_t, uint64_t>(parsed.directory[r].row_count, parsed.directory[r].first_row);
  };
  // Each call copies the fixed-size statistics image and turns the presence flag into 0 or 1.
  const auto slot = [&parsed](size_t r, size_t c) {
    const NodeStatistics& s = parsed.statistics[r][c];
    StatisticsSlot copy;
    copy.present = s.present ? 1 : 0;
    std::memcpy(copy.image, s.image.data(), kColumnStatisticsBytes);
    return copy;
  };
  // Each call merges node c's sketch again from every row group's record.
  const auto sketch = [&parsed](size_t c) { return merge_sketch(parsed.statistics, c); };
  // Only writer_tag and cluster_keys are moved. parsed.directory stays intact so that it can be
  // copied into state below.
  FileMetadata md = file_metadata(facts, std::move(parsed.writer_tag), parsed.schema, std::move(parsed.cluster_keys),
                                  row_group, slot, sketch);

  // state is optional. When given, it receives the directory that read_morsel_at later indexes.
  if (state != nullptr) state->directory = parsed.directory;
  *out = std::move(md);
  return Status();
}

// -------------------------------------------------------- row-group footer

Status parse_column_entry(footer::Cursor* cursor, ColumnEntry* out, int32_t depth) {
  // depth is 0 for a top-level column and grows by one for each child level, which bounds the
  // recursion.
  if (depth > kMaxEntryDepth) {
    return Status(StatusCode::Malformed, "column nesting exceeds 32 levels; refusing to recurse further");
  }
  const uint8_t* p = nullptr;
  // Only the top-level column count was bounded ahead of time, so every record read here,
  // including those of nested children, is checked.
  if (!cursor->read_bytes(ColumnEntryRecord::kBytes, &p)) {
    return Status(StatusCode::Truncated, "footer ends inside a column directory entry");
  }
  out->record = ColumnEntryRecord::decode(p);
  const ColumnEntryRecord& e = out->record;
  if (e.name_length > cursor->remaining()) {
    return format_status(StatusCode::Truncated, "column name claims %u bytes but only %zu remain in the footer",
                         e.name_length, cursor->remaining());
  }
  cursor->read_bytes(e.name_length, &p);
  out->name.assign(reinterpret_cast<const char*>(p), e.name_length);
  // The logical type descriptor is present only when has_logical is non-zero, and it sits right
  // after the name.
  if (e.has_logical != 0) {
    if (!cursor->read_bytes(LogicalTypeLayout::kBytes, &p)) {
      return format_status(StatusCode::Truncated,
                           "column '%s' declares a logical type descriptor but the footer ends before it",
                           out->name.c_str());
    }
    decode(p, &out->logical);
  }
  // An ARRAY needs exactly one child and every other type needs none, so each node has at most one
  // child to recurse into.
  if (e.type == kArrayType && e.child_count != 1) {
    return format_status(StatusCode::Malformed,
                         "column '%s' is ARRAY with child_count %u; exactly one child is required", out->name.c_str(),
                         e.child_count);
  }
  if (e.type != kArrayType && e.child_count != 0) {
    return format_status(StatusCode::Malformed, "column '%s' has child_count %u but type %u is not ARRAY",
                         out->name.c_str(), e.child_count, e.type);
  }
  out->children.resize(e.child_count);
  for (ColumnEntry& child : out->children) {
    TOVIK_RETURN_IF_ERROR(parse_column_entry(cursor, &child, depth + 1));
  }
  return Status();
}

// Statistics are read in the same depth-first order that parse_column_entry used, parent before
// children, so the records line up with their entries.
Status parse_statistics(footer::Cursor* cursor, ColumnEntry* entry) {
  // A zero length leaves entry->statistics as it was, with no bytes consumed.
  const uint32_t length = entry->record.statistics_length;
  if (length != 0) {
    const uint8_t* p = nullptr;
    if (!cursor->read_bytes(length, &p)) {
      return format_status(StatusCode::Truncated,
                           "column '%s' declares %u statistics bytes but only %zu remain in the footer",
                           entry->name.c_str(), length, cursor->remaining());
    }
    // The sketch of a row-group record is checked whole, then dropped: the
    // file footer carries the sketches that are used.
    bool has_sketch = false;
    // These locals only receive the sketch while it is validated, and they go away when this block
    // ends.
    uint32_t k = 0;
    std::vector<uint64_t> hashes;
    TOVIK_RETURN_IF_ERROR(
        parse_sketch_statistics(p, length, entry->name.c_str(), entry->statistics.image, &has_sketch, &k, &hashes));
    entry->statistics.present = 1;
  }
  for (ColumnEntry& child : entry->children) {
    TOVIK_RETURN_IF_ERROR(parse_statistics(cursor, &child));
  }
  return Status();
}

// The ChunkNode tree mirrors the entry tree one to one. Every node gets the same resolver pointer,
// so the resolver must outlive the nodes.
void chunk_head_from_entry(const ColumnEntry& entry, const chunk::SectionResolver* resolver, chunk::ChunkNode* out) {
  const ColumnEntryRecord& e = entry.record;
  chunk::ChunkHead& h = out->head;
  h.field_id = e.field_id;
  h.type = e.type;
  h.has_logical = e.has_logical;
  chunk::copy_chunk_fields(e, &h);
  out->name = entry.name;
  out->logical = entry.logical;
  out->statistics = entry.statistics;
  out->resolver = resolver;
  out->children.resize(entry.children.size());
  for (size_t i = 0; i < entry.children.size(); ++i) {
    chunk_head_from_entry(entry.children[i], resolver, &out->children[i]);
  }
}

Status parse_row_group_footer(const uint8_t* file, const RowGroupEntry& entry, uint32_t row_group,
                              bool bytes_may_change, RowGroupFooter* out) {
  // The footer is copied out once and only the copy is checksummed and
  // parsed: bytes that change underneath after the checksum was taken can
  // never be parsed as if they had passed it.
  const uint32_t length = entry.footer_length;
  // This span is in range because the entry comes from a directory whose footer bounds were
  // checked against the file footer offset.
  const std::vector<uint8_t> copy(file + entry.footer_offset, file + entry.footer_offset + length);
  const uint8_t* footer = copy.data();
  // The checksum covers all footer bytes and is compared before any field is trusted, including
  // the header size check that follows.
  const uint64_t computed = checksum_xxh3_64(footer, length);
  if (computed != entry.footer_checksum) {
    return format_status(StatusCode::ChecksumMismatch,
                         "row group %u footer checksum mismatch: recorded %llu, computed %llu \u2014 its directory "
                         "is corrupt and every offset in it is suspect",
                         row_group, static_cast<ull>(entry.footer_checksum), static_cast<ull>(computed));
  }
  if (length < RowGroupFooterHeader::kBytes) {
    return format_status(StatusCode::Truncated, "row group %u footer is too small to hold its header", row_group);
  }
  footer::Cursor cursor(footer, length);
  const uint8_t* p = nullptr;
  // The length check above guarantees the header fits, so this read is not checked.
  cursor.read_bytes(RowGroupFooterHeader::kBytes, &p);
  out->header = RowGroupFooterHeader::decode(p);
  const RowGroupFooterHeader& h = out->header;

  if (h.writer_tag_length > cursor.remaining()) {
    return format_status(StatusCode::Truncated,
                         "row group %u: writer tag claims %u bytes but only %zu remain in the footer", row_group,
                         h.writer_tag_length, cursor.remaining());
  }
  cursor.read_bytes(h.writer_tag_length, &p);
  out->writer_tag.assign(reinterpret_cast<const char*>(p), h.writer_tag_length);

  // Each column takes at least one ColumnEntryRecord, so the count is bounded by the remaining
  // bytes before the entries are allocated.
  if (uint64_t{h.column_count} * ColumnEntryRecord::kBytes > cursor.remaining()) {
    return format_status(StatusCode::Malformed,
                         "row group %u claims %u columns, which cannot fit in its remaining %zu footer bytes",
                         row_group, h.column_count, cursor.remaining());
  }
  out->columns.assign(h.column_count, ColumnEntry{});
  for (ColumnEntry& column : out->columns) {
    TOVIK_RETURN_IF_ERROR(parse_column_entry(&cursor, &column, 0));
  }

  // The section count is bounded by the remaining bytes, so the unchecked fixed-size reads below
  // stay inside the footer.
  if (uint64_t{h.section_count} * SectionEntry::kBytes > cursor.remaining()) {
    return format_status(StatusCode::Malformed,
                         "row group %u claims %u sections, which cannot fit in its remaining %zu footer bytes",
                         row_group, h.section_count, cursor.remaining());
  }
  out->sections.resize(h.section_count);
  for (SectionEntry& section : out->sections) {
    cursor.read_bytes(SectionEntry::kBytes, &p);
    section = SectionEntry::decode(p);
  }

  // Statistics records follow the section table, in column order.
  for (ColumnEntry& column : out->columns) {
    TOVIK_RETURN_IF_ERROR(parse_statistics(&cursor, &column));
  }

  // The footer's own row count must agree with the directory entry that located it.
  if (h.row_count != entry.row_count) {
    return format_status(StatusCode::Malformed,
                         "row group %u's footer declares %llu rows but the file's row group directory says %llu",
                         row_group, static_cast<ull>(h.row_count), static_cast<ull>(entry.row_count));
  }
  if (h.row_count > kMaxRowGroupRows) {
    return format_status(StatusCode::Malformed,
                         "row group %u declares %llu rows, more than the %llu a row group may hold", row_group,
                         static_cast<ull>(h.row_count), static_cast<ull>(kMaxRowGroupRows));
  }

  // The source points into the file itself, not into the checksummed copy, and it covers only this
  // row group's data region.
  out->source = chunk::ByteSource({FetchedRange{entry.data_offset, entry.data_length, file + entry.data_offset}},
                                  bytes_may_change);
  // The label is kept in out, so the pointer handed to the resolver refers to storage owned by the
  // same footer.
  out->label = "row group " + std::to_string(row_group) + "'s region";
  const chunk::Extent region{entry.data_offset, entry.data_length};
  // The resolver keeps pointers to out->source and out->sections. Both must stay where they are
  // for as long as the resolver is used.
  out->resolver = std::make_unique<chunk::SectionResolver>(&out->source, &out->sections, region, region,
                                                           out->label.c_str(), kLayoutVersion);
  out->nodes.resize(out->columns.size());
  for (size_t i = 0; i < out->columns.size(); ++i) {
    // The nodes take the raw resolver pointer, so they are valid only while this RowGroupFooter
    // lives.
    chunk_head_from_entry(out->columns[i], out->resolver.get(), &out->nodes[i]);
  }
  return Status();
}

namespace {

// The required sections of a node and its children must lie inside the row
// group's region before their byte span is computed: a version-2 footer has
// no directory pass that bounds them, and an offset plus a size from the
// file could otherwise wrap. A slice past the entries is left to the slice
// check that follows.
Status check_required_in_region(const chunk::ChunkNode& node, const std::vector<SectionEntry>& sections,
                                const chunk::Extent& region, const char* label) {
  const chunk::ChunkHead& h = node.head;
  // A required range that runs past the section table is skipped here. Example with region [100,
  // 300): a section at 250 with 80 stored bytes fails, because 250 > 300 - 80.
  if (uint64_t{h.required_first} + h.required_count <= sections.size()) {
    // This sum cannot wrap, because the directory check bounded the data region by the file footer
    // offset.
    const uint64_t end = region.offset + region.length;
    for (uint32_t i = 0; i < h.required_count; ++i) {
      const SectionEntry& e = sections[size_t{h.required_first} + i];
      if (e.offset < region.offset || e.stored > end || e.offset > end - e.stored) {
        return format_status(
            StatusCode::Malformed, "column '%s': section kind %u spans [%llu, %llu) which is outside %s [%llu, %llu)",
            node.name.c_str(), unsigned{e.kind}, static_cast<ull>(e.offset), static_cast<ull>(e.offset + e.stored),
            label, static_cast<ull>(region.offset), static_cast<ull>(end));
      }
    }
  }
  // Children are checked against the same section table and region as their parent.
  for (const chunk::ChunkNode& child : node.children) {
    TOVIK_RETURN_IF_ERROR(check_required_in_region(child, sections, region, label));
  }
  return Status();
}

Status row_group_missing(uint32_t row_group, size_t count) {
  return format_status(StatusCode::Malformed, "row group %u was requested but this file has %zu", row_group, count);
}

}  // namespace

Status read_row_group_metadata(const uint8_t* file, const uint8_t* file_footer_bytes, uint32_t footer_length,
                               uint64_t footer_offset, uint32_t row_group, bool bytes_may_change,
                               RowGroupMetadata* out) {
  // The file footer is parsed again on every call. No ReaderState is used here.
  FileFooter file_footer;
  TOVIK_RETURN_IF_ERROR(parse_file_footer(file_footer_bytes, footer_length, footer_offset, &file_footer));
  if (row_group >= file_footer.directory.size()) return row_group_missing(row_group, file_footer.directory.size());
  const RowGroupEntry& entry = file_footer.directory[row_group];
  RowGroupFooter footer;
  TOVIK_RETURN_IF_ERROR(parse_row_group_footer(file, entry, row_group, bytes_may_change, &footer));

  out->row_count = footer.header.row_count;
  out->columns.clear();
  // The columns are cleared and resized first, so a failure partway through leaves out->columns
  // partly filled.
  out->columns.resize(footer.nodes.size());
  const chunk::Extent region{entry.data_offset, entry.data_length};
  for (size_t i = 0; i < footer.nodes.size(); ++i) {
    // Each column's required sections are bounds-checked before fill_metadata sees the node.
    TOVIK_RETURN_IF_ERROR(check_required_in_region(footer.nodes[i], footer.sections, region, footer.label.c_str()));
    TOVIK_RETURN_IF_ERROR(chunk::fill_metadata(footer.nodes[i], &out->columns[i]));
  }
  return Status();
}

Status read_morsel_at(const uint8_t* file, const ReaderState& state, uint32_t row_group, const ReadOptions& options,
                      CxxMorsel* out) {
  // state.directory is filled only by read_metadata. An empty directory reports every row group as
  // missing.
  if (row_group >= state.directory.size()) return row_group_missing(row_group, state.directory.size());
  RowGroupFooter footer;
  TOVIK_RETURN_IF_ERROR(
      parse_row_group_footer(file, state.directory[row_group], row_group, options.bytes_may_change, &footer));
  chunk::ColumnPlan plan;
  TOVIK_RETURN_IF_ERROR(chunk::plan_columns(footer.nodes, options, &plan));
  // The row count comes from the footer header, which has already been matched against the
  // directory entry and kMaxRowGroupRows.
  return chunk::build_row_group(plan, footer.header.row_count, out);
}

}  // namespace tovik::v2
