/*
 * Checks each on-disk record's RecordFields layout against the byte tables the format documents,
 * in three ways. One test compares every field's offset_of with the offset its table gives.
 * Another decodes a run of distinct bytes and encodes the record again, expecting the same bytes
 * back. The last encodes a ChunkRecord and a FooterHeader with known values and checks the exact
 * bytes, then decodes the header again. Each layout's static_asserts also run when this file
 * compiles, so a mismatch against the struct itself fails the build before any test runs.
 */
#include "tovik/src/format/record_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tovik/src/format/column_statistics.h"
#include "tovik/src/format/records.h"
#include "tovik/src/format/v3_layout.h"

namespace tovik {
namespace {

using v3::BlockExtent;
using v3::ColumnSummary;
using v3::DirectoryHeader;
using v3::FooterHeader;
using v3::RowGroupEntry;
using v3::SchemaEntry;
using v3::SketchHeader;

// A field's label, its offset as offset_of computes it, and its offset from the byte table; the
// label is printed on a mismatch so the failing field is named.
struct OffsetCase {
  const char* field;
  size_t got;
  size_t want;
};

// Every field's offset as the byte tables give it: a field listed out of
// order, at the wrong width, or missing moves at least one of them.
TEST(RecordFields, OffsetsMatchTheByteTables) {
  // Most records list only fields after their first, which sits at offset 0; a wrong first field
  // still shifts every later one. Widths follow from neighbouring offsets: SchemaEntry.reserved at
  // 13 and child_count at 16 put reserved over bytes 13 to 15.
  const OffsetCase cases[] = {
      {"FooterHeader.magic", v3::FooterHeaderLayout::offset_of(&FooterHeader::magic), 0},
      {"FooterHeader.layout", v3::FooterHeaderLayout::offset_of(&FooterHeader::layout), 4},
      {"FooterHeader.reserved", v3::FooterHeaderLayout::offset_of(&FooterHeader::reserved), 6},
      {"FooterHeader.row_count", v3::FooterHeaderLayout::offset_of(&FooterHeader::row_count), 8},
      {"FooterHeader.row_groups", v3::FooterHeaderLayout::offset_of(&FooterHeader::row_groups), 16},
      {"FooterHeader.columns", v3::FooterHeaderLayout::offset_of(&FooterHeader::columns), 20},
      {"FooterHeader.file_uuid", v3::FooterHeaderLayout::offset_of(&FooterHeader::file_uuid), 24},
      {"FooterHeader.created_at", v3::FooterHeaderLayout::offset_of(&FooterHeader::created_at_unix_us), 40},
      {"FooterHeader.writer_tag_length", v3::FooterHeaderLayout::offset_of(&FooterHeader::writer_tag_length), 48},
      {"FooterHeader.block_row_groups", v3::FooterHeaderLayout::offset_of(&FooterHeader::block_row_groups), 52},
      {"FooterHeader.data_region_length", v3::FooterHeaderLayout::offset_of(&FooterHeader::data_region_length), 56},
      {"RowGroupEntry.first_row", v3::RowGroupEntryLayout::offset_of(&RowGroupEntry::first_row), 8},
      {"SchemaEntry.name_length", v3::SchemaEntryLayout::offset_of(&SchemaEntry::name_length), 4},
      {"SchemaEntry.type", v3::SchemaEntryLayout::offset_of(&SchemaEntry::type), 8},
      {"SchemaEntry.has_logical", v3::SchemaEntryLayout::offset_of(&SchemaEntry::has_logical), 12},
      {"SchemaEntry.reserved", v3::SchemaEntryLayout::offset_of(&SchemaEntry::reserved), 13},
      {"SchemaEntry.child_count", v3::SchemaEntryLayout::offset_of(&SchemaEntry::child_count), 16},
      {"ColumnSummary.directory_length", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::directory_length), 8},
      {"ColumnSummary.reserved", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::reserved), 12},
      {"ColumnSummary.directory_checksum", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::directory_checksum), 16},
      {"ColumnSummary.data_offset", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::data_offset), 24},
      {"ColumnSummary.data_length", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::data_length), 32},
      {"ColumnSummary.index_offset", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::index_offset), 40},
      {"ColumnSummary.index_length", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::index_length), 48},
      {"ColumnSummary.blocks", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::blocks), 56},
      {"ColumnSummary.children", v3::ColumnSummaryLayout::offset_of(&ColumnSummary::children), 60},
      {"BlockExtent.length", v3::BlockExtentLayout::offset_of(&BlockExtent::length), 8},
      {"SketchHeader.reserved", v3::SketchHeaderLayout::offset_of(&SketchHeader::reserved), 1},
      {"SketchHeader.k", v3::SketchHeaderLayout::offset_of(&SketchHeader::k), 2},
      {"SketchHeader.count", v3::SketchHeaderLayout::offset_of(&SketchHeader::count), 4},
      {"DirectoryHeader.node", v3::DirectoryHeaderLayout::offset_of(&DirectoryHeader::node), 4},
      {"DirectoryHeader.chunks", v3::DirectoryHeaderLayout::offset_of(&DirectoryHeader::chunks), 8},
      {"DirectoryHeader.sections", v3::DirectoryHeaderLayout::offset_of(&DirectoryHeader::sections), 12},
      {"ChunkRecord.data_length", ChunkRecordLayout::offset_of(&ChunkRecord::data_length), 4},
      {"ChunkRecord.vector_flags", ChunkRecordLayout::offset_of(&ChunkRecord::vector_flags), 8},
      {"ChunkRecord.selection_kind", ChunkRecordLayout::offset_of(&ChunkRecord::selection_kind), 9},
      {"ChunkRecord.value_order", ChunkRecordLayout::offset_of(&ChunkRecord::value_order), 10},
      {"ChunkRecord.payloads_elided", ChunkRecordLayout::offset_of(&ChunkRecord::payloads_elided), 11},
      {"ChunkRecord.required_first", ChunkRecordLayout::offset_of(&ChunkRecord::required_first), 12},
      {"ChunkRecord.required_count", ChunkRecordLayout::offset_of(&ChunkRecord::required_count), 16},
      {"ChunkRecord.index_first", ChunkRecordLayout::offset_of(&ChunkRecord::index_first), 20},
      {"ChunkRecord.index_count", ChunkRecordLayout::offset_of(&ChunkRecord::index_count), 24},
      {"ChunkRecord.reserved0", ChunkRecordLayout::offset_of(&ChunkRecord::reserved0), 28},
      {"ChunkRecord.slot_count", ChunkRecordLayout::offset_of(&ChunkRecord::slot_count), 32},
      {"ChunkRecord.arena_used", ChunkRecordLayout::offset_of(&ChunkRecord::arena_used), 40},
      {"ChunkRecord.arena_bytes", ChunkRecordLayout::offset_of(&ChunkRecord::arena_bytes), 48},
      {"ChunkRecord.reserved1", ChunkRecordLayout::offset_of(&ChunkRecord::reserved1), 56},
      {"LogicalType.unit", LogicalTypeLayout::offset_of(&LogicalType::unit), 1},
      {"LogicalType.offset_minutes", LogicalTypeLayout::offset_of(&LogicalType::offset_minutes), 2},
      {"LogicalType.precision", LogicalTypeLayout::offset_of(&LogicalType::precision), 4},
      {"LogicalType.scale", LogicalTypeLayout::offset_of(&LogicalType::scale), 5},
      {"LogicalType.reserved", LogicalTypeLayout::offset_of(&LogicalType::reserved), 6},
      {"LogicalType.dimension", LogicalTypeLayout::offset_of(&LogicalType::dimension), 8},
      {"SortKey.descending", SortKeyLayout::offset_of(&SortKey::descending), 4},
      {"SortKey.nulls_first", SortKeyLayout::offset_of(&SortKey::nulls_first), 5},
      {"SortKey.reserved", SortKeyLayout::offset_of(&SortKey::reserved), 6},
      {"SectionEntry.encoding", SectionEntryLayout::offset_of(&SectionEntry::encoding), 2},
      {"SectionEntry.codec", SectionEntryLayout::offset_of(&SectionEntry::codec), 3},
      {"SectionEntry.reserved", SectionEntryLayout::offset_of(&SectionEntry::reserved), 4},
      {"SectionEntry.offset", SectionEntryLayout::offset_of(&SectionEntry::offset), 8},
      {"SectionEntry.stored", SectionEntryLayout::offset_of(&SectionEntry::stored), 16},
      {"SectionEntry.encoded", SectionEntryLayout::offset_of(&SectionEntry::encoded), 24},
      {"SectionEntry.plain", SectionEntryLayout::offset_of(&SectionEntry::plain), 32},
      {"SectionEntry.checksum", SectionEntryLayout::offset_of(&SectionEntry::checksum), 40},
      {"ColumnStatistics.reserved", ColumnStatisticsLayout::offset_of(&ColumnStatistics::reserved), 4},
      {"ColumnStatistics.min_ordinal", ColumnStatisticsLayout::offset_of(&ColumnStatistics::min_ordinal), 8},
      {"ColumnStatistics.max_ordinal", ColumnStatisticsLayout::offset_of(&ColumnStatistics::max_ordinal), 16},
      {"ColumnStatistics.null_count", ColumnStatisticsLayout::offset_of(&ColumnStatistics::null_count), 24},
      {"ColumnStatistics.sum_lo", ColumnStatisticsLayout::offset_of(&ColumnStatistics::sum_lo), 32},
      {"ColumnStatistics.sum_hi", ColumnStatisticsLayout::offset_of(&ColumnStatistics::sum_hi), 40},
      {"ColumnStatistics.ndv", ColumnStatisticsLayout::offset_of(&ColumnStatistics::ndv), 48},
  };
  // EXPECT rather than ASSERT, so every wrong offset in the table is reported in one run, not just
  // the first.
  for (const OffsetCase& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // A member that is not a field of the record has no offset.
  EXPECT_EQ(v3::RowGroupEntryLayout::offset_of(&BlockExtent::offset), v3::RowGroupEntryLayout::kBytes);
}

