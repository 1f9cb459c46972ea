// Reading version-3 row groups end to end: files composed by the test
// composer (independent of the writer), opened, and read back into batches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/changing_bytes.h"
#include "tests/support/v3_composer.h"
#include "tovik/src/read/build.h"
#include "tovik/src/read/v3_directory.h"
#include "tovik/src/read/v3_reader.h"
#include "zarnel/tables.h"

namespace tovik::v3 {
namespace {

using test::ChunkSpec;
using test::Composition;
using test::FileSpec;
using test::NodeSpec;
using test::SectionSpec;

// Composes version-3 files through the test composer from columns generated here, opens them, and
// checks that reads return exactly what was composed. make_column builds a column's content for
// one type family and selection shape, to_chunk turns that content into the sections of one chunk
// under a chosen encoding and codec, and expect_column compares a built vector with the Column it
// came from. The parameterised matrix runs every family through each shape, encoding and codec
// over two row groups. Further tests cover large bit-packed sections with trailing bytes, column
// name resolution, option errors, unattached directories, row group metadata and oversized row
// groups. The section ids below are shared by all of them, and string slot lanes take kLane0
// through kLane0 + 3.
constexpr uint16_t kData = 1, kSel = 2, kValid = 3, kArena = 5, kLane0 = 6;

// ---------------------------------------------------------------------------
// Composed columns: what a chunk holds, independent of how it is stored.

struct Family {
  // Also used as the node name and as the column name a read reports, so the matrix can match
  // names by index.
  const char* name;
  uint32_t type;
  // Width 0 sends make_column to the BOOL, string or ARRAY branch, and it makes to_chunk store the
  // data section PLAIN whatever encoding was asked for.
  uint32_t width;  // bytes per fixed-width value; 0 for the types with their own layout
  // When set, the node is given a logical record, and the matrix expects the read column's owner
  // to carry one.
  bool logical;
};

// Every assigned physical type.
const Family kFamilies[] = {
    {"int8", INT8, 1, false},           {"int16", INT16, 2, false},           {"int32", INT32, 4, false},
    {"int64", INT64, 8, false},         {"int64_t5", INT64_T5, 8, true},      {"float32", FLOAT32, 4, false},
    {"float64", FLOAT64, 8, false},     {"int32_t30", INT32_T30, 4, false},   {"int64_t40", INT64_T40, 8, true},
    {"int32_t41", INT32_T41, 4, true},  {"int64_t42", INT64_T42, 8, true},    {"interval", INTERVAL, 16, false},
    {"bool", BOOL, 0, false},           {"varchar", VARCHAR, 0, false},       {"string_t63", STRING_T63, 0, false},
    {"varbinary", VARBINARY, 0, false}, {"string_t65", STRING_T65, 0, false}, {"array", ARRAY, 0, false},
    {"null", NULL_T101, 0, false},      {"fixed2n", FIXED2N_T102, 6, true},   {"int128", INT128_T103, 16, true},
    {"uint8", UINT8, 1, false},         {"uint16", UINT16, 2, false},         {"uint32", UINT32, 4, false},
    {"uint64", UINT64, 8, false},
};
// Logical dimension given only to the FIXED2N_T102 node and expected back from it; every other
// logical family gets and expects 0.
constexpr uint32_t kFixed2nDimension = 3;

// Valued as the selection kinds they are stored as.
enum class Shape : uint8_t { kConstant = 0, kIdentity = 1, kStored = 2 };
// Number of physical values in a kStored column; codes cycle through them with a step of 7.
constexpr uint32_t kStoredValues = 37;

// A column's content before storage: codes select a physical value for each row, and data_length
// counts the physical values that data or strings hold.
struct Column {
  uint32_t type = 0;
  Shape shape = Shape::kIdentity;
  uint32_t length = 0;
  uint32_t data_length = 0;
  // kIdentity gives i, kConstant gives 0, and kStored gives (i * 7 + seed) % 37.
  std::vector<uint32_t> codes;       // one per row
  // Fixed-width values packed back to back, one bit per value for BOOL, or length + 1 int32
  // offsets for ARRAY; empty for strings and NULL_T101.
  std::vector<uint8_t> data;         // data section's plain bytes (fixed, BOOL, ARRAY offsets)
  std::vector<uint8_t> validity;     // (length + 7) / 8 bytes
  std::vector<std::string> strings;  // string types: one per physical value
  std::vector<Column> child;         // ARRAY: the element column
};

// Output depends only on the family, shape, row count and seed, so the matrix can regenerate what
// it composed and compare it with what is read.
Column make_column(const Family& f, Shape shape, uint32_t rows, uint32_t seed) {
  Column c;
  c.type = f.type;
  c.shape = shape;
  c.length = rows;
  // Example: 1200 rows give data_length 1200 for kIdentity, 1 for kConstant and 37 for kStored.
  c.data_length = shape == Shape::kIdentity ? rows : shape == Shape::kConstant ? 1 : kStoredValues;
  for (uint32_t i = 0; i < rows; ++i) {
    // With seed 11, row 5 of a kStored column selects (35 + 11) % 37 = 9.
    c.codes.push_back(shape == Shape::kIdentity ? i : shape == Shape::kConstant ? 0 : (i * 7 + seed) % kStoredValues);
  }
  c.validity.assign((rows + 7) / 8, 0);
  for (uint32_t i = 0; i < rows; ++i) {
    // Every row with i % 5 == 3 is null, so the first byte holds all bits except bit 3, which is
    // 0xF7.
    if (i % 5 != 3) c.validity[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  const uint32_t n = c.data_length;
  if (f.width > 0) {
    // Small steps: every encoding and codec finds something to take.
    c.data.resize(uint64_t{n} * f.width);
    for (uint32_t j = 0; j < n; ++j) {
      // Value j is j * 3 + seed, so neighbouring values differ by 3, which gives the bit-pack and
      // delta encodings small widths to work with.
      const uint64_t v = uint64_t{j} * 3 + seed;
      for (uint32_t b = 0; b < f.width; ++b)
        c.data[uint64_t{j} * f.width + b] = static_cast<uint8_t>(v >> (8 * (b % 8)));
    }
  } else if (f.type == BOOL) {
    c.data.assign((n + 7) / 8, 0);
    for (uint32_t j = 0; j < n; ++j) {
      // A value is true when (j + seed) % 3 == 0; with seed 0 that is values 0, 3, 6 and so on.
      if ((j + seed) % 3 == 0) c.data[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    }
  } else if (is_string_type(f.type)) {
    for (uint32_t j = 0; j < n; ++j) {
      char buf[64];
      // Every fourth value is a long text of more than 12 characters, so it is laid out in the
      // arena, and the rest are short "s<number>" texts that can sit inline.
      if (j % 4 == 0) {
        std::snprintf(buf, sizeof buf, "a long value, number %05u of seed %u", j, seed);
      } else {
        std::snprintf(buf, sizeof buf, "s%u", (j + seed) % 50);
      }
      c.strings.push_back(buf);
    }
  } else if (f.type == ARRAY) {
    // Offsets over an element column, two elements a row but none in every
    // third row.
    std::vector<int32_t> offsets = {0};
    // Row i adds two elements unless i % 3 == 2: for 3 rows the offsets are 0, 2, 4, 4, and 1200
    // rows give 1600 elements.
    for (uint32_t i = 0; i < rows; ++i) offsets.push_back(offsets.back() + (i % 3 == 2 ? 0 : 2));
    c.data.resize(offsets.size() * 4);
    std::memcpy(c.data.data(), offsets.data(), c.data.size());
    // The elements are an identity INT32 column (kFamilies[2]) as long as the last offset, seeded
    // one above the parent.
    c.child.push_back(make_column(kFamilies[2], Shape::kIdentity, static_cast<uint32_t>(offsets.back()), seed + 1));
  }
  return c;
}

std::vector<uint8_t> u32_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(words.size() * 4);
  // The guard keeps memcpy off an empty vector's data pointer; words are copied in native byte
  // order.
  if (!out.empty()) std::memcpy(out.data(), words.data(), out.size());
  return out;
}

// Slots and arena of a string column, as a writer lays them out.
void string_layout(const Column& c, std::vector<uint32_t> lanes[4], std::vector<uint8_t>* arena) {
  for (const std::string& s : c.strings) {
    uint32_t slot[4] = {static_cast<uint32_t>(s.size()), 0, 0, 0};
    // Inline strings copy their bytes into words 1 to 3 and leave the rest zero; word 0 always
    // holds the length.
    if (s.size() <= StringSlot::kInlineMax) {
      std::memcpy(&slot[1], s.data(), s.size());
    } else {
      // Longer strings keep their first four bytes in word 1 with the first byte highest, word 3
      // holds the offset into the arena, and word 2 stays 0.
      slot[1] = uint32_t{uint8_t(s[0])} << 24 | uint32_t{uint8_t(s[1])} << 16 | uint32_t{uint8_t(s[2])} << 8 |
                uint32_t{uint8_t(s[3])};
      slot[3] = static_cast<uint32_t>(arena->size());
      arena->insert(arena->end(), s.begin(), s.end());
    }
    for (int k = 0; k < 4; ++k) lanes[k].push_back(slot[k]);
  }
}

// The chunk of one column in one row group; an ARRAY's element chunk goes to
// *child_chunk.
ChunkSpec to_chunk(const Family& f, const Column& c, Encoding encoding, Codec codec, ChunkSpec* child_chunk) {
  // Length, data_length and selection kind come straight from the Column; the shape's numeric
  // value is the stored selection kind.
  ChunkSpec chunk;
  chunk.record.length = c.length;
  chunk.record.data_length = c.data_length;
  chunk.record.selection_kind = static_cast<uint8_t>(c.shape);
  // Only identity chunks are flagged; expect_column then expects flags 3 for them and 0 for every
  // other shape.
  chunk.record.vector_flags = c.shape == Shape::kIdentity ? (SEL_IDENTITY | SEL_PERMUTATION) : 0;
  if (is_string_type(c.type)) {
    std::vector<uint32_t> lanes[4];
    std::vector<uint8_t> arena;
    string_layout(c, lanes, &arena);
    // Each lane is passed the requested encoding with 4-byte items, so lanes bit-pack and
    // delta-encode when the case asks for it.
    for (int k = 0; k < 4; ++k) {
      chunk.required.push_back(test::encoded_section(kLane0 + k, u32_bytes(lanes[k]), encoding, codec, 4));
    }
    // An arena section is added only when some string was too long to sit inline, and it is always
    // PLAIN.
    if (!arena.empty()) chunk.required.push_back(test::encoded_section(kArena, arena, Encoding::PLAIN, codec));
    chunk.record.slot_count = c.strings.size();
    // Used and reserved arena bytes are both set to the arena's exact size.
    chunk.record.arena_used = chunk.record.arena_bytes = arena.size();
  } else if (c.type != NULL_T101) {
    // Only 4-byte items bit-pack; delta takes 4- and 8-byte items.
    const bool encodable = (encoding == Encoding::BITPACK && f.width == 4) ||
                           (encoding == Encoding::DELTA_BITPACK && (f.width == 4 || f.width == 8));
    chunk.required.push_back(
        test::encoded_section(kData, c.data, encodable ? encoding : Encoding::PLAIN, codec, f.width));
  }
  // Every chunk carries a PLAIN validity section, NULL_T101 included, and it is the only section a
  // NULL_T101 chunk has.
  chunk.required.push_back(test::encoded_section(kValid, c.validity, Encoding::PLAIN, codec));
  // A selection section exists only for kStored; identity and constant selections are implied by
  // the selection kind.
  if (c.shape == Shape::kStored) {
    chunk.required.push_back(test::encoded_section(kSel, u32_bytes(c.codes), encoding, codec, 4));
  }
  // The element chunk is always INT32, so the nullptr given for its own child is never written
  // through.
  if (c.type == ARRAY) *child_chunk = to_chunk(kFamilies[2], c.child[0], encoding, codec, nullptr);
  return chunk;
}

// Checks a built vector against the column it was composed from.
void expect_column(const Column& c, const ZarnelVector& v, const VectorOwner& owner, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(v.type, c.type);
  ASSERT_EQ(v.length, c.length);
  ASSERT_EQ(v.data_length, c.data_length);
  // Identity columns expect flags 3 and other shapes expect 0, matching the flags to_chunk
  // records.
  EXPECT_EQ(v.flags, c.shape == Shape::kIdentity ? 3 : 0);
  for (uint32_t i = 0; i < c.length; ++i) {
    // Checked row by row, so a constant selection must read back as all zeros and an identity
    // selection as 0, 1, 2 and so on.
    ASSERT_EQ(v.selection[i], c.codes[i]) << "row " << i;
  }
  ASSERT_NE(v.validity, nullptr);
  EXPECT_EQ(0, std::memcmp(v.validity, c.validity.data(), c.validity.size()));
  if (is_string_type(c.type)) {
    const auto* sd = static_cast<const StringData*>(v.data);
    ASSERT_EQ(sd->slot_count, c.strings.size());
    EXPECT_EQ(sd->validity, v.validity);
    EXPECT_EQ(sd->payloads_elided, 0);
    EXPECT_EQ(sd->type, c.type);
    for (size_t j = 0; j < c.strings.size(); ++j) {
      const StringSlot& s = sd->slots[j];
      // Each slot's payload is resolved against the arena and must equal the composed text,
      // whether the text was inline or stored in the arena.
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(s.payload(sd->arena)), s.length()), c.strings[j]);
    }
  } else if (c.type == NULL_T101) {
    EXPECT_EQ(v.data, nullptr);
  } else {
    // Non-string types compare their data bytes in full, which for ARRAY means the offsets.
    EXPECT_EQ(0, std::memcmp(v.data, c.data.data(), c.data.size()));
  }
  if (c.type == ARRAY) {
    ASSERT_NE(owner.child, nullptr);
    // The element column is checked recursively through the owner's child, with ".element" added
    // to the trace.
    expect_column(c.child[0], owner.child->vector, *owner.child, where + ".element");
  }
}

// One matrix cell: the selection shape shared by every column, and the encoding and codec handed
// to each section that accepts them.
struct ReadCase {
  Shape shape;
  Encoding encoding;
  Codec codec;
};

class RowGroupMatrix : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RowGroupMatrix, EveryTypeFamilyReadsBackAsComposed) {
  const ReadCase k = GetParam();
  // Two row groups of unequal size, with seeds 0 and 11, so the groups hold different values.
  const std::vector<uint64_t> rows = {1200, 700};
  FileSpec spec;
  spec.row_counts = rows;
  std::vector<std::vector<Column>> composed(rows.size());
  for (const Family& f : kFamilies) {
    NodeSpec node;
    node.name = f.name;
    node.type = f.type;
    node.has_logical = f.logical;
    // Every node gets logical kind 3, but only families marked logical set has_logical, so only
    // those are expected to carry it back.
    node.logical.kind = 3;
    node.logical.dimension = f.type == FIXED2N_T102 ? kFixed2nDimension : 0;
    NodeSpec element;
    element.name = std::string(f.name) + ".element";
    element.type = INT32;
    for (size_t r = 0; r < rows.size(); ++r) {
      // composed[r] keeps every family in kFamilies order, which is also the column order the
      // reads are checked against.
      composed[r].push_back(make_column(f, k.shape, static_cast<uint32_t>(rows[r]), static_cast<uint32_t>(r * 11)));
      ChunkSpec child;
      node.chunks.push_back(to_chunk(f, composed[r].back(), k.encoding, k.codec, &child));
      element.chunks.push_back(child);
    }
    // Each family fills an element node with chunks, but only ARRAY attaches it; for the others
    // the default child chunks are discarded.
    if (f.type == ARRAY) node.children.push_back(element);
    spec.columns.push_back(node);
  }
  const Composition c = test::compose(spec);
  FileMetadata metadata;
  ReaderState state;
  const Status opened = test::open_composed(c, &metadata, &state);
  ASSERT_TRUE(opened.ok()) << opened.message;

