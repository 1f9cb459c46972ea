/*
 * Tests of the chunk encoder. Each test builds a column with the test helpers, stages it through
 * stage_column, stage_section or stage_u32_plane into an in-memory Stage, and then checks the
 * section kinds, the SectionEntry fields, the stored bytes and the StagedColumn fields that
 * result. Harness holds one Stage, the deque of staged nodes and a WriteOptions, so a test can
 * change options such as read_acceleration before it calls run. The exact-size tests compare the
 * stored bytes with what the zstd and lz4 libraries produce on their own. To do this they search
 * seeded random inputs for one that compresses to a chosen boundary size.
 */
#include "tovik/src/write/chunk_encoder.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/writer_test_util.h"
#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/write/statistics.h"
#include "zarnel/hash.h"

namespace tovik {
namespace {

using test::int64_column;
using test::string_column;

// Stages columns of one row group into a memory stage and answers questions
// about what was stored.
struct Harness {
  // The constructor opens it in memory, and every run of this Harness stages into it; its
  // data_buffers and index_buffers are indexed by node number.
  Stage stage;
  // stage_column appends here through the cursor; StagedColumn.node and its children's nodes index
  // this deque.
  std::deque<StagedNode> nodes;
  // run takes the codec and zstd level from here and passes the whole set to stage_column, so a
  // test sets fields before it calls run.
  WriteOptions options;

  Harness() { stage.open_memory(); }

  // Leaves w.sections and w.scratch null, so per the header the call uses buffers of its own. The
  // cursor starts at node 0 with first_row_group set, which makes the column the first node of the
  // writer's first row group; field id 0, top_level true, no pre-checked vector and depth 0.
  Status run(const CxxColumn& column, StagedColumn* s, const std::string& name = "c") {
    SectionWriter w;
    w.stage = &stage;
    w.codec = options.codec;
    w.zstd_level = options.zstd_level;
    NodeCursor cursor;
    cursor.nodes = &nodes;
    cursor.first_row_group = true;
    return stage_column(w, &cursor, column, name, 0, options, true, s);
  }

  // Returns the kinds of the node's required or index sections in staging order, using the
  // first/count range that StagedColumn recorded. Example: a string column with an arena gives {6,
  // 7, 8, 9, 5}.
  std::vector<uint16_t> kinds(const StagedColumn& s, bool index = false) const {
    std::vector<uint16_t> out;
    const uint32_t first = index ? s.index_first : s.required_first;
    const uint32_t count = index ? s.index_count : s.required_count;
    for (uint32_t i = first; i < first + count; ++i) out.push_back(nodes[s.node].sections[i].kind);
    return out;
  }

  // Linear search over every section of the node, in both regions, for the first one of that kind.
  // When none is found it records a test failure and returns a static default entry, so the caller
  // can still read fields.
  const SectionEntry& entry(const StagedColumn& s, uint16_t kind) const {
    for (const SectionEntry& e : nodes[s.node].sections) {
      if (e.kind == kind) return e;
    }
    ADD_FAILURE() << "no section of kind " << kind;
    static SectionEntry none;
    return none;
  }