// Decoding the bytes 1, 2, 3, ... and encoding the record again gives them
// back: every stored byte belongs to exactly one field.
template <typename Layout, typename R>
void expect_round_trip(const char* name) {
  // Sized from the layout, so the run covers exactly the stored bytes.
  std::vector<uint8_t> bytes(Layout::kBytes);
  // Values 1, 2, 3, and so on: each byte differs from its neighbours and from 0, so a misplaced or
  // uncovered byte cannot match by chance.
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  R record{};
  Layout::decode(bytes.data(), &record);
  // Zero-filled, so any stored byte that no field writes stays 0 and differs from the 1-based
  // input.
  std::vector<uint8_t> again(Layout::kBytes, 0);
  Layout::encode(record, again.data());
  // The record name in the message tells which layout failed, since one test covers every record.
  EXPECT_EQ(again, bytes) << name;
}

// One call per record layout of the format.
TEST(RecordFields, EveryRecordRoundTripsItsBytes) {
  expect_round_trip<v3::FooterHeaderLayout, FooterHeader>("FooterHeader");
  expect_round_trip<v3::RowGroupEntryLayout, RowGroupEntry>("RowGroupEntry");
  expect_round_trip<v3::SchemaEntryLayout, SchemaEntry>("SchemaEntry");
  expect_round_trip<v3::ColumnSummaryLayout, ColumnSummary>("ColumnSummary");
  expect_round_trip<v3::BlockExtentLayout, BlockExtent>("BlockExtent");
  expect_round_trip<v3::SketchHeaderLayout, SketchHeader>("SketchHeader");
  expect_round_trip<v3::DirectoryHeaderLayout, DirectoryHeader>("DirectoryHeader");
  expect_round_trip<ChunkRecordLayout, ChunkRecord>("ChunkRecord");
  expect_round_trip<LogicalTypeLayout, LogicalType>("LogicalType");
  expect_round_trip<SortKeyLayout, SortKey>("SortKey");
  expect_round_trip<SectionEntryLayout, SectionEntry>("SectionEntry");
  expect_round_trip<ColumnStatisticsLayout, ColumnStatistics>("ColumnStatistics");
}

