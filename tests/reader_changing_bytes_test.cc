// Reads of a file whose bytes may change during the call, through every
// entry point that reads sections: the whole-buffer read of each version,
// the ranged read and the row group's metadata (bloom filters, zone maps).
// A stored byte is flipped between two checksums and flipped back; the read
// must return the undisturbed values or fail with code 6.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/changing_bytes.h"
#include "tests/support/v2_builder.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bloom.h"
#include "tovik/src/read/ranged.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"

namespace tovik {
namespace {

namespace b = test::v2;
using test::array_column;
using test::fixed_column;
using test::int64_column;
using test::morsel;
using test::string_column;

// Every row of every column, as bytes.
std::string morsel_image(const CxxMorsel& m) {
  std::string out;
  for (const CxxColumn& c : m.columns) {
    const ZarnelVector& v = c.vector;
    for (uint32_t row = 0; row < v.length; ++row) {
      if (!test::row_is_valid(v, row) || v.type == NULL_T101) {
        out += "null;";
      } else if (v.type == ARRAY) {
        out += test::array_row_image(v, c.owner.get(), row) + ";";
      } else {
        const std::vector<uint8_t> bytes = test::physical_value(v, c.owner ? c.owner->logical : nullptr, row);
        out += std::to_string(bytes.size()) + ":" + std::string(bytes.begin(), bytes.end()) + ";";
      }
    }
  }
  return out;
}

std::string metadata_image(const RowGroupMetadata& m) {
  std::string out = std::to_string(m.row_count);
  for (const ColumnMetadata& c : m.columns) {
    out +=
        "|" + c.name + ":" + std::string(c.bloom.begin(), c.bloom.end()) + ":" + std::to_string(c.zone_map.chunk_rows);
    for (const auto& [lo, hi] : c.zone_map.chunks) out += "," + std::to_string(lo) + "/" + std::to_string(hi);
  }
  return out;
}

// A batch of every kind of section a read hashes: INT64, FLOAT64, VARCHAR
// and ARRAY, with nulls.
std::vector<uint8_t> written_file(Codec codec) {
  constexpr uint32_t kRows = 1000;
  std::vector<int64_t> ids(kRows);
  std::vector<double> xs(kRows);
  std::vector<std::string> texts(kRows);
  std::vector<int32_t> offsets(kRows + 1);
  std::vector<int16_t> elements;
  for (uint32_t i = 0; i < kRows; ++i) {
    ids[i] = int64_t{i} * 7 - 100;
    xs[i] = i * 0.25;
    texts[i] = i % 3 == 0 ? "a string longer than twelve bytes " + std::to_string(i) : std::to_string(i % 50);
    offsets[i] = static_cast<int32_t>(elements.size());
    for (uint32_t k = 0; k < i % 4; ++k) elements.push_back(static_cast<int16_t>(i + k));
  }
  offsets[kRows] = static_cast<int32_t>(elements.size());
  std::vector<uint8_t> valid(kRows, 1);
  for (uint32_t i = 0; i < kRows; i += 11) valid[i] = 0;
  WriteOptions options;
  options.codec = codec;
  if (codec == Codec::kZstd) options.zstd_level = 1;
  options.read_acceleration = true;
  options.bloom_columns = {"s"};
  std::vector<uint8_t> out;
  const Status st = write_morsel(morsel({{"id", int64_column(ids, valid)},
                                         {"x", fixed_column<double>(FLOAT64, xs)},
                                         {"s", string_column(texts)},
                                         {"l", array_column(offsets, fixed_column<int16_t>(INT16, elements))}}),
                                 options, &out);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

std::vector<uint8_t> version_two_image() {
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 3;
  rg.columns = {b::chunk("v", 1, b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3)),
                b::chunk("s", 2, b::dense_strings(VARCHAR, {"x", "a string past twelve bytes", ""}))};
  spec.row_groups.push_back(rg);
  return b::build(spec).file;
}

// Twenty bytes spread over the file before its footer, at an odd stride.
std::vector<size_t> targets_of(const std::vector<uint8_t>& file) {
  std::vector<size_t> out;
  const size_t stride = (file.size() / 20) | 1;
  for (size_t at = 16; at + 200 < file.size(); at += stride) out.push_back(at);
  return out;
}

void expect_never_unchecked(const test::ChangeOutcomes& seen) {
  EXPECT_EQ(seen.other, 0) << seen.first_other;
  EXPECT_GT(seen.same, 0);
  EXPECT_GT(seen.damaged, 0);
}

TEST(ChangingBytes, WholeBufferReadsOfEachVersionAndCodec) {
  struct Case {
    const char* note;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases = {{"no codec", written_file(Codec::kNone)},
                             {"LZ4", written_file(Codec::kLz4)},
                             {"zstd", written_file(Codec::kZstd)},
                             {"version 2", version_two_image()}};
  for (Case& k : cases) {
    SCOPED_TRACE(k.note);
    ReadOptions options;
    options.bytes_may_change = true;
    // Opened once: the read's own checksums are the sections'.
    FileReader reader;
    ASSERT_TRUE(open_reader(k.file.data(), k.file.size(), &reader).ok());
    auto read = [&](std::string* image) {
      CxxMorsel out;
      const Status s = read_morsel(reader, 0, options, &out);
      if (s.ok()) *image = morsel_image(out);
      return s;
    };
    {
      // The one-shot read also takes the footer's and the directories'
      // checksums, on copies as well.
      test::BufferChanger watch(k.file.data(), k.file.size());
      CxxMorsel out;
      ASSERT_TRUE(read_morsel(k.file.data(), k.file.size(), 0, options, &out).ok());
      EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
    }
    expect_never_unchecked(test::read_while_changing(&k.file, targets_of(k.file), read));
  }
}

// Row group 0's metadata of *file, read as bytes that may change: the
// status, with the metadata's image in *image when it is read.
Status read_metadata_from_copies(const std::vector<uint8_t>& file, std::string* image) {
  ReadOptions options;
  options.bytes_may_change = true;
  RowGroupMetadata out;
  const Status s = read_row_group_metadata(file.data(), file.size(), 0, options, &out);
  if (s.ok()) *image = metadata_image(out);
  return s;
}

TEST(ChangingBytes, RowGroupMetadataReadsBloomFiltersAndZoneMapsFromCopies) {
  std::vector<uint8_t> file = written_file(Codec::kNone);
  auto read = [&](std::string* image) { return read_metadata_from_copies(file, image); };
  {
    test::BufferChanger watch(file.data(), file.size());
    std::string image;
    ASSERT_TRUE(read(&image).ok());
    EXPECT_NE(image.find("|s:"), std::string::npos);
    EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
  }
  // The bloom filter and the zone maps lie after the data sections.
  std::vector<size_t> targets;
  for (size_t at = file.size() / 2; at + 200 < file.size(); at += 41) targets.push_back(at);
  const test::ChangeOutcomes seen = test::read_while_changing(&file, targets, read);
  EXPECT_EQ(seen.other, 0) << seen.first_other;
  EXPECT_GT(seen.same, 0);
}

TEST(ChangingBytes, VersionTwoRowGroupMetadataReadsBloomFiltersAndZoneMapsFromCopies) {
  // The row group's footer, a bloom filter of "s" and a zone map of two
  // zones of "v", in a version-2 file.
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = 3;
  rg.columns = {b::chunk("v", 1, b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3)),
                b::chunk("s", 2, b::dense_strings(VARCHAR, {"x", "a string past twelve bytes", ""}))};
  spec.row_groups.push_back(rg);
  std::vector<uint8_t> bloom;
  {
    CxxMorsel m;
    const std::vector<uint8_t> plain = b::build(spec).file;
    ASSERT_TRUE(read_morsel(plain.data(), plain.size(), 0, ReadOptions(), &m).ok());
    ASSERT_TRUE(bloom_build(m.columns[1].vector, 0.01, &bloom));
  }
  const std::vector<std::pair<int64_t, int64_t>> zones = {{1, 2}, {3, 3}};
  std::vector<uint8_t> zone_map;
  ByteWriter w(&zone_map);
  w.put_u32(2);  // rows per zone
  w.put_u32(2);  // zones
  for (const auto& [lo, hi] : zones) {
    w.put_i64(lo);
    w.put_i64(hi);
  }
  spec.row_groups[0].columns[0].index.push_back({258, 0, 0, 0, zone_map, {}, {}});
  spec.row_groups[0].columns[1].index.push_back({256, 0, 0, 0, bloom, {}, {}});
  std::vector<uint8_t> file = b::build(spec).file;

  auto read = [&](std::string* image) { return read_metadata_from_copies(file, image); };
  {
    test::BufferChanger watch(file.data(), file.size());
    ReadOptions may_change;
    may_change.bytes_may_change = true;
    RowGroupMetadata out;
    const Status s = read_row_group_metadata(file.data(), file.size(), 0, may_change, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
    ASSERT_EQ(out.columns.size(), 2u);
    EXPECT_EQ(out.columns[0].zone_map.chunk_rows, 2u);
    EXPECT_EQ(out.columns[0].zone_map.chunks, zones);
    EXPECT_TRUE(out.columns[0].bloom.empty());
    EXPECT_EQ(out.columns[1].bloom, bloom);
    EXPECT_TRUE(out.columns[1].zone_map.chunks.empty());
  }
  // Every byte from the first section on: the sections, the row group's
  // footer, and the file footer.
  std::vector<size_t> targets;
  for (size_t at = 16; at < file.size(); at += 13) targets.push_back(at);
  const test::ChangeOutcomes seen = test::read_while_changing(&file, targets, read);
  EXPECT_EQ(seen.other, 0) << seen.first_other;
  EXPECT_GT(seen.same, 0);
  EXPECT_GT(seen.damaged, 0);
}

TEST(ChangingBytes, RangedReadsUseOnlyTheFetchedCopiesTheyHashed) {
  std::vector<uint8_t> file = written_file(Codec::kLz4);
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  ReadOptions options;
  options.bytes_may_change = true;
  // The whole object as one fetched range.
  const std::vector<FetchedRange> fetched = {{0, file.size(), file.data()}};
  FileReader ranged;
  uint64_t footer_offset = 0, footer_length = 0;
  ASSERT_TRUE(footer_extent(file.data(), file.size(), file.size(), &footer_offset, &footer_length).ok());
  ASSERT_TRUE(open_reader_ranged(file.data(), file.size(), file.data() + footer_offset, footer_length, footer_offset,
                                 file.size(), &ranged)
                  .ok());
  ASSERT_TRUE(attach_directories(&ranged, {}, fetched).ok());
  auto read = [&](std::string* image) {
    CxxMorsel out;
    const Status s = read_morsel(ranged, 0, options, fetched, &out);
    if (s.ok()) *image = morsel_image(out);
    return s;
  };
  {
    test::BufferChanger watch(file.data(), file.size());
    std::string image;
    ASSERT_TRUE(read(&image).ok());
    EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
  }
  expect_never_unchecked(test::read_while_changing(&file, targets_of(file), read));
}

}  // namespace
}  // namespace tovik
