/*
 * Checks one column node's directory block and, only when every check passes, moves its chunk
 * records and section entries into the node. attach_directory runs check_block on a private copy
 * of the bytes and decodes the records from that copy. It then walks the row groups in order
 * through check_chunk, which carries previous_end and the per-block spans from one row group to
 * the next. Finally it compares those spans with the footer's block extents. Results stay in
 * locals until the final moves, so a failure leaves the node untouched. check_attached and
 * build_chunk_node both recurse over a node's children in pre-order.
 */
#include "tovik/src/read/v3_directory.h"

#include <algorithm>
#include <utility>

#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/v3_layout.h"

namespace tovik::v3 {

namespace {

using ull = unsigned long long;

// [offset, offset + size) inside [start, start + length), written so that no
// sum can wrap. The footer checks put every extent inside the file, so
// start + length does not wrap.
bool inside(uint64_t offset, uint64_t size, uint64_t start, uint64_t length) {
  const uint64_t end = start + length;
  // offset <= end - size is offset + size <= end without the sum, and size <= end is tested first
  // so end - size cannot underflow. Example: start 100, length 50 gives end 150; offset 140 with
  // size 10 passes (140 <= 140), but size 11 fails.
  return offset >= start && size <= end && offset <= end - size;
}

// The first entry of [first, end) that does not lie inside the extent, or
// null. Zero-size entries are held to the extent too.
const SectionEntry* first_outside(const std::vector<SectionEntry>& sections, uint64_t first, uint64_t end,
                                  uint64_t start, uint64_t length) {
  // check_chunk has already bounded first and end by the section count, so sections[i] is in
  // range.
  for (uint64_t i = first; i < end; ++i) {
    if (!inside(sections[i].offset, sections[i].stored, start, length)) return &sections[i];
  }
  return nullptr;
}

// The block's length, checksum, header and size identity, checked on a copy
// of the caller's bytes: the checksum and every field are taken from it, so
// a buffer changing underneath cannot show a value that was not checked.
Status check_block(const ReaderState& state, uint32_t node, const uint8_t* bytes, size_t length,
                   std::vector<uint8_t>* block_out, DirectoryHeader* header_out) {
  const ColumnNode& column = state.nodes[node];
  const char* name = column.name.c_str();
  const ColumnSummary& summary = column.summary;
  const uint32_t declared = summary.directory_length;
  // The length must equal the summary's before anything is copied or hashed.
  if (length != declared) {
    return format_status(StatusCode::Malformed, "column '%s' directory block was handed %zu bytes but is %u", name,
                         length, declared);
  }
  // Every later check and every decoded field reads this copy, never `bytes`.
  std::vector<uint8_t> block(bytes, bytes + length);
  // The hash covers the whole block, header included, and runs before any field is trusted.
  const uint64_t computed = checksum_xxh3_64(block.data(), block.size());
  if (computed != summary.directory_checksum) {
    return format_status(StatusCode::ChecksumMismatch,
                         "column '%s' directory block checksum mismatch: recorded %llu, computed %llu \xE2\x80\x94 "
                         "every offset in it is suspect",
                         name, static_cast<ull>(summary.directory_checksum), static_cast<ull>(computed));
  }
  // This can only trip when the summary's own declared length is short, since that length has
  // already matched and passed the checksum.
  if (block.size() < DirectoryHeader::kBytes) {
    return format_status(StatusCode::Truncated, "column '%s' directory block is too small for its header", name);
  }
  DirectoryHeader header;
  decode(block.data(), &header);
  if (header.magic != kDirectoryMagic) {
    return format_status(StatusCode::Malformed, "column '%s' directory magic is 0x%08X, not 0x%08X", name, header.magic,
                         kDirectoryMagic);
  }
  // This rejects a block that is intact but belongs to a different node.
  if (header.node != node) {
    return format_status(StatusCode::Malformed, "column '%s' directory block names node %u but its summary is node %u",
                         name, header.node, node);
  }
  const size_t row_groups = state.row_groups.size();
  if (header.chunks != row_groups) {
    return format_status(StatusCode::Malformed, "column '%s' directory block holds %u chunk records for %u row groups",
                         name, header.chunks, static_cast<unsigned>(row_groups));
  }
  // The exact size match is what lets decode_records read every record without bounds checks.
  const uint64_t need = directory_bytes(header.chunks, header.sections);
  if (block.size() != need) {
    return format_status(StatusCode::Malformed,
                         "column '%s' directory block is %zu bytes but %u chunks and %u sections need %llu", name,
                         block.size(), header.chunks, header.sections, static_cast<ull>(need));
  }
  // swap hands the checked copy out without copying it again; the outputs are written only on
  // success.
  block_out->swap(block);
  *header_out = header;
  return Status();
}

// The chunk records and the section list; the size identity checked with
// the header puts every record inside the block.
void decode_records(const std::vector<uint8_t>& block, const DirectoryHeader& header, std::vector<ChunkRecord>* chunks,
                    std::vector<SectionEntry>* sections) {
  chunks->assign(header.chunks, ChunkRecord{});
  const uint8_t* p = block.data() + DirectoryHeader::kBytes;
  for (ChunkRecord& record : *chunks) {
    decode(p, &record);
    p += ChunkRecord::kBytes;
  }
  sections->assign(header.sections, SectionEntry{});
  for (SectionEntry& entry : *sections) {
    // The section list follows the last chunk record directly, so p simply keeps advancing.
    entry = SectionEntry::decode(p);
    p += SectionEntry::kBytes;
  }
}

// One chunk record: reserved bytes, its rows, its slices of the section
// list, each section inside the column's data or index extent, and its
// required sections after the previous row group's. Widens the block span
// of its row group by the sections that hold bytes.
Status check_chunk(const ReaderState& state, const ColumnNode& column, bool top_level, uint32_t r,
                   const ChunkRecord& record, const std::vector<SectionEntry>& sections, uint64_t* previous_end,
                   std::vector<chunk::Extent>* spans) {
  const char* name = column.name.c_str();
  const ColumnSummary& summary = column.summary;
  const auto section_count = static_cast<uint32_t>(sections.size());
  if (record.reserved0 != 0 || record.reserved1 != 0) {
    return format_status(StatusCode::Malformed, "column '%s' row group %u chunk record reserved bytes are not 0", name,
                         r);
  }
  const uint64_t rows = state.row_groups[r].rows;
  // Only top-level nodes are compared with the row-group table; for nested nodes record.length is
  // not checked here.
  if (top_level && record.length != rows) {
    return format_status(StatusCode::Malformed,
                         "column '%s' row group %u declares %u rows but the row group table says %llu", name, r,
                         record.length, static_cast<ull>(rows));
  }
  // first + count is summed in 64 bits so it cannot wrap. first 0xFFFFFFFF with count 2 gives
  // 0x100000001, which is rejected, rather than 1.
  const uint64_t required_end = uint64_t{record.required_first} + record.required_count;
  const uint64_t index_end = uint64_t{record.index_first} + record.index_count;
  if (required_end > section_count || index_end > section_count) {
    return format_status(StatusCode::Malformed,
                         "column '%s' row group %u names sections past the %u in its directory block", name, r,
                         section_count);
  }
  if (const SectionEntry* e =
          first_outside(sections, record.required_first, required_end, summary.data_offset, summary.data_length)) {
    return format_status(StatusCode::Malformed,
                         "column '%s' row group %u: required section kind %u at [%llu, +%llu) is outside the "
                         "column's data extent",
                         name, r, unsigned{e->kind}, static_cast<ull>(e->offset), static_cast<ull>(e->stored));
  }
  if (const SectionEntry* e =
          first_outside(sections, record.index_first, index_end, summary.index_offset, summary.index_length)) {
    return format_status(StatusCode::Malformed,
                         "column '%s' row group %u: optional section kind %u at [%llu, +%llu) is outside the "
                         "column's index extent",
                         name, r, unsigned{e->kind}, static_cast<ull>(e->offset), static_cast<ull>(e->stored));
  }
  // lo and hi over every required section; lo_stored and hi_stored over
  // those that hold bytes, which alone make up the block extents.
  uint64_t lo = UINT64_MAX, hi = 0, lo_stored = UINT64_MAX, hi_stored = 0;
  // e.offset + e.stored cannot wrap here, because every section has passed inside() against an
  // extent.
  for (uint64_t i = record.required_first; i < required_end; ++i) {
    const SectionEntry& e = sections[i];
    lo = std::min(lo, e.offset);
    hi = std::max(hi, e.offset + e.stored);
    if (e.stored > 0) {
      lo_stored = std::min(lo_stored, e.offset);
      hi_stored = std::max(hi_stored, e.offset + e.stored);
    }
  }
  // A chunk with no required sections neither checks the ordering nor moves previous_end, so its
  // lo of UINT64_MAX is never used.
  if (record.required_count > 0) {
    // Required sections must not start before the previous row group's end. Example: previous end
    // 500, lo 480, rejected.
    if (lo < *previous_end) {
      return format_status(StatusCode::Malformed,
                           "column '%s' row group %u's sections begin at %llu, before the previous row group's end "
                           "at %llu",
                           name, r, static_cast<ull>(lo), static_cast<ull>(*previous_end));
    }
    *previous_end = hi;
  }
  // Only sections holding bytes widen a span, so a chunk made only of zero-size sections adds
  // nothing to it.
  if (hi_stored > 0) {
    // Row group r belongs to block r / block_row_groups; with 4 row groups per block, r = 5 falls
    // in block 1. A length of 0 marks an unset span, so the first contributing chunk fixes its
    // offset. Later chunks extend the length to their hi_stored: [1000, 1200) then [1200, 1300)
    // give offset 1000 and length 300.
    chunk::Extent& span = (*spans)[r / state.header.block_row_groups];
    if (span.length == 0) span.offset = lo_stored;
    span.length = hi_stored - span.offset;
  }
  return Status();
}

// The block extents the footer records against the spans of the chunks.
Status check_block_extents(const ColumnNode& column, const std::vector<chunk::Extent>& spans) {
  // spans was sized from column.blocks, so k indexes both. A block whose chunks store no bytes
  // must be recorded as offset 0 and length 0.
  for (size_t k = 0; k < spans.size(); ++k) {
    const chunk::Extent& recorded = column.blocks[k];
    const chunk::Extent& span = spans[k];
    if (recorded.offset != span.offset || recorded.length != span.length) {
      return format_status(StatusCode::Malformed,
                           "column '%s' block %zu: the footer records [%llu, +%llu) but the directory block's chunks "
                           "span [%llu, +%llu)",
                           column.name.c_str(), k, static_cast<ull>(recorded.offset), static_cast<ull>(recorded.length),
                           static_cast<ull>(span.offset), static_cast<ull>(span.length));
    }
  }
  return Status();
}

}  // namespace

Status attach_directory(ReaderState* state, uint32_t node, const uint8_t* bytes, size_t length) {
  ColumnNode& column = state->nodes[node];
  std::vector<uint8_t> block;
  DirectoryHeader header;
  TOVIK_RETURN_IF_ERROR(check_block(*state, node, bytes, length, &block, &header));
  std::vector<ChunkRecord> chunks;
  std::vector<SectionEntry> sections;
  decode_records(block, header, &chunks, &sections);

  // The node counts as top-level only when it appears in state->top_level, which controls the
  // row-count check.
  const bool top_level = std::find(state->top_level.begin(), state->top_level.end(), node) != state->top_level.end();
  std::vector<chunk::Extent> spans(column.blocks.size());
  // Starting at 0 leaves the first row group's sections unconstrained by order.
  uint64_t previous_end = 0;
  // check_block has made header.chunks equal the row-group count, so each r indexes
  // state->row_groups.
  for (uint32_t r = 0; r < header.chunks; ++r) {
    TOVIK_RETURN_IF_ERROR(check_chunk(*state, column, top_level, r, chunks[r], sections, &previous_end, &spans));
  }
  TOVIK_RETURN_IF_ERROR(check_block_extents(column, spans));

  // Earlier records are replaced only here, after every check, and attached is set last.
  column.chunks = std::move(chunks);
  column.sections = std::move(sections);
  column.attached = true;
  return Status();
}

// The recursion visits the node before its children, so the first detached node reported is the
// first in pre-order.
Status check_attached(const ReaderState& state, uint32_t node) {
  const ColumnNode& column = state.nodes[node];
  if (!column.attached) {
    return format_status(StatusCode::Malformed,
                         "column '%s''s directory block is not attached; a ranged reader must attach_directories() "
                         "for every column it reads",
                         column.name.c_str());
  }
  for (uint32_t child : column.children) {
    TOVIK_RETURN_IF_ERROR(check_attached(state, child));
  }
  return Status();
}

void build_chunk_node(const ReaderState& state, uint32_t node, uint32_t row_group, const chunk::ByteSource& source,
                      ResolverList* resolvers, chunk::ChunkNode* out) {
  const ColumnNode& column = state.nodes[node];
  const ColumnSummary& summary = column.summary;
  // The resolver keeps pointers to `source` and column.sections, so both must outlive it. It is
  // pushed before the children recurse, so *resolvers grows in pre-order.
  resolvers->push_back(std::make_unique<chunk::SectionResolver>(
      &source, &column.sections, chunk::Extent{summary.data_offset, summary.data_length},
      chunk::Extent{summary.index_offset, summary.index_length}, column.label.c_str(), kLayoutVersion));

  const ChunkRecord& record = column.chunks[row_group];
  chunk::ChunkHead& head = out->head;
  // Resetting head first means fields that copy_chunk_fields does not set cannot carry over from
  // whatever *out held before.
  head = chunk::ChunkHead();
  head.field_id = column.field_id;
  head.type = column.type;
  head.has_logical = column.has_logical ? 1 : 0;
  chunk::copy_chunk_fields(record, &head);
  out->name = column.name;
  out->logical = column.logical;
  out->statistics = column.statistics[row_group];
  // back() is the resolver pushed above. Its address stays valid as the list grows later, because
  // the unique_ptr owns the object, not the vector slot.
  out->resolver = resolvers->back().get();
  // Children are sized once before recursing, so each &out->children[i] stays valid through the
  // recursive calls.
  out->children.resize(column.children.size());
  for (size_t i = 0; i < column.children.size(); ++i) {
    build_chunk_node(state, column.children[i], row_group, source, resolvers, &out->children[i]);
  }
}

}  // namespace tovik::v3
