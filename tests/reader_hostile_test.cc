// Hostile bytes through the public entry points: a small file of each
// version, every single-byte flip and every truncation of it, read through
// every call a host makes. Each call must return a status, whatever its code;
// the sanitizer build catches any read outside the buffer, which is copied
// into an allocation of exactly its size for that reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/corruption.h"
#include "tests/support/v2_builder.h"
#include "tests/support/v3_composer.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/ranged.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"

namespace tovik {
namespace {

namespace b = tovik::test::v2;
using tovik::test::array_column;
using tovik::test::dict_column;
using tovik::test::fixed_column;
using tovik::test::int64_column;
using tovik::test::morsel;
using tovik::test::string_column;

// Every public read of `length` bytes at `file`. `row_groups` bounds the
// row groups asked for (one past the file's own count, so the refusal of a
// missing row group runs too), whatever a hostile footer claims.
void read_everything(const uint8_t* file, size_t length, uint32_t row_groups) {
  FileMetadata md;
  (void)read_metadata(file, length, &md);
  if (length >= kFileTailBytes) {
    uint64_t offset = 0, footer_length = 0;
    (void)footer_extent(file + length - kFileTailBytes, kFileTailBytes, length, &offset, &footer_length);
  }
  const ReadOptions choices[] = {{}, {{"s", "v"}, {1, 0}}};
  for (uint32_t r = 0; r < row_groups; ++r) {
    RowGroupMetadata rg;
    if (read_row_group_metadata(file, length, r, &rg).ok()) {
      for (const ColumnMetadata& column : rg.columns) {
        bool maybe = false;
        (void)bloom_may_contain(column, reinterpret_cast<const uint8_t*>("x"), 1, &maybe);
      }
    }
    CxxMorsel whole;
    (void)read_morsel(file, length, r, choices[r % 2], &whole);
  }
  FileReader reader;
  if (!open_reader(file, length, &reader).ok()) return;
  for (uint32_t r = 0; r < row_groups; ++r) {
    for (const ReadOptions& options : choices) {
      CxxMorsel m;
      (void)read_morsel(reader, r, options, &m);
    }
  }
}

// The bytes in an allocation of exactly their size.
void read_exact(const std::vector<uint8_t>& bytes, uint32_t row_groups) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  read_everything(copy.get(), bytes.size(), row_groups);
}

// Version 3, as the writer makes it: statistics, sketches and bloom filters,
// fixed-width, string, dictionary-shaped and ARRAY columns, some nulls.
std::vector<uint8_t> written_file() {
  WriteOptions options;
  options.read_acceleration = true;
  options.writer_tag = "hostile";
  CxxMorsel batch = morsel({
      {"v", int64_column({5, -1, 7, 7}, {1, 0, 1, 1})},
      {"s", string_column({"a", "a string past twelve bytes", "", "a"})},
      {"d", dict_column<int32_t>(INT32, {10, 20}, {1, 0, 0, 1})},
      {"l", array_column({0, 2, 2, 3, 4}, fixed_column<int16_t>(INT16, {1, 2, 3, 4}))},
  });
  std::vector<uint8_t> out;
  const Status st = write_morsel(batch, options, &out);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

// Version 2, from the test builder: two row groups, a string column, a
// dictionary-shaped one, statistics with a sketch.
std::vector<uint8_t> version_two_file() {
  b::FileSpec spec;
  const std::vector<std::vector<b::ColumnData>> data = {
      {b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3),
       b::dense_strings(VARCHAR, {"x", "a string past twelve bytes", ""})},
      {b::dict_data(INT64, b::le_bytes<int64_t>({4, 5}), 2, {1, 0}), b::dict_strings(VARCHAR, {"p", "q"}, {0, 1})},
  };
  for (const auto& row_group : data) {
    b::RowGroupSpec rg;
    rg.row_count = row_group[0].length;
    rg.columns = {b::chunk("v", 1, row_group[0]), b::chunk("s", 2, row_group[1])};
    rg.columns[0].statistics = b::statistics_record(b::statistics_image(0x47, 1, 5, 0), 8, {3, 1});
    spec.row_groups.push_back(rg);
  }
  return b::build(spec).file;
}

struct HostileCase {
  const char* name;
  std::vector<uint8_t> (*make)();
};

class ReaderHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ReaderHostile, EveryByteFlipAndTruncationEndsInAStatus) {
  const std::vector<uint8_t> file = GetParam().make();
  ASSERT_GE(file.size(), kMinFileBytes);
  // Kept small so that every position is tried, in both builds.
  ASSERT_LE(file.size(), 4096u);
  FileMetadata md;
  ASSERT_TRUE(read_metadata(file.data(), file.size(), &md).ok());
  const uint32_t row_groups = static_cast<uint32_t>(md.row_groups.size()) + 1;
  read_exact(file, row_groups);
  test::for_each_damaged_copy(file, [&](const std::vector<uint8_t>& damaged) { read_exact(damaged, row_groups); });
}

