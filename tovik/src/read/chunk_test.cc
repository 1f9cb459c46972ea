/*
 * Tests the head-consistency check against a table of selection kinds, value orders, flags and
 * lengths. It also tests fill_metadata against a small synthetic file whose sections sit at known
 * offsets. Placed owns the file bytes, the entry table and the resolver built over them. node_over
 * makes a column node over chosen slices of that table, so each expected span is read off by
 * adding offsets and sizes.
 */
#include "tovik/src/read/chunk.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/read/chunk_metadata.h"
#include "tovik/src/read/section.h"

namespace tovik::chunk {
namespace {

// ---------------------------------------------------------------------------
// validate_head_consistency

TEST(ValidateHeadConsistency, TableOfShapes) {
  // There is one row per head shape. The expected message is compared whole, so both its wording
  // and the order in which the checks run matter.
  struct Case {
    uint8_t kind, order, flags;
    uint32_t length, data_length;
    const char* message;  // null: passes
  };
  const Case cases[] = {
      {1, 0, 3, 4, 4, nullptr},
      {1, 0, SEL_PERMUTATION, 4, 4, nullptr},  // flags of IDENTITY are not examined
      {1, 0, 0xFF, 4, 4, nullptr},
      {1, 0, 0, 4, 3, "column 'c': selection_kind is IDENTITY but data_length (3) != length (4)"},
      {1, 2, 0, 4, 3, "column 'c': selection_kind is IDENTITY but data_length (3) != length (4)"},
      {1, 2, 0, 4, 4, "column 'c': unknown value_order 2"},
      {3, 2, 0, 4, 4, "column 'c': unknown selection_kind 3"},  // before value_order
      {255, 0, 0, 0, 0, "column 'c': unknown selection_kind 255"},
      {0, 0, 0, 0, 0, nullptr},  // an empty constant may hold no value
      {0, 0, 0, 0, 7, nullptr},
      {0, 0, 0, 5, 1, nullptr},
      {0, 0, 0, 5, 0, "column 'c': selection_kind is CONSTANT but data_length is 0, not 1"},
      {0, 2, 0, 5, 1, "column 'c': unknown value_order 2"},
      {0, 0, SEL_IDENTITY, 1, 1, "column 'c': SEL_IDENTITY is set but selection_kind is 0"},
      {2, 1, 0, 5, 3, nullptr},
      {2, 2, 0, 5, 3, "column 'c': unknown value_order 2"},
      {2, 0, SEL_IDENTITY, 3, 3, "column 'c': SEL_IDENTITY is set but selection_kind is 2"},
      {2, 0, SEL_PERMUTATION, 3, 3, nullptr},
      {2, 0, SEL_PERMUTATION, 3, 2, "column 'c': SEL_PERMUTATION is set but data_length (2) != length (3)"},
      {2, 0, 0xFC, 3, 2, nullptr},  // bits 2 to 7 are carried, not checked
  };
  for (const Case& k : cases) {
    ChunkNode node;
    node.name = "c";
    node.head.selection_kind = k.kind;
    node.head.value_order = k.order;
    node.head.vector_flags = k.flags;
    node.head.length = k.length;
    node.head.data_length = k.data_length;
    const Status s = validate_head_consistency(node);
    if (k.message == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message;
    } else {
      // Every failing row expects status code 7, the same code the fill_metadata failures below
      // expect.
      EXPECT_EQ(s.code, 7) << k.message;
      EXPECT_EQ(s.message, k.message);
    }
  }
}

// ---------------------------------------------------------------------------
// fill_metadata

// A 4096-byte file with sections placed at chosen offsets: data sections in
// [0, 3000), index sections in [3000, 4096).
class Placed {
 public:
  // The file starts as 4096 zero bytes, so any range that put does not write reads as zeros.
  Placed() : file_(4096) {}
  // Placed is not copyable because the resolver built in seal holds the addresses of this object's
  // source_ and entries_.
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;

  // Writes the bytes into the file at offset and appends an entry declaring them stored, encoded
  // and plain at one size, with their XXH3 checksum. It returns the new entry's index, which the
  // node slices use. An empty vector records only the offset.
  uint32_t put(uint16_t kind, uint64_t offset, std::vector<uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(file_.data() + offset, bytes.data(), bytes.size());
    SectionEntry e;
    e.kind = kind;
    e.offset = offset;
    e.stored = e.encoded = e.plain = bytes.size();
    e.checksum = XXH3_64bits(bytes.data(), bytes.size());
    entries_.push_back(e);
    return static_cast<uint32_t>(entries_.size() - 1);
  }
  // Called once all sections are put. The resolver gets the data extent [0, 3000) and the index
  // extent [3000, 4096).
  const SectionResolver* seal() {
    source_ = ByteSource({{0, file_.size(), file_.data()}});
    resolver_ = std::make_unique<SectionResolver>(&source_, &entries_, Extent{0, 3000}, Extent{3000, 1096},
                                                  "column 'c''s extent", 3);
    return resolver_.get();
  }

