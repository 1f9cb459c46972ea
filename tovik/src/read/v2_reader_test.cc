/*
 * Drives the version-2 reader end to end against files made by a test builder. The builder turns a
 * FileSpec into a Composition: the file-footer images, the row-group-footer images and the body.
 * The builder can assemble a Composition again after a test edits it. The first tests pin the byte
 * layout and the record decoders, and then check that both footer levels read back what was built.
 * Hostile edits are tables of Mutation records: each one is applied to a fresh sample file and
 * passed to every public entry point. Every entry point must return the same code and message and
 * leave its output untouched. Truncation, byte-flip, 32- and 64-bit wraparound and depth cases
 * check that each count and offset is bounded before it is used.
 */
#include "tovik/src/read/v2_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "tests/support/v2_builder.h"
#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bloom.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/reader.h"

namespace tovik {
namespace {

namespace b = tovik::test::v2;
using ull = unsigned long long;

using tovik::test::printed;

// Builds one statistics record from an image with the given flags, min and max. When k is given,
// the builder appends a sketch with these hashes. The metadata test shows the sketch bit then set
// in the image's first word: 0x47 is read back as 0x147.
std::vector<uint8_t> stats(uint32_t flags, int64_t min, int64_t max, std::optional<uint32_t> k = std::nullopt,
                           std::vector<uint64_t> hashes = {}) {
  return b::statistics_record(b::statistics_image(flags, min, max, 0, 0), k, hashes);
}

// Three top-level columns, four column nodes: a INT64 (0), b ARRAY (1) with
// its INT32 element (2), c VARCHAR (3); two row groups of 3 and 2 rows.
struct Sample {
  // The exact content written for top-level column i of row group r, kept so that every read can
  // be compared with what went in.
  std::vector<std::vector<b::ColumnData>> data;  // [row group][top-level column]
  b::FileSpec spec;
};

// Row group 0 is dense. a is 1, 2, 3. b holds [7, 8], [] and [9], cut by the offsets {0, 2, 2, 3}.
// c has validity 0b101, so row 1 is null. Row group 1 uses other shapes: a constant 42, b with a
// dictionary element, and c as dictionary strings with codes {1, 0}. Because the shapes differ,
// the two row groups exercise different chunk decoders.
Sample sample() {
  Sample s;
  b::ColumnData c0 = b::dense_strings(VARCHAR, {"x", "a string longer than twelve", ""});
  c0.validity = std::vector<uint8_t>{0b101};
  s.data.push_back({b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3),
                    b::array_data({0, 2, 2, 3}, b::dense_data(INT32, b::le_bytes<int32_t>({7, 8, 9}), 3)), c0});
  s.data.push_back({b::constant_data(INT64, b::le_bytes<int64_t>({42}), 2),
                    b::array_data({0, 1, 1}, b::dict_data(INT32, b::le_bytes<int32_t>({5, 6}), 2, {1})),
                    b::dict_strings(VARCHAR, {"p", "qqqqqqqqqqqqqqqq"}, {1, 0})});
  const std::vector<std::string> names = {"a", "b", "c"};
  for (size_t r = 0; r < s.data.size(); ++r) {
    b::RowGroupSpec rg;
    // A row group's row count is taken from column a's length, so it is 3 and then 2.
    rg.row_count = s.data[r][0].length;
    // Field ids run 10, 11, 12 by column position; the metadata test checks 10 for a.
    for (size_t i = 0; i < names.size(); ++i) rg.columns.push_back(b::chunk(names[i], uint32_t(10 + i), s.data[r][i]));
    s.spec.row_groups.push_back(rg);
  }
  // Only column a carries sketches, with k = 4 in both row groups and unsorted hashes. The
  // file-level merge expected later is {10, 20, 30, 50}: the union of {50, 10, 30} and {20, 10},
  // with the duplicate 10 removed and sorted, and no more than k values.
  s.spec.row_groups[0].columns[0].statistics = stats(0x47, 1, 3, 4, {50, 10, 30});
  s.spec.row_groups[1].columns[0].statistics = stats(0x47, 42, 42, 4, {20, 10});
  // Only b's element (node 2 in pre-order) gets a record, and only in row group 0. Nodes 1 and 3
  // therefore stay absent in both row groups.
  s.spec.row_groups[0].columns[1].children[0].statistics = stats(0x44, 0, 0);
  for (int i = 0; i < 16; ++i) s.spec.file_uuid[i] = uint8_t(i + 1);
  s.spec.created_at_unix_us = 1234567;
  s.spec.writer_tag = "tovik test";
  // The metadata test reads the third field back as nulls_first = 1.
  s.spec.cluster_keys = {SortKey{0, 0, 1, 0}};
  return s;
}

using test::expect_status;

// Uses the whole-buffer read_morsel with the vector's size as the file size, so a test needs no
// FileReader.
Status read_whole(const std::vector<uint8_t>& file, uint32_t row_group, CxxMorsel* out,
                  const ReadOptions& options = {}) {
  return read_morsel(file.data(), file.size(), row_group, options, out);
}

// ------------------------------------------------------------ byte layout

TEST(V2Layout, RecordsSitWhereTheTablesSay) {
  // One INT64 column in one row group gives the smallest file whose every offset can be worked out
  // by hand.
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 3;
  rg.columns.push_back(b::chunk("a", 9, b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3)));
  spec.row_groups.push_back(rg);
  const std::vector<uint8_t> f = b::build(spec).file;

  // head [0,16), the data section at 64, the row-group footer right after
  // it at 88 (48 + 80 + 1 + 48 bytes), the file footer at 265 (56 + 56 +
  // 21 + 4 + 4 bytes), the tail.
  ASSERT_EQ(f.size(), 265u + 141u + 24u);
  // The head's version field sits at byte 4 of the 16-byte head.
  EXPECT_EQ(load_u16(&f[4]), 2);
  // The only data section, three little-endian int64 values (24 bytes), starts at 64, so its
  // region is [64, 88).
  EXPECT_EQ(load_i64(&f[64]), 1);
  const uint8_t* rgf = &f[88];
  EXPECT_EQ(load_u64(rgf + 0), 3u);   // row_count
  EXPECT_EQ(load_u32(rgf + 8), 1u);   // column_count
  EXPECT_EQ(load_u32(rgf + 12), 1u);  // section_count
  EXPECT_EQ(load_u32(rgf + 40), 0u);  // writer_tag_length
  // The column entry follows the 48-byte row-group footer header directly, because the writer tag
  // is empty.
  const uint8_t* e = rgf + 48;
  EXPECT_EQ(load_u32(e + 0), 9u);                    // field_id
  EXPECT_EQ(load_u32(e + 4), 1u);                    // name_length
  EXPECT_EQ(load_u32(e + 8), 4u);                    // type
  // Byte 12 holds the vector flags and byte 13 holds has_logical, so a descriptor would follow the
  // name only when byte 13 is nonzero.
  EXPECT_EQ(e[12], SEL_IDENTITY | SEL_PERMUTATION);  // vector_flags before has_logical
  EXPECT_EQ(e[13], 0);                               // has_logical
  EXPECT_EQ(e[14], 1);                               // selection_kind
  EXPECT_EQ(load_u32(e + 16), 3u);                   // length
  EXPECT_EQ(load_u32(e + 20), 3u);                   // data_length
  EXPECT_EQ(load_u32(e + 32), 1u);                   // required count
  EXPECT_EQ(load_u32(e + 68), 1u);                   // first index section
  EXPECT_EQ(e[80], 'a');
  // The section entry follows the 80-byte column entry and its one-byte name. It holds kind 1 at
  // byte 0, file offset 64 at byte 8 and stored length 24 at byte 16.
  const uint8_t* se = e + 81;
  EXPECT_EQ(load_u16(se), 1);
  EXPECT_EQ(load_u64(se + 8), 64u);
  EXPECT_EQ(load_u64(se + 16), 24u);

  // F = 265 = 88 + 177: the file footer starts right after the row-group footer.
  const uint8_t* ff = &f[265];
  EXPECT_EQ(0, std::memcmp(ff, "TVKI", 4));
  EXPECT_EQ(load_u16(ff + 4), 2);
  EXPECT_EQ(load_u64(ff + 8), 3u);
  EXPECT_EQ(load_u32(ff + 16), 1u);
  EXPECT_EQ(load_u32(ff + 20), 1u);
  // The single directory entry follows the 56-byte file footer header; its writer tag is empty
  // here.
  const uint8_t* d = ff + 56;
  EXPECT_EQ(load_u64(d + 0), 3u);
  EXPECT_EQ(load_u64(d + 16), 64u);  // data_offset
  EXPECT_EQ(load_u64(d + 24), 24u);  // data_length
  EXPECT_EQ(load_u64(d + 32), 88u);  // footer_offset
  // The checksum covers all 177 row-group footer bytes: 48 header + 80 entry + 1 name + 48 section
  // entry.
  EXPECT_EQ(load_u64(d + 40), checksum_xxh3_64(rgf, 177));
  EXPECT_EQ(load_u32(d + 48), 177u);      // footer_length
  // The schema tree starts at 112 = 56 + 56, and its type field is at byte 8. Its 20-byte entry
  // ends at 132, where the one-byte name sits. The cluster spec header is at 133 and the single
  // u32 statistics length is at 137. The footer ends at 141.
  EXPECT_EQ(load_u32(ff + 112 + 8), 4u);  // schema entry type
  EXPECT_EQ(ff[132], 'a');
  EXPECT_EQ(load_u32(ff + 133), 0u);  // cluster spec header
  EXPECT_EQ(load_u32(ff + 137), 0u);  // the one statistics length