  // Kinds 256 and up are read from index_buffers and the others from data_buffers. The slice from
  // offset to offset + stored is the section as stored, which is the compressed form when
  // compression was kept.
  std::vector<uint8_t> bytes(uint32_t node, const SectionEntry& e) const {
    const auto& buffers = e.kind >= 256 ? stage.index_buffers : stage.data_buffers;
    const Stage::Block& b = buffers[node];
    return std::vector<uint8_t>(b.data() + e.offset, b.data() + e.offset + e.stored);
  }
};

// ---------------------------------------------------------------------------
// Selection shapes and the sections they bring.

TEST(ColumnStaging, SelectionShapes) {
  // values is the dictionary, codes the selection, kind the expected selection_kind and sections
  // the expected required kinds.
  struct Case {
    const char* what;
    std::vector<int64_t> values;
    std::vector<uint32_t> codes;
    uint8_t kind;
    std::vector<uint16_t> sections;
  };
  // Kind 1 needs codes 0..n-1 over exactly n values and kind 0 all-zero codes over a single value;
  // anything else stores a kind 2 selection. Example: codes {0, 1} over three values are not
  // identity, since data_length 3 differs from the 2 rows.
  const std::vector<Case> cases = {
      {"identity", {1, 2, 3}, {0, 1, 2}, 1, {1}},
      {"constant", {9}, {0, 0, 0}, 0, {1}},
      {"all zeros over two values is stored", {9, 8}, {0, 0, 0}, 2, {1, 2}},
      {"permuted", {1, 2, 3}, {0, 2, 1}, 2, {1, 2}},
      {"one row, code 0", {5}, {0}, 1, {1}},
      {"identity prefix over more values is stored", {1, 2, 3}, {0, 1}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    StagedColumn s;
    ASSERT_TRUE(h.run(test::dict_column<int64_t>(INT64, c.values, c.codes), &s).ok());
    EXPECT_EQ(s.selection_kind, c.kind);
    // data_length equals the dictionary size in every case: the dictionary is stored as given,
    // with no values dropped.
    EXPECT_EQ(s.data_length, c.values.size());
    EXPECT_EQ(h.kinds(s), c.sections);
    // INT64 values take 8 bytes each and codes 4 bytes each, which sets the plain sizes of kinds 1
    // and 2.
    EXPECT_EQ(h.entry(s, 1).plain, 8 * c.values.size());
    if (c.kind == 2) {
      EXPECT_EQ(h.entry(s, 2).plain, 4 * c.codes.size());
    }
  }
}

// The vectorised scans against a plain one: every length around the
// eight-code steps and the scan blocks, broken at the first, a middle and the
// last row.
TEST(ColumnStaging, SelectionScansOfEveryLength) {
  // The lengths straddle 8 and 1024, so both the main loop and the tail of each scan meet a break.
  for (uint32_t rows : {1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 2051u}) {
    for (int shape = 0; shape < 2; ++shape) {  // 0: identity, 1: constant
      // -1 leaves the codes unbroken; any other value is the index of the one code that is
      // changed.
      for (int64_t breaks : {int64_t{-1}, int64_t{0}, static_cast<int64_t>(rows / 2), static_cast<int64_t>(rows) - 1}) {
        SCOPED_TRACE(testing::Message() << rows << " rows, shape " << shape << ", broken at " << breaks);
        std::vector<uint32_t> codes(rows);
        for (uint32_t i = 0; i < rows; ++i) codes[i] = shape == 0 ? i : 0;
        // The changed code always differs from the shape's own code. Identity uses 1 at row 0 and
        // 0 elsewhere; constant uses 1. Example: 9 rows, identity, break at 4 sets codes[4] = 0.
        if (breaks >= 0) codes[static_cast<size_t>(breaks)] = shape == 0 ? (breaks == 0 ? 1 : 0) : 1;
        // At least two values, so a changed code of 1 stays in range. As a result the constant
        // shape, and identity at 1 row (d = 2 ≠ rows), always expect kind 2.
        const uint32_t d = shape == 0 ? std::max(rows, 2u) : 2;
        bool identity = true, zeros = true;
        for (uint32_t i = 0; i < rows; ++i) {
          identity = identity && codes[i] == i;
          zeros = zeros && codes[i] == 0;
        }
        // Plain-loop oracle of the rule: identity needs d == rows, and all zeros needs d == 1.
        const uint8_t expected = identity && d == rows ? 1 : (zeros && d == 1 ? 0 : 2);
        Harness h;
        StagedColumn s;
        ASSERT_TRUE(h.run(test::dict_column<int64_t>(INT64, std::vector<int64_t>(d, 1), codes), &s).ok());
        EXPECT_EQ(s.selection_kind, expected);
      }
    }
    // An out-of-range code in the tail is found.
    std::vector<uint32_t> codes(rows, 0);
    // Code 5 in the last row against a 2-value dictionary puts the out-of-range code in the scan's
    // tail, whatever the length.
    codes[rows - 1] = 5;
    Harness h;
    StagedColumn s;
    Status st = h.run(test::dict_column<int64_t>(INT64, {1, 2}, codes), &s);
    EXPECT_EQ(st.message,
              "column 'c': selection[" + std::to_string(rows - 1) + "] == 5 is out of range for data_length 2");
  }
}

// A vector without rows keeps no values, so its chunk reads back.
TEST(ColumnStaging, EmptyVectorStoresNoValues) {
  Harness h;
  StagedColumn s;
  // Three dictionary values but no codes: the selection is identity over zero rows, and the kind 1
  // section is staged with 0 stored bytes.
  ASSERT_TRUE(h.run(test::dict_column<int64_t>(INT64, {1, 2, 3}, {}), &s).ok());
  EXPECT_EQ(s.selection_kind, 1);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.data_length, 0u);
  EXPECT_EQ(h.kinds(s), (std::vector<uint16_t>{1}));
  EXPECT_EQ(h.entry(s, 1).stored, 0u);

  Harness strings;
  StagedColumn t;
  CxxColumn c = string_column({"a", "a long string value"});
  // With length and flags zeroed, the four lane sections are still staged, while the arena (kind
  // 5) is not.
  c.vector.length = 0;
  c.vector.flags = 0;
  ASSERT_TRUE(strings.run(c, &t).ok());
  EXPECT_EQ(t.slot_count, 0u);
  EXPECT_EQ(t.arena_used, 0u);
  EXPECT_EQ(strings.kinds(t), (std::vector<uint16_t>{6, 7, 8, 9}));
}

TEST(ColumnStaging, ValidityOnlyWhenARowIsNull) {
  struct Case {
    std::vector<uint8_t> valid;
    bool section;
  };
  for (const Case& c : std::vector<Case>{{{1, 1, 1}, false}, {{1, 0, 1}, true}, {{0}, true}}) {
    Harness h;
    StagedColumn s;
    std::vector<int64_t> values(c.valid.size(), 4);
    CxxColumn column = int64_column(values, c.valid);
    // Bits past the rows are never looked at.
    const_cast<uint8_t*>(column.vector.validity)[0] &= static_cast<uint8_t>((1u << c.valid.size()) - 1);
    ASSERT_TRUE(h.run(column, &s).ok());
    // Required kinds are {1} with no null and {1, 3} with one, so a size of 2 marks the validity
    // section.
    EXPECT_EQ(h.kinds(s).size() == 2, c.section);
    if (c.section) {
      // Three rows fit in one bitmap byte, so the validity section's plain size is 1.
      EXPECT_EQ(h.entry(s, 3).plain, 1u);
    }
  }
  // The one null in the bitmap's last full byte, with and without a partial
  // byte after it: the section is kept, with the bitmap as given.
  struct LastByte {
    uint32_t rows;
    uint32_t null_row;
  };
  // The null falls in the only byte, in the last of two full bytes, and in the last full byte
  // followed by a partial byte that holds row 16.
  for (const LastByte& c : {LastByte{8, 3}, LastByte{16, 11}, LastByte{17, 15}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, null at " << c.null_row);
    std::vector<uint8_t> valid(c.rows, 1);
    valid[c.null_row] = 0;
    Harness h;
    StagedColumn s;
    ASSERT_TRUE(h.run(int64_column(std::vector<int64_t>(c.rows, 4), valid), &s).ok());
    ASSERT_EQ(h.kinds(s), (std::vector<uint16_t>{1, 3}));
    // Expected bitmap: one bit per row, lowest bit first, with the partial last byte holding only
    // its rows. Example: 17 rows give 3 bytes, the last 0x01; the null at row 15 clears bit 7 of
    // byte 1, making it 0x7F.
    std::vector<uint8_t> bitmap((c.rows + 7) / 8, 0xFF);
    if (c.rows % 8 != 0) bitmap.back() = static_cast<uint8_t>((1u << (c.rows % 8)) - 1);
    bitmap[c.null_row / 8] &= static_cast<uint8_t>(~(1u << (c.null_row % 8)));
    EXPECT_EQ(h.bytes(s.node, h.entry(s, 3)), bitmap);
  }
  // A NULL_T101 column stores nothing, not even its bitmap.
  test::ColumnParts p;
  p.type = NULL_T101;
  p.data_length = 2;
  p.valid = {0, 0};
  Harness h;
  StagedColumn s;
  // Two rows, both null.
  ASSERT_TRUE(h.run(test::make_column(std::move(p)), &s).ok());
  EXPECT_TRUE(h.kinds(s).empty());
}

TEST(ColumnStaging, BoolAndArrayLayouts) {
  Harness h;
  StagedColumn s;
  test::ColumnParts bits;
  bits.type = BOOL;
  // Ten rows in two bytes; the bytes are stored as given, bits past row 10 included.
  bits.values = {0xA5, 0x01};
  bits.data_length = 10;
  ASSERT_TRUE(h.run(test::make_column(std::move(bits)), &s).ok());
  EXPECT_EQ(h.bytes(s.node, h.entry(s, 1)), (std::vector<uint8_t>{0xA5, 0x01}));

  Harness a;
  StagedColumn t;
  // Offsets {0, 2, 2, 3} describe 3 rows, and the 4 offsets of 4 bytes make 16 plain bytes. The
  // element node is numbered 1, after the ARRAY's node 0.
  ASSERT_TRUE(a.run(test::array_column({0, 2, 2, 3}, int64_column({7, 8, 9})), &t, "arr").ok());
  EXPECT_EQ(a.entry(t, 1).plain, 16u);
  ASSERT_EQ(t.children.size(), 1u);
  EXPECT_EQ(t.children[0].name, "arr.element");
  EXPECT_EQ(t.children[0].node, 1u);
  EXPECT_EQ(a.nodes.size(), 2u);
}

// ---------------------------------------------------------------------------
// Compression: when it is tried and when it is kept.

TEST(ColumnStaging, CompressionThresholdsAndKeepRule) {
  struct Case {
    const char* what;
    Codec codec;
    int32_t level;
    uint16_t kind;
    uint16_t encoding;
    size_t length;
    bool compressible;
    bool kept;
  };
  // 10239 bytes is one below kCompressMinBytes. A bloom filter kind is never compressed. An
  // encoded section (encoding 1) must save at least 15%.
  const std::vector<Case> cases = {
      {"plain below the floor", Codec::kZstd, 1, 1, 0, 10239, true, false},
      {"plain at the floor, zstd", Codec::kZstd, 1, 1, 0, 10240, true, true},
      {"plain at the floor, zstd 19", Codec::kZstd, 19, 1, 0, 10240, true, true},
      {"plain at the floor, lz4", Codec::kLz4, 0, 1, 0, 10240, true, true},
      {"no codec", Codec::kNone, 0, 1, 0, 20000, true, false},
      {"bloom filters never", Codec::kZstd, 1, 256, 0, 20000, true, false},
      {"incompressible", Codec::kZstd, 1, 1, 0, 20000, false, false},
      {"encoded, large saving", Codec::kLz4, 0, 2, 1, 20000, true, true},
      {"encoded, saving below 15 percent", Codec::kZstd, 1, 2, 1, 20000, false, false},
  };
  // Fixed seed, so the incompressible inputs are the same on every run.
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(c.length);
    if (c.compressible) {
      // A repeating 0..6 pattern compresses far below the input size.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 7);
    } else {
      // Random, with a run of zeros in an encoded section: a saving of
      // about 10 percent, too little to keep.
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      if (c.encoding != 0) std::fill(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(c.length / 10), 0);
    }
    Stage stage;
    stage.open_memory();
    std::vector<SectionEntry> sections;
    // Node 0 in the data region, with a null scratch so the call uses its own buffers.
    SectionWriter w{&stage, 0, false, &sections, c.codec, c.level};
    // plain_length is given as four times the length so that plain can be told apart from encoded
    // in the entry.
    ASSERT_TRUE(stage_section(w, c.kind, c.encoding, bytes.data(), bytes.size(), 4 * bytes.size()).ok());
    ASSERT_EQ(sections.size(), 1u);
    const SectionEntry& e = sections[0];
    EXPECT_EQ(e.codec, static_cast<uint8_t>(c.kept ? c.codec : Codec::kNone));
    // encoded stays the input length whether compressed or not; only stored shrinks, and only when
    // the compression is kept.
    EXPECT_EQ(e.encoded, bytes.size());
    EXPECT_EQ(e.plain, 4 * bytes.size());
    if (c.kept) {
      EXPECT_LT(e.stored, bytes.size());
    } else {
      EXPECT_EQ(e.stored, bytes.size());
    }
    const Stage::Block& staged = stage.data_buffers[0];
    // The checksum is XXH3-64 over the bytes as staged, which is the compressed form when
    // compression is kept.
    EXPECT_EQ(e.checksum, XXH3_64bits(staged.data() + e.offset, e.stored));
  }
}

TEST(ColumnStaging, PlaneTakesItsSmallestForm) {
  struct Case {
    const char* what;
    std::vector<uint32_t> plane;
    uint16_t encoding;
  };
  std::mt19937 rng(3);
  std::vector<uint32_t> ascending(1000), small(1000), wide(1000);
  for (uint32_t i = 0; i < 1000; ++i) {
    // Steps of 3 from 100000 favour DELTA_BITPACK, values below 5 need 3 bits for BITPACK, and the
    // top bit set on every wide value leaves PLAIN smallest.
    ascending[i] = 100000 + 3 * i;
    small[i] = rng() % 5;
    wide[i] = rng() | 0x80000000u;
  }
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"ascending: delta", ascending, 2},
      {"small values: bit-packed", small, 1},
      {"full width: plain", wide, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage;
    stage.open_memory();
    std::vector<SectionEntry> sections;
    SectionWriter w{&stage, 0, false, &sections, Codec::kNone, 0};
    ASSERT_TRUE(stage_u32_plane(w, 6, c.plane).ok());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].encoding, c.encoding);
    EXPECT_EQ(sections[0].plain, 4 * c.plane.size());
    // Codec kNone, so each form is staged uncompressed.
    EXPECT_EQ(sections[0].codec, 0);
  }
}