  // The codec (and, for the larger sections, the encoding) was really used.
  size_t compressed = 0, encoded = 0;
  for (const test::DirectoryImage& d : c.directories) {
    for (const SectionEntry& e : d.sections) {
      compressed += e.codec != 0;
      encoded += e.encoding != 0;
    }
  }
  // Counts directory entries with a nonzero codec or encoding; with PLAIN no entry may be encoded,
  // and with kNone none may be compressed.
  EXPECT_EQ(compressed > 0, k.codec != Codec::kNone);
  EXPECT_EQ(encoded > 0, k.encoding != Encoding::PLAIN);

  // One range covering the whole file, starting at offset 0, so every section resolves.
  const chunk::ByteSource source({{0, c.file.size(), c.file.data()}});
  for (uint32_t r = 0; r < rows.size(); ++r) {
    CxxMorsel morsel;
    const Status s = read_row_group(state, source, r, ReadOptions(), &morsel);
    ASSERT_TRUE(s.ok()) << s.message;
    // A read with default options returns every top-level column, in family order.
    ASSERT_EQ(morsel.columns.size(), std::size(kFamilies));
    for (size_t i = 0; i < std::size(kFamilies); ++i) {
      EXPECT_EQ(morsel.names[i], kFamilies[i].name);
      const CxxColumn& col = morsel.columns[i];
      expect_column(composed[r][i], col.vector, *col.owner,
                    std::string(kFamilies[i].name) + " rg " + std::to_string(r));
      if (kFamilies[i].logical) {
        ASSERT_NE(col.owner->logical, nullptr);
        EXPECT_EQ(col.owner->logical->kind, 3);
        EXPECT_EQ(col.owner->logical->dimension, kFamilies[i].type == FIXED2N_T102 ? kFixed2nDimension : 0u);
      } else {
        EXPECT_EQ(col.owner->logical, nullptr);
      }
    }

    // Length-only reads of the two types that allow them.
    ReadOptions lengths;
    // Both names pick string types, and each gets a length_only entry of 1 in the same position.
    lengths.columns = {"varbinary", "varchar"};
    lengths.length_only = {1, 1};
    CxxMorsel short_read;
    ASSERT_TRUE(read_row_group(state, source, r, lengths, &short_read).ok());
    for (const CxxColumn& col : short_read.columns) {
      const auto* sd = static_cast<const StringData*>(col.vector.data);
      EXPECT_EQ(sd->payloads_elided, 1);
      EXPECT_EQ(sd->arena, nullptr);
      // Both columns were built from the same shape, row count and seed, so their strings are the
      // same.
      const Column& want = composed[r][13];  // the varchar column; varbinary holds the same strings
      ASSERT_EQ(sd->slot_count, want.strings.size());
      for (size_t j = 0; j < want.strings.size(); ++j) {
        EXPECT_EQ(sd->slots[j].length(), want.strings[j].size());
        // Only texts longer than 12 bytes are expected to report kElidedOffset, while every slot
        // still reports its length.
        if (want.strings[j].size() > 12) {
          EXPECT_EQ(sd->slots[j].offset(), StringSlot::kElidedOffset);
        }
      }
    }
  }
}

// Every shape with every encoding with every codec: 3 × 3 × 3 = 27 cases.
std::vector<ReadCase> all_read_cases() {
  std::vector<ReadCase> out;
  for (Shape shape : {Shape::kIdentity, Shape::kConstant, Shape::kStored}) {
    for (Encoding encoding : {Encoding::PLAIN, Encoding::BITPACK, Encoding::DELTA_BITPACK}) {
      for (Codec codec : {Codec::kNone, Codec::kZstd, Codec::kLz4}) out.push_back({shape, encoding, codec});
    }
  }
  return out;
}

std::string case_name(const ::testing::TestParamInfo<ReadCase>& info) {
  // Each array is indexed by the enum's underlying value, so its order must follow the enum
  // values; Shape runs Constant 0, Identity 1, Stored 2.
  static const char* shapes[] = {"Constant", "Identity", "Stored"};
  static const char* encodings[] = {"Plain", "Bitpack", "Delta"};
  static const char* codecs[] = {"NoCodec", "Zstd", "Lz4"};
  return std::string(shapes[static_cast<int>(info.param.shape)]) + encodings[static_cast<int>(info.param.encoding)] +
         codecs[static_cast<int>(info.param.codec)];
}

INSTANTIATE_TEST_SUITE_P(Shapes, RowGroupMatrix, ::testing::ValuesIn(all_read_cases()), case_name);

// A bit-packed section without codec may hold bytes past its packed codes.
// From 64 KiB its checksum is taken run by run as it is unpacked (a data
// section, a slot lane read in one pass with the others, a slot lane read on
// its own): the bytes past the codes are hashed too, and the section reads.
TEST(ReadRowGroup, LargeBitPackedSectionsWithBytesPastTheirCodesRead) {
  // At 20000 values of 27 bits, the packed int32 section takes about 67500 bytes, past the 64 KiB
  // that the lambda below requires.
  constexpr uint32_t kRows = 20000;
  const Family& int32 = kFamilies[2];
  const Family& varchar = kFamilies[13];
  ASSERT_EQ(int32.type, INT32);
  ASSERT_EQ(varchar.type, VARCHAR);
  std::mt19937 rng(15);
  // 27-bit values; strings of 4 to 20 letters, whose first four bytes make
  // lane 1 31 bits wide.
  Column numbers = make_column(int32, Shape::kIdentity, kRows, 0);
  for (uint32_t j = 0; j < kRows; ++j) {
    // Shifting out 5 of the 32 random bits leaves values that need 27 bits, so the packed codes
    // stay large.
    const uint32_t v = static_cast<uint32_t>(rng()) >> 5;
    std::memcpy(&numbers.data[uint64_t{j} * 4], &v, 4);
  }
  Column strings = make_column(varchar, Shape::kIdentity, kRows, 0);
  for (std::string& text : strings.strings) {
    // Lengths 4 to 20 of letters 'a' to 'z'; each word-1 value then has a high byte from 0x61 to
    // 0x7A, which needs 31 bits.
    text.assign(4 + rng() % 17, ' ');
    for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
  }
  // 37 bytes of 0x5A appended after a section's packed codes.
  const std::vector<uint8_t> past_the_codes(37, 0x5A);
  // Checks that the section was really bit-packed without a codec and is at least 64 KiB, then
  // appends the extra bytes to its stored form.
  auto lengthened = [&](SectionSpec* section) {
    ASSERT_EQ(section->encoding, static_cast<uint8_t>(Encoding::BITPACK));
    ASSERT_EQ(section->codec, 0);
    ASSERT_GE(section->stored.size(), size_t{1} << 16);
    section->stored.insert(section->stored.end(), past_the_codes.begin(), past_the_codes.end());
  };

  FileSpec spec;
  spec.row_counts = {kRows};
  std::vector<const Column*> composed;
  ChunkSpec unused;
  NodeSpec node;
  node.name = "numbers";
  node.type = INT32;
  node.chunks = {to_chunk(int32, numbers, Encoding::BITPACK, Codec::kNone, &unused)};
  // required[0] is the numbers' data section.
  lengthened(&node.chunks[0].required[0]);
  spec.columns.push_back(node);
  composed.push_back(&numbers);
  for (const char* name : {"strings", "strings, lane 0 under zstd"}) {
    node.name = name;
    node.type = VARCHAR;
    node.chunks = {to_chunk(varchar, strings, Encoding::BITPACK, Codec::kNone, &unused)};
    // required[1] is lane 1, the lane that holds each string's leading bytes.
    lengthened(&node.chunks[0].required[1]);
    // True on the second pass, when numbers and the first string column are already in spec.
    if (spec.columns.size() == 2) {
      // The lanes are then read one at a time.
      std::vector<uint32_t> lengths;
      for (const std::string& text : strings.strings) lengths.push_back(static_cast<uint32_t>(text.size()));
      // Lane 0 is replaced with the plain lengths under zstd, so this column's lanes differ in
      // codec; lane 1 is still the lengthened bit-packed section.
      node.chunks[0].required[0] = test::encoded_section(kLane0, u32_bytes(lengths), Encoding::PLAIN, Codec::kZstd);
      ASSERT_EQ(node.chunks[0].required[0].codec, static_cast<uint8_t>(Codec::kZstd));
    }
    spec.columns.push_back(node);
    composed.push_back(&strings);
  }
  const Composition c = test::compose(spec);
  FileMetadata metadata;
  ReaderState state;
  const Status opened = test::open_composed(c, &metadata, &state);
  ASSERT_TRUE(opened.ok()) << opened.message;
  // Each column on its own, so that each path answers for itself; over
  // bytes that may change, every run, the bytes past the codes included, is
  // hashed in a copy and nothing where it lies.
  std::vector<uint8_t> file = c.file;
  // Each column is read twice: once from bytes used in place and once from bytes flagged as liable
  // to change.
  for (bool may_change : {false, true}) {
    SCOPED_TRACE(may_change ? "bytes may change" : "bytes used in place");
    const chunk::ByteSource source({{0, file.size(), file.data()}}, may_change);
    for (size_t i = 0; i < composed.size(); ++i) {
      ReadOptions pick;
      pick.columns = {spec.columns[i].name};
      CxxMorsel morsel;
      // The watcher is built fresh for each read, so its counts cover only that read.
      test::BufferChanger watch(file.data(), file.size());
      const Status s = read_row_group(state, source, 0, pick, &morsel);
      EXPECT_TRUE(s.ok()) << s.message;
      // A failed read is reported and skipped, so the other columns and passes are still checked.
      if (!s.ok()) continue;
      if (may_change) {
        // With changing bytes no checksum may be taken in place; the message gives the total
        // checksum count.
        EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
      }
      ASSERT_EQ(morsel.columns.size(), 1u);
      expect_column(*composed[i], morsel.columns[0].vector, *morsel.columns[0].owner, spec.columns[i].name);
    }
  }
}

// ---------------------------------------------------------------------------
// Column resolution and the read operations

// An ARRAY column (nodes 0 and 1) and an INT64 column (node 2), two row
// groups of 3 and 2 rows.
Composition array_and_int64() {
  FileSpec spec;
  spec.row_counts = {3, 2};
  NodeSpec list;
  list.name = "list";
  list.type = ARRAY;
  NodeSpec element;
  element.name = "list.element";
  element.type = INT64;
  for (uint32_t rows : {3u, 2u}) {
    ChunkSpec chunk;
    // Identity selection (kind 1) and one offset step per row, so row i holds only element i.
    chunk.record.length = chunk.record.data_length = rows;
    chunk.record.selection_kind = 1;
    std::vector<int32_t> offsets(rows + 1);
    for (uint32_t i = 0; i <= rows; ++i) offsets[i] = static_cast<int32_t>(i);
    std::vector<uint8_t> bytes(offsets.size() * 4);
    std::memcpy(bytes.data(), offsets.data(), bytes.size());
    chunk.required.push_back(test::plain_section(kData, bytes));
    list.chunks.push_back(chunk);
    std::vector<int64_t> values(rows);
    // Elements are 100, 101, ... in each row group, so element 0 reads as 100 in both groups.
    for (uint32_t i = 0; i < rows; ++i) values[i] = 100 + i;
    element.chunks.push_back(test::int64_chunk(values));
  }
  list.children.push_back(element);
  NodeSpec number;
  number.name = "number";
  // The two chunks give row group 0 the values 7, 8, 9 and row group 1 the values 10, 11.
  number.chunks = {test::int64_chunk({7, 8, 9}), test::int64_chunk({10, 11})};
  spec.columns = {list, number};
  return test::compose(spec);
}

TEST(ResolveColumns, OrdinalsInRequestAndFileOrder) {
  const Composition c = array_and_int64();
  FileMetadata metadata;
  ReaderState state;
  ASSERT_TRUE(test::open_composed(c, &metadata, &state).ok());

  struct Case {
    std::vector<std::string> names;
    std::vector<uint32_t> top, all;
  };
  // top keeps request order and repeats; all lists node ordinals in file order, once each,
  // including the ARRAY's element node. An empty request means every top-level column.
  const Case cases[] = {
      {{}, {0, 2}, {0, 1, 2}},
      {{"number"}, {2}, {2}},
      {{"list"}, {0}, {0, 1}},
      {{"number", "list"}, {2, 0}, {0, 1, 2}},
      {{"list", "list"}, {0, 0}, {0, 1}},
  };
  for (const Case& k : cases) {
    // Seeded with 99 to show that the outputs are replaced, not appended to.
    std::vector<uint32_t> top = {99}, all = {99};
    ASSERT_TRUE(resolve_columns(state, k.names, &top, &all).ok());
    EXPECT_EQ(top, k.top);
    EXPECT_EQ(all, k.all);
  }
  std::vector<uint32_t> top, all;
  // Names must match a top-level column exactly: element nodes, other letter case, prefixes and
  // trailing spaces are refused with code 7.
  for (const char* name : {"list.element", "Number", "numbe", "number "}) {
    const Status s = resolve_columns(state, {name}, &top, &all);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, std::string("requested column '") + name + "' is not in this file");
  }
}