  // The hand-checked file must also parse and decode, so the offsets above are the ones the reader
  // actually uses.
  FileMetadata md;
  ASSERT_TRUE(read_metadata(f.data(), f.size(), &md).ok());
  CxxMorsel m;
  ASSERT_TRUE(read_whole(f, 0, &m).ok());
  ASSERT_EQ(m.columns.size(), 1u);
  b::expect_column_equals(m.columns[0], b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3), "a");
}

// Each byte holds its own offset, so every decoded little-endian field spells out the bytes it
// came from. For example, field_id 0x03020100 means bytes [0, 4), and a one-byte field reads back
// its own offset. The never-read fields are pinned as well.
TEST(V2Layout, DecodersReadEachFieldAtItsOffset) {
  uint8_t bytes[80];
  for (int i = 0; i < 80; ++i) bytes[i] = uint8_t(i);
  const auto e = v2::ColumnEntryRecord::decode(bytes);
  EXPECT_EQ(e.field_id, 0x03020100u);
  EXPECT_EQ(e.name_length, 0x07060504u);
  EXPECT_EQ(e.type, 0x0B0A0908u);
  EXPECT_EQ(e.vector_flags, 12);
  EXPECT_EQ(e.has_logical, 13);
  EXPECT_EQ(e.selection_kind, 14);
  EXPECT_EQ(e.value_order, 15);
  EXPECT_EQ(e.length, 0x13121110u);
  EXPECT_EQ(e.data_length, 0x17161514u);
  EXPECT_EQ(e.child_count, 0x1B1A1918u);
  EXPECT_EQ(e.required_first, 0x1F1E1D1Cu);
  EXPECT_EQ(e.required_count, 0x23222120u);
  EXPECT_EQ(e.statistics_length, 0x27262524u);
  EXPECT_EQ(e.slot_count, 0x2F2E2D2C2B2A2928u);
  EXPECT_EQ(e.arena_used, 0x3736353433323130u);
  EXPECT_EQ(e.arena_bytes, 0x3F3E3D3C3B3A3938u);
  EXPECT_EQ(e.payloads_elided, 64);
  EXPECT_EQ(e.unread0, (std::array<uint8_t, 3>{65, 66, 67}));
  EXPECT_EQ(e.index_first, 0x47464544u);
  EXPECT_EQ(e.index_count, 0x4B4A4948u);
  EXPECT_EQ(e.unread1, 0x4F4E4D4Cu);

  // The same 80 bytes are reused. A RowGroupEntry is 56 bytes, so its reserved field ends at byte
  // 55 (0x37).
  const auto d = v2::RowGroupEntry::decode(bytes);
  EXPECT_EQ(d.row_count, 0x0706050403020100u);
  EXPECT_EQ(d.first_row, 0x0F0E0D0C0B0A0908u);
  EXPECT_EQ(d.data_offset, 0x1716151413121110u);
  EXPECT_EQ(d.data_length, 0x1F1E1D1C1B1A1918u);
  EXPECT_EQ(d.footer_offset, 0x2726252423222120u);
  EXPECT_EQ(d.footer_checksum, 0x2F2E2D2C2B2A2928u);
  EXPECT_EQ(d.footer_length, 0x33323130u);
  EXPECT_EQ(d.reserved, 0x37363534u);

  // The bytes between section_count and writer_tag_length are an unread array starting at 16, so
  // the tag length sits at 40, as the layout test also shows.
  const auto h = v2::RowGroupFooterHeader::decode(bytes);
  EXPECT_EQ(h.row_count, 0x0706050403020100u);
  EXPECT_EQ(h.column_count, 0x0B0A0908u);
  EXPECT_EQ(h.section_count, 0x0F0E0D0Cu);
  for (size_t i = 0; i < h.unread0.size(); ++i) EXPECT_EQ(h.unread0[i], 16 + i);
  EXPECT_EQ(h.writer_tag_length, 0x2B2A2928u);
  EXPECT_EQ(h.unread1, 0x2F2E2D2Cu);

  // The 16-byte file_uuid starts at byte 24, between column_count and created_at_unix_us.
  const auto fh = v2::FileFooterHeader::decode(bytes);
  EXPECT_EQ(fh.magic, 0x03020100u);
  EXPECT_EQ(fh.layout, 0x0504);
  EXPECT_EQ(fh.reserved, 0x0706);
  EXPECT_EQ(fh.row_count, 0x0F0E0D0C0B0A0908u);
  EXPECT_EQ(fh.row_group_count, 0x13121110u);
  EXPECT_EQ(fh.column_count, 0x17161514u);
  for (size_t i = 0; i < fh.file_uuid.size(); ++i) EXPECT_EQ(fh.file_uuid[i], 24 + i);
  EXPECT_EQ(fh.created_at_unix_us, 0x2F2E2D2C2B2A2928u);
  EXPECT_EQ(fh.writer_tag_length, 0x33323130u);
  EXPECT_EQ(fh.unread, 0x37363534u);
}

TEST(V2Layout, BuilderWritesEveryFieldWhereTheReaderReadsIt) {
  // The decoders are pinned above; each builder encoder must give back the
  // exact bytes its record was decoded from, so that the two agree on every
  // field, the never-read ones included.
  uint8_t bytes[80];
  // Values from 0x80 keep every byte nonzero, so an encoder that skips a field or writes it as
  // zero yields a difference. In particular, byte 13 (has_logical) is nonzero, so the descriptor
  // branch below is taken.
  for (int i = 0; i < 80; ++i) bytes[i] = uint8_t(0x80 + i);
  auto head = [&](size_t n) { return std::vector<uint8_t>(bytes, bytes + n); };
  auto encoded = [](const auto& record) {
    std::vector<uint8_t> out;
    b::encode(record, &out);
    return out;
  };
  EXPECT_EQ(encoded(v2::FileFooterHeader::decode(bytes)), head(v2::FileFooterHeader::kBytes));
  EXPECT_EQ(encoded(v2::RowGroupEntry::decode(bytes)), head(v2::RowGroupEntry::kBytes));
  EXPECT_EQ(encoded(v2::RowGroupFooterHeader::decode(bytes)), head(v2::RowGroupFooterHeader::kBytes));

  // A column entry: the 80 bytes, the name, then the descriptor.
  b::ColumnEntryRecord entry;
  // Copies the decoded 80-byte base into the builder's record, which adds the name and descriptor
  // around it.
  static_cast<v2::ColumnEntryRecord&>(entry) = v2::ColumnEntryRecord::decode(bytes);
  ASSERT_NE(entry.has_logical, 0);
  entry.name = "nm";
  entry.logical = LogicalType{7, 2, -90, 18, 3, {0, 0}, 5};
  std::vector<uint8_t> want = head(v2::ColumnEntryRecord::kBytes);
  want.push_back('n');
  want.push_back('m');
  want.resize(want.size() + LogicalTypeLayout::kBytes);
  encode(entry.logical, &want[want.size() - LogicalTypeLayout::kBytes]);
  EXPECT_EQ(encoded(entry), want);
  // Clearing has_logical must drop the 12-byte descriptor and write zero at the has_logical byte.
  // The expected bytes are therefore cut back to the entry plus the two-byte name, with that one
  // byte zeroed.
  entry.has_logical = 0;
  want.resize(v2::ColumnEntryRecord::kBytes + 2);
  want[v2::ColumnEntryRecordLayout::offset_of(&v2::ColumnEntryRecord::has_logical)] = 0;
  EXPECT_EQ(encoded(entry), want);

  // A schema entry in the file footer: the 20 bytes of the shared layout.
  b::SchemaRecord schema;
  // The file footer's schema entry shares version 3's 20-byte layout. has_logical is zeroed so
  // that no descriptor is expected after it.
  decode(bytes, static_cast<v3::SchemaEntry*>(&schema));
  schema.has_logical = 0;
  want = head(v3::SchemaEntry::kBytes);
  want[v3::SchemaEntryLayout::offset_of(&v3::SchemaEntry::has_logical)] = 0;
  EXPECT_EQ(encoded(schema), want);
}

// ------------------------------------------------------------ file footer