// ---------------------------------------------------------------------------
// Exact sizes: the compression floor, ties between forms and the keep ratio.

// What the codec library itself makes of `bytes`, outside the writer.
std::vector<uint8_t> library_compressed(Codec codec, int32_t level, const void* bytes, size_t length) {
  // Oracle: the library's own output for the same bytes, with zstd at the given level and lz4 in
  // its default mode; each buffer is sized to the bound first, then cut to the returned size.
  std::vector<uint8_t> out;
  if (codec == Codec::kZstd) {
    out.resize(ZSTD_compressBound(length));
    out.resize(ZSTD_compress(out.data(), out.size(), bytes, length, level));
  } else {
    out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(length))));
    out.resize(
        static_cast<size_t>(LZ4_compress_default(static_cast<const char*>(bytes), reinterpret_cast<char*>(out.data()),
                                                 static_cast<int>(length), static_cast<int>(out.size()))));
  }
  return out;
}

// Stages one plane, or one section of the given encoding, through a fresh
// memory stage and returns its entry and stored bytes.
struct Staged {
  SectionEntry entry;
  std::vector<uint8_t> stored;
};

// Runs the given staging call on a fresh memory stage and expects exactly one section. On any
// other count it records a failure and returns an empty Staged.
Staged stage_with(Codec codec, int32_t level, const std::function<Status(SectionWriter&)>& stage_it) {
  Stage stage;
  stage.open_memory();
  std::vector<SectionEntry> sections;
  SectionWriter w{&stage, 0, false, &sections, codec, level};
  Staged out;
  const Status st = stage_it(w);
  EXPECT_TRUE(st.ok()) << st.message;
  if (sections.size() != 1) {
    ADD_FAILURE() << sections.size() << " sections staged";
    return out;
  }
  out.entry = sections[0];
  // Read from data_buffers[0], since the writer is node 0 in the data region.
  const uint8_t* at = stage.data_buffers[0].data() + out.entry.offset;
  out.stored.assign(at, at + out.entry.stored);
  return out;
}