TEST(ReadRowGroup, ReadsRequestedColumnsOfOneRowGroup) {
  const Composition c = array_and_int64();
  FileMetadata metadata;
  ReaderState state;
  ASSERT_TRUE(test::open_composed(c, &metadata, &state).ok());
  const chunk::ByteSource source({{0, c.file.size(), c.file.data()}});

  CxxMorsel m;
  ASSERT_TRUE(read_row_group(state, source, 1, ReadOptions(), &m).ok());
  EXPECT_EQ(m.names, (std::vector<std::string>{"list", "number"}));
  // Row group 1 holds 10, 11, so index 1 is 11, and its first list element is 100.
  EXPECT_EQ(static_cast<const int64_t*>(m.columns[1].vector.data)[1], 11);
  EXPECT_EQ(static_cast<const int64_t*>(m.columns[0].owner->child->vector.data)[0], 100);

  ReadOptions pick;
  pick.columns = {"number"};
  // m is reused: a successful read replaces its names and columns.
  ASSERT_TRUE(read_row_group(state, source, 0, pick, &m).ok());
  EXPECT_EQ(m.names, std::vector<std::string>{"number"});
  EXPECT_EQ(m.columns[0].vector.length, 3u);

  // Marks m so the failed reads below can be seen to leave it unchanged.
  m.names = {"kept"};
  Status s = read_row_group(state, source, 2, ReadOptions(), &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "row group 2 was requested but this file has 2");
  pick.columns = {"list.element"};
  s = read_row_group(state, source, 0, pick, &m);
  EXPECT_EQ(s.message, "requested column 'list.element' is not in this file");
  EXPECT_EQ(m.names, std::vector<std::string>{"kept"});

  // length_only is positional with the columns asked for.
  ReadOptions lengths;
  lengths.columns = {"number", "list"};
  // One entry for two requested columns is refused with code 7 before anything is read.
  lengths.length_only = {0};
  s = read_row_group(state, source, 0, lengths, &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message,
            "read_morsel: length_only has 1 entries but 2 columns were requested \xE2\x80\x94 the two are positional");
  // With no column list, any length_only entries are refused.
  lengths.columns.clear();
  s = read_row_group(state, source, 0, lengths, &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "read_morsel: length_only was given without an explicit column list to index");
  EXPECT_EQ(m.names, std::vector<std::string>{"kept"});
}