TEST(V2FileFooter, MetadataMatchesWhatWasBuilt) {
  const Sample s = sample();
  const std::vector<uint8_t> f = b::build(s.spec).file;
  FileMetadata md;
  ASSERT_TRUE(read_metadata(f.data(), f.size(), &md).ok());
  // The row count is 5, the sum of the two row groups' 3 and 2.
  EXPECT_EQ(md.version, 2);
  EXPECT_EQ(md.row_count, 5u);
  EXPECT_EQ(md.file_uuid, s.spec.file_uuid);
  EXPECT_EQ(md.created_at_unix_us, 1234567u);
  EXPECT_EQ(md.writer_tag, "tovik test");
  // The version-2 path reports block_row_groups as 0.
  EXPECT_EQ(md.block_row_groups, 0u);
  ASSERT_EQ(md.columns.size(), 3u);
  EXPECT_EQ(md.columns[0].name, "a");
  EXPECT_EQ(md.columns[0].field_id, 10u);
  EXPECT_EQ(md.columns[0].type, uint32_t{INT64});
  EXPECT_EQ(md.columns[1].type, uint32_t{ARRAY});
  ASSERT_EQ(md.columns[1].children.size(), 1u);
  // The element's name is formed from the parent's name, "b", followed by ".element".
  EXPECT_EQ(md.columns[1].children[0].name, "b.element");
  EXPECT_EQ(md.columns[1].children[0].type, uint32_t{INT32});
  EXPECT_EQ(md.columns[2].type, uint32_t{VARCHAR});
  ASSERT_EQ(md.cluster_keys.size(), 1u);
  EXPECT_EQ(md.cluster_keys[0].nulls_first, 1);

  ASSERT_EQ(md.row_groups.size(), 2u);
  EXPECT_EQ(md.row_groups[0].row_count, 3u);
  EXPECT_EQ(md.row_groups[1].row_count, 2u);
  EXPECT_EQ(md.row_groups[1].first_row, 3u);
  // Four slots, one per column node in pre-order: a, b, b.element, c.
  ASSERT_EQ(md.row_groups[0].column_statistics.size(), 4u);
  const StatisticsSlot& a0 = md.row_groups[0].column_statistics[0];
  EXPECT_EQ(a0.present, 1);
  // The image keeps the sketch bit (0x100) beside the original flags. The max value sits at image
  // offset 16.
  EXPECT_EQ(load_u32(a0.image), 0x147u);  // the sketch bit is kept in the image
  EXPECT_EQ(load_i64(a0.image + 16), 3);
  // b has no record in either row group, while its element has one only in row group 0. This is
  // why slot 2 is present in row group 0 but not in row group 1.
  EXPECT_EQ(md.row_groups[0].column_statistics[1].present, 0);
  EXPECT_EQ(md.row_groups[0].column_statistics[2].present, 1);
  EXPECT_EQ(md.row_groups[1].column_statistics[2].present, 0);

  // There is one merged sketch per column node. Only a has a sketch in every row group, so only
  // node 0 is merged; the other three stay empty with k 0.
  ASSERT_EQ(md.sketches.size(), 4u);
  EXPECT_EQ(md.sketches[0].hash_family, kSketchMergedV2);
  EXPECT_EQ(md.sketches[0].k, 4u);
  EXPECT_EQ(md.sketches[0].hashes, (std::vector<uint64_t>{10, 20, 30, 50}));
  for (int c = 1; c < 4; ++c) {
    EXPECT_EQ(md.sketches[c].hash_family, kSketchNone);
    EXPECT_EQ(md.sketches[c].k, 0u);
    EXPECT_TRUE(md.sketches[c].hashes.empty());
  }

  // The reader state holds the same directory.
  FileReader reader;
  // Opening a reader keeps the parsed directory in v2_state, the ReaderState filled by
  // read_metadata.
  ASSERT_TRUE(open_reader(f.data(), f.size(), &reader).ok());
  ASSERT_NE(reader_impl(reader)->v2_state, nullptr);
  ASSERT_EQ(reader_impl(reader)->v2_state->directory.size(), 2u);
  EXPECT_EQ(reader_impl(reader)->v2_state->directory[1].first_row, 3u);
  EXPECT_EQ(reader.metadata().sketches[0].hashes, md.sketches[0].hashes);
}

// One hostile edit of a sample file's footer images; the file is assembled
// again (and resealed unless `seal` is false).
struct Mutation {
  // Used as the SCOPED_TRACE label, so a failing case names its edit.
  const char* name;
  std::function<void(b::Composition*)> edit;
  // The status code that every entry point must return for this edit.
  int code;
  // The expected message, from the composition after assembly.
  std::function<std::string(const b::Composition&)> message;
  bool seal = true;
};

// The sample file with the mutation applied.
b::Composition apply(const Mutation& m) {
  // Each mutation starts from a freshly built sample, so edits never leak from one case into the
  // next.
  b::Composition c = b::build(sample().spec);
  m.edit(&c);
  b::assemble(&c, m.seal);
  return c;
}

// The bytes left after the 56-byte file footer header. after_tag also removes the writer tag.
// Count checks report these remainders at the point where they run.
size_t after_header(const b::Composition& c) { return c.footer_bytes.size() - v2::FileFooterHeader::kBytes; }
size_t after_tag(const b::Composition& c) { return after_header(c) - c.footer.writer_tag.size(); }
uint64_t data_end(const b::Composition& c, size_t r) {
  // The first byte after row group r's data region, as recorded in the directory.
  return c.footer.directory[r].data_offset + c.footer.directory[r].data_length;
}