 private:
  std::vector<uint8_t> file_;
  std::vector<SectionEntry> entries_;
  ByteSource source_;
  std::unique_ptr<SectionResolver> resolver_;
};

// Makes an INT64 column 'c' with selection kind 1 and length and data_length of 250, which the
// zone map below must cover. The default index slice is empty, so the node has no bloom filter or
// zone map.
ChunkNode node_over(const SectionResolver* r, uint32_t first, uint32_t count, uint32_t index_first = 0,
                    uint32_t index_count = 0) {
  ChunkNode n;
  n.name = "c";
  n.head.type = INT64;
  n.head.selection_kind = 1;
  n.head.length = n.head.data_length = 250;
  n.head.required_first = first;
  n.head.required_count = count;
  n.head.index_first = index_first;
  n.head.index_count = index_count;
  n.resolver = r;
  return n;
}

// check_zone_header wants (100 + 250 - 1) / 100 = 3 zones, and this buffer is 8 + 3 * 16 = 56
// bytes.
std::vector<uint8_t> zone_map_250_rows() {
  // 100 rows a zone: 3 zones, the last all null.
  std::vector<uint8_t> z(8 + 3 * 16);
  const uint32_t header[2] = {100, 3};
  // The last pair is inverted, and parse_zone_map passes an inverted pair only as the all-null
  // sentinel.
  const int64_t zones[6] = {-5, 9, 10, 10, INT64_MAX, INT64_MIN};
  std::memcpy(z.data(), header, 8);
  std::memcpy(z.data() + 8, zones, sizeof zones);
  return z;
}

TEST(FillMetadata, CopiesHeadSpansSectionsAndReadsIndexSections) {
  Placed p;
  p.put(1, 1000, std::vector<uint8_t>(100, 1));
  p.put(3, 1200, std::vector<uint8_t>(50, 2));
  std::vector<uint8_t> bloom(40, 0);
  bloom[0] = 1;  // one block
  bloom[20] = 0x7F;
  p.put(258, 3008, zone_map_250_rows());
  p.put(256, 3200, bloom);
  // The required slice is entries 0 and 1, at [1000, 1100) and [1200, 1250), so the span is 250
  // bytes from 1000. The index sections at 3008 and 3200 never count.
  ChunkNode n = node_over(p.seal(), 0, 2, 2, 2);
  n.head.field_id = 77;
  n.head.has_logical = 3;
  n.head.vector_flags = 0x13;
  n.head.value_order = 1;
  // fill_metadata copies the head without the consistency check, so a data_length of 240 against a
  // length of 250 passes here.
  n.head.data_length = 240;
  n.logical.dimension = 9;
  n.statistics.present = 1;
  n.statistics.image[55] = 0xEE;

  ColumnMetadata m;
  const Status s = fill_metadata(n, &m);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(m.name, "c");
  EXPECT_EQ(m.field_id, 77u);
  EXPECT_EQ(m.type, static_cast<uint32_t>(INT64));
  EXPECT_TRUE(m.has_logical);
  EXPECT_EQ(m.logical.dimension, 9u);
  EXPECT_EQ(m.length, 250u);
  EXPECT_EQ(m.data_length, 240u);
  EXPECT_EQ(m.vector_flags, 0x13);
  EXPECT_EQ(m.selection_kind, 1);
  EXPECT_EQ(m.value_order, 1);
  EXPECT_EQ(m.statistics.present, 1);
  EXPECT_EQ(m.statistics.image[55], 0xEE);
  EXPECT_EQ(m.byte_offset, 1000u);
  EXPECT_EQ(m.byte_bytes, 250u);
  // The bloom section is materialized whole, so its bytes come back exactly as put.
  EXPECT_EQ(m.bloom, bloom);
  EXPECT_EQ(m.zone_map.chunk_rows, 100u);
  ASSERT_EQ(m.zone_map.chunks.size(), 3u);
  EXPECT_EQ(m.zone_map.chunks[0], (std::pair<int64_t, int64_t>{-5, 9}));
  EXPECT_EQ(m.zone_map.chunks[2], (std::pair<int64_t, int64_t>{INT64_MAX, INT64_MIN}));
  EXPECT_TRUE(m.children.empty());
}

TEST(FillMetadata, ChildrenWidenTheSpanIndexSectionsNever) {
  Placed p;
  p.put(1, 1000, std::vector<uint8_t>(40, 1));   // 0: the ARRAY's offsets
  p.put(1, 1064, std::vector<uint8_t>(936, 2));  // 1: the child's values
  p.put(1, 2100, {});                            // 2: an empty section counts its offset
  p.put(258, 3008, zone_map_250_rows());         // 3
  const SectionResolver* r = p.seal();

  // The parent's own [1000, 1040) and the child's [1064, 2000) merge to [1000, 2000), which is
  // 1000 bytes. The zone map in the parent's index slice does not widen it.
  ChunkNode array = node_over(r, 0, 1, 3, 1);
  array.head.type = ARRAY;
  array.children.push_back(node_over(r, 1, 1));
  array.children[0].name = "c.element";
  ColumnMetadata m;
  ASSERT_TRUE(fill_metadata(array, &m).ok());
  EXPECT_EQ(m.byte_offset, 1000u);
  EXPECT_EQ(m.byte_bytes, 1000u);
  ASSERT_EQ(m.children.size(), 1u);
  EXPECT_EQ(m.children[0].name, "c.element");
  EXPECT_EQ(m.children[0].byte_offset, 1064u);
  EXPECT_EQ(m.children[0].byte_bytes, 936u);

  // A parent with no section of its own takes its child's span.
  ChunkNode bare = node_over(r, 0, 0);
  bare.children.push_back(node_over(r, 1, 1));
  ASSERT_TRUE(fill_metadata(bare, &m).ok());
  EXPECT_EQ(m.byte_offset, 1064u);
  EXPECT_EQ(m.byte_bytes, 936u);

  // Sections of 0 bytes: [2100, 2100) alone, and widening [1000, 1040).
  ASSERT_TRUE(fill_metadata(node_over(r, 2, 1), &m).ok());
  EXPECT_EQ(m.byte_offset, 2100u);
  EXPECT_EQ(m.byte_bytes, 0u);
  // Across entries 0 to 2, the smallest offset is 1000 and the largest end is the empty section's
  // 2100, giving 1100 bytes.
  ChunkNode wide = node_over(r, 0, 3);
  wide.head.required_first = 0;
  ASSERT_TRUE(fill_metadata(wide, &m).ok());
  EXPECT_EQ(m.byte_offset, 1000u);
  EXPECT_EQ(m.byte_bytes, 1100u);

  // Neither sections nor children: 0 and 0; no index sections: bloom bytes
  // stay as they were and the zone map is empty.
  ColumnMetadata kept;
  kept.bloom = {1, 2, 3};
  kept.zone_map.chunk_rows = 5;
  ASSERT_TRUE(fill_metadata(node_over(r, 0, 0), &kept).ok());
  EXPECT_EQ(kept.byte_offset, 0u);
  EXPECT_EQ(kept.byte_bytes, 0u);
  EXPECT_EQ(kept.bloom, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(kept.zone_map.chunk_rows, 0u);
  EXPECT_TRUE(kept.zone_map.chunks.empty());
}

TEST(FillMetadata, FailuresAreReturnedAsTheyAre) {
  Placed p;
  p.put(1, 1000, std::vector<uint8_t>(8, 1));
  p.put(258, 3008, std::vector<uint8_t>(7, 0));
  p.put(3, 3100, std::vector<uint8_t>(1, 0));
  const SectionResolver* r = p.seal();
  ColumnMetadata m;

  // The slice [2, 4) runs past the three entries put above, so it is refused before any entry is
  // read.
  Status s = fill_metadata(node_over(r, 2, 2), &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "column 'c' references sections [2, 4) but only 3 exist");

  // The 7-byte section at 3008, read as the zone map, is shorter than its header.
  s = fill_metadata(node_over(r, 0, 1, 1, 1), &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "column 'c': zone map is too small to hold its header");

  // Widening the index slice to entries 1 and 2 takes in the one-byte section at 3100, and the
  // resolver refuses its kind there.
  s = fill_metadata(node_over(r, 0, 1, 1, 2), &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message,
            "column 'c': required section kind 3 appears in the index slice, where an unknown kind would be skipped");

  // A child's failure is the parent's.
  ChunkNode parent = node_over(r, 0, 1);
  // The parent alone would pass, but its child fails on the short zone map. The returned status
  // carries the child's name.
  parent.children.push_back(node_over(r, 0, 1, 1, 1));
  parent.children[0].name = "c.element";
  s = fill_metadata(parent, &m);
  EXPECT_EQ(s.message, "column 'c.element': zone map is too small to hold its header");
}

}  // namespace
}  // namespace tovik::chunk