TEST(ReadRowGroup, DetachedColumnsAreRefusedBeforeAnySectionIsResolved) {
  const Composition c = array_and_int64();
  FileMetadata metadata;
  ReaderState state;
  ASSERT_TRUE(parse_footer(c.footer.data(), c.footer.size(), c.footer_offset, &metadata, &state).ok());
  // Directories are attached for nodes 0 and 2 only, so node 1, the list's element, stays
  // detached.
  for (uint32_t n : {0u, 2u}) {
    const ColumnSummary& s = state.nodes[n].summary;
    ASSERT_TRUE(attach_directory(&state, n, c.file.data() + s.directory_offset, s.directory_length).ok());
  }
  // An empty source: resolving any section would fail differently.
  const chunk::ByteSource nothing;
  ReadOptions pick;
  pick.columns = {"number", "list"};
  CxxMorsel m;
  // Asking for "list" pulls in its element, and the missing directory is reported before any read
  // from the empty source.
  Status s = read_row_group(state, nothing, 0, pick, &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message,
            "column 'list.element''s directory block is not attached; a ranged reader must attach_directories() for "
            "every column it reads");
  RowGroupMetadata rg;
  // The metadata path gives the same refusal for row group 0.
  s = read_row_group_metadata(state, nothing, 0, &rg);
  EXPECT_EQ(s.message,
            "column 'list.element''s directory block is not attached; a ranged reader must attach_directories() for "
            "every column it reads");

  // Only "number" is needed: it is read through a source of its bytes alone.
  pick.columns = {"number"};
  // "number" has its directory, so the read gets past the attachment check and fails only when its
  // sections cannot be found in the empty source.
  s = read_row_group(state, nothing, 0, pick, &m);
  EXPECT_EQ(s.code, 7);
  EXPECT_NE(s.message.find("lies in no fetched range"), std::string::npos) << s.message;
}