// Each entry changes one field of the footer images. The change is placed so that every check the
// reader runs before it still passes; otherwise an earlier message would appear.
std::vector<Mutation> file_footer_mutations() {
  const char* magic_text =
      ". This is almost certainly a .tovik file written before row groups were packed into files, when one file "
      "WAS one row group; v1 was draft and its layout changed. Regenerate the file with the current writer.";
  return {
      {"magic", [](b::Composition* c) { c->footer.header.magic = 0x12345678; }, 7,
       [=](const b::Composition&) {
         return std::string("file footer magic is 0x12345678, not 0x494B5654") + magic_text;
       }},
      {"layout", [](b::Composition* c) { c->footer.header.layout = 3; }, 3,
       [](const b::Composition&) {
         return std::string("file footer declares layout version 3; the v2 reader implements 2");
       }},
      {"reserved", [](b::Composition* c) { c->footer.header.reserved = 5; }, 7,
       [](const b::Composition&) { return std::string("file footer header reserved bytes are 5, not 0"); }},
      {"writer tag too long", [](b::Composition* c) { c->footer.header.writer_tag_length = 0xFFFFFFFF; }, 2,
       [](const b::Composition& c) {
         // A tag length of 2^32 − 1 is compared with the bytes that remain after the header. The
         // message reports that remainder.
         return printed("file writer tag claims 4294967295 bytes but only %zu remain in the file footer",
                        after_header(c));
       }},
      {"no row groups", [](b::Composition* c) { c->footer.header.row_group_count = 0; }, 7,
       [](const b::Composition&) {
         return std::string("file declares 0 row groups; a .tovik file with no row groups describes no data");
       }},
      // 56 × 2^30 is 0 in 32 bits.
      {"row groups wrapping 32 bits", [](b::Composition* c) { c->footer.header.row_group_count = 0x40000000; }, 7,
       [](const b::Composition& c) {
         return printed("file claims 1073741824 row groups, which cannot fit in its remaining %zu footer bytes",
                        after_tag(c));
       }},
      {"row groups maximal", [](b::Composition* c) { c->footer.header.row_group_count = 0xFFFFFFFF; }, 7,
       [](const b::Composition& c) {
         // Even the largest u32 count is refused by the remaining-bytes comparison, before a
         // directory vector is sized by it.
         return printed("file claims 4294967295 row groups, which cannot fit in its remaining %zu footer bytes",
                        after_tag(c));
       }},
      {"entry reserved", [](b::Composition* c) { c->footer.directory[1].reserved = 1; }, 7,
       [](const b::Composition&) { return std::string("row group 1: reserved bytes are 1, not 0"); }},
      {"first row", [](b::Composition* c) { c->footer.directory[1].first_row = 4; }, 7,
       [](const b::Composition&) {
         // The first_row of row group 1 must equal the rows held before it, 3 here.
         return std::string("row group 1 declares first_row 4 but the row groups before it hold 3 rows");
       }},
      {"data inside head", [](b::Composition* c) { c->footer.directory[0].data_offset = 15; }, 7,
       [](const b::Composition&) {
         // The data region may not start before byte 16, where the head ends.
         return std::string("row group 0: data region starts at 15, inside the 16-byte head");
       }},
      {"data past footer", [](b::Composition* c) { c->footer.directory[0].data_length = c->body.size(); }, 7,
       [](const b::Composition& c) {
         // A data_length equal to the body's size makes the region end at 64 + F. The message's 64
         // + F shows the body is exactly [0, F).
         return printed("row group 0: data region spans [64, %llu) which runs past the file footer at %llu",
                        ull(64 + c.footer_offset), ull(c.footer_offset));
       }},
      {"data length wrapping", [](b::Composition* c) { c->footer.directory[0].data_length = ~uint64_t{0} - 10; }, 7,
       [](const b::Composition& c) {
         // 64 + (2^64 − 11) wraps to 53. The message prints the wrapped end, yet the region is
         // still refused, so the check does not accept a wrapped end as in bounds.
         return printed("row group 0: data region spans [64, 53) which runs past the file footer at %llu",
                        ull(c.footer_offset));
       }},
      {"data offset maximal",
       [](b::Composition* c) {
         c->footer.directory[0].data_offset = ~uint64_t{0};
         c->footer.directory[0].data_length = 1;
       },
       7,
       [](const b::Composition& c) {
         // 2^64 − 1 + 1 wraps to 0, and this region is refused the same way.
         return printed(
             "row group 0: data region spans [18446744073709551615, 0) which runs past the file footer at %llu",
             ull(c.footer_offset));
       }},
      {"zero-byte footer", [](b::Composition* c) { c->footer.directory[0].footer_length = 0; }, 7,
       [](const b::Composition&) {
         // A zero-length footer is refused from the directory entry alone, before any row-group
         // footer bytes are read.
         return std::string("row group 0 declares a zero-byte footer, which cannot hold even its header");
       },
       false},
      {"footer overlaps data", [](b::Composition* c) { c->footer.directory[0].footer_offset = data_end(*c, 0) - 1; }, 7,
       [](const b::Composition& c) {
         // A footer placed one byte before its data region ends overlaps it. A row-group footer
         // must start at or after the end of its region.
         return printed("row group 0: its footer at %llu overlaps its own data region, which ends at %llu",
                        ull(data_end(c, 0) - 1), ull(data_end(c, 0)));
       }},
      {"footer past file footer", [](b::Composition* c) { c->footer.directory[1].footer_offset += 1; }, 7,
       [](const b::Composition& c) {
         // The builder ends row group 1's footer exactly at F, so moving it one byte later makes
         // it run one byte past F.
         const auto& e = c.footer.directory[1];
         return printed("row group 1: its footer spans [%llu, %llu) which runs past the file footer at %llu",
                        ull(e.footer_offset), ull(e.footer_offset + e.footer_length), ull(c.footer_offset));
       }},
      {"footer offset maximal", [](b::Composition* c) { c->footer.directory[1].footer_offset = ~uint64_t{0}; }, 7,
       [](const b::Composition& c) {
         const auto& e = c.footer.directory[1];
         return printed("row group 1: its footer spans [%llu, %llu) which runs past the file footer at %llu",
                        ull(e.footer_offset), ull(e.footer_offset + e.footer_length), ull(c.footer_offset));
       }},
      {"row count", [](b::Composition* c) { c->footer.header.row_count = 99; }, 7,
       [](const b::Composition&) { return std::string("file declares 99 rows but its row groups hold 5"); }},
      {"row count overflowing 64 bits",
       [](b::Composition* c) {
         // 2^63 + 2^63 = 2^64 overflows a 64-bit count. Row group 1's first_row is set to 2^63 so
         // that the first_row check passes and the overflow is what fails.
         c->footer.directory[0].row_count = uint64_t{1} << 63;
         c->footer.directory[1].first_row = uint64_t{1} << 63;
         c->footer.directory[1].row_count = uint64_t{1} << 63;
       },
       7,
       [](const b::Composition&) {
         return std::string(
             "row group 1 declares 9223372036854775808 rows, which overflows the file's 64-bit row count");
       }},
      // 20 × 0x0CCCCCCD is 4 in 32 bits.
      {"columns wrapping 32 bits", [](b::Composition* c) { c->footer.header.column_count = 0x0CCCCCCD; }, 7,
       [](const b::Composition& c) {
         // The columns are checked after the tag and the two 56-byte directory entries, so the
         // remainder excludes both entries.
         const size_t left = after_tag(c) - 2 * v2::RowGroupEntry::kBytes;
         return printed("file claims 214748365 columns, which cannot fit in its remaining %zu footer bytes", left);
       }},
      {"schema", [](b::Composition* c) { c->footer.schema[1].child_count = 2; }, 7,
       [](const b::Composition&) {
         // In the file footer's schema, an ARRAY needs exactly one child; a count of 2 is refused.
         return std::string("schema entry 'b' is ARRAY with child_count 2; exactly one child is required");
       }},
      {"cluster spec", [](b::Composition* c) { c->footer.cluster_keys[0].column = 3; }, 7,
       [](const b::Composition&) {
         // A cluster key's column ordinal must be below the number of top-level columns, 3.
         return std::string("cluster key 0 names column ordinal 3 but the schema has 3 top-level columns");
       }},
      {"statistics counts too large for the footer",
       [](b::Composition* c) {
         // With no statistics and only 31 trailing bytes, the footer is refused. 2 row groups × 4
         // nodes × a 4-byte length need at least 32 bytes, so the count check fails before
         // anything is allocated.
         c->footer.statistics.clear();
         c->footer.trailing.assign(31, 0);
       },
       7,
       [](const b::Composition&) {
         return std::string(
             "file claims 2 row groups of statistics for 4 column nodes, which cannot fit in its remaining 31 "
             "footer bytes");
       }},
      {"footer ends inside statistics",
       [](b::Composition* c) {
         // 32 bytes for 8 records pass the count check, but the first
         // record takes 20 of them.
         c->footer.statistics.resize(1);
         c->footer.statistics[0][0] = {16, std::vector<uint8_t>(16, 0)};
         c->footer.statistics[0][2] = {0, {}};
       },
       2, [](const b::Composition&) { return std::string("file footer ends inside row group 1's statistics"); }},
      {"statistics record too long",
       [](b::Composition* c) {
         // c's record in row group 1 is the last one, so no bytes follow its length prefix. Its
         // claim of 1000 bytes is compared with that 0.
         c->footer.statistics[1][3] = {1000, {}};
       },
       2,
       [](const b::Composition&) {
         return std::string("row group 1 column 3 declares 1000 statistics bytes but only 0 remain in the file footer");
       }},
      {"sketch header cut",
       [](b::Composition* c) {
         // Byte 1 = 1 sets bit 8 of the record's first little-endian word, which is the sketch
         // bit. Ten bytes cannot reach the sketch header, which ends at 64.
         std::vector<uint8_t> r(10, 0);
         r[1] = 1;
         c->footer.statistics[0][2] = {10, r};
       },
       2,
       [](const b::Composition&) {
         return std::string(
             "row group 0 column 2 declares a KMV sketch but its 10 statistics bytes cannot hold the sketch header");
       }},
      // 8 × 2^29 is 0 in 32 bits.
      {"sketch hashes wrapping 32 bits",
       [](b::Composition* c) {
         // n at offset 60 is set to 2^29. The message's need of 64 + 8 × 2^29 = 4294967360 shows
         // the need is computed beyond 32 bits, where it would wrap to 64.
         std::vector<uint8_t> r = b::statistics_record(b::statistics_image(0, 0, 0, 0), 4, {});
         store_u32(&r[60], 0x20000000);
         c->footer.statistics[1][0] = {uint32_t(r.size()), r};
       },
       2,
       [](const b::Composition&) {
         return std::string(
             "row group 1 column 0 declares a 536870912-hash KMV sketch needing 4294967360 statistics bytes but "
             "only 64 were written");
       }},
  };
}

TEST(V2FileFooter, HostileFootersAreRefusedWithTheirCode) {
  // Every mutation must fail with the same code and message through read_metadata, open_reader,
  // read_row_group_metadata and read_morsel. The file-footer checks are therefore shared by all
  // four.
  for (const Mutation& m : file_footer_mutations()) {
    SCOPED_TRACE(m.name);
    const b::Composition c = apply(m);
    const std::string want = m.message(c);
    FileMetadata md;
    // A preset row count that must survive, showing that read_metadata writes nothing on failure.
    md.row_count = 77;
    expect_status(read_metadata(c.file.data(), c.file.size(), &md), m.code, want);
    EXPECT_EQ(md.row_count, 77u);  // untouched on failure
    FileReader reader;
    expect_status(open_reader(c.file.data(), c.file.size(), &reader), m.code, want);
    // A reader that fails to open reports version 0.
    EXPECT_EQ(reader.version(), 0);
    RowGroupMetadata rg;
    expect_status(read_row_group_metadata(c.file.data(), c.file.size(), 0, &rg), m.code, want);
    CxxMorsel morsel;
    expect_status(read_whole(c.file, 0, &morsel), m.code, want);
  }
}

TEST(V2FileFooter, EveryTruncationAndByteFlipOfTheFooterIsRefusedOrRead) {
  // Cut the footer short and flip each of its bytes, the tail resealed:
  // every outcome is a status, never a read outside the buffer.
  const b::Composition base = b::build(sample().spec);
  // Every length short of the full footer must be refused. Shortening the footer this way is
  // allowed only because assemble reseals the tail over the cut bytes.
  for (size_t cut = 0; cut < base.footer_bytes.size(); ++cut) {
    b::Composition c = base;
    c.footer.length = cut;
    b::assemble(&c);
    FileMetadata md;
    EXPECT_FALSE(read_metadata(c.file.data(), c.file.size(), &md).ok()) << cut;
  }
  // Each flip is given a freshly computed tail checksum, so the envelope check passes and the
  // parser sees the flipped byte. The results are discarded; the test only requires that each call
  // returns.
  for (size_t i = 0; i < base.footer_bytes.size(); ++i) {
    std::vector<uint8_t> footer = base.footer_bytes;
    footer[i] ^= 0xA5;
    std::vector<uint8_t> f = base.body;
    f.insert(f.end(), footer.begin(), footer.end());
    FileTail tail;
    tail.footer_length = uint32_t(footer.size());
    tail.footer_checksum = checksum_xxh3_64(footer.data(), footer.size());
    tail.version = 2;
    std::memcpy(tail.magic, "TOVI", 4);
    f.resize(f.size() + 24);
    encode_file_tail(tail, &f[f.size() - 24]);
    FileMetadata md;
    (void)read_metadata(f.data(), f.size(), &md);
    CxxMorsel m;
    (void)read_whole(f, 1, &m);
  }
}

// A header-only footer that declares one row group is refused in two ways. At 56 bytes, the
// 56-byte directory entry has no room: code 7 with 0 remaining. At 55 bytes, the header itself
// does not fit: code 2.
TEST(V2FileFooter, HeaderOnlyFooterFailsAtTheDirectoryCount) {
  std::vector<uint8_t> footer;
  v2::FileFooterHeader h;
  h.magic = v2::kFooterMagic;
  h.layout = v2::kLayoutVersion;
  h.row_group_count = 1;
  b::encode(h, &footer);
  ASSERT_EQ(footer.size(), 56u);
  v2::FileFooter out;
  expect_status(v2::parse_file_footer(footer.data(), 56, 1000, &out), 7,
                "file claims 1 row groups, which cannot fit in its remaining 0 footer bytes");
  expect_status(v2::parse_file_footer(footer.data(), 55, 1000, &out), 2, "file footer is too small to hold its header");
}