Staged stage_one(Codec codec, int32_t level, const std::vector<uint32_t>& plane) {
  return stage_with(codec, level, [&](SectionWriter& w) { return stage_u32_plane(w, 6, plane); });
}

Staged stage_one(Codec codec, int32_t level, uint16_t encoding, const std::vector<uint8_t>& bytes) {
  return stage_with(codec, level, [&](SectionWriter& w) {
    // Kind 2 with the given encoding, with plain set to four times the length as in the threshold
    // test.
    return stage_section(w, 2, encoding, bytes.data(), bytes.size(), 4 * bytes.size());
  });
}

std::vector<uint8_t> plane_bytes(const std::vector<uint32_t>& plane) {
  // The u32 values' own bytes, which the tests treat as the PLAIN form; the copy is skipped for an
  // empty plane.
  std::vector<uint8_t> out(4 * plane.size());
  if (!plane.empty()) std::memcpy(out.data(), plane.data(), out.size());
  return out;
}

// A plane is compressed from 10,240 bytes (2,560 values) on, never below.
// Its values alternate between two with the top bit set and far apart, so
// neither encoding is smaller than the plane and only compression can shrink
// it.
TEST(ColumnStaging, PlaneIsCompressedFromTheFloor) {
  struct Case {
    uint32_t count;
    Codec codec;
    int32_t level;
    bool compressed;
  };
  const Case cases[] = {
      {2559, Codec::kZstd, 1, false},
      {2560, Codec::kZstd, 1, true},
      {2559, Codec::kLz4, 0, false},
      {2560, Codec::kLz4, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " values, codec " << static_cast<int>(c.codec));
    std::vector<uint32_t> plane(c.count);
    // Every value needs 32 bits and the deltas alternate in sign. 2559 values are 10236 bytes,
    // below the 10240 floor, while 2560 values are exactly 10240.
    for (uint32_t i = 0; i < c.count; ++i) plane[i] = i % 2 == 0 ? 0xFFFFFFFFu : 0x80000000u;
    const Staged s = stage_one(c.codec, c.level, plane);
    const std::vector<uint8_t> plain = plane_bytes(plane);
    EXPECT_EQ(s.entry.encoding, 0);
    EXPECT_EQ(s.entry.encoded, plain.size());
    EXPECT_EQ(s.entry.plain, plain.size());
    EXPECT_EQ(s.entry.codec, static_cast<uint8_t>(c.compressed ? c.codec : Codec::kNone));
    // The stored bytes must equal the library's output byte for byte.
    EXPECT_EQ(s.stored, c.compressed ? library_compressed(c.codec, c.level, plain.data(), plain.size()) : plain);
  }
}

