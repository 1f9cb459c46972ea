/*
 * Tests the v3 reader's directory handling on files built by the test composer. Parsing the footer
 * leaves every column node detached. attach_directory is then fed each node's directory block from
 * the composed file and must do one of two things: accept it and fill the node's chunk records and
 * section entries, or refuse it with an exact status code and message and leave the node empty.
 * Damage cases edit a copy of the composition's directory images or summaries and reassemble the
 * file before parsing. check_attached and build_chunk_node are then checked against the attached
 * state.
 */
#include "tovik/src/read/v3_directory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/v3_composer.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"

namespace tovik::v3 {
namespace {

using test::ChunkSpec;
using test::Composition;
using test::DirectoryImage;
using test::FileSpec;
using test::NodeSpec;

using ull = unsigned long long;

// Section kinds used by the helpers below: kValidKind for column a's one-byte validity section,
// kZoneMap for its 24-byte index section and kDataKind for the list column's offsets section.
constexpr uint16_t kDataKind = 1, kValidKind = 3, kZoneMap = 258;

// Builds an INT64 chunk holding 0 to rows - 1, so its value bytes are 8 per row: 3 rows give the
// 24 bytes that the refusal messages print as +24.
ChunkSpec values_chunk(uint32_t rows, bool with_index = false) {
  std::vector<int64_t> values(rows);
  for (uint32_t i = 0; i < rows; ++i) values[i] = i;
  ChunkSpec chunk = test::int64_chunk(values);
  // with_index adds one 24-byte index section; the index-extent refusal therefore also reports
  // +24.
  if (with_index) chunk.index.push_back(test::plain_section(kZoneMap, std::vector<uint8_t>(24, 1)));
  return chunk;
}

// Column "a" (INT64, a validity and index section in each chunk), then
// column "list" (ARRAY) and its element; three row groups of 3, 2 and 4 rows,
// two row groups a block.
FileSpec three_row_groups() {
  FileSpec spec;
  spec.row_counts = {3, 2, 4};
  spec.block_row_groups = 2;
  NodeSpec a;
  a.name = "a";
  for (uint32_t rows : {3u, 2u, 4u}) {
    ChunkSpec chunk = values_chunk(rows, true);
    // One validity byte per chunk. The interleaving case relies on this section ending exactly one
    // byte after it starts.
    chunk.required.push_back(test::plain_section(kValidKind, {0xFF}));
    a.chunks.push_back(chunk);
  }
  NodeSpec list;
  list.name = "list";
  list.type = ARRAY;
  NodeSpec element;
  element.name = "list.element";
  for (uint32_t rows : {3u, 2u, 4u}) {
    ChunkSpec chunk;
    // length equals the row group's rows, so the top-level list matches the row group table until
    // a case changes it.
    chunk.record.length = chunk.record.data_length = rows;
    chunk.record.selection_kind = 1;
    // rows + 1 offsets of 4 bytes each: the 4-row group gets 20 zero bytes.
    std::vector<uint8_t> offsets((rows + 1) * 4, 0);
    chunk.required.push_back(test::plain_section(kDataKind, offsets));
    list.chunks.push_back(chunk);
    // Element chunks hold no values and declare length 0, which a child may do whatever the table
    // says.
    element.chunks.push_back(values_chunk(0));
    element.chunks.back().record.length = 0;
  }
  list.children.push_back(element);
  spec.columns = {a, list};
  return spec;
}

// Holds what parse_footer fills, so each case starts from a fresh reader state.
struct Opened {
  FileMetadata metadata;
  ReaderState state;
};

// Parses the footer only: every node detached.
void parse(const Composition& c, Opened* o) {
  // The footer offset lets parse_footer check that the data region ends where the footer starts.
  const Status s = parse_footer(c.footer.data(), c.footer.size(), c.footer_offset, &o->metadata, &o->state);
  ASSERT_TRUE(s.ok()) << s.message;
}

// Hands attach_directory exactly the offset and length the node's summary records. Tests that need
// other lengths call attach_directory directly.
Status attach(const Composition& c, ReaderState* state, uint32_t node) {
  const ColumnSummary& s = state->nodes[node].summary;
  return attach_directory(state, node, c.file.data() + s.directory_offset, s.directory_length);
}

// Records the directory's new encoded length in its summary, reseals every
// directory and reassembles the file.
void rewrite(Composition* c, size_t node) {
  // The length is updated before resealing and assembling so that the footer carries the new
  // length; otherwise attach would stop at the length check before reaching the check a case
  // targets.
  c->image.summaries[node].summary.directory_length =
      static_cast<uint32_t>(test::encode_directory(c->directories[node]).size());
  test::reseal_directories(c);
  test::assemble(c);
}

// The nodes are a, list and list.element at ordinals 0, 1 and 2. Each gets one chunk record per
// row group.
TEST(AttachDirectory, AttachesEveryNodeOfAComposedFile) {
  const Composition c = test::compose(three_row_groups());
  Opened o;
  parse(c, &o);
  for (uint32_t n = 0; n < 3; ++n) {
    EXPECT_FALSE(o.state.nodes[n].attached);
    const Status s = attach(c, &o.state, n);
    ASSERT_TRUE(s.ok()) << s.message;
    const ColumnNode& node = o.state.nodes[n];
    EXPECT_TRUE(node.attached);
    EXPECT_EQ(node.chunks.size(), 3u);
    EXPECT_EQ(node.sections.size(), c.directories[n].sections.size());
    for (size_t i = 0; i < node.sections.size(); ++i) {
      EXPECT_EQ(node.sections[i].offset, c.directories[n].sections[i].offset);
      EXPECT_EQ(node.sections[i].checksum, c.directories[n].sections[i].checksum);
    }
    // Row group 2 is the last record, so this checks that the records after the first are decoded
    // in place.
    EXPECT_EQ(node.chunks[2].length, c.directories[n].chunks[2].length);
    EXPECT_EQ(node.chunks[2].required_first, c.directories[n].chunks[2].required_first);
  }
  // With all three nodes attached, checking from node 1 covers list and its element.
  EXPECT_TRUE(check_attached(o.state, 1).ok());
}

TEST(AttachDirectory, EveryWrongLengthAndEveryFlippedByteIsRefused) {
  const Composition c = test::compose(three_row_groups());
  Opened o;
  parse(c, &o);
  const ColumnSummary summary = o.state.nodes[0].summary;
  const uint32_t dl = summary.directory_length;
  // Attached once: no failing block changes the node.
  ASSERT_TRUE(attach(c, &o.state, 0).ok());
  const std::vector<ChunkRecord> chunks = o.state.nodes[0].chunks;
  // One byte beyond the block is copied so that lengths up to dl + 1 can be offered from real file
  // bytes.
  std::vector<uint8_t> block(c.file.begin() + summary.directory_offset,
                             c.file.begin() + summary.directory_offset + dl + 1);
  // Lengths other than the summary's are refused before the checksum.
  for (size_t len = 0; len <= dl + 1; ++len) {
    // Only the recorded length passes. Every other length from 0 through dl + 1 gets code 7 and a
    // message naming both lengths.
    if (len == dl) continue;
    const Status s = attach_directory(&o.state, 0, block.data(), len);
    ASSERT_EQ(s.code, 7) << len;
    ASSERT_EQ(s.message, test::printed("column 'a' directory block was handed %zu bytes but is %u", len, dl));
  }
  // Flipping bit 0x20 at each position keeps the length right, so each flip reaches the checksum,
  // which must refuse it with code 6.
  for (size_t i = 0; i < dl; ++i) {
    std::vector<uint8_t> flipped(block.begin(), block.begin() + dl);
    flipped[i] ^= 0x20;
    const Status s = attach_directory(&o.state, 0, flipped.data(), flipped.size());
    ASSERT_EQ(s.code, 6) << i;
    ASSERT_EQ(s.message,
              test::printed("column 'a' directory block checksum mismatch: recorded %llu, computed %llu \xE2\x80\x94 "
                            "every offset in it is suspect",
                            (ull)summary.directory_checksum, (ull)checksum_xxh3_64(flipped.data(), flipped.size())));
  }
  // The earlier successful attach survives every refusal: same chunk count, records and section
  // count.
  EXPECT_TRUE(o.state.nodes[0].attached);
  ASSERT_EQ(o.state.nodes[0].chunks.size(), chunks.size());
  EXPECT_EQ(o.state.nodes[0].chunks[1].required_first, chunks[1].required_first);
  EXPECT_EQ(o.state.nodes[0].sections.size(), c.directories[0].sections.size());
}

// One damage case: the node to attach, how to damage a copy of the base composition, and the exact
// code and message expected.
struct Refusal {
  const char* note;
  uint32_t node;
  std::function<void(Composition*)> damage;
  int32_t code;
  std::string message;
};

TEST(AttachDirectory, RefusalsGiveExactCodeAndMessage) {
  const Composition base = test::compose(three_row_groups());
  const DirectoryImage& a = base.directories[0];
  // Offsets of column a's first sections, and its extents.
  const SectionEntry values0 = a.sections[0];
  const SectionEntry validity0 = a.sections[1];
  // A copy of column a's undamaged summary, from which the expected offsets in the messages are
  // computed.
  const ColumnSummary sa = base.image.summaries[0].summary;

  const std::vector<Refusal> cases = {
      {"block shorter than its header", 0,
       [](Composition* c) {
         // The block shrinks to 8 bytes and its checksum is taken over those bytes, so the length
         // and checksum pass and the header-size check refuses with code 2.
         ColumnSummary& s = c->image.summaries[0].summary;
         s.directory_length = 8;
         test::assemble(c);
         s.directory_checksum = checksum_xxh3_64(c->file.data() + s.directory_offset, 8);
         // Assembled again so the footer carries the checksum computed from the assembled file
         // bytes.
         test::assemble(c);
       },
       2, "column 'a' directory block is too small for its header"},
      {"wrong magic", 0,
       [](Composition* c) {
         // rewrite reseals the block, so only the magic check can catch this.
         c->directories[0].header.magic = 0x11223344;
         rewrite(c, 0);
       },
       7, "column 'a' directory magic is 0x11223344, not 0x434B5654"},
      {"names another node", 2,
       [](Composition* c) {
         // The block's own node field must match the node its summary belongs to.
         c->directories[2].header.node = 3;
         rewrite(c, 2);
       },
       7, "column 'list.element' directory block names node 3 but its summary is node 2"},
      {"one chunk record short", 0,
       [](Composition* c) {
         // Header count and records drop together, so the block is self-consistent, yet 3 row
         // groups need 3 records.
         c->directories[0].header.chunks = 2;
         c->directories[0].chunks.pop_back();
         rewrite(c, 0);
       },
       7, "column 'a' directory block holds 2 chunk records for 3 row groups"},
      {"8 bytes past its records", 0,
       [](Composition* c) {
         ColumnSummary& s = c->image.summaries[0].summary;
         // Length and checksum grow together, so only the size computed from 3 chunks and the
         // section count can catch the extra 8 bytes.
         s.directory_length += 8;  // the fill after the block is zero
         s.directory_checksum = checksum_xxh3_64(c->file.data() + s.directory_offset, s.directory_length);
         test::assemble(c);
       },
       7,
       test::printed("column 'a' directory block is %u bytes but 3 chunks and %zu sections need %u",
                     sa.directory_length + 8, a.sections.size(), sa.directory_length)},
      {"reserved u32", 0,
       [](Composition* c) {
         // Reserved fields of a chunk record must be zero. The 64-bit case sets only the top bit.
         c->directories[0].chunks[1].reserved0 = 1;
         rewrite(c, 0);
       },
       7, "column 'a' row group 1 chunk record reserved bytes are not 0"},
      {"reserved u64", 0,
       [](Composition* c) {
         c->directories[0].chunks[2].reserved1 = 1ull << 63;
         rewrite(c, 0);
       },
       7, "column 'a' row group 2 chunk record reserved bytes are not 0"},
      {"top-level length differs from the table", 1,
       [](Composition* c) {
         // list is top level, so its row group 1 length must equal the table's 2. Compare the
         // accepted child case below.
         c->directories[1].chunks[1].length = 3;
         rewrite(c, 1);
       },
       7, "column 'list' row group 1 declares 3 rows but the row group table says 2"},
      {"required slice past the entries", 0,
       [](Composition* c) {
         ChunkRecord& r = c->directories[0].chunks[2];
         // A slice starting at the last entry with count 2 reaches one past the section count.
         r.required_first = static_cast<uint32_t>(c->directories[0].sections.size()) - 1;
         r.required_count = 2;
         rewrite(c, 0);
       },
       7,
       test::printed("column 'a' row group 2 names sections past the %zu in its directory block", a.sections.size())},
      {"index slice past the entries", 0,
       [](Composition* c) {
         // The largest 32-bit count must be refused like any other slice past the entries.
         c->directories[0].chunks[0].index_count = 0xFFFFFFFF;
         rewrite(c, 0);
       },
       7,
       test::printed("column 'a' row group 0 names sections past the %zu in its directory block", a.sections.size())},
      {"required section before the data extent", 0,
       [&](Composition* c) {
         // 64 bytes before the data extent. The message shows +24, row group 0's three INT64
         // values.
         c->directories[0].sections[0].offset = sa.data_offset - 64;
         rewrite(c, 0);
       },
       7,
       test::printed(
           "column 'a' row group 0: required section kind 1 at [%llu, +24) is outside the column's data extent",
           (ull)(sa.data_offset - 64))},
      {"required section past the data extent's end", 0,
       [&](Composition* c) {
         // Starting 23 bytes before the extent's end, a 24-byte section overruns it by one byte.
         c->directories[0].sections[0].offset = sa.data_offset + sa.data_length - 23;
         rewrite(c, 0);
       },
       7,
       test::printed(
           "column 'a' row group 0: required section kind 1 at [%llu, +24) is outside the column's data extent",
           (ull)(sa.data_offset + sa.data_length - 23))},
      {"required section whose end would wrap 64 bits", 0,
       [](Composition* c) {
         // offset + 24 would wrap past 2^64. It is still refused, and the raw offset is printed.
         c->directories[0].sections[0].offset = ~uint64_t{0} - 10;
         rewrite(c, 0);
       },
       7,
       "column 'a' row group 0: required section kind 1 at [18446744073709551605, +24) is outside the column's data "
       "extent"},
      {"zero-size required section outside", 0,
       [&](Composition* c) {
         // Even a zero-byte section must lie in the extent. One past its end is refused, while the
         // accepted cases show that the end itself is allowed.
         SectionEntry& e = c->directories[0].sections[1];
         e.stored = e.encoded = e.plain = 0;
         e.offset = sa.data_offset + sa.data_length + 1;
         rewrite(c, 0);
       },
       7,
       test::printed(
           "column 'a' row group 0: required section kind 3 at [%llu, +0) is outside the column's data extent",
           (ull)(sa.data_offset + sa.data_length + 1))},
      {"index section outside the index extent", 0,
       [&](Composition* c) {
         // Index sections are checked against the index extent, not the data extent; here the
         // section starts one byte before it.
         SectionEntry& e = c->directories[0].sections[c->directories[0].chunks[1].index_first];
         e.offset = sa.index_offset - 1;
         rewrite(c, 0);
       },
       7,
       test::printed(
           "column 'a' row group 1: optional section kind 258 at [%llu, +24) is outside the column's index extent",
           (ull)(sa.index_offset - 1))},
      {"row groups interleaved", 0,
       [&](Composition* c) {
         // Row group 1's first required section is moved onto row group 0's validity byte, which
         // ends at validity0.offset + 1, so row group 1 starts before the previous row group's
         // end.
         c->directories[0].sections[c->directories[0].chunks[1].required_first].offset = validity0.offset;
         rewrite(c, 0);
       },
       7,
       test::printed("column 'a' row group 1's sections begin at %llu, before the previous row group's end at %llu",
                     (ull)validity0.offset, (ull)(validity0.offset + 1))},
      {"footer's block extent one byte short", 0,
       [&](Composition* c) {
         // The directory is untouched. Only the footer's block 0 extent shrinks by one byte, so it
         // no longer matches the span of block 0's chunks.
         c->image.summaries[0].blocks[0].length -= 1;
         test::assemble(c);
       },
       7,
       test::printed(
           "column 'a' block 0: the footer records [%llu, +%llu) but the directory block's chunks span [%llu, +%llu)",
           (ull)values0.offset, (ull)(base.image.summaries[0].blocks[0].length - 1), (ull)values0.offset,
           (ull)base.image.summaries[0].blocks[0].length)},
  };
  // Each case damages its own copy and parses afresh. After a refusal, the node must stay detached
  // with no chunks or sections.
  for (const Refusal& k : cases) {
    Composition c = base;
    k.damage(&c);
    Opened o;
    parse(c, &o);
    const Status s = attach(c, &o.state, k.node);
    EXPECT_EQ(s.code, k.code) << k.note << ": " << s.message;
    EXPECT_EQ(s.message, k.message) << k.note;
    const ColumnNode& node = o.state.nodes[k.node];
    EXPECT_FALSE(node.attached) << k.note;
    EXPECT_TRUE(node.chunks.empty() && node.sections.empty()) << k.note;
  }
}

TEST(AttachDirectory, AcceptedShapes) {
  struct Case {
    const char* note;
    uint32_t node;
    std::function<void(Composition*)> change;
  };
  const Composition base = test::compose(three_row_groups());
  const std::vector<Case> cases = {
      {"a child's length may differ from the table", 2,
       [](Composition* c) {
         // A child's length is not compared with the row group table: 7 against the table's 2 is
         // accepted.
         c->directories[2].chunks[1].length = 7;
         rewrite(c, 2);
       }},
      {"a zero-size section inside the extent leaves the block spans alone", 0,
       [](Composition* c) {
         // Appended to row group 2's required slice, at the very end of the
         // data extent.
         DirectoryImage& d = c->directories[0];
         const ColumnSummary& s = c->image.summaries[0].summary;
         SectionEntry empty;
         empty.kind = kValidKind;
         // Exactly at the data extent's end, where a zero-byte section is still inside.
         empty.offset = s.data_offset + s.data_length;
         empty.checksum = checksum_xxh3_64(nullptr, 0);
         ChunkRecord& r = d.chunks[2];
         // Inserting shifts later entries by one, so row group 2's index slice start and the
         // header's section count both move up.
         d.sections.insert(d.sections.begin() + r.required_first + r.required_count, empty);
         ++r.required_count;
         ++r.index_first;
         ++d.header.sections;
         rewrite(c, 0);
       }},
      {"a row group without required sections is skipped by the order test", 0,
       [](Composition* c) {
         DirectoryImage& d = c->directories[0];
         // Row group 1 now names no sections, so it takes no part in the order test.
         d.chunks[1].required_count = 0;
         d.chunks[1].index_count = 0;
         rewrite(c, 0);
         // Block 0 then ends with row group 0.
         const SectionEntry& last = d.sections[d.chunks[0].required_first + 1];
         // Block 0 holds row groups 0 and 1. With row group 1 empty, its span ends at row group
         // 0's validity byte, so the footer's block extent is cut to match.
         c->image.summaries[0].blocks[0].length = last.offset + last.stored - c->image.summaries[0].blocks[0].offset;
         test::assemble(c);
       }},
  };
  for (const Case& k : cases) {
    Composition c = base;
    k.change(&c);
    Opened o;
    parse(c, &o);
    const Status s = attach(c, &o.state, k.node);
    EXPECT_TRUE(s.ok()) << k.note << ": " << s.message;
  }
}

TEST(CheckAttached, NamesTheFirstDetachedNode) {
  const Composition c = test::compose(three_row_groups());
  Opened o;
  parse(c, &o);
  // Nothing is attached, so node 1 itself is named.
  Status s = check_attached(o.state, 1);
  EXPECT_EQ(s.message,
            "column 'list''s directory block is not attached; a ranged reader must attach_directories() for every "
            "column it reads");
  ASSERT_TRUE(attach(c, &o.state, 1).ok());
  // With node 1 attached, its child node 2 is the first detached node, reported with code 7.
  s = check_attached(o.state, 1);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message,
            "column 'list.element''s directory block is not attached; a ranged reader must attach_directories() for "
            "every column it reads");
  ASSERT_TRUE(attach(c, &o.state, 2).ok());
  EXPECT_TRUE(check_attached(o.state, 1).ok());
  // Node 0 was never attached, so checking from it fails even though list's subtree is complete.
  EXPECT_FALSE(check_attached(o.state, 0).ok());
}

TEST(BuildChunkNode, CopiesTheRecordAndMakesOneResolverPerNode) {
  FileSpec spec = three_row_groups();
  // list and its element share field id 41; the test reads it back from the list node.
  spec.columns[1].field_id = 41;
  spec.columns[1].children[0].field_id = 41;
  // Distinct values in list's row group 2 record show that each field is copied into node.head.
  ChunkRecord& r = spec.columns[1].chunks[2].record;
  r.vector_flags = 0x31;
  r.value_order = 1;
  r.payloads_elided = 1;
  r.slot_count = 12345678901ull;
  r.arena_used = 5;
  r.arena_bytes = 6;
  // Only row group 2 gets a statistics record: 56 bytes of 0x42.
  spec.columns[1].statistics = {std::nullopt, std::nullopt, std::vector<uint8_t>(56, 0x42)};
  const Composition c = test::compose(spec);
  FileMetadata metadata;
  ReaderState state;
  ASSERT_TRUE(test::open_composed(c, &metadata, &state).ok());
  // One range covering the whole file from offset 0.
  const chunk::ByteSource source({{0, c.file.size(), c.file.data()}});

  ResolverList resolvers;
  resolvers.push_back(nullptr);  // appended to, never replaced
  chunk::ChunkNode node;
  // One resolver is appended for list and one for its element, giving 3 entries with resolvers[0]
  // untouched.
  build_chunk_node(state, 1, 2, source, &resolvers, &node);
  ASSERT_EQ(resolvers.size(), 3u);
  EXPECT_EQ(resolvers[0], nullptr);
  EXPECT_EQ(node.resolver, resolvers[1].get());
  EXPECT_EQ(node.name, "list");
  EXPECT_EQ(node.head.field_id, 41u);
  EXPECT_EQ(node.head.type, static_cast<uint32_t>(ARRAY));
  EXPECT_EQ(node.head.vector_flags, 0x31);
  EXPECT_EQ(node.head.value_order, 1);
  EXPECT_EQ(node.head.payloads_elided, 1);
  // 4 is row group 2's row count.
  EXPECT_EQ(node.head.length, 4u);
  EXPECT_EQ(node.head.slot_count, 12345678901ull);
  EXPECT_EQ(node.head.arena_used, 5u);
  EXPECT_EQ(node.head.arena_bytes, 6u);
  EXPECT_EQ(node.head.required_first, c.directories[1].chunks[2].required_first);
  // list's row group 2 has one required section: its offsets.
  EXPECT_EQ(node.head.required_count, 1u);
  EXPECT_EQ(node.statistics.present, 1);
  EXPECT_EQ(node.statistics.image[0], 0x42);
  const chunk::SectionResolver& res = *node.resolver;
  // The resolver points at the node's section entries and at the given source, rather than holding
  // copies.
  EXPECT_EQ(res.entries(), &state.nodes[1].sections);
  EXPECT_EQ(res.source(), &source);
  EXPECT_STREQ(res.label(), "column 'list''s extent");
  EXPECT_EQ(res.version(), 3);
  EXPECT_EQ(res.data_extent().offset, state.nodes[1].summary.data_offset);
  EXPECT_EQ(res.data_extent().length, state.nodes[1].summary.data_length);
  ASSERT_EQ(node.children.size(), 1u);
  EXPECT_EQ(node.children[0].name, "list.element");
  EXPECT_EQ(node.children[0].resolver, resolvers[2].get());
  EXPECT_EQ(node.children[0].resolver->entries(), &state.nodes[2].sections);
}

}  // namespace
}  // namespace tovik::v3