TEST(V2FileFooter, RegionBoundsAreInclusiveOfTheFooterOffset) {
  // The builder places the last row-group footer so that it ends exactly at
  // F and every row-group footer right where its data region ends.
  const b::Composition base = b::build(sample().spec);
  // A row-group footer that ends exactly at F is accepted, so the bound is inclusive at F.
  ASSERT_EQ(base.footer.directory[1].footer_offset + base.footer.directory[1].footer_length, base.footer_offset);
  ASSERT_EQ(base.footer.directory[0].footer_offset, data_end(base, 0));
  FileMetadata md;
  ASSERT_TRUE(read_metadata(base.file.data(), base.file.size(), &md).ok());

  // A data region ending exactly at F passes its own check and fails at the
  // footer that must follow it; one byte more fails at the region.
  b::Composition c = base;
  // Row group 1's region now ends exactly at F. It passes the region check but now covers the
  // footer that the builder placed right after the original region.
  c.footer.directory[1].data_length = c.footer_offset - c.footer.directory[1].data_offset;
  b::assemble(&c);
  EXPECT_EQ(read_metadata(c.file.data(), c.file.size(), &md).message,
            printed("row group 1: its footer at %llu overlaps its own data region, which ends at %llu",
                    ull(c.footer.directory[1].footer_offset), ull(c.footer_offset)));
  // One byte more puts the region's end past F, so the region check itself fails first.
  c.footer.directory[1].data_length += 1;
  b::assemble(&c);
  EXPECT_NE(read_metadata(c.file.data(), c.file.size(), &md).message.find("runs past the file footer"),
            std::string::npos);

  // Overlapping entries are each checked alone and accepted.
  c = base;
  // Row group 1's region now repeats row group 0's, plus one byte. Entries are not compared with
  // each other, so this file reads.
  c.footer.directory[1].data_offset = c.footer.directory[0].data_offset;
  c.footer.directory[1].data_length = c.footer.directory[0].data_length + 1;
  b::assemble(&c);
  EXPECT_TRUE(read_metadata(c.file.data(), c.file.size(), &md).ok());
}

TEST(V2FileFooter, ShortRecordsTrailingBytesAndNodeNumbers) {
  b::Composition c = b::build(sample().spec);
  // A 10-byte record without the sketch bit supplies its 10 bytes.
  std::vector<uint8_t> ten = {0x44, 0, 0, 0, 0, 0, 0, 0, 9, 9};
  // Node 1 (b) in row group 1 gets a 10-byte record, shorter than the 56-byte image.
  c.footer.statistics[1][1] = {10, ten};
  // Five bytes after the last record change nothing, since the parser stops after the last record.
  c.footer.trailing = {1, 2, 3, 4, 5};  // ignored
  b::assemble(&c);
  FileMetadata md;
  ASSERT_TRUE(read_metadata(c.file.data(), c.file.size(), &md).ok());
  const StatisticsSlot& slot = md.row_groups[1].column_statistics[1];
  EXPECT_EQ(slot.present, 1);
  EXPECT_EQ(0, std::memcmp(slot.image, ten.data(), 10));
  // Image bytes 10 to 55 are zero-filled because the short record supplies only its first 10
  // bytes.
  for (size_t i = 10; i < kColumnStatisticsBytes; ++i) EXPECT_EQ(slot.image[i], 0) << i;

  // With the sketch bit the same record is cut; the message numbers the
  // node in pre-order (b's element is node 2).
  ten[1] = 1;
  c.footer.statistics[1][2] = {10, ten};
  b::assemble(&c);
  expect_status(read_metadata(c.file.data(), c.file.size(), &md), 2,
                "row group 1 column 2 declares a KMV sketch but its 10 statistics bytes cannot hold the sketch "
                "header");
}