// Forms of equal size: the earlier of PLAIN, DELTA_BITPACK, BITPACK wins,
// whichever of them was sized first.
TEST(ColumnStaging, PlaneTiesGoToTheEarlierForm) {
  // 0 to 8: both encodings take 13 bytes (a 12-byte delta header with eight
  // 1-bit differences; an 8-byte header with nine 4-bit values).
  std::vector<uint32_t> counting(9);
  for (uint32_t i = 0; i < 9; ++i) counting[i] = i;
  std::vector<uint8_t> packed;
  ASSERT_TRUE(bitpack_encode_u32(counting.data(), 9, &packed));
  ASSERT_EQ(packed.size(), 13u);
  const Staged delta = stage_one(Codec::kNone, 0, counting);
  EXPECT_EQ(delta.entry.encoding, 2);
  EXPECT_EQ(delta.entry.codec, 0);
  // DELTA_BITPACK wins the 13-byte tie over BITPACK, and PLAIN's 36 bytes are larger than both.
  EXPECT_EQ(delta.stored, (std::vector<uint8_t>{9, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0xFF}));

  // A plane whose BITPACK form (31-bit values: 9,928 bytes, too short to
  // compress) is as long as its compressed PLAIN form: PLAIN is sized last
  // and still wins. The values are random but for a run of zero bytes, whose
  // length sets the compressed size byte by byte.
  constexpr uint32_t kCount = 2560;
  // 8 + 2560 × 31 / 8 = 8 + 9920 = 9928 bytes.
  constexpr size_t kPacked = 8 + kCount * 31 / 8;
  for (const Codec codec : {Codec::kZstd, Codec::kLz4}) {
    SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(codec));
    const int32_t level = codec == Codec::kZstd ? 1 : 0;
    std::vector<uint32_t> plane;
    std::vector<uint8_t> plain;
    // Tries up to 20 seeds. For each, it zeroes one more byte from offset 100 onward, up to 600,
    // until the library compresses the plane's bytes to exactly kPacked.
    for (uint32_t seed = 1; seed <= 20 && plane.empty(); ++seed) {
      std::mt19937 rng(seed);
      std::vector<uint32_t> values(kCount);
      for (uint32_t& v : values) v = static_cast<uint32_t>(rng()) & 0x7FFFFFFFu;
      // Forces a 31-bit width. The zeroing starts at byte 100 (value 25), so value 0 keeps this
      // maximum.
      values[0] = 0x7FFFFFFFu;
      std::vector<uint8_t> bytes = plane_bytes(values);
      for (size_t zeros = 1; zeros <= 600; ++zeros) {
        bytes[100 + zeros - 1] = 0;
        if (library_compressed(codec, level, bytes.data(), bytes.size()).size() == kPacked) {
          // Copies the zeroed bytes back into the values, so plane and plain stay the same data.
          std::memcpy(values.data(), bytes.data(), bytes.size());
          plane = values;
          plain = bytes;
          break;
        }
      }
    }
    ASSERT_FALSE(plane.empty()) << "no plane found whose PLAIN form compresses to " << kPacked << " bytes";
    ASSERT_TRUE(bitpack_encode_u32(plane.data(), kCount, &packed));
    ASSERT_EQ(packed.size(), kPacked);
    const Staged s = stage_one(codec, level, plane);
    // PLAIN at 4 × 2560 = 10240 bytes reaches the floor, is compressed to the same size as
    // BITPACK, and is the form kept.
    EXPECT_EQ(s.entry.encoding, 0);
    EXPECT_EQ(s.entry.codec, static_cast<uint8_t>(codec));
    EXPECT_EQ(s.entry.encoded, 4u * kCount);
    EXPECT_EQ(s.stored, library_compressed(codec, level, plain.data(), plain.size()));
  }
}

