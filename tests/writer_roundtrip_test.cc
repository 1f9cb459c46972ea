// Files written by the writer, read back by the version-3 reader: every
// physical type in every vector shape, under each codec and both postures,
// gives back the rows it was given.
#include <gtest/gtest.h>
#include <cctype>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/v2_builder.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v3_directory.h"
#include "tovik/src/read/v3_reader.h"
#include "tovik/writer.h"

namespace tovik {
namespace {

using test::ColumnParts;
using test::make_column;

const LogicalType kDecimal{1, 0, 0, 18, 2, {0, 0}, 0};
const LogicalType kTimestamp{2, 3, 0, 0, 0, {0, 0}, 0};
const LogicalType kFixed{4, 0, 0, 0, 0, {0, 0}, 3};  // 6-byte rows

// Reads every row group of a whole file image.
void read_back(const std::vector<uint8_t>& file, FileMetadata* metadata, std::vector<CxxMorsel>* row_groups) {
  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_length = 0;
  Status st = check_envelope(file.data(), file.size(), &version, &footer_offset, &footer_length);
  ASSERT_TRUE(st.ok()) << st.message;
  v3::ReaderState state;
  st = v3::parse_footer(file.data() + footer_offset, footer_length, footer_offset, metadata, &state);
  ASSERT_TRUE(st.ok()) << st.message;
  for (uint32_t node = 0; node < state.nodes.size(); ++node) {
    const v3::ColumnSummary& s = state.nodes[node].summary;
    st = v3::attach_directory(&state, node, file.data() + s.directory_offset, s.directory_length);
    ASSERT_TRUE(st.ok()) << st.message;
  }
  chunk::ByteSource source({FetchedRange{0, file.size(), file.data()}});
  for (uint32_t g = 0; g < state.row_groups.size(); ++g) {
    CxxMorsel m;
    st = v3::read_row_group(state, source, g, ReadOptions{}, &m);
    ASSERT_TRUE(st.ok()) << "row group " << g << ": " << st.message;
    row_groups->push_back(std::move(m));
  }
}

enum class Shape { kDense, kNulls, kConstant, kDictionary, kEmpty };
const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kDense: return "dense";
    case Shape::kNulls: return "nulls";
    case Shape::kConstant: return "constant";
    case Shape::kDictionary: return "dictionary";
    case Shape::kEmpty: return "empty";
  }
  return "?";
}

struct TypeCase {
  ZarnelType type;
  const LogicalType* logical;
};

const TypeCase kTypes[] = {
    {INT8, nullptr},          {INT16, nullptr},         {INT32, nullptr},         {INT64, nullptr},
    {INT64_T5, &kDecimal},    {FLOAT32, nullptr},       {FLOAT64, nullptr},       {INT32_T30, nullptr},
    {INT64_T40, &kTimestamp}, {INT32_T41, &kTimestamp}, {INT64_T42, &kTimestamp}, {INTERVAL, nullptr},
    {BOOL, nullptr},          {VARCHAR, nullptr},       {STRING_T63, nullptr},    {VARBINARY, nullptr},
    {STRING_T65, nullptr},    {NULL_T101, nullptr},     {FIXED2N_T102, &kFixed},  {INT128_T103, &kDecimal},
    {UINT8, nullptr},         {UINT16, nullptr},        {UINT32, nullptr},        {UINT64, nullptr},
};

// Values drawn from a small pool, so that large columns repeat and get
// ordered and compressed (10,300 rows pass the 10,240 bytes below which
// nothing is compressed even at one byte per value, and the 8,192 rows of a
// zone).
std::string pool_string(std::mt19937& rng) {
  static const char* const kWords[] = {"",
                                       "a",
                                       "twelve bytes",
                                       "thirteen byte",
                                       "a string well past twelve",
                                       "zz",
                                       "\xff\x00 binary",
                                       "prefix-shared-1",
                                       "prefix-shared-2"};
  std::string s = kWords[rng() % 9];
  if (rng() % 4 == 0) s += std::to_string(rng() % 50);
  return s;
}