TEST(V2FileFooter, SketchesMergeOnlyWhenEveryRowGroupCarriesOne) {
  struct Record {
    bool present = true;  // false: L = 0
    bool sketch = true;   // the sketch bit
    uint32_t k = 0;
    std::vector<uint64_t> hashes;
  };
  struct Case {
    const char* name;
    Record first, second;  // node c's records in row groups 0 and 1
    uint8_t family;
    uint32_t k;
    std::vector<uint64_t> hashes;
  };
  // first runs 1000 down to 783 in steps of 7, and second runs 900 down to 745 in steps of 5.
  // Their sorted, deduplicated union gives the 32 smallest values expected when both sketches have
  // k = 32.
  std::vector<uint64_t> first, second, all;
  for (uint64_t i = 0; i < 32; ++i) {
    first.push_back(1000 - 7 * i);
    second.push_back(900 - 5 * i);
  }
  all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const std::vector<uint64_t> smallest(all.begin(), all.begin() + 32);
  // Sketches merge only when both row groups have a record with the sketch bit set and the same
  // nonzero k. The merge keeps the k smallest distinct hashes. For example, {3, 1} and {2, 1} with
  // k = 8 give {1, 2, 3}. In every other case the family and k stay 0 and the hashes empty.
  const std::vector<Case> cases = {
      {"empty sketches", {true, true, 32, {}}, {true, true, 32, {}}, 1, 32, {}},
      {"32 each", {true, true, 32, first}, {true, true, 32, second}, 1, 32, smallest},
      {"fewer than k", {true, true, 8, {3, 1}}, {true, true, 8, {2, 1}}, 1, 8, {1, 2, 3}},
      {"one row group without statistics", {true, true, 32, first}, {false, true, 32, {}}, 0, 0, {}},
      {"one row group without a sketch", {true, true, 32, first}, {true, false, 32, second}, 0, 0, {}},
      {"k zero", {true, true, 0, {1}}, {true, true, 0, {2}}, 0, 0, {}},
      {"k differs", {true, true, 32, {1}}, {true, true, 16, {2}}, 0, 0, {}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    b::Composition c = b::build(sample().spec);
    const Record* records[2] = {&t.first, &t.second};
    for (size_t r = 0; r < 2; ++r) {
      // Node 3 is c in pre-order: a, b, b.element, c.
      b::StatisticsRecord& rec = c.footer.statistics[r][3];
      if (!records[r]->present) {
        rec = {0, {}};
        continue;
      }
      std::vector<uint8_t> bytes =
          b::statistics_record(b::statistics_image(0x40, 0, 0, 0), records[r]->k, records[r]->hashes);
      // Zeroing byte 1 clears the sketch bit, while k and the hashes stay in the record's bytes.
      if (!records[r]->sketch) bytes[1] = 0;
      rec = {uint32_t(bytes.size()), bytes};
    }
    b::assemble(&c);
    FileMetadata md;
    ASSERT_TRUE(read_metadata(c.file.data(), c.file.size(), &md).ok());
    EXPECT_EQ(md.sketches[3].hash_family, t.family);
    EXPECT_EQ(md.sketches[3].k, t.k);
    EXPECT_EQ(md.sketches[3].hashes, t.hashes);
  }
}

// 65536 × 16384 × 4 = 2^16 × 2^14 × 2^2 = 2^32, which wraps to zero in 32 bits. Had the product
// been taken in 32 bits, the check would have passed before allocating the statistics table.
TEST(V2FileFooter, StatisticsProductWrappingThirtyTwoBitsIsRefusedBeforeAllocating) {
  // 65536 row groups × 16384 column nodes × 4 bytes is exactly 2^32: zero in
  // 32 bits. The footer holds the directory and schema but no statistics.
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 0;
  spec.row_groups.push_back(rg);
  // 16384 flat INT64 columns, one node each, make the node count 16384.
  for (int i = 0; i < 16384; ++i) {
    b::SchemaRecord r;
    r.type = INT64;
    spec.schema.push_back(r);
  }
  b::Composition c = b::build(spec);
  // 65536 copies of the one entry, so that the directory checks pass and the statistics count is
  // what is tested.
  c.footer.directory.assign(65536, c.footer.directory[0]);
  c.footer.header.row_group_count = 65536;
  c.footer.statistics.clear();
  b::assemble(&c);
  FileMetadata md;
  expect_status(read_metadata(c.file.data(), c.file.size(), &md), 7,
                "file claims 65536 row groups of statistics for 16384 column nodes, which cannot fit in its "
                "remaining 0 footer bytes");
}

// --------------------------------------------------------------- row groups

TEST(V2RowGroups, EveryTypeAndShapeReadsBackEqual) {
  for (const b::NamedColumn& t : b::every_type_and_shape()) {
    SCOPED_TRACE(t.name);
    // Three row groups: the column, a constant-shaped neighbour, the column again.
    b::ColumnData other = b::constant_data(INT16, b::le_bytes<int16_t>({-7}), t.data.length);
    // Three row groups, so that reads at indexes 1 and 2 go past the first directory entry.
    const std::vector<std::vector<b::ColumnData>> data = {{t.data, other}, {t.data, other}, {t.data, other}};
    const std::vector<uint8_t> f = b::build_file({"col", "other"}, data);

    FileReader reader;
    ASSERT_TRUE(open_reader(f.data(), f.size(), &reader).ok());
    for (uint32_t r = 0; r < 3; ++r) {
      CxxMorsel m;
      // The reader path reuses the directory kept in its state instead of parsing the file footer
      // again.
      Status st = read_morsel(reader, r, {}, &m);
      ASSERT_TRUE(st.ok()) << st.message;
      ASSERT_EQ(m.columns.size(), 2u);
      EXPECT_EQ(m.names, (std::vector<std::string>{"col", "other"}));
      b::expect_column_equals(m.columns[0], t.data, t.name);
      b::expect_column_equals(m.columns[1], other, "other");
    }
    // The whole-buffer form reads the same.
    CxxMorsel m;
    // ReadOptions{{"col"}, {}} selects one column by name, with no length-only flags.
    ASSERT_TRUE(read_whole(f, 2, &m, ReadOptions{{"col"}, {}}).ok());
    ASSERT_EQ(m.columns.size(), 1u);
    b::expect_column_equals(m.columns[0], t.data, t.name);

    // The metadata says what was built.
    const FileMetadata& md = reader.metadata();
    ASSERT_EQ(md.columns.size(), 2u);
    EXPECT_EQ(md.columns[0].type, t.data.type);
    EXPECT_EQ(md.columns[0].has_logical, t.data.has_logical);
    EXPECT_EQ(md.columns[0].children.size(), t.data.children.size());
    // The file footer's row count is the sum of three equal row groups.
    EXPECT_EQ(md.row_count, 3u * t.data.length);
    RowGroupMetadata rg;
    // Reads row group 1's own footer, so the values come from the row-group level and not from the
    // file footer.
    Status st = read_row_group_metadata(f.data(), f.size(), 1, &rg);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(rg.row_count, t.data.length);
    ASSERT_EQ(rg.columns.size(), 2u);
    const ColumnMetadata& col = rg.columns[0];
    EXPECT_EQ(col.name, "col");
    EXPECT_EQ(col.field_id, 1u);
    EXPECT_EQ(col.type, t.data.type);
    EXPECT_EQ(col.length, t.data.length);
    EXPECT_EQ(col.data_length, t.data.data_length);
    EXPECT_EQ(col.selection_kind, t.data.selection_kind);
    EXPECT_EQ(col.children.size(), t.data.children.size());
  }
}

TEST(V2RowGroups, EncodedAndCompressedSectionsDecodeAsInVersionThree) {
  // 1000 rising INT64 values delta-encoded and then zstd-compressed, 1000
  // selection codes bit-packed and LZ4-compressed, a repetitive arena zstd.
  std::vector<int64_t> rising(1000);
  std::vector<uint32_t> codes(1000);
  for (uint32_t i = 0; i < 1000; ++i) {
    rising[i] = 1000000 + 3 * int64_t{i};
    // The codes (i × 7) mod 5 fall in 0 to 4, so each one indexes the five-entry dictionary.
    codes[i] = (i * 7) % 5;
  }
  const b::ColumnData ints = b::dense_data(INT64, b::le_bytes(rising), 1000);
  const b::ColumnData dict = b::dict_data(INT32, b::le_bytes<int32_t>({-1, -2, -3, -4, -5}), 5, codes);
  std::vector<std::string> long_words;
  for (int i = 0; i < 1000; ++i) long_words.push_back("repeated payload number " + std::to_string(i % 10));
  const b::ColumnData words = b::dense_strings(VARCHAR, long_words);

  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 1000;
  rg.columns = {b::chunk("ints", 1, ints), b::chunk("dict", 2, dict), b::chunk("words", 3, words)};
  // ints' first required section must be the data section, kind 1, before it is swapped for a
  // delta-bitpacked, zstd-compressed form.
  auto& int_data = rg.columns[0].required[0];
  ASSERT_EQ(int_data.kind, 1);
  int_data = b::encoded_section(1, int_data.stored, Encoding::DELTA_BITPACK, Codec::kZstd, 8);
  // dict's last required section must be its selection, kind 2, which becomes bitpacked and
  // LZ4-compressed.
  auto& selection = rg.columns[1].required.back();
  ASSERT_EQ(selection.kind, 2);
  selection = b::encoded_section(2, selection.stored, Encoding::BITPACK, Codec::kLz4);
  // words' last required section is its arena, kind 5, stored plain but zstd-compressed.
  auto& arena = rg.columns[2].required.back();
  ASSERT_EQ(arena.kind, 5);
  arena = b::encoded_section(5, arena.stored, Encoding::PLAIN, Codec::kZstd);
  // These are the numbers the section entries store for these encodings and codecs.
  EXPECT_EQ(int_data.encoding, 2);
  EXPECT_EQ(int_data.codec, 1);
  EXPECT_EQ(selection.encoding, 1);
  EXPECT_EQ(selection.codec, 2);
  EXPECT_EQ(arena.codec, 1);
  spec.row_groups.push_back(rg);

  const std::vector<uint8_t> f = b::build(spec).file;
  CxxMorsel m;
  Status st = read_whole(f, 0, &m);
  ASSERT_TRUE(st.ok()) << st.message;
  b::expect_column_equals(m.columns[0], ints, "ints");
  b::expect_column_equals(m.columns[1], dict, "dict");
  b::expect_column_equals(m.columns[2], words, "words");
}

TEST(V2RowGroups, ColumnsAreChosenByNameAndLengthOnly) {
  const Sample s = sample();
  const std::vector<uint8_t> f = b::build(s.spec).file;
  CxxMorsel m;
  // The names and the per-name length-only flags are paired by position, so the first "c" is read
  // length-only. Output follows the request's order, duplicates included.
  ASSERT_TRUE(read_whole(f, 0, &m, ReadOptions{{"c", "a", "c"}, {1, 0, 0}}).ok());
  ASSERT_EQ(m.names, (std::vector<std::string>{"c", "a", "c"}));
  b::expect_column_equals(m.columns[1], s.data[0][0], "a");
  b::expect_column_equals(m.columns[2], s.data[0][2], "c");
  // Length only: the long string keeps its length and carries the elided offset.
  b::ColumnData lengths = s.data[0][2];
  lengths.payloads_elided = true;
  // The expected length-only column is the full c with payloads_elided set; the lengths themselves
  // are kept.
  b::expect_column_equals(m.columns[0], lengths, "c length only");

  // Only top-level names can be selected; a child's dotted name is refused with code 7.
  expect_status(read_whole(f, 0, &m, ReadOptions{{"b.element"}, {}}), 7,
                "requested column 'b.element' is not in this file");
}

TEST(V2RowGroups, RowGroupMetadataCarriesSpansStatisticsBloomAndZoneMap) {
  Sample s = sample();
  // Row group 0's c gets a bloom filter of its values and a zone map of two
  // zones; a's row-group statistics differ from the file footer's.
  const std::vector<uint8_t> plain = b::build(s.spec).file;
  CxxMorsel m;
  ASSERT_TRUE(read_whole(plain, 0, &m, ReadOptions{{"c"}, {}}).ok());
  std::vector<uint8_t> bloom;
  ASSERT_TRUE(bloom_build(m.columns[0].vector, 0.01, &bloom));
  std::vector<uint8_t> zones;
  // The zone-map payload: u32 chunk rows 2 and u32 zone count 2, then one (i64, i64) pair per
  // zone. The test checks the first pair, (5, 9).
  ByteWriter w(&zones);
  w.put_u32(2);
  w.put_u32(2);
  w.put_i64(5);
  w.put_i64(9);
  w.put_i64(0x7FFFFFFFFFFFFFFF);
  w.put_i64(int64_t(0x8000000000000000));
  b::ChunkSpec& c = s.spec.row_groups[0].columns[2];
  // Kind 256 carries the bloom filter and kind 258 the zone map, as the metadata's bloom and
  // zone_map fields show below.
  c.index.push_back({256, 0, 0, 0, bloom, {}, {}});
  c.index.push_back({258, 0, 0, 0, zones, {}, {}});
  // a's row-group statistics differ from the file footer's, so reading min −5 at image offset 8
  // proves they come from the row-group footer.
  s.spec.row_groups[0].columns[0].row_group_statistics = stats(0x47, -5, 5, 2, {1, 2});
  const b::Composition comp = b::build(s.spec);
  const std::vector<uint8_t>& f = comp.file;

  RowGroupMetadata rg;
  Status st = read_row_group_metadata(f.data(), f.size(), 0, &rg);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(rg.columns.size(), 3u);
  const ColumnMetadata& a = rg.columns[0];
  EXPECT_EQ(a.statistics.present, 1);
  EXPECT_EQ(load_i64(a.statistics.image + 8), -5);
  EXPECT_EQ(a.vector_flags, SEL_IDENTITY | SEL_PERMUTATION);
  const auto& sections = comp.row_group_footers[0].sections;
  EXPECT_EQ(a.byte_offset, sections[0].offset);
  // a's byte span is its single data section: three int64 values, 24 bytes.
  EXPECT_EQ(a.byte_bytes, 24u);
  // b spans its offsets and its element's values.
  const ColumnMetadata& arr = rg.columns[1];
  ASSERT_EQ(arr.children.size(), 1u);
  EXPECT_EQ(arr.children[0].name, "b.element");
  EXPECT_EQ(arr.children[0].statistics.present, 1);
  EXPECT_EQ(arr.byte_offset, sections[1].offset);
  // b's span runs from the start of its offsets section to the end of its element's section.
  EXPECT_EQ(arr.byte_offset + arr.byte_bytes, sections[2].offset + sections[2].stored);
  const ColumnMetadata& col = rg.columns[2];
  EXPECT_EQ(col.bloom, bloom);
  EXPECT_EQ(col.zone_map.chunk_rows, 2u);
  ASSERT_EQ(col.zone_map.chunks.size(), 2u);
  EXPECT_EQ(col.zone_map.chunks[0], (std::pair<int64_t, int64_t>(5, 9)));
  // c has no record in the row-group footer, although its index sections are parsed.
  EXPECT_EQ(col.statistics.present, 0);

  // A bloom filter has no false negatives, so every value actually written must test as maybe
  // present.
  for (const std::string& v : {std::string("x"), std::string("a string longer than twelve"), std::string()}) {
    bool maybe = false;
    ASSERT_TRUE(bloom_may_contain(col, reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size()), &maybe).ok());
    EXPECT_TRUE(maybe) << v;
  }
  // Reading the column is unaffected by its index sections.
  ASSERT_TRUE(read_whole(f, 0, &m).ok());
  b::expect_column_equals(m.columns[2], s.data[0][2], "c");
}