// An encoded section keeps a compression to exactly 85 percent of it (17,000
// of 20,000 bytes) and stores itself as it is at one byte more.
TEST(ColumnStaging, EncodedSectionKeepsExactly85Percent) {
  constexpr size_t kLength = 20000;
  // 85% of 20000 is 17000, so the pair tests equality and one byte past it.
  for (const size_t target : {size_t{17000}, size_t{17001}}) {
    SCOPED_TRACE(testing::Message() << "compressed to " << target);
    std::vector<uint8_t> bytes;
    for (uint32_t seed = 1; seed <= 20 && bytes.empty(); ++seed) {
      std::mt19937_64 rng(seed);
      std::vector<uint8_t> candidate(kLength);
      for (auto& b : candidate) b = static_cast<uint8_t>(rng());
      // 2800 zeros from offset 100 first, then one more zero each step up to 3400, until zstd
      // level 1 compresses to exactly the target.
      std::fill_n(candidate.begin() + 100, 2800, 0);
      for (size_t zeros = 2800; zeros <= 3400; ++zeros) {
        candidate[100 + zeros - 1] = 0;
        if (library_compressed(Codec::kZstd, 1, candidate.data(), kLength).size() == target) {
          bytes = candidate;
          break;
        }
      }
    }
    ASSERT_EQ(bytes.size(), kLength) << "no input found that compresses to that size";
    // Kept only when the compressed size is at most 85% of the encoded size, equality included.
    const bool kept = target == 17000;
    // Encoding 1 makes this an encoded section, to which the 85% rule applies.
    const Staged s = stage_one(Codec::kZstd, 1, 1, bytes);
    EXPECT_EQ(s.entry.encoding, 1);
    EXPECT_EQ(s.entry.codec, static_cast<uint8_t>(kept ? Codec::kZstd : Codec::kNone));
    EXPECT_EQ(s.entry.encoded, kLength);
    EXPECT_EQ(s.stored, kept ? library_compressed(Codec::kZstd, 1, bytes.data(), kLength) : bytes);
  }
}

TEST(ColumnStaging, StringLanesAndArena) {
  Harness h;
  StagedColumn s;
  const std::vector<std::string> values = {"short", "a string longer than twelve", "", "twelve bytes"};
  // Lengths 5, 27, 0 and 12. arena_used 27 is the one value longer than twelve bytes; "twelve
  // bytes" itself adds nothing.
  ASSERT_TRUE(h.run(string_column(values), &s).ok());
  EXPECT_EQ(h.kinds(s), (std::vector<uint16_t>{6, 7, 8, 9, 5}));
  EXPECT_EQ(s.slot_count, 4u);
  EXPECT_EQ(s.arena_used, 27u);
  // Lane 0 holds the lengths.
  const SectionEntry& lengths = h.entry(s, 6);
  std::vector<uint32_t> decoded(4);
  // Lane 0 is decoded in whichever of the three forms stage_u32_plane picked.
  if (lengths.encoding == 0) {
    std::memcpy(decoded.data(), h.bytes(s.node, lengths).data(), 16);
  } else {
    const std::vector<uint8_t> b = h.bytes(s.node, lengths);
    ASSERT_TRUE((lengths.encoding == 1 ? bitpack_decode_codes(b.data(), b.size(), 4, decoded.data())
                                       : delta_bitpack_decode(b.data(), b.size(), 4, 4, decoded.data()))
                    .ok());
  }
  EXPECT_EQ(decoded, (std::vector<uint32_t>{5, 27, 0, 12}));

  Harness e;
  StagedColumn t;
  // With payloads elided, the lanes are staged but there is no arena section and arena_used is 0.
  ASSERT_TRUE(e.run(string_column(values, {}, VARCHAR, true), &t).ok());
  EXPECT_EQ(e.kinds(t), (std::vector<uint16_t>{6, 7, 8, 9}));
  EXPECT_EQ(t.payloads_elided, 1);
  EXPECT_EQ(t.arena_used, 0u);
}

// ---------------------------------------------------------------------------
// Read acceleration: ordering, zone maps, bloom filters.