INSTANTIATE_TEST_SUITE_P(BothVersions, ReaderHostile,
                         ::testing::Values(HostileCase{"written_v3", written_file},
                                           HostileCase{"built_v2", version_two_file}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Declared row counts. A file of a few hundred bytes can declare 2^31 rows;
// a contradiction is refused before anything is sized from it, and a
// consistent count that memory cannot hold is code 11, never the end of the
// process.

constexpr uint16_t kDataKind = section_kind_value(SectionKind::kData);
constexpr uint32_t kRowLimit = 0x80000000u;

// One CONSTANT INT64 chunk of `rows` rows over the one value 7.
test::ChunkSpec constant_chunk(uint32_t rows) {
  test::ChunkSpec chunk;
  chunk.record.length = rows;
  chunk.record.data_length = 1;
  chunk.record.selection_kind = static_cast<uint8_t>(chunk::SelectionKind::CONSTANT);
  chunk.required.push_back(test::plain_section(kDataKind, test::int64_bytes({7})));
  return chunk;
}

// A one-row ARRAY "l" whose row spans one element, the element chunk
// declaring `element_rows`.
std::vector<uint8_t> array_file(uint32_t element_rows) {
  test::FileSpec spec;
  spec.row_counts = {1};
  test::NodeSpec list;
  list.name = "l";
  list.type = ARRAY;
  test::ChunkSpec chunk;
  chunk.record.length = chunk.record.data_length = 1;
  chunk.record.selection_kind = static_cast<uint8_t>(chunk::SelectionKind::IDENTITY);
  chunk.required.push_back(test::plain_section(kDataKind, b::le_bytes<int32_t>({0, 1})));
  list.chunks.push_back(chunk);
  test::NodeSpec element;
  element.name = "l.element";
  element.chunks.push_back(constant_chunk(element_rows));
  list.children.push_back(element);
  spec.columns.push_back(list);
  return test::compose(spec).file;
}

// One top-level column "v" of `chunk_rows` declared rows in a row group of
// `rows`: a CONSTANT INT64, or an IDENTITY NULL_T101 without sections.
std::vector<uint8_t> flat_file(uint64_t rows, uint32_t chunk_rows, ZarnelType type) {
  test::FileSpec spec;
  spec.row_counts = {rows};
  test::NodeSpec column;
  column.name = "v";
  column.type = type;
  if (type == NULL_T101) {
    test::ChunkSpec chunk;
    chunk.record.length = chunk.record.data_length = chunk_rows;
    chunk.record.selection_kind = static_cast<uint8_t>(chunk::SelectionKind::IDENTITY);
    chunk.record.vector_flags = SEL_IDENTITY | SEL_PERMUTATION;
    column.chunks.push_back(chunk);
  } else {
    column.chunks.push_back(constant_chunk(chunk_rows));
  }
  spec.columns.push_back(column);
  return test::compose(spec).file;
}

// The same shapes in a version-2 file: one column "v" in a row group of
// `rows`.
std::vector<uint8_t> v2_file(uint64_t rows, const b::ColumnData& data) {
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = rows;
  rg.columns = {b::chunk("v", 1, data)};
  spec.row_groups.push_back(rg);
  return b::build(spec).file;
}

// Reads row group 0 through both read_morsel entry points with every
// allocation above 16 MiB refused; returns the status and, in *refused, how
// many allocations were refused.
Status read_capped(const std::vector<uint8_t>& file, int64_t* refused) {
  namespace at = zarnel::alloc_testing;
  at::fail_above(uint64_t{16} << 20);
  CxxMorsel m;
  Status whole = read_morsel(file.data(), file.size(), 0, {}, &m);
  FileReader reader;
  Status opened = open_reader(file.data(), file.size(), &reader);
  Status through = opened.ok() ? read_morsel(reader, 0, {}, &m) : opened;
  // A version-3 file read again the way a remote caller reads it: the tail,
  // the footer, then every byte as one fetched range.
  if (opened.ok() && reader.version() == 3) {
    const uint64_t footer_length = file.size() - kFileTailBytes - reader_impl(reader)->v3_state->footer_offset;
    FileReader ranged;
    Status r = open_reader_ranged(file.data() + file.size() - kFileTailBytes, kFileTailBytes,
                                  file.data() + reader_impl(reader)->v3_state->footer_offset, footer_length,
                                  reader_impl(reader)->v3_state->footer_offset, file.size(), &ranged);
    const std::vector<FetchedRange> all = {FetchedRange{0, file.size(), file.data()}};
    if (r.ok()) r = attach_directories(&ranged, {}, all);
    if (r.ok()) r = read_morsel(ranged, 0, {}, all, &m);
    EXPECT_EQ(r.code, whole.code) << r.message;
    if (r.code == 11) {
      EXPECT_EQ(r.message, "read_morsel (ranged): out of memory");
    }
  }
  *refused = at::refused();
  at::disarm();
  EXPECT_EQ(whole.code, through.code) << whole.message << " / " << through.message;
  EXPECT_EQ(whole.message, through.message);
  EXPECT_EQ(m.columns.size(), 0u) << "no output on failure";
  return whole;
}

TEST(DeclaredRowCounts, ContradictionsAreRefusedBeforeAnythingIsSized) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  };
  const Case cases[] = {
      {"element chunk of a one-row ARRAY", array_file(kRowLimit),
       "column 'l': element chunk declares 2147483648 rows but the array offsets address 1"},
      {"top-level CONSTANT chunk", flat_file(1, kRowLimit, INT64),
       "column 'v' row group 0 declares 2147483648 rows but the row group table says 1"},
      {"top-level IDENTITY NULL_T101 chunk", flat_file(3, kRowLimit, NULL_T101),
       "column 'v' row group 0 declares 2147483648 rows but the row group table says 3"},
      {"version 2: element chunk of a one-row ARRAY",
       v2_file(1, b::array_data({0, 1}, b::constant_data(INT64, b::le_bytes<int64_t>({7}), kRowLimit))),
       "column 'v': element chunk declares 2147483648 rows but the array offsets address 1"},
      {"version 2: top-level CONSTANT chunk", v2_file(1, b::constant_data(INT64, b::le_bytes<int64_t>({7}), kRowLimit)),
       "column 'v' has 2147483648 rows but the file declares 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.file.size(), 1024u);
    int64_t refused = -1;
    const Status s = read_capped(c.file, &refused);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(refused, 0) << "nothing large was even asked for";
  }
  // The same files, consistent, read.
  CxxMorsel m;
  const std::vector<uint8_t> ok = array_file(1);
  ASSERT_TRUE(read_morsel(ok.data(), ok.size(), 0, {}, &m).ok());
  EXPECT_EQ(m.columns[0].owner->child->vector.length, 1u);
}

TEST(DeclaredRowCounts, ConsistentCountsBeyondMemoryAreCode11) {
  const std::vector<uint8_t> files[] = {
      flat_file(kRowLimit, kRowLimit, INT64),
      flat_file(kRowLimit, kRowLimit, NULL_T101),
      v2_file(kRowLimit, b::constant_data(INT64, b::le_bytes<int64_t>({7}), kRowLimit)),
  };
  for (const std::vector<uint8_t>& file : files) {
    SCOPED_TRACE(&file - files);
    ASSERT_LE(file.size(), 1024u);
    int64_t refused = 0;
    const Status s = read_capped(file, &refused);
    EXPECT_EQ(s.code, 11);
    EXPECT_EQ(s.message, "read_morsel: out of memory");
    EXPECT_GE(refused, 1);
  }
}

}  // namespace
}  // namespace tovik