std::vector<Mutation> row_group_mutations() {
  // All edits target row group 0, which leaves row group 1 intact for the control read in the test
  // below.
  auto rgf = [](b::Composition* c) -> b::RowGroupFooterImage& { return c->row_group_footers[0]; };
  // Bytes left after the 48-byte row-group footer header. The sample's row-group writer tag is
  // empty.
  auto left_after_header = [](const b::Composition& c) {
    return size_t(c.footer.directory[0].footer_length) - v2::RowGroupFooterHeader::kBytes;
  };
  // The bytes that all parsed entries take up: 80, plus the name, plus 12 when a descriptor
  // follows.
  auto entries_bytes = [](const b::Composition& c) {
    size_t n = 0;
    for (const auto& e : c.row_group_footers[0].entries) n += 80 + e.name.size() + (e.has_logical ? 12 : 0);
    return n;
  };
  return {
      {"checksum", [](b::Composition* c) { c->footer.directory[0].footer_checksum ^= 1; }, 6,
       [](const b::Composition& c) {
         // The recorded checksum has bit 0 flipped, so the computed value equals the original
         // recorded one, recorded ^ 1.
         const auto& e = c.footer.directory[0];
         return printed(
             "row group 0 footer checksum mismatch: recorded %llu, computed %llu \u2014 its directory is "
             "corrupt and every offset in it is suspect",
             ull(e.footer_checksum), ull(e.footer_checksum ^ 1));
       },
       false},
      {"too small for its header", [=](b::Composition* c) { rgf(c).length = 47; }, 2,
       [](const b::Composition&) { return std::string("row group 0 footer is too small to hold its header"); }},
      {"writer tag too long", [=](b::Composition* c) { rgf(c).header.writer_tag_length = 0xFFFFFFFF; }, 2,
       [=](const b::Composition& c) {
         // A tag length of 2^32 − 1 is compared with everything after the header.
         return printed("row group 0: writer tag claims 4294967295 bytes but only %zu remain in the footer",
                        left_after_header(c));
       }},
      // 80 × 0x03333334 is 0x40 in 32 bits.
      {"columns wrapping 32 bits", [=](b::Composition* c) { rgf(c).header.column_count = 0x03333334; }, 7,
       [=](const b::Composition& c) {
         return printed("row group 0 claims 53687092 columns, which cannot fit in its remaining %zu footer bytes",
                        left_after_header(c));
       }},
      // 48 × 0x05555556 is 8 in 32 bits.
      {"sections wrapping 32 bits", [=](b::Composition* c) { rgf(c).header.section_count = 0x05555556; }, 7,
       [=](const b::Composition& c) {
         // Sections are counted after all entries, so the remainder excludes the bytes of every
         // entry.
         return printed("row group 0 claims 89478486 sections, which cannot fit in its remaining %zu footer bytes",
                        left_after_header(c) - entries_bytes(c));
       }},
      {"entry cut short",
       [=](b::Composition* c) {
         // Cleared sections and statistics leave the footer ending right after the existing
         // entries. The extra entry that column_count 4 now asks for is therefore cut short.
         rgf(c).header.column_count = 4;
         rgf(c).sections.clear();
         rgf(c).statistics.clear();
       },
       2, [](const b::Composition&) { return std::string("footer ends inside a column directory entry"); }},
      {"name too long", [=](b::Composition* c) { rgf(c).entries[3].name_length = 0xFFFFFFF0; }, 2,
       [=](const b::Composition& c) {
         // c is the fourth entry in pre-order. Its name length is read when all bytes after the
         // header are consumed except its own one-byte name.
         return printed("column name claims 4294967280 bytes but only %zu remain in the footer",
                        left_after_header(c) - (entries_bytes(c) - 1));
       }},
      {"descriptor cut short",
       [=](b::Composition* c) {
         auto& f = rgf(c);
         // Only a remains, now with a descriptor flag, and the length is cut inside that
         // descriptor.
         f.header.column_count = 1;
         f.entries.resize(1);
         f.entries[0].has_logical = 1;
         f.sections.clear();
         f.statistics.clear();
         f.length = 48 + 80 + 1 + 11;  // one byte of the descriptor missing
       },
       2,
       [](const b::Composition&) {
         return std::string("column 'a' declares a logical type descriptor but the footer ends before it");
       }},
      {"ARRAY without child", [=](b::Composition* c) { rgf(c).entries[1].child_count = 0; }, 7,
       [](const b::Composition&) {
         // In the row-group footer, too, an ARRAY entry needs exactly one child; 0 is refused.
         return std::string("column 'b' is ARRAY with child_count 0; exactly one child is required");
       }},
      {"INT64 with child", [=](b::Composition* c) { rgf(c).entries[0].child_count = 1; }, 7,
       [](const b::Composition&) { return std::string("column 'a' has child_count 1 but type 4 is not ARRAY"); }},
      {"statistics too long", [=](b::Composition* c) { rgf(c).entries[3].statistics_length = 5000; }, 2,
       [](const b::Composition&) {
         // c's record is the last one, so nothing remains for its 5000 claimed bytes.
         return std::string("column 'c' declares 5000 statistics bytes but only 0 remain in the footer");
       }},
      {"sketch cut short",
       [=](b::Composition* c) {
         std::vector<uint8_t> r(10, 0);
         r[1] = 1;
         rgf(c).statistics[0] = r;
         // a's record is 10 bytes with the sketch bit set, which is too short for the header that
         // ends at 64.
         rgf(c).entries[0].statistics_length = 10;
       },
       2,
       [](const b::Composition&) {
         return std::string("a declares a KMV sketch but its 10 statistics bytes cannot hold the sketch header");
       }},
      {"sketch hashes wrapping 32 bits",
       [=](b::Composition* c) {
         std::vector<uint8_t> r = b::statistics_record(b::statistics_image(0, 0, 0, 0), 4, {});
         store_u32(&r[60], 0x20000000);
         rgf(c).statistics[0] = r;
         // Exactly 64 bytes are written, while n = 2^29 would need 4294967360, a need computed
         // without wrapping.
         rgf(c).entries[0].statistics_length = 64;
       },
       2,
       [](const b::Composition&) {
         return std::string(
             "a declares a 536870912-hash KMV sketch needing 4294967360 statistics bytes but only 64 were written");
       }},
      {"row count", [=](b::Composition* c) { rgf(c).header.row_count = 4; }, 7,
       [](const b::Composition&) {
         // The footer's row count must equal the directory entry's, 3.
         return std::string("row group 0's footer declares 4 rows but the file's row group directory says 3");
       }},
      {"more rows than a vector holds",
       [=](b::Composition* c) {
         // 2^31 + 1 rows, with the directory, row group 1's first_row and the file total (rows +
         // 2) all adjusted so that the file footer passes. The row-group limit of 2^31 is then
         // what fails.
         const uint64_t rows = (uint64_t{1} << 31) + 1;
         rgf(c).header.row_count = rows;
         c->footer.directory[0].row_count = rows;
         c->footer.directory[1].first_row = rows;
         c->footer.header.row_count = rows + 2;
       },
       7,
       [](const b::Composition&) {
         return std::string("row group 0 declares 2147483649 rows, more than the 2147483648 a row group may hold");
       }},
      {"slice past the sections", [=](b::Composition* c) { rgf(c).entries[0].required_count = 1000; }, 7,
       [](const b::Composition& c) {
         // required_first 0 with count 1000 runs past the section entries the sample footer holds.
         return printed("column 'a' references sections [0, 1000) but only %zu exist",
                        c.row_group_footers[0].sections.size());
       }},
  };
}

TEST(V2RowGroups, HostileRowGroupFootersAreRefusedWithTheirCode) {
  for (const Mutation& m : row_group_mutations()) {
    SCOPED_TRACE(m.name);
    const b::Composition c = apply(m);
    const std::string want = m.message(c);
    FileMetadata md;
    // These edits leave the file footer valid, so metadata still reads; only row group 0 fails.
    ASSERT_TRUE(read_metadata(c.file.data(), c.file.size(), &md).ok());
    CxxMorsel morsel;
    morsel.row_count = 99;
    expect_status(read_whole(c.file, 0, &morsel), m.code, want);
    // A failed read leaves the morsel's preset row count and its empty columns as they were.
    EXPECT_EQ(morsel.row_count, 99u);
    EXPECT_TRUE(morsel.columns.empty());
    RowGroupMetadata rg;
    expect_status(read_row_group_metadata(c.file.data(), c.file.size(), 0, &rg), m.code, want);
    // The other row group is unaffected.
    EXPECT_TRUE(read_whole(c.file, 1, &morsel).ok());
  }
}