TEST(ReadRowGroupMetadata, DescribesEveryTopLevelColumn) {
  const Composition c = array_and_int64();
  FileMetadata metadata;
  ReaderState state;
  ASSERT_TRUE(test::open_composed(c, &metadata, &state).ok());
  const chunk::ByteSource source({{0, c.file.size(), c.file.data()}});

  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(state, source, 1, &rg).ok());
  // Row group 1 was composed with 2 rows.
  EXPECT_EQ(rg.row_count, 2u);
  ASSERT_EQ(rg.columns.size(), 2u);
  const ColumnMetadata& list = rg.columns[0];
  EXPECT_EQ(list.name, "list");
  EXPECT_EQ(list.type, static_cast<uint32_t>(ARRAY));
  EXPECT_EQ(list.length, 2u);
  ASSERT_EQ(list.children.size(), 1u);
  // The list's own offsets of row group 1 and its element's values.
  const SectionEntry& offsets = c.directories[0].sections[c.directories[0].chunks[1].required_first];
  const SectionEntry& values = c.directories[1].sections[c.directories[1].chunks[1].required_first];
  EXPECT_EQ(list.byte_offset, offsets.offset);
  // The list's byte span runs from its own offsets to the end of its element's values, so it
  // covers the child's bytes as well.
  EXPECT_EQ(list.byte_offset + list.byte_bytes, values.offset + values.stored);
  EXPECT_EQ(list.children[0].byte_offset, values.offset);
  EXPECT_EQ(rg.columns[1].name, "number");

  const Status s = read_row_group_metadata(state, source, 2, &rg);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "row group 2 was requested but this file has 2");
}