// Fields are little-endian whatever their width, and byte arrays keep their
// order.
TEST(RecordFields, KnownAnswerChunkRecordAndFooterHeader) {
  // Members not set here are expected to encode as 0: bytes 4 to 7 (data_length) and 9 to 10 must
  // come out zero.
  ChunkRecord c;
  // A u32 stored least significant byte first: 0x04030201 becomes 01 02 03 04 at offsets 0 to 3.
  c.length = 0x04030201;
  c.vector_flags = 0x09;
  c.payloads_elided = 0x0C;
  c.slot_count = 0x2827262524232221;
  std::vector<uint8_t> b(ChunkRecord::kBytes);
  encode(c, b.data());
  // Bytes 0 to 11: length, the zero data_length, vector_flags 0x09 at 8, zero selection_kind and
  // value_order, payloads_elided 0x0C at 11.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 12),
            (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0x09, 0, 0, 0x0C}));
  // slot_count at 32: the u64 0x2827262524232221 comes out 0x21 first and 0x28 last.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.begin() + 40),
            (std::vector<uint8_t>{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}));

  // Left default but for the UUID; the expected bytes below show the magic and a layout of 3 as
  // its defaults.
  FooterHeader h;
  // Values 0xA0 to 0xAF, so a reversed or shifted array shows.
  for (uint8_t i = 0; i < 16; ++i) h.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> f(FooterHeader::kBytes);
  encode(h, f.data());
  // The four magic bytes, then layout 3 as a little-endian u16: 3, 0.
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 6), (std::vector<uint8_t>{'T', 'V', 'K', 'I', 3, 0}));
  // The UUID array at offset 24, byte for byte in its own order, with no swapping.
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(f[24 + i], 0xA0 + i) << int{i};
  FooterHeader back;
  // Decoding the same bytes must give back the array and the default magic.
  decode(f.data(), &back);
  EXPECT_EQ(back.file_uuid, h.file_uuid);
  EXPECT_EQ(back.magic, v3::kFooterMagic);
}

}  // namespace
}  // namespace tovik
