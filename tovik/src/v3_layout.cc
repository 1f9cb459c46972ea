/*
 * Turns each fixed-size record of the version-3 layout into its stored bytes and back, field by
 * field, at the offsets its layout struct names, through the store and load helpers. Every encode
 * writes exactly the record's kBytes starting at out, and every decode reads exactly kBytes from
 * in. Neither checks bounds, so the caller must supply that much room or data. Reserved fields and
 * magic numbers are copied as given: encode forces no zero and decode tests no value.
 * directory_bytes gives the size a directory block will take.
 */
#include "tovik/src/v3_layout.h"

#include <cstring>

namespace tovik {

void encode(const LogicalType& v, uint8_t* out) {
  using L = LogicalTypeLayout;
  store_u8(out + L::kKind, v.kind);
  store_u8(out + L::kUnit, v.unit);
  // Stored as a signed 16-bit value, so an offset of -300 minutes comes back through load_i16 on
  // decode.
  store_le<int16_t>(out + L::kOffsetMinutes, v.offset_minutes);
  store_u8(out + L::kPrecision, v.precision);
  store_u8(out + L::kScale, v.scale);
  // Reserved bytes are copied as they stand, not zeroed, so whatever the struct holds reaches the
  // output.
  std::memcpy(out + L::kReserved, v.reserved, sizeof v.reserved);
  store_u32(out + L::kDimension, v.dimension);
}

void decode(const uint8_t* in, LogicalType* out) {
  using L = LogicalTypeLayout;
  out->kind = load_u8(in + L::kKind);
  out->unit = load_u8(in + L::kUnit);
  out->offset_minutes = load_i16(in + L::kOffsetMinutes);
  out->precision = load_u8(in + L::kPrecision);
  out->scale = load_u8(in + L::kScale);
  // The stored reserved bytes are kept as found, and nothing here rejects non-zero values.
  std::memcpy(out->reserved, in + L::kReserved, sizeof out->reserved);
  out->dimension = load_u32(in + L::kDimension);
}

void encode(const SortKey& v, uint8_t* out) {
  using L = SortKeyLayout;
  store_u32(out + L::kColumn, v.column);
  // Each flag fills a whole byte, and the two reserved bytes follow from the struct.
  store_u8(out + L::kDescending, v.descending);
  store_u8(out + L::kNullsFirst, v.nulls_first);
  store_u16(out + L::kReserved, v.reserved);
}

void decode(const uint8_t* in, SortKey* out) {
  using L = SortKeyLayout;
  out->column = load_u32(in + L::kColumn);
  out->descending = load_u8(in + L::kDescending);
  out->nulls_first = load_u8(in + L::kNullsFirst);
  out->reserved = load_u16(in + L::kReserved);
}

// The 64-byte chunk record sits in namespace tovik, not v3, but follows the same pattern. Both
// reserved fields, reserved0 and reserved1, are written from the struct.
void encode(const ChunkRecord& v, uint8_t* out) {
  using R = ChunkRecord;
  store_u32(out + R::kLength, v.length);
  store_u32(out + R::kDataLength, v.data_length);
  store_u8(out + R::kVectorFlags, v.vector_flags);
  store_u8(out + R::kSelectionKind, v.selection_kind);
  store_u8(out + R::kValueOrder, v.value_order);
  store_u8(out + R::kPayloadsElided, v.payloads_elided);
  store_u32(out + R::kRequiredFirst, v.required_first);
  store_u32(out + R::kRequiredCount, v.required_count);
  store_u32(out + R::kIndexFirst, v.index_first);
  store_u32(out + R::kIndexCount, v.index_count);
  store_u32(out + R::kReserved0, v.reserved0);
  // The three counts from here on are 64-bit and fill bytes 32 to 55, with reserved1 taking 56 to
  // 63.
  store_u64(out + R::kSlotCount, v.slot_count);
  store_u64(out + R::kArenaUsed, v.arena_used);
  store_u64(out + R::kArenaBytes, v.arena_bytes);
  store_u64(out + R::kReserved1, v.reserved1);
}

void decode(const uint8_t* in, ChunkRecord* out) {
  using R = ChunkRecord;
  out->length = load_u32(in + R::kLength);
  out->data_length = load_u32(in + R::kDataLength);
  out->vector_flags = load_u8(in + R::kVectorFlags);
  out->selection_kind = load_u8(in + R::kSelectionKind);
  out->value_order = load_u8(in + R::kValueOrder);
  out->payloads_elided = load_u8(in + R::kPayloadsElided);
  out->required_first = load_u32(in + R::kRequiredFirst);
  out->required_count = load_u32(in + R::kRequiredCount);
  out->index_first = load_u32(in + R::kIndexFirst);
  out->index_count = load_u32(in + R::kIndexCount);
  out->reserved0 = load_u32(in + R::kReserved0);
  out->slot_count = load_u64(in + R::kSlotCount);
  out->arena_used = load_u64(in + R::kArenaUsed);
  out->arena_bytes = load_u64(in + R::kArenaBytes);
  out->reserved1 = load_u64(in + R::kReserved1);
}

namespace v3 {

// Example: 2 chunks and 3 sections give 16 + 64 × 2 + 48 × 3 = 288 bytes. With no chunks and no
// sections only the 16-byte header remains.
uint64_t directory_bytes(uint32_t chunks, uint32_t sections) {
  // Each record size is widened to 64 bits before multiplying, so the products cannot wrap even
  // where size_t is 32-bit. The largest result is 16 + 112 × (2^32 − 1).
  return DirectoryHeader::kBytes + uint64_t{ChunkRecord::kBytes} * chunks + uint64_t{SectionEntry::kBytes} * sections;
}

void encode(const FooterHeader& v, uint8_t* out) {
  using R = FooterHeader;
  // Magic and layout are written from the struct, whose defaults are kFooterMagic and
  // kLayoutVersion. encode does not substitute them for other values.
  store_u32(out + R::kMagic, v.magic);
  store_u16(out + R::kLayout, v.layout);
  store_u16(out + R::kReserved, v.reserved);
  store_u64(out + R::kRowCount, v.row_count);
  store_u32(out + R::kRowGroups, v.row_groups);
  store_u32(out + R::kColumns, v.columns);
  // The 16 uuid bytes are copied raw, with no byte reordering.
  std::memcpy(out + R::kUuid, v.file_uuid.data(), v.file_uuid.size());
  store_u64(out + R::kCreatedAt, v.created_at_unix_us);
  store_u32(out + R::kWriterTagLength, v.writer_tag_length);
  store_u32(out + R::kBlockRowGroups, v.block_row_groups);
  // The header table defines this as F − 16, but this function stores whatever value it is given.
  store_u64(out + R::kDataRegionLength, v.data_region_length);
}

void decode(const uint8_t* in, FooterHeader* out) {
  using R = FooterHeader;
  // Decoding tests neither magic nor layout, so a foreign footer decodes without complaint.
  out->magic = load_u32(in + R::kMagic);
  out->layout = load_u16(in + R::kLayout);
  out->reserved = load_u16(in + R::kReserved);
  out->row_count = load_u64(in + R::kRowCount);
  out->row_groups = load_u32(in + R::kRowGroups);
  out->columns = load_u32(in + R::kColumns);
  std::memcpy(out->file_uuid.data(), in + R::kUuid, out->file_uuid.size());
  out->created_at_unix_us = load_u64(in + R::kCreatedAt);
  out->writer_tag_length = load_u32(in + R::kWriterTagLength);
  out->block_row_groups = load_u32(in + R::kBlockRowGroups);
  out->data_region_length = load_u64(in + R::kDataRegionLength);
}

void encode(const RowGroupEntry& v, uint8_t* out) {
  // Sixteen bytes: rows, then first_row, both u64.
  store_u64(out + RowGroupEntry::kRows, v.rows);
  store_u64(out + RowGroupEntry::kFirstRow, v.first_row);
}

void decode(const uint8_t* in, RowGroupEntry* out) {
  out->rows = load_u64(in + RowGroupEntry::kRows);
  out->first_row = load_u64(in + RowGroupEntry::kFirstRow);
}

void encode(const SchemaEntry& v, uint8_t* out) {
  using R = SchemaEntry;
  // Only the 20 fixed bytes are written here. The name bytes and the optional 12-byte descriptor
  // that follow them are appended separately.
  store_u32(out + R::kFieldId, v.field_id);
  store_u32(out + R::kNameLength, v.name_length);
  store_u32(out + R::kType, v.type);
  store_u8(out + R::kHasLogical, v.has_logical);
  std::memcpy(out + R::kReserved, v.reserved, sizeof v.reserved);
  store_u32(out + R::kChildCount, v.child_count);
}

void decode(const uint8_t* in, SchemaEntry* out) {
  using R = SchemaEntry;
  out->field_id = load_u32(in + R::kFieldId);
  out->name_length = load_u32(in + R::kNameLength);
  out->type = load_u32(in + R::kType);
  out->has_logical = load_u8(in + R::kHasLogical);
  std::memcpy(out->reserved, in + R::kReserved, sizeof out->reserved);
  out->child_count = load_u32(in + R::kChildCount);
}

void encode(const ColumnSummary& v, uint8_t* out) {
  using R = ColumnSummary;
  store_u64(out + R::kDirectoryOffset, v.directory_offset);
  // The directory length is only 32 bits wide, while the data and index lengths are 64.
  store_u32(out + R::kDirectoryLength, v.directory_length);
  store_u32(out + R::kReserved, v.reserved);
  store_u64(out + R::kDirectoryChecksum, v.directory_checksum);
  store_u64(out + R::kDataOffset, v.data_offset);
  store_u64(out + R::kDataLength, v.data_length);
  store_u64(out + R::kIndexOffset, v.index_offset);
  store_u64(out + R::kIndexLength, v.index_length);
  // blocks counts the BlockExtent records that follow this summary in the footer.
  store_u32(out + R::kBlocks, v.blocks);
  store_u32(out + R::kChildren, v.children);
}

void decode(const uint8_t* in, ColumnSummary* out) {
  using R = ColumnSummary;
  out->directory_offset = load_u64(in + R::kDirectoryOffset);
  out->directory_length = load_u32(in + R::kDirectoryLength);
  out->reserved = load_u32(in + R::kReserved);
  out->directory_checksum = load_u64(in + R::kDirectoryChecksum);
  out->data_offset = load_u64(in + R::kDataOffset);
  out->data_length = load_u64(in + R::kDataLength);
  out->index_offset = load_u64(in + R::kIndexOffset);
  out->index_length = load_u64(in + R::kIndexLength);
  out->blocks = load_u32(in + R::kBlocks);
  out->children = load_u32(in + R::kChildren);
}

void encode(const BlockExtent& v, uint8_t* out) {
  // A block without stored bytes has both fields 0.
  store_u64(out + BlockExtent::kOffset, v.offset);
  store_u64(out + BlockExtent::kLength, v.length);
}

void decode(const uint8_t* in, BlockExtent* out) {
  out->offset = load_u64(in + BlockExtent::kOffset);
  out->length = load_u64(in + BlockExtent::kLength);
}

void encode(const SketchHeader& v, uint8_t* out) {
  using R = SketchHeader;
  // Writes only the 8-byte header. The count hashes of 8 bytes each that follow are written
  // separately.
  store_u8(out + R::kHashFamily, v.hash_family);
  store_u8(out + R::kReserved, v.reserved);
  store_u16(out + R::kK, v.k);
  store_u32(out + R::kCount, v.count);
}

void decode(const uint8_t* in, SketchHeader* out) {
  using R = SketchHeader;
  out->hash_family = load_u8(in + R::kHashFamily);
  out->reserved = load_u8(in + R::kReserved);
  out->k = load_u16(in + R::kK);
  out->count = load_u32(in + R::kCount);
}

void encode(const DirectoryHeader& v, uint8_t* out) {
  using R = DirectoryHeader;
  // chunks and sections are the counts that directory_bytes turns into the block's size.
  store_u32(out + R::kMagic, v.magic);
  store_u32(out + R::kNode, v.node);
  store_u32(out + R::kChunks, v.chunks);
  store_u32(out + R::kSections, v.sections);
}

void decode(const uint8_t* in, DirectoryHeader* out) {
  using R = DirectoryHeader;
  // The magic is loaded as stored and is not compared with kDirectoryMagic here.
  out->magic = load_u32(in + R::kMagic);
  out->node = load_u32(in + R::kNode);
  out->chunks = load_u32(in + R::kChunks);
  out->sections = load_u32(in + R::kSections);
}

}  // namespace v3
}  // namespace tovik
