/*
 * Checks the version-3 footer model against its encoder and decoder, and the directory block
 * encoder against the fixed record layouts. sample_footer builds one consistent footer whose
 * regions all fit before offset 500. Each footer test encodes it, sometimes after spoiling it, and
 * compares records as stored bytes through record_bytes, so reserved fields are compared too.
 */
#include "tovik/src/format/v3_footer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tovik::v3 {
namespace {

using Bytes = std::vector<uint8_t>;
using footer::ParsedSchema;

// Encodes one fixed-size record into a fresh vector, so two records compare as their stored bytes.
template <typename R>
Bytes record_bytes(const R& record) {
  Bytes out;
  append_record(&out, record);
  return out;
}

// A leaf entry: name_length follows the name and child_count stays 0, so a parent's caller sets
// child_count and pushes the children itself.
ParsedSchema schema_node(uint32_t field_id, const std::string& name, uint32_t type) {
  ParsedSchema node;
  node.entry.field_id = field_id;
  node.entry.name_length = static_cast<uint32_t>(name.size());
  node.entry.type = type;
  node.name = name;
  return node;
}

StatisticsSlot statistics_slot(uint8_t seed) {
  StatisticsSlot slot;
  slot.present = 1;
  // Image bytes run seed, seed + 1, and so on, so slots with different seeds differ at every byte
  // but byte 1, and a swapped slot shows in the memcmp below.
  for (size_t i = 0; i < kColumnStatisticsBytes; ++i) slot.image[i] = static_cast<uint8_t>(seed + i);
  slot.image[kStatisticsV2SketchByte] = 0;  // the version-2 sketch flag is refused in a version-3 footer
  return slot;
}

FooterNode footer_node(uint64_t directory, uint32_t directory_length, uint64_t data, uint64_t data_length,
                       std::vector<BlockExtent> blocks, uint32_t children) {
  FooterNode node;
  node.summary.directory_offset = directory;
  node.summary.directory_length = directory_length;
  // A recognisable value per child count: 0x1111111111111111 for the leaves and 0x2222222222222222
  // for the one parent.
  node.summary.directory_checksum = 0x1111111111111111ull * (children + 1);
  node.summary.data_offset = data;
  node.summary.data_length = data_length;
  node.summary.blocks = static_cast<uint32_t>(blocks.size());
  node.summary.children = children;
  node.blocks = std::move(blocks);
  return node;
}

// Three row groups in blocks of two; columns "id" (INT64) and "tags" (ARRAY
// of a VARCHAR "item" with a logical descriptor). Every count the header and
// the entries carry is set as the decoder will find it, so that each must
// survive the encoder's derivation.
constexpr uint64_t kFooterAt = 500;

Footer sample_footer() {
  Footer f;
  f.header.row_count = 30;
  f.header.row_groups = 3;
  f.header.columns = 2;
  for (size_t i = 0; i < f.header.file_uuid.size(); ++i) f.header.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  f.header.created_at_unix_us = 1700000000123456ull;
  f.header.writer_tag_length = 5;
  f.header.block_row_groups = 2;
  // F is 500, so the data region [16, 500) is 484 bytes long and every extent below must end at or
  // before 500.
  f.header.data_region_length = kFooterAt - kDataRegionStart;
  f.writer_tag = "tests";
  // Each pair is {rows, first_row}: first_row is the running sum 0, 10, 25, and the rows add up to
  // row_count 30.
  f.row_groups = {{10, 0}, {15, 10}, {5, 25}};

  ParsedSchema tags = schema_node(2, "tags", ARRAY);
  tags.entry.child_count = 1;
  ParsedSchema item = schema_node(3, "item", VARCHAR);
  item.entry.has_logical = 1;
  item.logical.kind = 4;
  item.logical.dimension = 7;
  tags.children.push_back(item);
  f.schema = {schema_node(1, "id", INT64), tags};
  // Both keys must name a top-level ordinal below 2; the refusal test sets one to 2.
  f.cluster_keys = {SortKey{1, 1, 0, 0}, SortKey{0, 0, 1, 0}};

  // Runs in pre-order: id's directory [16, 116), then data [128, 320) holding blocks [128, 192)
  // and [256, 320); tags' directory [320, 360) with empty data at 360; item's directory [360,
  // 420), then data [448, 468). Three row groups in blocks of two give two extents per node.
  f.nodes.push_back(footer_node(16, 100, 128, 192, {{128, 64}, {256, 64}}, 0));
  f.nodes.push_back(footer_node(320, 40, 360, 0, {{0, 0}, {0, 0}}, 1));
  f.nodes.push_back(footer_node(360, 60, 448, 20, {{448, 20}, {0, 0}}, 0));
  // The index region follows the last run, which ends at 468; id's index extent [470, 500) ends
  // exactly at the footer offset.
  f.nodes[0].summary.index_offset = 470;
  f.nodes[0].summary.index_length = 30;
  // Three hashes, strictly ascending and at most k = 16; the other nodes keep an all-zero sketch
  // header.
  f.nodes[2].sketch = ColumnSketch{kSketchRowHash, 16, {3, 9, 27}};
  // One slot per row group; default slots are absent and store length 0, so only the three set
  // below carry images.
  for (FooterNode& node : f.nodes) node.statistics.assign(3, StatisticsSlot{});
  f.nodes[0].statistics[0] = statistics_slot(1);
  f.nodes[0].statistics[2] = statistics_slot(2);
  f.nodes[2].statistics[1] = statistics_slot(3);
  return f;
}

// Recurses over the children; an ASSERT failure on the child count returns from this call only.
void expect_same_schema(const ParsedSchema& a, const ParsedSchema& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(record_bytes(a.entry), record_bytes(b.entry)) << a.name;
  EXPECT_EQ(record_bytes(a.logical), record_bytes(b.logical)) << a.name;
  ASSERT_EQ(a.children.size(), b.children.size()) << a.name;
  for (size_t i = 0; i < a.children.size(); ++i) expect_same_schema(a.children[i], b.children[i]);
}

void expect_same_footer(const Footer& a, const Footer& b) {
  EXPECT_EQ(record_bytes(a.header), record_bytes(b.header));
  EXPECT_EQ(a.writer_tag, b.writer_tag);
  ASSERT_EQ(a.row_groups.size(), b.row_groups.size());
  for (size_t r = 0; r < a.row_groups.size(); ++r) {
    EXPECT_EQ(record_bytes(a.row_groups[r]), record_bytes(b.row_groups[r])) << r;
  }
  ASSERT_EQ(a.schema.size(), b.schema.size());
  for (size_t i = 0; i < a.schema.size(); ++i) expect_same_schema(a.schema[i], b.schema[i]);
  ASSERT_EQ(a.cluster_keys.size(), b.cluster_keys.size());
  for (size_t k = 0; k < a.cluster_keys.size(); ++k) {
    EXPECT_EQ(record_bytes(a.cluster_keys[k]), record_bytes(b.cluster_keys[k])) << k;
  }
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (size_t n = 0; n < a.nodes.size(); ++n) {
    const FooterNode& x = a.nodes[n];
    const FooterNode& y = b.nodes[n];
    EXPECT_EQ(record_bytes(x.summary), record_bytes(y.summary)) << n;
    ASSERT_EQ(x.blocks.size(), y.blocks.size()) << n;
    for (size_t k = 0; k < x.blocks.size(); ++k) EXPECT_EQ(record_bytes(x.blocks[k]), record_bytes(y.blocks[k]));
    // The sketch holds a variable number of hashes, so it is compared field by field rather than
    // as one fixed-size record.
    EXPECT_EQ(x.sketch.hash_family, y.sketch.hash_family) << n;
    EXPECT_EQ(x.sketch.k, y.sketch.k) << n;
    EXPECT_EQ(x.sketch.hashes, y.sketch.hashes) << n;
    ASSERT_EQ(x.statistics.size(), y.statistics.size()) << n;
    for (size_t r = 0; r < x.statistics.size(); ++r) {
      EXPECT_EQ(x.statistics[r].present, y.statistics[r].present) << n << " " << r;
      EXPECT_EQ(0, std::memcmp(x.statistics[r].image, y.statistics[r].image, kColumnStatisticsBytes)) << n << " " << r;
    }
  }
}

// The writer and the patcher encode through this one path, and the reader
// decodes through the other: a model must come back whole, and encoding
// what came back must give the same bytes.
TEST(V3Footer, ModelSurvivesEncodeAndDecode) {
  const Footer model = sample_footer();
  Bytes bytes;
  ASSERT_TRUE(encode_footer(model, &bytes).ok());
  Footer decoded;
  const Status s = decode_footer(bytes.data(), bytes.size(), kFooterAt, &decoded);
  ASSERT_TRUE(s.ok()) << s.message;
  expect_same_footer(model, decoded);
  Bytes again;
  ASSERT_TRUE(encode_footer(decoded, &again).ok());
  // The second encode reads only what the decoder filled in, so equal bytes show that nothing the
  // encoder needs was lost.
  EXPECT_EQ(bytes, again);
}

// The counts a filler may leave stale come from the model's own vectors.
TEST(V3Footer, EncoderDerivesCountsFromTheModel) {
  Footer model = sample_footer();
  const Footer expected = model;
  // Every derived count is zeroed while the expected copy keeps the true ones. A count read from
  // the header instead of from the vectors would therefore decode as 0 and fail the comparison.
  model.header.writer_tag_length = 0;
  model.header.row_groups = 0;
  model.header.columns = 0;
  model.schema[1].entry.child_count = 0;
  model.schema[1].children[0].entry.name_length = 0;
  // blocks comes from each node's blocks vector. children comes from the schema tree's own
  // children, since tags' child_count is zeroed as well.
  for (FooterNode& node : model.nodes) node.summary.blocks = node.summary.children = 0;
  Bytes bytes;
  ASSERT_TRUE(encode_footer(model, &bytes).ok());
  Footer decoded;
  ASSERT_TRUE(decode_footer(bytes.data(), bytes.size(), kFooterAt, &decoded).ok());
  expect_same_footer(expected, decoded);
}

TEST(V3Footer, EncoderRefusesWhatNoFooterCanHold) {
  struct Case {
    const char* name;
    void (*spoil)(Footer*);
    const char* message;
  };
  const Case cases[] = {
      {"too many keys",
       [](Footer* f) {
         // 0x10000 is 65536 keys, one more than the cluster spec header's 16-bit key count can
         // hold.
         f->cluster_keys.assign(0x10000, SortKey{0, 0, 1, 0});
       },
       "65536 cluster keys exceed the 16-bit key count"},
      {"key past the columns", [](Footer* f) { f->cluster_keys[0].column = 2; },
       "cluster key names column ordinal 2 but the schema has 2 top-level columns"},
      {"node missing", [](Footer* f) { f->nodes.pop_back(); },
       "internal: the schema describes 3 column nodes but 2 were written"},
  };
  for (const Case& c : cases) {
    Footer f = sample_footer();
    c.spoil(&f);
    Bytes bytes;
    const Status s = encode_footer(f, &bytes);
    EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::Malformed)) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
  }
}