TEST(ReadRowGroup, OversizedChunksAreRefusedBeforeBuilding) {
  // A constant column over a row group of 3e9 rows: legal in the footer,
  // never built.
  FileSpec spec;
  // 3e9 fits in the 32-bit length field but is larger than 2^31.
  spec.row_counts = {3000000000ull};
  NodeSpec node;
  node.name = "wide";
  ChunkSpec chunk;
  chunk.record.length = 3000000000u;
  chunk.record.data_length = 1;
  chunk.record.selection_kind = 0;
  chunk.required.push_back(test::plain_section(kData, test::int64_bytes({5})));
  node.chunks.push_back(chunk);
  spec.columns.push_back(node);
  const Composition c = test::compose(spec);
  FileMetadata metadata;
  ReaderState state;
  ASSERT_TRUE(test::open_composed(c, &metadata, &state).ok());
  const chunk::ByteSource source({{0, c.file.size(), c.file.data()}});
  CxxMorsel m;
  const Status s = read_row_group(state, source, 0, ReadOptions(), &m);
  EXPECT_EQ(s.code, 7);
  // The read is refused with code 7 because the length passes 2147483648, even though a constant
  // chunk holds a single value.
  EXPECT_EQ(s.message, "row group of 3000000000 rows passes the limit of 2147483648 rows per vector");
}

}  // namespace
}  // namespace tovik::v3