CxxColumn make_typed(const TypeCase& t, Shape shape, uint32_t rows, std::mt19937& rng) {
  const uint32_t n = shape == Shape::kEmpty ? 0 : rows;
  uint32_t d = n;
  std::vector<uint32_t> selection;
  bool identity = true;
  if (shape == Shape::kConstant) {
    d = 1;
    selection.assign(n, 0);
    identity = false;
  } else if (shape == Shape::kDictionary) {
    d = std::min<uint32_t>(n, 37);
    for (uint32_t i = 0; i < n; ++i) selection.push_back(static_cast<uint32_t>(rng() % d));
    identity = false;
  }
  std::vector<uint8_t> valid;
  if (shape == Shape::kNulls) {
    for (uint32_t i = 0; i < n; ++i) valid.push_back(rng() % 5 != 0);
  }
  if (is_string_type(t.type)) {
    std::vector<std::string> values;
    for (uint32_t i = 0; i < d; ++i) values.push_back(pool_string(rng));
    CxxColumn c = test::string_column(values, valid, t.type);
    if (!identity) {
      c.owner->selection = test::traced_copy(selection.data(), selection.size() * 4);
      c.owner->vector.selection = c.vector.selection = static_cast<const uint32_t*>(c.owner->selection.get());
      c.owner->vector.length = c.vector.length = n;
      c.owner->vector.flags = c.vector.flags = 0;
    }
    return c;
  }
  ColumnParts p;
  p.type = t.type;
  p.logical = t.logical;
  p.data_length = d;
  p.selection = selection;
  p.identity = identity;
  p.valid = valid;
  uint64_t width = t.type == FIXED2N_T102 ? 2 * t.logical->dimension : fixed_item_width(t.type);
  uint64_t bytes = t.type == BOOL ? (d + 7) / 8 : d * width;
  if (t.type != NULL_T101) {
    // Pool of a few values per column: repeats for ordering and compression.
    std::vector<std::vector<uint8_t>> pool(11, std::vector<uint8_t>(std::max<uint64_t>(width, 1)));
    for (auto& v : pool) {
      for (auto& b : v) b = static_cast<uint8_t>(rng());
    }
    p.values.resize(bytes);
    if (t.type == BOOL) {
      for (auto& b : p.values) b = static_cast<uint8_t>(rng());
    } else {
      for (uint32_t i = 0; i < d; ++i) std::memcpy(p.values.data() + i * width, pool[rng() % 11].data(), width);
    }
  }
  return make_column(std::move(p));
}

CxxColumn make_array(bool strings, uint32_t rows, std::mt19937& rng, bool nulls) {
  std::vector<int32_t> offsets{0};
  for (uint32_t i = 0; i < rows; ++i) offsets.push_back(offsets.back() + static_cast<int32_t>(rng() % 4));
  const auto children = static_cast<uint32_t>(offsets.back());
  CxxColumn child = strings ? make_typed({VARCHAR, nullptr}, Shape::kDense, children, rng)
                            : make_typed({INT32, nullptr}, Shape::kNulls, children, rng);
  std::vector<uint8_t> valid;
  if (nulls) {
    for (uint32_t i = 0; i < rows; ++i) valid.push_back(rng() % 3 != 0);
  }
  return test::array_column(offsets, std::move(child), valid);
}

struct Posture {
  const char* name;
  Codec codec;
  int32_t level;
  bool accelerate;
};

// One instance per codec and posture, so that the slow ones run side by side.
// zstd at level 19 is by far the slowest, so it runs in one posture only.
class WriterRoundTrip : public testing::TestWithParam<Posture> {};