TEST(V3Directory, EncodesHeaderRecordsAndPlacedOffsets) {
  ChunkRecord chunk;
  chunk.length = 9;
  chunk.required_count = 2;
  SectionEntry a;
  a.kind = 1;
  a.offset = 5;
  a.stored = 8;
  SectionEntry b = a;
  b.kind = 3;
  b.offset = 6;
  const std::vector<ChunkRecord> chunks{chunk};
  const std::vector<SectionEntry> sections{a, b};
  const std::vector<uint64_t> placed{640, 704};
  // The first pass has no offsets, so the entries keep their own (5 and 6). The second pass uses
  // placed, so the entries take 640 and 704 in order.
  for (const bool moved : {false, true}) {
    Bytes out{0xEE};  // replaced, not appended to
    encode_directory(7, chunks, sections, moved ? std::span<const uint64_t>(placed) : std::span<const uint64_t>(),
                     &out);
    // directory_bytes(1, 2) = 16 + 64 + 2 × 48 = 176; a kept 0xEE byte would make the size 177.
    ASSERT_EQ(out.size(), directory_bytes(1, 2));
    DirectoryHeader header;
    decode(out.data(), &header);
    EXPECT_EQ(header.magic, kDirectoryMagic);
    EXPECT_EQ(header.node, 7u);
    EXPECT_EQ(header.chunks, 1u);
    EXPECT_EQ(header.sections, 2u);
    EXPECT_EQ(Bytes(out.begin() + DirectoryHeader::kBytes, out.begin() + DirectoryHeader::kBytes + ChunkRecord::kBytes),
              record_bytes(chunk));
    // Section entries start after the 16-byte header and the single 64-byte chunk record, at byte
    // 80.
    const uint8_t* entries = out.data() + DirectoryHeader::kBytes + ChunkRecord::kBytes;
    for (size_t i = 0; i < 2; ++i) {
      const SectionEntry entry = SectionEntry::decode(entries + i * SectionEntry::kBytes);
      EXPECT_EQ(entry.kind, sections[i].kind);
      EXPECT_EQ(entry.stored, sections[i].stored);
      EXPECT_EQ(entry.offset, moved ? placed[i] : sections[i].offset) << moved << " " << i;
    }
  }
}

}  // namespace
}  // namespace tovik::v3