TEST(ColumnStaging, OrderedColumnIsDeltaEncodedDictionary) {
  Harness h;
  h.options.read_acceleration = true;
  StagedColumn s;
  // Three distinct values, 300, 500 and 900, so the dictionary holds 3 INT64 values (24 plain
  // bytes, delta-encoded), and the five rows become a kind 2 selection.
  ASSERT_TRUE(h.run(int64_column({500, 300, 500, 300, 900}), &s).ok());
  EXPECT_EQ(s.value_order, 1);
  EXPECT_EQ(s.data_length, 3u);
  EXPECT_EQ(s.vector_flags & 0x0C, 0x0C);
  EXPECT_EQ(s.selection_kind, 2);
  EXPECT_EQ(h.kinds(s), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(h.entry(s, 1).encoding, 2);
  EXPECT_EQ(h.entry(s, 1).plain, 24u);
  EXPECT_EQ(h.entry(s, 2).encoding, 1);
  EXPECT_TRUE(s.statistics_computed);
  EXPECT_EQ(s.statistics.ndv, 3u);
  EXPECT_EQ(s.statistics.flags & 0xC0, 0xC0);
  EXPECT_EQ(s.statistics.min_ordinal, 300);
  EXPECT_EQ(s.statistics.max_ordinal, 900);
  // The sketch is fed the batch's own rows.
  EXPECT_EQ(h.nodes[0].sketch.hashes.size(), 3u);
}

// An ordered column takes its statistics, zone map and sketch from its
// distinct values and codes; each must equal what the batch's own rows give.
TEST(ColumnStaging, OrderedColumnsAccelerateLikeTheirRows) {
  // With zones of 8192 rows, 20000 rows make 8192 + 8192 + 3616, which is three zones.
  constexpr uint32_t kRows = 20000;  // three zones, past the sample
  const std::vector<std::string> words = {"",
                                          "a",
                                          "ab",
                                          "abcdefgh",
                                          "zzzzzzzzzzzz",
                                          "abcdefghijklm",
                                          "abcdefghijklmnop",
                                          "abcdefghijklmnopq-long-tail",
                                          "abcdefghijklmnopq-long-tale",
                                          "m",
                                          "mmmmmmmmmmmmmmmmmmmm"};
  // Includes -0.0 next to 0.0, and NaN, to test how the ordering handles them.
  const std::vector<double> reals = {1.5, -0.0, 0.0, -2.25, std::numeric_limits<double>::quiet_NaN(), 1e300, -1e-300};
  std::mt19937 rng(7);
  std::vector<uint32_t> pick(kRows);
  for (uint32_t& k : pick) k = static_cast<uint32_t>(rng() % 1000);
  // Makes rows 0, step, 2·step, … null; step 0 leaves every row valid.
  auto valid_every = [&](uint32_t step) {
    std::vector<uint8_t> valid(kRows, 1);
    if (step != 0)
      for (uint32_t i = 0; i < kRows; i += step) valid[i] = 0;
    return valid;
  };
  std::vector<std::string> texts(kRows);
  std::vector<double> doubles(kRows);
  std::vector<int64_t> ints(kRows);
  // The least value sits on the rows that the null cases make null, and in
  // the dictionary the least valid value only in the first zone, so a null
  // row read as its code (0, the least value) shows in the extremes.
  for (uint32_t i = 0; i < kRows; ++i) {
    // Every 7th text is the empty string and every 3rd double is -1e308, which are the rows
    // valid_every(7) and valid_every(3) null.
    texts[i] = i % 7 == 0 ? words[0] : words[1 + pick[i] % (words.size() - 1)];
    doubles[i] = i % 3 == 0 ? -1e308 : reals[pick[i] % reals.size()];
    ints[i] = static_cast<int64_t>(pick[i] % 13) * 1000003 - 6000000;
  }
  std::vector<uint32_t> codes(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    if (i % 5 == 0) {
      // Code 1 (-4, the least value) sits on every 5th row, which valid_every(5) nulls. Code 4
      // (value 1, the least valid value) appears only in the first zone, and the duplicate 9 at
      // codes 0 and 2 tests a dictionary with repeats.
      codes[i] = 1;
    } else {
      codes[i] =
          i < kZoneRows ? std::vector<uint32_t>{0, 2, 3, 4}[pick[i] % 4] : std::vector<uint32_t>{0, 2, 3}[pick[i] % 3];
    }
  }

  struct Case {
    const char* what;
    CxxColumn column;
  };
  const std::vector<Case> cases = {
      {"strings", string_column(texts)},
      {"strings with nulls", string_column(texts, valid_every(7))},
      {"doubles with nulls", test::fixed_column(FLOAT64, doubles, valid_every(3))},
      {"integers", int64_column(ints)},
      {"integer dictionary with nulls",
       test::dict_column(INT64, std::vector<int64_t>{9, -4, 9, 70, 1}, codes, valid_every(5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZarnelVector& v = c.column.vector;
    Harness h;
    h.options.read_acceleration = true;
    StagedColumn s;
    ASSERT_TRUE(h.run(c.column, &s).ok());
    ASSERT_EQ(s.value_order, 1);

    ColumnStatistics rows;
    // Oracle: statistics computed straight from the rows, without ordering.
    ASSERT_TRUE(compute_statistics(v, nullptr, "c", &rows, nullptr, 0).ok());
    EXPECT_EQ(s.statistics.null_count, rows.null_count);
    EXPECT_EQ(s.statistics.flags & ~0xC0u, rows.flags);
    EXPECT_EQ(s.statistics.min_ordinal, rows.min_ordinal);
    EXPECT_EQ(s.statistics.max_ordinal, rows.max_ordinal);

    zarnel::RowHashSketch sketch;
    ASSERT_TRUE(sketch_add_rows(v, &sketch).ok());
    EXPECT_LT(sketch.hashes.size(), 32u);  // every distinct hash is compared
    EXPECT_EQ(h.nodes[s.node].sketch.hashes, sketch.hashes);

    const std::vector<uint8_t> zone = h.bytes(s.node, h.entry(s, 258));
    // An 8-byte header plus 16 bytes (min and max) per zone: 8 + 48 = 56 bytes for three zones.
    ASSERT_EQ(zone.size(), 8u + 16 * 3);
    for (uint32_t z = 0; z < 3; ++z) {
      int64_t lo = 0, hi = 0;
      // The last zone covers rows 16384 to 20000.
      ASSERT_TRUE(ordinal_range(v, z * kZoneRows, std::min(kRows, (z + 1) * kZoneRows), &lo, &hi));
      EXPECT_EQ(load_i64(zone.data() + 8 + 16 * z), lo) << z;
      EXPECT_EQ(load_i64(zone.data() + 16 + 16 * z), hi) << z;
    }
  }
}

TEST(ColumnStaging, ZoneMaps) {
  struct Case {
    uint32_t rows;
    uint32_t zones;
  };
  // 8192 rows is not more than kZoneRows, so there is no zone map; 8193 rows make two zones, the
  // second holding one row.
  for (const Case& c : std::vector<Case>{{8192, 0}, {8193, 2}}) {
    SCOPED_TRACE(c.rows);
    std::vector<int64_t> values(c.rows);
    std::vector<uint8_t> valid(c.rows, 1);
    for (uint32_t i = 0; i < c.rows; ++i) values[i] = static_cast<int64_t>(i) * 2;
    valid[c.rows - 1] = 0;  // the last zone of 8193 rows has no valid row
    Harness h;
    h.options.read_acceleration = true;
    StagedColumn s;
    ASSERT_TRUE(h.run(int64_column(values, valid), &s).ok());
    if (c.zones == 0) {
      EXPECT_TRUE(h.kinds(s, true).empty());
      continue;
    }
    ASSERT_EQ(h.kinds(s, true), (std::vector<uint16_t>{258}));
    const std::vector<uint8_t> zone = h.bytes(s.node, h.entry(s, 258));
    ASSERT_EQ(zone.size(), 8u + 16 * c.zones);
    // The header holds the rows per zone and then the number of zones.
    EXPECT_EQ(load_u32(zone.data()), 8192u);
    EXPECT_EQ(load_u32(zone.data() + 4), 2u);
    // Zone 0 spans values 0 to 8191 × 2 = 16382.
    EXPECT_EQ(load_i64(zone.data() + 8), 0);
    EXPECT_EQ(load_i64(zone.data() + 16), 8191 * 2);
    // A zone with no valid row has min INT64_MAX and max INT64_MIN, an empty range.
    EXPECT_EQ(load_i64(zone.data() + 24), INT64_MAX);
    EXPECT_EQ(load_i64(zone.data() + 32), INT64_MIN);
  }
}

TEST(ColumnStaging, BloomFiltersByName) {
  struct Case {
    std::vector<std::string> bloom_columns;
    bool top;
    bool element;
  };
  // An empty list filters every string column, the element included. Otherwise the full name must
  // match: "s" matches only the top column, "s.element" only the element, and "other" neither.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{"s"}, true, false},
      {{"s.element"}, false, true},
      {{"other"}, false, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.options.read_acceleration = true;
    h.options.bloom_columns = c.bloom_columns;
    StagedColumn s;
    // Two ARRAY rows of one string each.
    ASSERT_TRUE(h.run(test::array_column({0, 1, 2}, string_column({"x", "y"})), &s, "s").ok());
    // The ARRAY itself is no string column and never gets a filter.
    EXPECT_TRUE(h.kinds(s, true).empty());
    EXPECT_EQ(h.kinds(s.children[0], true), c.element ? std::vector<uint16_t>{256} : std::vector<uint16_t>{});
    Harness top;
    top.options = h.options;
    StagedColumn t;
    // A separate Harness stages a top-level string column named "s" under the same options.
    ASSERT_TRUE(top.run(string_column({"x", "y"}), &t, "s").ok());
    EXPECT_EQ(top.kinds(t, true), c.top ? std::vector<uint16_t>{256} : std::vector<uint16_t>{});
  }
}

// A vector without rows keeps no values, so its chunk gets no filter for
// the values its input still carried.
TEST(ColumnStaging, NoBloomFilterForAVectorWithoutRows) {
  Harness h;
  h.options.read_acceleration = true;
  CxxColumn c = string_column({"held by no row", "nor this"});
  c.vector.length = 0;
  c.vector.flags = 0;
  StagedColumn s;
  ASSERT_TRUE(h.run(c, &s, "s").ok());
  EXPECT_EQ(s.data_length, 0u);
  EXPECT_EQ(s.slot_count, 0u);
  EXPECT_TRUE(h.kinds(s, true).empty());
}

// ---------------------------------------------------------------------------
// The tovik side of the KMV sketch.

TEST(SketchAddRows, RefusesWhatCannotBeHashed) {
  const std::string message =
      "sketch_add_rows: this column's type has no Vector.hash() kernel or its string payloads are elided";
  // Pins the exact message, its length included.
  ASSERT_EQ(message.size(), 97u);
  CxxColumn null_data = string_column({"a"});
  null_data.vector.data = nullptr;
  // Offsets {0} give an ARRAY of zero rows over an empty element column; it is still refused.
  CxxColumn empty_array = test::array_column({0}, int64_column({}));
  test::ColumnParts fixed;
  fixed.type = FIXED2N_T102;
  fixed.values = {1, 2};
  fixed.data_length = 1;
  const std::vector<CxxColumn> refused = {
      string_column({"a string longer than twelve"}, {}, VARCHAR, true),
      null_data,
      test::array_column({0, 1}, int64_column({1})),
      test::make_column(std::move(fixed)),
      empty_array,
  };
  // Each refused vector fails sketch_supported, returns code 10 with the message, and leaves the
  // seeded hashes {1, 2} untouched.
  for (const CxxColumn& c : refused) {
    zarnel::RowHashSketch sketch;
    sketch.hashes = {1, 2};
    EXPECT_FALSE(sketch_supported(c.vector));
    Status st = sketch_add_rows(c.vector, &sketch);
    EXPECT_EQ(st.code, 10);
    EXPECT_EQ(st.message, message);
    EXPECT_EQ(sketch.hashes, (std::vector<uint64_t>{1, 2}));
  }
  zarnel::RowHashSketch sketch;
  // An empty column is accepted and adds nothing.
  EXPECT_TRUE(sketch_add_rows(int64_column({}).vector, &sketch).ok());
  EXPECT_TRUE(sketch.hashes.empty());
  // Two null rows add a single hash.
  EXPECT_TRUE(sketch_add_rows(int64_column({0, 0}, {0, 0}).vector, &sketch).ok());
  EXPECT_EQ(sketch.hashes, (std::vector<uint64_t>{0x73d59cff8f94d86cull}));
}

}  // namespace
}  // namespace tovik