TEST_P(WriterRoundTrip, EveryTypeAndShape) {
  const Posture& posture = GetParam();
  const Shape shapes[] = {Shape::kDense, Shape::kNulls, Shape::kConstant, Shape::kDictionary, Shape::kEmpty};
  {
    for (Shape shape : shapes) {
      for (uint32_t rows : {5u, 10300u}) {
        SCOPED_TRACE(testing::Message() << posture.name << ", " << shape_name(shape) << ", " << rows << " rows");
        std::mt19937 rng(rows * 31 + static_cast<uint32_t>(shape));
        std::vector<std::pair<std::string, CxxColumn>> columns;
        for (const TypeCase& t : kTypes) {
          columns.emplace_back("t" + std::to_string(t.type), make_typed(t, shape, rows, rng));
        }
        const uint32_t n = shape == Shape::kEmpty ? 0 : rows;
        columns.emplace_back("ints", make_array(false, n, rng, shape == Shape::kNulls));
        columns.emplace_back("strs", make_array(true, n, rng, false));
        CxxMorsel batch = test::morsel(std::move(columns));
        batch.row_count = n;

        WriteOptions options;
        options.codec = posture.codec;
        options.zstd_level = posture.level;
        options.read_acceleration = posture.accelerate;
        std::vector<uint8_t> file;
        FileWriter writer;
        ASSERT_TRUE(writer.begin(options, &file).ok());
        Status st = writer.add_row_group(batch);
        ASSERT_TRUE(st.ok()) << st.message;
        st = writer.add_row_group(batch);  // a second row group of the same rows
        ASSERT_TRUE(st.ok()) << st.message;
        st = writer.finish();
        ASSERT_TRUE(st.ok()) << st.message;

        FileMetadata metadata;
        std::vector<CxxMorsel> read;
        ASSERT_NO_FATAL_FAILURE(read_back(file, &metadata, &read));
        ASSERT_EQ(read.size(), 2u);
        for (const CxxMorsel& m : read) {
          ASSERT_EQ(m.columns.size(), batch.columns.size());
          for (size_t j = 0; j < m.columns.size(); ++j) {
            EXPECT_EQ(m.names[j], batch.names[j]);
            ASSERT_NO_FATAL_FAILURE(test::expect_same_rows(batch.columns[j], m.columns[j], batch.names[j]));
          }
        }
        if (posture.accelerate && n > 0) {
          EXPECT_EQ(metadata.row_groups[0].column_statistics[0].present, 1);
          EXPECT_EQ(metadata.sketches[0].hash_family, 2);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// ARRAYs through a selection: whatever shape an ARRAY arrives in, it is
// stored in IDENTITY form, and reads back row for row.

// c viewed through `codes` (its rows' values), with a validity of one 0/1
// per new row when `valid` is not empty.
CxxColumn through(CxxColumn c, const std::vector<uint32_t>& codes, const std::vector<uint8_t>& valid = {}) {
  VectorOwner& owner = *c.owner;
  owner.selection = test::traced_copy(codes.data(), codes.size() * 4);
  owner.vector.selection = static_cast<const uint32_t*>(owner.selection.get());
  owner.vector.length = static_cast<uint32_t>(codes.size());
  owner.vector.flags = 0;
  owner.validity.reset();
  owner.vector.validity = nullptr;
  if (!valid.empty()) {
    std::vector<uint8_t> bits((valid.size() + 7) / 8 + 8, 0);
    for (size_t i = 0; i < valid.size(); ++i) bits[i / 8] |= static_cast<uint8_t>((valid[i] != 0 ? 1u : 0u) << (i % 8));
    owner.validity.reset(static_cast<uint8_t*>(test::traced_copy(bits.data(), bits.size()).release()));
    owner.vector.validity = owner.validity.get();
  }
  c.vector = owner.vector;
  return c;
}

// Every ARRAY node of a column, its nested elements included, is stored in
// IDENTITY form; leaf elements may keep a stored selection.
void expect_identity_chunks(const ColumnMetadata& c) {
  if (c.type != ARRAY) return;
  EXPECT_EQ(c.selection_kind, static_cast<uint8_t>(chunk::SelectionKind::IDENTITY)) << c.name;
  EXPECT_EQ(c.data_length, c.length) << c.name;
  for (const ColumnMetadata& child : c.children) expect_identity_chunks(child);
}

// Writes one batch, checks that ARRAY columns were stored in IDENTITY form,
// reads it back and compares it row by row.
void write_and_compare(const CxxMorsel& batch, bool accelerate) {
  WriteOptions options;
  options.read_acceleration = accelerate;
  std::vector<uint8_t> file;
  Status st = write_morsel(batch, options, &file);
  ASSERT_TRUE(st.ok()) << st.message;
  RowGroupMetadata rg;
  st = read_row_group_metadata(file.data(), file.size(), 0, &rg);
  ASSERT_TRUE(st.ok()) << st.message;
  for (const ColumnMetadata& c : rg.columns) expect_identity_chunks(c);
  CxxMorsel back;
  st = read_morsel(file.data(), file.size(), 0, {}, &back);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(back.columns.size(), batch.columns.size());
  for (size_t j = 0; j < back.columns.size(); ++j) {
    ASSERT_NO_FATAL_FAILURE(test::expect_same_rows(batch.columns[j], back.columns[j], batch.names[j]));
  }
}

TEST(WriterArrays, ThroughASelectionStoredInIdentityForm) {
  // Nested two deep: an outer ARRAY over an inner ARRAY over INT64 elements
  // (with nulls), each ARRAY seen through its own selection.
  const std::vector<uint8_t> element_valid = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1};
  auto elements = [&] { return test::int64_column({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, element_valid); };
  // Four inner values: [1 2] [] [3 4 5] [6 .. 10].
  const std::vector<int32_t> inner_offsets = {0, 2, 2, 5, 10};
  struct Case {
    const char* what;
    std::vector<uint32_t> inner_codes;  // over the 4 inner values
    std::vector<uint8_t> inner_valid;
    std::vector<int32_t> outer_offsets;  // over the inner rows
    std::vector<uint32_t> outer_codes;
    std::vector<uint8_t> outer_valid;
  };
  const Case cases[] = {
      {"constant over dictionary-shaped", {3, 0, 3, 2, 1, 0}, {1, 1, 0, 1, 1, 1}, {0, 4}, {0, 0, 0, 0}, {1, 0, 1, 1}},
      {"dictionary-shaped over permuted", {2, 0, 3, 1}, {}, {0, 1, 1, 4}, {2, 0, 2, 1, 2}, {1, 1, 0, 1, 1}},
      {"permuted over constant", {3, 3, 3, 3, 3}, {1, 0, 1, 1, 1}, {0, 2, 5}, {1, 0}, {}},
      {"dense over dense", {0, 1, 2, 3}, {}, {0, 1, 4}, {0, 1}, {1, 0}},
      {"no rows over a dictionary", {1, 2}, {}, {0, 2}, {}, {}},
      {"identity over more values than rows", {0, 1, 2, 3}, {}, {0, 1, 3, 4}, {0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CxxColumn inner = through(test::array_column(inner_offsets, elements()), c.inner_codes, c.inner_valid);
    CxxColumn outer = through(test::array_column(c.outer_offsets, inner), c.outer_codes, c.outer_valid);
    // The same rows once more as a top-level column of their own, whose
    // element column is not identity either.
    CxxColumn flat = through(test::array_column(inner_offsets, elements()), c.inner_codes, c.inner_valid);
    CxxMorsel batch = test::morsel({});
    batch.names.push_back("outer");
    batch.columns.push_back(outer);
    if (flat.vector.length == outer.vector.length) {
      batch.names.push_back("inner");
      batch.columns.push_back(flat);
    }
    batch.row_count = outer.vector.length;
    for (bool accelerate : {false, true}) {
      SCOPED_TRACE(accelerate ? "accelerated" : "spill");
      ASSERT_NO_FATAL_FAILURE(write_and_compare(batch, accelerate));
    }
  }
}

// 16-byte values that differ only in their high half (an INTERVAL's micros
// beside equal months, an INT128's high word beside equal low words) stay
// distinct values when the accelerated writer orders them.
TEST(WriterSixteenByteValues, DifferingOnlyInTheirHighHalfReadBack) {
  struct Sixteen {
    int64_t low, high;
  };
  std::vector<Sixteen> values;
  for (int i = 0; i < 40; ++i) {
    for (int64_t high : {1, 2, 3}) values.push_back({5, high});
  }
  values.push_back({5, -1});
  values.push_back({-7, 1});
  CxxColumn interval = test::fixed_column(INTERVAL, values);
  CxxColumn wide = test::fixed_column(INT128_T103, values);
  wide.owner->logical = &kDecimal;
  CxxMorsel batch = test::morsel({{"interval", interval}, {"int128", wide}});
  batch.row_count = static_cast<uint32_t>(values.size());
  ASSERT_NO_FATAL_FAILURE(write_and_compare(batch, true));

  WriteOptions options;
  options.read_acceleration = true;
  std::vector<uint8_t> file;
  ASSERT_TRUE(write_morsel(batch, options, &file).ok());
  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(file.data(), file.size(), 0, &rg).ok());
  for (const ColumnMetadata& c : rg.columns) {
    EXPECT_EQ(c.data_length, 5u) << c.name << ": five distinct values";
  }
}

// A version-2 CONSTANT ARRAY reads back with one value for three rows; the
// writer takes it as it is and it reads back the same.
TEST(WriterArrays, VersionTwoConstantArrayWritesBack) {
  namespace b = tovik::test::v2;
  b::ColumnData constant = b::array_data({0, 2, 2, 2}, b::dense_data(INT32, b::le_bytes<int32_t>({7, 8}), 2));
  constant.selection_kind = static_cast<uint8_t>(chunk::SelectionKind::CONSTANT);
  constant.data_length = 1;
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 3;
  rg.columns = {b::chunk("l", 1, constant)};
  spec.row_groups.push_back(rg);
  const std::vector<uint8_t> v2 = b::build(spec).file;

  CxxMorsel read;
  Status st = read_morsel(v2.data(), v2.size(), 0, {}, &read);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(read.columns[0].vector.length, 3u);
  ASSERT_EQ(read.columns[0].vector.data_length, 1u);
  for (bool accelerate : {false, true}) {
    SCOPED_TRACE(accelerate ? "accelerated" : "spill");
    ASSERT_NO_FATAL_FAILURE(write_and_compare(read, accelerate));
  }
  const std::string row = test::array_row_image(read.columns[0].vector, read.columns[0].owner.get(), 2);
  EXPECT_EQ(row, "[4:" + std::string("\x07\0\0\0", 4) + ",4:" + std::string("\x08\0\0\0", 4) + ",]");
}

INSTANTIATE_TEST_SUITE_P(CodecsAndPostures, WriterRoundTrip,
                         testing::Values(Posture{"none", Codec::kNone, 0, false},
                                         Posture{"zstd 1", Codec::kZstd, 1, false},
                                         Posture{"lz4", Codec::kLz4, 0, false},
                                         Posture{"none, accelerated", Codec::kNone, 0, true},
                                         Posture{"zstd 1, accelerated", Codec::kZstd, 1, true},
                                         Posture{"zstd 19, accelerated", Codec::kZstd, 19, true},
                                         Posture{"lz4, accelerated", Codec::kLz4, 0, true}),
                         [](const testing::TestParamInfo<Posture>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tovik