TEST(V2RowGroups, EveryByteFlipOfARowGroupFooterIsCaughtByItsChecksum) {
  const b::Composition base = b::build(sample().spec);
  const auto& e = base.footer.directory[0];
  for (uint64_t i = 0; i < e.footer_length; ++i) {
    b::Composition c = base;
    // The flip is made without updating the directory's checksum. Every byte then fails with code
    // 6, so the parser never runs on flipped fields.
    c.file[e.footer_offset + i] ^= 0x10;
    CxxMorsel m;
    Status st = read_whole(c.file, 0, &m);
    EXPECT_EQ(st.code, 6) << i;
  }
}

TEST(V2RowGroups, SectionsMustLieInsideTheRowGroupRegion) {
  const char* kRegion = "row group 0's region";
  struct Case {
    const char* name;
    std::function<void(b::Composition*)> edit;
    std::string morsel;    // expected message of read_morsel
    std::string metadata;  // of read_row_group_metadata
  };
  const b::Composition base = b::build(sample().spec);
  const auto& d = base.footer.directory[0];
  const uint64_t start = d.data_offset, end = d.data_offset + d.data_length;
  const auto& last = base.row_group_footers[0].sections.back();  // c's selection? c's last section
  // Builds the message for a section that lies outside row group 0's region [data_offset,
  // data_offset + data_length). The index argument adds the index suffix.
  auto outside = [&](const char* column, unsigned kind, uint64_t off, uint64_t stored, const char* index) {
    return printed("column '%s': section kind %u spans [%llu, %llu) which is outside %s%s [%llu, %llu)", column, kind,
                   ull(off), ull(off + stored), kRegion, index, ull(start), ull(end));
  };
  ASSERT_EQ(last.offset + last.stored, end);  // the last section ends exactly at the region's end
  // Both entry points must give the same message, because they build chunk nodes over the same
  // resolver and region checks.
  const std::vector<Case> cases = {
      {"region one byte short", [](b::Composition* c) { c->footer.directory[0].data_length -= 1; },
       printed("column 'c': section kind %u spans [%llu, %llu) which is outside %s [%llu, %llu)", unsigned{last.kind},
               ull(last.offset), ull(end), kRegion, ull(start), ull(end - 1)),
       printed("column 'c': section kind %u spans [%llu, %llu) which is outside %s [%llu, %llu)", unsigned{last.kind},
               ull(last.offset), ull(end), kRegion, ull(start), ull(end - 1))},
      {"offset and size wrapping",
       [](b::Composition* c) {
         auto& s = c->row_group_footers[0].sections[0];
         // Offset 2^64 − 8 plus 100 wraps to 92, and the message prints that wrapped end. The
         // section is still refused.
         s.offset = ~uint64_t{0} - 7;
         s.stored = 100;
         s.encoded = 100;
         s.plain = 100;
       },
       outside("a", 1, ~uint64_t{0} - 7, 100, ""), outside("a", 1, ~uint64_t{0} - 7, 100, "")},
      {"size beyond the file",
       [](b::Composition* c) {
         auto& s = c->row_group_footers[0].sections[0];
         s.stored = s.encoded = s.plain = ~uint64_t{0};
       },
       outside("a", 1, base.row_group_footers[0].sections[0].offset, ~uint64_t{0}, ""),
       outside("a", 1, base.row_group_footers[0].sections[0].offset, ~uint64_t{0}, "")},
      {"before the region", [](b::Composition* c) { c->row_group_footers[0].sections[0].offset = 16; },
       outside("a", 1, 16, 24, ""), outside("a", 1, 16, 24, "")},
      {"element section in the next row group",
       [](b::Composition* c) { c->row_group_footers[0].sections[2].offset = c->footer.directory[1].data_offset; },
       outside("b.element", 1, base.footer.directory[1].data_offset, 12, ""),
       outside("b.element", 1, base.footer.directory[1].data_offset, 12, "")},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    b::Composition c = base;
    t.edit(&c);
    b::assemble(&c);
    CxxMorsel m;
    Status st = read_whole(c.file, 0, &m);
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, t.morsel);
    RowGroupMetadata rg;
    st = read_row_group_metadata(c.file.data(), c.file.size(), 0, &rg);
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, t.metadata);
  }

  // An index section is held to the same region, and named as an index.
  Sample s = sample();
  // A kind-258 zone map of 8 + 16 × 2 bytes, two zones, all zero.
  s.spec.row_groups[0].columns[0].index.push_back({258, 0, 0, 0, std::vector<uint8_t>(8 + 16 * 2, 0), {}, {}});
  b::Composition c = b::build(s.spec);
  auto& zone = c.row_group_footers[0].sections[c.row_group_footers[0].entries[0].index_first];
  // The zone map is moved to start at the region's end, one byte past the last allowed byte.
  zone.offset = c.footer.directory[0].data_offset + c.footer.directory[0].data_length;
  b::assemble(&c);
  RowGroupMetadata rg;
  Status st = read_row_group_metadata(c.file.data(), c.file.size(), 0, &rg);
  EXPECT_EQ(st.code, 7);
  EXPECT_NE(st.message.find("which is outside row group 0's region (index)"), std::string::npos) << st.message;
}

TEST(V2RowGroups, EmptyFooterTrailingBytesAndDepthLimit) {
  // A 48-byte footer: no columns, no sections, no tag.
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 7;
  spec.row_groups.push_back(rg);
  b::Composition c = b::build(spec);
  // 48 bytes is the header alone: no tag, no entries, no sections.
  ASSERT_EQ(c.footer.directory[0].footer_length, 48u);
  v2::RowGroupFooter footer;
  // The directory entry is decoded from byte 56, right after the file footer header, and then
  // parsed directly.
  ASSERT_TRUE(
      v2::parse_row_group_footer(c.file.data(), v2::RowGroupEntry::decode(&c.footer_bytes[56]), 0, false, &footer)
          .ok());
  EXPECT_TRUE(footer.nodes.empty());
  EXPECT_EQ(footer.label, "row group 0's region");
  CxxMorsel m;
  ASSERT_TRUE(read_whole(c.file, 0, &m).ok());
  EXPECT_TRUE(m.columns.empty());
  // A row group with no columns still reports its footer's row count.
  EXPECT_EQ(m.row_count, 7u);

  // Bytes after the last statistics record are ignored.
  Sample s = sample();
  // Row-group footer bytes after the last statistics record are not read, so they do not affect
  // decoding.
  s.spec.row_groups[0].footer_trailing = {9, 9, 9};
  s.spec.row_groups[1].footer_trailing = {1};
  c = b::build(s.spec);
  ASSERT_TRUE(read_whole(c.file, 0, &m).ok());
  b::expect_column_equals(m.columns[2], s.data[0][2], "c");

  // Nested ARRAYs: an entry at depth 32 parses, one at depth 33 does not.
  for (int depth : {32, 33}) {
    SCOPED_TRACE(depth);
    b::ColumnData leaf = b::dense_data(INT32, b::le_bytes<int32_t>({1}), 1);
    // Each wrap adds one ARRAY level, so the INT32 leaf ends up at depth `depth`, counting the
    // top-level entry as 0.
    for (int i = 0; i < depth; ++i) leaf = b::array_data({0, 1}, leaf);
    b::FileSpec nested;
    b::RowGroupSpec one;
    one.row_count = 1;
    one.columns.push_back(b::chunk("n", 1, leaf));
    nested.row_groups.push_back(one);
    // The file footer's schema would fail first at depth 33; keep it flat.
    b::SchemaRecord flat;
    flat.type = INT32;
    flat.name = "n";
    flat.name_length = 1;
    nested.schema = {flat};
    c = b::build(nested);
    Status st = read_whole(c.file, 0, &m);
    if (depth == 32) {
      ASSERT_TRUE(st.ok()) << st.message;
      b::expect_column_equals(m.columns[0], leaf, "n");
    } else {
      expect_status(st, 7, "column nesting exceeds 32 levels; refusing to recurse further");
    }
  }
}

TEST(V2RowGroups, RowGroupsPastTheEndAreRefused) {
  const std::vector<uint8_t> f = b::build(sample().spec).file;
  // A row-group index equal to the count, 2, is refused. So is 0xFFFFFFFF, through both the
  // whole-buffer path and the reader path.
  const std::string want = "row group 2 was requested but this file has 2";
  CxxMorsel m;
  expect_status(read_whole(f, 2, &m), 7, want);
  FileReader reader;
  ASSERT_TRUE(open_reader(f.data(), f.size(), &reader).ok());
  expect_status(read_morsel(reader, 2, {}, &m), 7, want);
  expect_status(read_morsel(reader, 0xFFFFFFFF, {}, &m), 7, "row group 4294967295 was requested but this file has 2");
  RowGroupMetadata rg;
  expect_status(read_row_group_metadata(f.data(), f.size(), 2, &rg), 7, want);
}

}  // namespace
}  // namespace tovik
