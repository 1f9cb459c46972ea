#include "tovik/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/bytes.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v3_reader.h"
#include "tovik/src/write/stage_and_sink.h"
#include "tovik/src/write/statistics.h"
#include "zarnel/hash.h"
#include "zarnel/tables.h"

namespace tovik {
namespace {

using test::int64_column;
using test::morsel;
using test::string_column;

// ---------------------------------------------------------------------------
// Helpers

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A stream that collects what it is given and can be told to fail, or to
// throw as a stream outside the contract (or an allocation) might.
class CollectingStream : public OutputStream {
 public:
  Status write(const void* data, size_t len) override {
    if (throws) throw std::runtime_error("stream broke");
    if (fail) return Status(StatusCode::Malformed, "stream refused");
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
    return Status();
  }
  std::vector<uint8_t> bytes;
  bool fail = false;
  bool throws = false;
};

// The parsed footer of a whole file image, with each node's directory block.
struct ParsedFile {
  FileMetadata metadata;
  v3::ReaderState state;
  struct Directory {
    std::vector<ChunkRecord> chunks;
    std::vector<SectionEntry> sections;
  };
  std::vector<Directory> directories;
};

void parse_file(const std::vector<uint8_t>& file, ParsedFile* out) {
  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_length = 0;
  Status st = check_envelope(file.data(), file.size(), &version, &footer_offset, &footer_length);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(version, 3);
  st = v3::parse_footer(file.data() + footer_offset, footer_length, footer_offset, &out->metadata, &out->state);
  ASSERT_TRUE(st.ok()) << st.message;
  for (const v3::ColumnNode& node : out->state.nodes) {
    const v3::ColumnSummary& s = node.summary;
    ASSERT_TRUE(range_within(s.directory_offset, s.directory_length, file.size()));
    const uint8_t* p = file.data() + s.directory_offset;
    ASSERT_EQ(XXH3_64bits(p, s.directory_length), s.directory_checksum);
    v3::DirectoryHeader header;
    v3::decode(p, &header);
    ParsedFile::Directory dir;
    for (uint32_t c = 0; c < header.chunks; ++c) {
      ChunkRecord record;
      decode(p + 16 + 64 * c, &record);
      dir.chunks.push_back(record);
    }
    for (uint32_t e = 0; e < header.sections; ++e) {
      dir.sections.push_back(SectionEntry::decode(p + 16 + 64 * header.chunks + 48 * e));
    }
    for (const SectionEntry& e : dir.sections) {
      ASSERT_EQ(e.offset % 64, 0u);
      ASSERT_TRUE(range_within(e.offset, e.stored, file.size()));
      ASSERT_EQ(XXH3_64bits(file.data() + e.offset, e.stored), e.checksum);
    }
    out->directories.push_back(std::move(dir));
  }
}

// ---------------------------------------------------------------------------
// The worked example of the layout, byte for byte.

std::vector<uint8_t> worked_example_bytes() {
  std::vector<uint8_t> file;
  ByteWriter w(&file);
  // Head.
  w.put_bytes("TOVI", 4);
  w.put_u16(3);
  w.put_u8(0);
  w.put_u8(0);
  w.put_u64(0);
  // Node 0's directory block at 16: header, one chunk record, one entry.
  const size_t directory_at = file.size();
  w.put_bytes("TVKC", 4);
  w.put_u32(0);  // node
  w.put_u32(1);  // chunks
  w.put_u32(1);  // sections
  w.put_u32(3);  // length
  w.put_u32(3);  // data_length
  w.put_u8(SEL_IDENTITY | SEL_PERMUTATION);
  w.put_u8(1);   // identity
  w.put_u8(0);   // value order
  w.put_u8(0);   // payloads elided
  w.put_u32(0);  // required first
  w.put_u32(1);  // required count
  w.put_u32(1);  // index first
  w.put_u32(0);  // index count
  w.put_u32(0);
  w.put_u64(0);
  w.put_u64(0);
  w.put_u64(0);
  w.put_u64(0);
  const int64_t values[3] = {10, -20, 30};
  w.put_u16(1);  // kind
  w.put_u8(0);   // plain
  w.put_u8(0);   // no codec
  w.put_u32(0);
  w.put_u64(192);
  w.put_u64(24);
  w.put_u64(24);
  w.put_u64(24);
  w.put_u64(XXH3_64bits(values, 24));
  EXPECT_EQ(file.size(), 144u);
  const uint64_t directory_checksum = XXH3_64bits(file.data() + directory_at, 128);
  w.put_zeros(48);
  w.put_bytes(values, 24);
  EXPECT_EQ(file.size(), 216u);
  // Footer.
  std::vector<uint8_t> footer;
  ByteWriter f(&footer);
  f.put_bytes("TVKI", 4);
  f.put_u16(3);
  f.put_u16(0);
  f.put_u64(3);     // rows
  f.put_u32(1);     // row groups
  f.put_u32(1);     // top-level columns
  f.put_zeros(16);  // uuid
  f.put_u64(0);     // created
  f.put_u32(0);     // writer tag length
  f.put_u32(4);     // block_row_groups
  f.put_u64(200);   // data region length
  f.put_u64(3);     // row group 0: rows
  f.put_u64(0);     //   first row
  f.put_u32(0);     // schema: field id
  f.put_u32(1);     //   name length
  f.put_u32(4);     //   INT64
  f.put_u8(0);
  f.put_zeros(3);
  f.put_u32(0);  //   children
  f.put_bytes("a", 1);
  f.put_u32(0);   // cluster spec
  f.put_u64(16);  // summary: directory
  f.put_u32(128);
  f.put_u32(0);
  f.put_u64(directory_checksum);
  f.put_u64(192);  //   data extent
  f.put_u64(24);
  f.put_u64(0);  //   index extent
  f.put_u64(0);
  f.put_u32(1);    //   blocks
  f.put_u32(0);    //   children
  f.put_u64(192);  // block extent
  f.put_u64(24);
  f.put_zeros(8);  // no sketch
  f.put_u32(0);    // no statistics
  EXPECT_EQ(footer.size(), 197u);
  w.put_bytes(footer.data(), footer.size());
  // Tail.
  w.put_u32(197);
  w.put_u64(XXH3_64bits(footer.data(), footer.size()));
  w.put_u16(3);
  w.put_u8(0);
  w.put_u8(0);
  w.put_u32(0);
  w.put_bytes("TOVI", 4);
  EXPECT_EQ(file.size(), 437u);
  return file;
}

CxxMorsel worked_example_batch() { return morsel({{"a", int64_column({10, -20, 30})}}); }

TEST(FileWriterLayout, WorkedExampleIsExact) {
  std::vector<uint8_t> out;
  Status st = write_morsel(worked_example_batch(), WriteOptions{}, &out);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(out, worked_example_bytes());
  // The file is laid out into memory of exactly its size, not grown into.
  EXPECT_EQ(out.capacity(), out.size());
}

TEST(FileWriterLayout, EveryOutputGivesTheSameBytes) {
  const std::vector<uint8_t> expected = worked_example_bytes();

  const test::TempDir temp;
  const std::string dir = temp.path();
  const std::string path = dir + "/out.tovik";
  WriteOptions options;
  options.scratch_path = dir + "/scratch";
  {
    FileWriter writer;
    ASSERT_TRUE(writer.begin(options, path).ok());
    ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
    EXPECT_EQ(writer.file_bytes(), 0u);  // nothing finished yet
    Status st = writer.finish();
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(writer.file_bytes(), expected.size());
  }
  EXPECT_EQ(read_all(path), expected);
  EXPECT_FALSE(exists(path + ".tovik-partial"));
  EXPECT_FALSE(exists(options.scratch_path));

  CollectingStream body;
  std::vector<uint8_t> prefix{1, 2, 3};
  {
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
    ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
    Status st = writer.finish();
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(writer.file_bytes(), expected.size());  // prefix and body
  }
  EXPECT_EQ(prefix.size(), 192u);  // head, directory block, zeros up to 192
  std::vector<uint8_t> whole = prefix;
  whole.insert(whole.end(), body.bytes.begin(), body.bytes.end());
  EXPECT_EQ(whole, expected);
}

// The three outputs agree on a file whose streamed lead node has index
// sections, with an ARRAY node and its element, compressed sections, several
// row groups and several blocks.
TEST(FileWriterLayout, EveryOutputAgreesUnderEveryPosture) {
  auto batch = [](int g) {
    const size_t rows = 9000 + 500 * static_cast<size_t>(g);
    std::vector<int64_t> numbers(rows);
    std::vector<std::string> elements;
    std::vector<int32_t> offsets{0};
    for (size_t i = 0; i < rows; ++i) {
      numbers[i] = static_cast<int64_t>((i * 31) % 977);
      for (size_t k = 0; k < i % 3; ++k) {
        elements.push_back("e" + std::to_string((i + k) % 60) + (k == 1 ? "-with-a-long-tail" : ""));
      }
      offsets.push_back(static_cast<int32_t>(elements.size()));
    }
    return morsel({{"n", int64_column(numbers)}, {"arr", test::array_column(offsets, string_column(elements))}});
  };
  struct Posture {
    bool accelerate;
    Codec codec;
    int32_t level;
  };
  const test::TempDir temp;
  const std::string dir = temp.path();
  for (const Posture& p :
       std::vector<Posture>{{false, Codec::kNone, 0}, {true, Codec::kZstd, 3}, {true, Codec::kLz4, 0}}) {
    SCOPED_TRACE(testing::Message() << "acceleration " << p.accelerate << ", codec " << static_cast<int>(p.codec));
    WriteOptions options;
    options.read_acceleration = p.accelerate;
    options.codec = p.codec;
    options.zstd_level = p.level;
    options.block_row_groups = 2;
    std::vector<uint8_t> buffer;
    {
      FileWriter writer;
      ASSERT_TRUE(writer.begin(options, &buffer).ok());
      for (int g = 0; g < 3; ++g) ASSERT_TRUE(writer.add_row_group(batch(g)).ok());
      ASSERT_TRUE(writer.finish().ok());
    }
    EXPECT_EQ(buffer.capacity(), buffer.size());
    ParsedFile parsed;
    ASSERT_NO_FATAL_FAILURE(parse_file(buffer, &parsed));
    // Zone maps for the lead node; a bloom filter for the element node.
    EXPECT_EQ(parsed.directories[0].chunks[0].index_count, p.accelerate ? 1u : 0u);
    EXPECT_EQ(parsed.directories[2].chunks[0].index_count, p.accelerate ? 2u : 0u);

    CollectingStream body;
    std::vector<uint8_t> prefix;
    {
      FileWriter writer;
      ASSERT_TRUE(writer.begin(options, &body, &prefix).ok());
      for (int g = 0; g < 3; ++g) ASSERT_TRUE(writer.add_row_group(batch(g)).ok());
      ASSERT_TRUE(writer.finish().ok());
    }
    prefix.insert(prefix.end(), body.bytes.begin(), body.bytes.end());
    EXPECT_EQ(prefix, buffer);

    const std::string path = dir + "/out.tovik";
    options.scratch_path = dir + "/scratch";
    {
      FileWriter writer;
      ASSERT_TRUE(writer.begin(options, path).ok());
      for (int g = 0; g < 3; ++g) ASSERT_TRUE(writer.add_row_group(batch(g)).ok());
      ASSERT_TRUE(writer.finish().ok());
    }
    EXPECT_EQ(read_all(path), buffer);
  }
}

// Stream output of a file whose lead column stores no section: the next
// directory block starts at the end of the prefix, and the file reads.
TEST(FileWriterLayout, StreamWithEmptyLeadColumn) {
  test::ColumnParts nulls;
  nulls.type = NULL_T101;
  nulls.data_length = 2;
  CxxMorsel m = morsel({{"n", test::make_column(std::move(nulls))}, {"a", int64_column({1, 2})}});
  CollectingStream body;
  std::vector<uint8_t> prefix;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
  ASSERT_TRUE(writer.add_row_group(m).ok());
  ASSERT_TRUE(writer.finish().ok());
  ASSERT_EQ(prefix.size() % 64, 0u);
  std::vector<uint8_t> whole = prefix;
  whole.insert(whole.end(), body.bytes.begin(), body.bytes.end());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(whole, &parsed));
  ASSERT_EQ(parsed.state.nodes.size(), 2u);
  EXPECT_EQ(parsed.state.nodes[1].summary.directory_offset, prefix.size());
  EXPECT_EQ(parsed.state.nodes[0].summary.data_length, 0u);
}

TEST(FileWriterLayout, ColumnlessBatchesMakeAFileInEveryOutput) {
  CxxMorsel m;
  m.row_count = 5;
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_morsel(m, WriteOptions{}, &out).ok());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
  EXPECT_EQ(parsed.metadata.row_count, 5u);

  CollectingStream body;
  std::vector<uint8_t> prefix;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
  ASSERT_TRUE(writer.add_row_group(m).ok());
  ASSERT_TRUE(writer.finish().ok());
  std::vector<uint8_t> whole = prefix;
  whole.insert(whole.end(), body.bytes.begin(), body.bytes.end());
  EXPECT_EQ(whole, out);
}

// A section of 0 stored bytes still takes the next multiple of 64; when it is
// the last one placed, zeros stand right before the footer, and the file reads.
TEST(FileWriterLayout, EmptyLastSectionLeavesZerosBeforeTheFooter) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_morsel(morsel({{"a", int64_column({})}}), WriteOptions{}, &out).ok());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
  const v3::ColumnSummary& summary = parsed.state.nodes[0].summary;
  const uint64_t block_end = summary.directory_offset + summary.directory_length;
  ASSERT_EQ(parsed.directories[0].sections.size(), 1u);
  const SectionEntry& empty = parsed.directories[0].sections[0];
  EXPECT_EQ(empty.stored, 0u);
  EXPECT_EQ(empty.offset, (block_end + 63) / 64 * 64);
  const uint64_t footer_offset = out.size() - kFileTailBytes - load_u32(&out[out.size() - kFileTailBytes]);
  EXPECT_EQ(footer_offset, empty.offset);
  ASSERT_LT(block_end, footer_offset);
  for (uint64_t i = block_end; i < footer_offset; ++i) EXPECT_EQ(out[i], 0) << i;
  CxxMorsel back;
  const Status st = read_morsel(out.data(), out.size(), 0, {}, &back);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(back.columns[0].vector.length, 0u);
}

// A node whose staged stream runs past its first buffer through three
// segments: each row group's sections are copied out in order and the memory
// behind them freed, while the segment the first row group ends in still
// holds the start of the second.
TEST(FileWriterLayout, ColumnStagedAcrossThreeSegmentsReadsBack) {
  constexpr uint64_t kSpan = Stage::kFirstBufferBytes + 2 * Stage::kSegmentBytes;
  // Two row groups of 8-byte values (and their validity) fill just past it.
  const auto rows = static_cast<uint32_t>(kSpan / 16 + 4096);
  std::vector<int64_t> values(rows);
  std::vector<uint8_t> valid(rows);
  uint64_t x = 88172645463325252ull;
  for (uint32_t i = 0; i < rows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values[i] = static_cast<int64_t>(x);
    valid[i] = i % 7 != 3;
  }
  CxxMorsel batch = morsel({{"x", int64_column(values, valid)}});
  batch.row_count = rows;
  std::vector<uint8_t> out;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
  ASSERT_TRUE(writer.add_row_group(batch).ok());
  ASSERT_TRUE(writer.add_row_group(batch).ok());
  const Status finished = writer.finish();
  ASSERT_TRUE(finished.ok()) << finished.message;
  ASSERT_GT(out.size(), kSpan) << "the stream must reach a third segment";
  for (uint32_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    CxxMorsel back;
    const Status st = read_morsel(out.data(), out.size(), g, {}, &back);
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_NO_FATAL_FAILURE(test::expect_same_rows(batch.columns[0], back.columns[0], "x"));
  }
}

// Several row groups and blocks: extents follow the layout rules.
TEST(FileWriterLayout, BlocksAndExtents) {
  WriteOptions options;
  options.block_row_groups = 2;
  std::vector<uint8_t> out;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(options, &out).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({1, 2})}})).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({})}})).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({})}})).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({3})}})).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({4, 5, 6})}})).ok());
  EXPECT_EQ(writer.row_group_count(), 5u);
  ASSERT_TRUE(writer.finish().ok());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
  const v3::ColumnNode& node = parsed.state.nodes[0];
  const auto& sections = parsed.directories[0].sections;
  ASSERT_EQ(sections.size(), 5u);
  ASSERT_EQ(node.blocks.size(), 3u);
  // Block 0: row groups 0 and 1 (the second stores 0 bytes).
  EXPECT_EQ(node.blocks[0].offset, sections[0].offset);
  EXPECT_EQ(node.blocks[0].length, 16u);
  // Block 1: an empty row group and one of 8 bytes.
  EXPECT_EQ(node.blocks[1].offset, sections[3].offset);
  EXPECT_EQ(node.blocks[1].length, 8u);
  EXPECT_EQ(node.blocks[2].offset, sections[4].offset);
  EXPECT_EQ(node.summary.data_offset, sections[0].offset);
  EXPECT_EQ(node.summary.data_length, sections[4].offset + 24 - sections[0].offset);
  EXPECT_EQ(parsed.metadata.row_count, 6u);
  // The footer follows the last section's last byte.
  EXPECT_EQ(parsed.state.footer_offset, sections[4].offset + 24);
  for (const ChunkRecord& c : parsed.directories[0].chunks) EXPECT_EQ(c.selection_kind, 1);
}

// ---------------------------------------------------------------------------
// Read acceleration: what the footer and index sections carry.

TEST(FileWriterAcceleration, FooterCarriesStatisticsSketchesZoneMapsAndBlooms) {
  std::vector<int64_t> big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int64_t>(i * 7 % 20000) - 5000;
  std::vector<std::string> names, others;
  for (size_t i = 0; i < big.size(); ++i) {
    names.push_back("name-" + std::to_string(i % 50) + (i % 3 == 0 ? "-with-a-long-tail" : ""));
    others.push_back(std::to_string(i % 7));
  }
  CxxMorsel m = morsel({{"n", int64_column(big)}, {"s", string_column(names)}, {"t", string_column(others)}});
  WriteOptions options;
  options.read_acceleration = true;
  options.bloom_columns = {"s"};
  std::vector<uint8_t> out;
  Status st = write_morsel(m, options, &out);
  ASSERT_TRUE(st.ok()) << st.message;
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));

  // Sketches: the 32 smallest distinct row hashes of each column.
  ASSERT_EQ(parsed.metadata.sketches.size(), 3u);
  std::vector<uint64_t> hashes;
  for (int64_t v : big) hashes.push_back(zarnel::mix64(static_cast<uint64_t>(v)));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  hashes.resize(32);
  EXPECT_EQ(parsed.metadata.sketches[0].hash_family, 2);
  EXPECT_EQ(parsed.metadata.sketches[0].k, 32u);
  EXPECT_EQ(parsed.metadata.sketches[0].hashes, hashes);
  EXPECT_EQ(parsed.metadata.sketches[1].hashes.size(), 32u);
  EXPECT_EQ(parsed.metadata.sketches[2].hashes.size(), 7u);

  // Statistics of the integer column.
  const StatisticsSlot& slot = parsed.metadata.row_groups[0].column_statistics[0];
  ASSERT_EQ(slot.present, 1);
  const ColumnStatistics stats = decode_statistics(slot.image);
  EXPECT_EQ(stats.flags & kStatsMinMax, kStatsMinMax);
  EXPECT_EQ(stats.min_ordinal, -5000);
  EXPECT_EQ(stats.max_ordinal, 14999);
  EXPECT_EQ(stats.null_count, 0u);
  EXPECT_NE(stats.flags & kStatsSum, 0u);
  // Every string column is small in distinct values: ordered, exact ndv.
  const ColumnStatistics t_stats = decode_statistics(parsed.metadata.row_groups[0].column_statistics[2].image);
  EXPECT_EQ(t_stats.flags & (kStatsNdv | kStatsNdvExact), kStatsNdv | kStatsNdvExact);
  EXPECT_EQ(t_stats.ndv, 7u);
  EXPECT_EQ(parsed.directories[2].chunks[0].value_order, 1);

  // The integer column's zone map: three zones of 8192 rows.
  auto index_kinds = [&](size_t node) {
    std::vector<uint16_t> kinds;
    const ChunkRecord& c = parsed.directories[node].chunks[0];
    for (uint32_t i = c.index_first; i < c.index_first + c.index_count; ++i) {
      kinds.push_back(parsed.directories[node].sections[i].kind);
    }
    return kinds;
  };
  EXPECT_EQ(index_kinds(0), (std::vector<uint16_t>{258}));
  EXPECT_EQ(index_kinds(1), (std::vector<uint16_t>{258, 256}));  // named for a bloom filter
  EXPECT_EQ(index_kinds(2), (std::vector<uint16_t>{258}));
  const SectionEntry& zone = parsed.directories[0].sections[parsed.directories[0].chunks[0].index_first];
  ASSERT_EQ(zone.codec, 0);
  ASSERT_EQ(zone.stored, 8u + 16 * 3);
  const uint8_t* z = out.data() + zone.offset;
  EXPECT_EQ(load_u32(z), 8192u);
  EXPECT_EQ(load_u32(z + 4), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = k * 8192; i < std::min<size_t>(big.size(), (k + 1) * 8192); ++i) {
      lo = std::min(lo, big[i]);
      hi = std::max(hi, big[i]);
    }
    EXPECT_EQ(load_i64(z + 8 + 16 * k), lo);
    EXPECT_EQ(load_i64(z + 16 + 16 * k), hi);
  }
  // Index sections come after every data run.
  EXPECT_GT(parsed.state.nodes[0].summary.index_offset,
            parsed.state.nodes[2].summary.data_offset + parsed.state.nodes[2].summary.data_length);
}

TEST(FileWriterAcceleration, SpillPostureStoresNoneOfIt) {
  std::vector<int64_t> big(9000, 4);
  CxxMorsel m = morsel({{"n", int64_column(big)}, {"s", string_column({"a", "b"})}});
  m.columns[1] = string_column(std::vector<std::string>(9000, "x"));
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_morsel(m, WriteOptions{}, &out).ok());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
  for (size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(parsed.metadata.sketches[t].hash_family, 0);
    EXPECT_EQ(parsed.metadata.row_groups[0].column_statistics[t].present, 0);
    EXPECT_EQ(parsed.directories[t].chunks[0].index_count, 0u);
    EXPECT_EQ(parsed.directories[t].chunks[0].value_order, 0);
    EXPECT_EQ(parsed.state.nodes[t].summary.index_length, 0u);
  }
}

// A node that cannot be sketched in one row group carries no sketch at all.
TEST(FileWriterAcceleration, NoSketchOnceAnyRowGroupCannotBeSketched) {
  WriteOptions options;
  options.read_acceleration = true;
  std::vector<uint8_t> out;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(options, &out).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"s", string_column({"a", "b"})}})).ok());
  ASSERT_TRUE(
      writer.add_row_group(morsel({{"s", string_column({"c", "a long string here"}, {}, VARCHAR, true)}})).ok());
  ASSERT_TRUE(writer.finish().ok());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
  EXPECT_EQ(parsed.metadata.sketches[0].hash_family, 0);
  EXPECT_TRUE(parsed.metadata.sketches[0].hashes.empty());
  EXPECT_EQ(parsed.directories[0].chunks[1].payloads_elided, 1);
}

// ---------------------------------------------------------------------------
// Refusals, with their exact words.

struct Refusal {
  const char* what;
  std::function<Status()> run;
  int32_t code;
  std::string message;
};

Status begin_and_add(const WriteOptions& options, const CxxMorsel& m) {
  std::vector<uint8_t> out;
  FileWriter writer;
  Status st = writer.begin(options, &out);
  if (!st.ok()) return st;
  return writer.add_row_group(m);
}

// Begins a buffer output with the default options changed by `change`.
std::function<Status()> with_options(void (*change)(WriteOptions&)) {
  return [change] {
    WriteOptions o;
    change(o);
    return begin_and_add(o, CxxMorsel{});
  };
}

Status add_batch(const CxxMorsel& m) { return begin_and_add(WriteOptions{}, m); }

Status add_column(CxxColumn column, const std::string& name = "c") {
  return add_batch(morsel({{name, std::move(column)}}));
}

// Adds a string column of `values` (payloads elided with `elide`) after
// `spoil` changed its block or its view.
std::function<Status()> spoiled_strings(std::vector<std::string> values, void (*spoil)(StringData&, ZarnelVector&),
                                        bool elide = false) {
  return [values = std::move(values), spoil, elide] {
    CxxColumn c = string_column(values, {}, VARCHAR, elide);
    spoil(*static_cast<StringData*>(c.owner->values.get()), c.vector);
    return add_column(c);
  };
}

// Three values flagged as the identity, viewed as two rows through `selection`.
Status add_flagged_pair(const uint32_t* selection) {
  CxxColumn c = int64_column({1, 2, 3});
  c.vector.length = 2;
  c.vector.selection = selection;
  return add_column(c);
}

WriteOptions with_keys(std::vector<SortKey> keys) {
  WriteOptions o;
  o.cluster_keys = std::move(keys);
  return o;
}

std::string element_name(std::string name, int levels) {
  for (int i = 0; i < levels; ++i) name += ".element";
  return name;
}

CxxColumn nested_arrays(int levels) {
  CxxColumn c = int64_column({7});
  for (int i = 0; i < levels; ++i) c = test::array_column({0, 1}, std::move(c));
  return c;
}

const LogicalType kDim0{1, 0, 0, 0, 0, {0, 0}, 0};
const LogicalType kTimestamp{2, 3, 0, 0, 0, {0, 0}, 0};
const LogicalType kTimestampTz{2, 3, 60, 0, 0, {0, 0}, 0};

TEST(FileWriterRefusals, Table) {
  const test::TempDir temp;
  const std::string dir = temp.path();
  std::vector<Refusal> table = {
      {"begin twice",
       [] {
         std::vector<uint8_t> out;
         FileWriter w;
         EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
         return w.begin(WriteOptions{}, &out);
       },
       7, "FileWriter::begin called twice"},
      {"null out",
       [] {
         FileWriter w;
         return w.begin(WriteOptions{}, static_cast<std::vector<uint8_t>*>(nullptr));
       },
       7, "FileWriter::begin: out is null"},
      {"null stream",
       [] {
         std::vector<uint8_t> prefix;
         FileWriter w;
         return w.begin(WriteOptions{}, static_cast<OutputStream*>(nullptr), &prefix);
       },
       7, "FileWriter::begin: body and prefix are both required"},
      {"reserved key bytes",
       [] {
         return begin_and_add(with_keys({{0, 0, 1, 5}}), CxxMorsel{});
       },
       7, "cluster key 0: reserved bytes are 5, not 0"},
      {"sort rule",
       [] {
         return begin_and_add(with_keys({{0, 0, 1, 0}, {0, 1, 1, 0}}), CxxMorsel{});
       },
       7,
       "cluster key 1: nulls_first=1 with descending=1 violates zarnel's sort rule (NULLS FIRST ascending, LAST "
       "descending)"},
      {"block_row_groups 0", with_options([](WriteOptions& o) { o.block_row_groups = 0; }), 7,
       "block_row_groups is 0 — a block holds at least one row group"},
      {"zstd level 0", with_options([](WriteOptions& o) { o.codec = Codec::kZstd; }), 7,
       "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22"},
      {"zstd level 23", with_options([](WriteOptions& o) {
         o.codec = Codec::kZstd;
         o.zstd_level = 23;
       }),
       7, "codec is zstd but zstd_level is 23 — zstd levels run 1 to 22"},
      {"level without zstd", with_options([](WriteOptions& o) {
         o.codec = Codec::kLz4;
         o.zstd_level = 1;
       }),
       7, "zstd_level is 1 but the selected codec is not zstd — the level would be ignored"},
      {"unknown codec", with_options([](WriteOptions& o) { o.codec = static_cast<Codec>(3); }), 7,
       "unknown section codec 3"},
      {"scratch for a buffer", with_options([](WriteOptions& o) { o.scratch_path = "/tmp/x"; }), 7,
       "scratch_path is set but the output is a buffer — buffer output stages in memory; a scratch file is for path "
       "output"},
      {"scratch for a stream",
       [] {
         WriteOptions o;
         o.scratch_path = "/tmp/x";
         CollectingStream body;
         std::vector<uint8_t> prefix;
         FileWriter w;
         return w.begin(o, &body, &prefix);
       },
       7,
       "scratch_path is set but the output is a stream — a stream writes its lead column directly and stages the "
       "rest in memory"},
      {"no scratch for a path",
       [dir] {
         FileWriter w;
         return w.begin(WriteOptions{}, dir + "/p");
       },
       7,
       "writing to a path stages sections in a scratch file, and scratch_path names none — say where the writer may "
       "stage"},
      {"scratch is the path",
       [] {
         WriteOptions o;
         o.scratch_path = "/tmp/same";
         FileWriter w;
         return w.begin(o, std::string("/tmp/same"));
       },
       7, "scratch_path and the output path are both '/tmp/same'"},
      {"add before begin",
       [] {
         FileWriter w;
         return w.add_row_group(CxxMorsel{});
       },
       7, "FileWriter::add_row_group before begin()"},
      {"finish before begin",
       [] {
         FileWriter w;
         return w.finish();
       },
       7, "FileWriter::finish before begin()"},
      {"finish without row groups",
       [] {
         std::vector<uint8_t> out;
         FileWriter w;
         EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
         return w.finish();
       },
       7,
       "FileWriter::finish with no row groups — a .tovik file with nothing in it describes no data and would read "
       "back as a schema-less object"},
      {"finish twice",
       [] {
         std::vector<uint8_t> out;
         FileWriter w;
         EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
         EXPECT_TRUE(w.add_row_group(worked_example_batch()).ok());
         EXPECT_TRUE(w.finish().ok());
         return w.finish();
       },
       7, "FileWriter::finish called twice"},
      {"add after finish",
       [] {
         std::vector<uint8_t> out;
         FileWriter w;
         EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
         EXPECT_TRUE(w.add_row_group(worked_example_batch()).ok());
         EXPECT_TRUE(w.finish().ok());
         return w.add_row_group(worked_example_batch());
       },
       7, "FileWriter::add_row_group after finish()"},
      {"names",
       [] {
         CxxMorsel m = worked_example_batch();
         m.names.push_back("b");
         return add_batch(m);
       },
       7, "1 columns but 2 names"},
      {"field ids",
       [] {
         WriteOptions o;
         o.field_ids = {1, 2};
         return begin_and_add(o, worked_example_batch());
       },
       7, "2 field_ids for 1 columns — a partially assigned schema is worse than an unassigned one"},
      {"ragged rows",
       [] {
         return add_batch(morsel({{"a", int64_column({1, 2})}, {"b", int64_column({1})}}));
       },
       7, "column 'b' has 1 rows but the row group has 2 — every column of a row group holds the same rows"},
      {"key ordinal",
       [] {
         return begin_and_add(with_keys({{1, 0, 1, 0}}), worked_example_batch());
       },
       7, "cluster key 0 names column ordinal 1 but the morsel has 1 columns"},
      {"key without order",
       [] {
         return begin_and_add(with_keys({{0, 0, 1, 0}}), morsel({{"s", string_column({"a"}, {}, STRING_T65)}}));
       },
       7, "cluster key 0 ('s') has physical type 65, which has no defined order — it cannot be a cluster key"},
      {"length-only key",
       [] {
         return begin_and_add(with_keys({{0, 0, 1, 0}}),
                              morsel({{"s", string_column({"a long string value"}, {}, VARCHAR, true)}}));
       },
       7, "cluster key 0 ('s') is a length-only string column; its values cannot be compared"},
      {"key column checked before it is read",
       [] {
         CxxMorsel m = morsel({{"k", test::dict_column<int64_t>(INT64, {1, 2}, {0, 2})}});
         return begin_and_add(with_keys({{0, 0, 1, 0}}), m);
       },
       7, "column 'k': selection[1] == 2 is out of range for data_length 2"},
      // Column staging.
      {"selection null",
       [] {
         CxxColumn c = int64_column({1});
         c.vector.selection = nullptr;
         return add_column(c);
       },
       7, "column 'c': selection is null; the unified vector model guarantees it is never null"},
      {"code out of range",
       [] {
         return add_column(test::dict_column<int64_t>(INT64, {1}, {0, 1}));
       },
       7, "column 'c': selection[1] == 1 is out of range for data_length 1"},
      {"identity flag over more values",
       [] {
         static const uint32_t kCodes[2] = {0, 1};
         return add_flagged_pair(kCodes);
       },
       7, "column 'c': SEL_IDENTITY is set but data_length (3) != length (2)"},
      {"identity flag without the identity",
       [] {
         CxxColumn c = test::dict_column<int64_t>(INT64, {1, 2}, {1, 0});
         c.vector.flags = SEL_IDENTITY;
         return add_column(c);
       },
       7, "column 'c': SEL_IDENTITY is set but selection[0] == 1 is not the identity"},
      {"permutation flag over more values",
       [] {
         CxxColumn c = test::dict_column<int64_t>(INT64, {1, 2, 3}, {2, 0});
         c.vector.flags = SEL_PERMUTATION;
         return add_column(c);
       },
       7, "column 'c': SEL_PERMUTATION is set but data_length (3) != length (2)"},
      // The selection itself is judged before what the flags claim of it.
      {"null selection before the flags", [] { return add_flagged_pair(nullptr); }, 7,
       "column 'c': selection is null; the unified vector model guarantees it is never null"},
      {"codes before the flags",
       [] {
         static const uint32_t kCodes[2] = {0, 7};
         return add_flagged_pair(kCodes);
       },
       7, "column 'c': selection[1] == 7 is out of range for data_length 3"},
      {"string null data",
       [] {
         CxxColumn c = string_column({"a"});
         c.vector.data = nullptr;
         return add_column(c);
       },
       7, "column 'c': string vector has null data"},
      {"slot past the arena",
       spoiled_strings({"0123456789abcdef"}, [](StringData& b, ZarnelVector&) { b.slots[0].lane[3] = 1; }), 7,
       "column 'c': slot 0 spans arena bytes [1, 17) but only 16 bytes are used"},
      {"elided slot with an offset",
       spoiled_strings(
           {"0123456789abcdef"}, [](StringData& b, ZarnelVector&) { b.slots[0].lane[3] = 0; }, true),
       7, "column 'c': payloads_elided is set but slot 0 carries arena offset 0, not the elided trap value"},
      {"data length past the slots", spoiled_strings({"a"}, [](StringData& b, ZarnelVector&) { b.slot_count = 0; }), 7,
       "column 'c': data_length 1 exceeds slot count 0"},
      {"slots counted but not there", spoiled_strings({"a"}, [](StringData& b, ZarnelVector&) { b.slots = nullptr; }),
       7, "column 'c': 1 slots but null slot array"},
      // Every slot of the block is checked, not only the data_length that the
      // rows reach.
      {"slot past the arena beyond data_length",
       spoiled_strings({"a", "0123456789abcdef"},
                       [](StringData& b, ZarnelVector& v) {
                         b.slots[1].lane[3] = 1;
                         v.data_length = 1;
                         v.length = 1;
                       }),
       7, "column 'c': slot 1 spans arena bytes [1, 17) but only 16 bytes are used"},
      // Slot 0 ends exactly at the last used byte; slot 1 is the one named.
      {"slot past the arena after one that fits exactly",
       spoiled_strings({"0123456789abcdef", "fedcba9876543210"},
                       [](StringData& b, ZarnelVector&) {
                         b.slots[0].lane[3] = 16;
                         b.slots[1].lane[3] = 17;
                       }),
       7, "column 'c': slot 1 spans arena bytes [17, 33) but only 32 bytes are used"},
      {"elided payloads beside arena bytes",
       spoiled_strings(
           {"0123456789abcdef"},
           [](StringData& b, ZarnelVector&) {
             static uint8_t arena[16];
             b.arena = arena;
             b.arena_used = sizeof arena;
             b.arena_length = sizeof arena;
           },
           true),
       7, "column 'c': payloads_elided is set but arena_used is 16"},
      {"arena bytes without an arena",
       spoiled_strings({"0123456789abcdef"}, [](StringData& b, ZarnelVector&) { b.arena = nullptr; }), 7,
       "column 'c': arena_used is 16 but the arena is null"},
      {"null values",
       [] {
         CxxColumn c = int64_column({1, 2});
         c.vector.data = nullptr;
         return add_column(c);
       },
       7, "column 'c': data is null but 2 values are needed"},
      {"missing descriptor", [] { return add_column(test::fixed_column<int64_t>(INT64_T40, {1})); }, 7,
       "column 'c': physical type 40 requires a LogicalType descriptor and has none — the stored bits would be "
       "uninterpretable"},
      {"FIXED2N dimension 0",
       [] {
         test::ColumnParts p;
         p.type = FIXED2N_T102;
         p.values = {1, 2};
         p.data_length = 1;
         p.logical = &kDim0;
         return add_column(test::make_column(std::move(p)));
       },
       10, "column 'c': no fixed item width for physical type 102"},
      {"type without width", [] { return add_column(test::fixed_column<int64_t>(static_cast<ZarnelType>(7), {1})); },
       10, "column 'c': no fixed item width for physical type 7"},
      {"rows past the limit",
       [] {
         CxxColumn c = int64_column({});
         c.vector.length = 0x80000001u;
         return add_column(c);
       },
       7, "row group 0 has 2147483649 rows; a row group holds at most 2147483648"},
      // One row over a claimed 2^31 + 1 values, only one of them there: the
      // count is refused before any value is read (a NULL column has none to
      // read at all).
      {"NULL values past the limit",
       [] {
         test::ColumnParts p;
         p.type = NULL_T101;
         p.data_length = 1;
         CxxColumn c = test::make_column(std::move(p));
         c.vector.data_length = 0x80000001u;
         c.vector.flags = 0;
         return add_column(c);
       },
       7, "column 'c': 1 rows over 2147483649 values exceed the 2147483648-row limit of a vector"},
      {"values past the limit",
       [] {
         CxxColumn c = int64_column({5});
         c.vector.data_length = 0x80000001u;
         c.vector.flags = 0;
         return add_column(c);
       },
       7, "column 'c': 1 rows over 2147483649 values exceed the 2147483648-row limit of a vector"},
      {"array without child",
       [] {
         CxxColumn c = test::array_column({0, 1}, int64_column({1}));
         c.owner->child.reset();
         return add_column(c);
       },
       7, "column 'c': ARRAY column has no child owner; its elements are unreachable"},
      {"array offset negative",
       [] {
         return add_column(test::array_column({-1, 1}, int64_column({1})));
       },
       7, "column 'c': array offset[0] is negative (-1)"},
      {"array offsets decrease",
       [] {
         return add_column(test::array_column({0, 2, 1}, int64_column({1, 2})));
       },
       7, "column 'c': array offsets are not monotonic (offset[2] == 1 follows 2)"},
      {"array offset past the child",
       [] {
         return add_column(test::array_column({0, 3}, int64_column({1, 2})));
       },
       7, "column 'c': array offset[1] == 3 addresses past the 2 child elements"},
      {"array whose rows span more element rows than offsets address",
       [] {
         // One value of 65536 elements, repeated over 32768 rows: 2^31
         // element rows once stored row by row.
         CxxColumn c = test::array_column({0, 65536}, int64_column(std::vector<int64_t>(65536, 5)));
         c.vector.selection = zarnel_zero_sel(32768);
         c.vector.length = 32768;
         c.vector.flags = 0;
         return add_column(c);
       },
       7, "column 'c': the ARRAY's rows span 2147483648 element rows; its offsets address at most 2147483647"},
      {"array offsets null for values",
       [] {
         CxxColumn c = test::array_column({0, 1}, int64_column({1}));
         c.vector.data = nullptr;
         return add_column(c);
       },
       7, "column 'c': ARRAY offsets are null but 1 values need 2"},
      {"element checked too",
       [] {
         return add_column(test::array_column({0, 1}, test::dict_column<int64_t>(INT64, {1}, {3})));
       },
       7, "column 'c.element': selection[0] == 3 is out of range for data_length 1"},
      {"nesting of 33 levels", [] { return add_column(nested_arrays(33)); }, 7,
       "column '" + element_name("c", 33) + "': nesting exceeds 32 levels; refusing to recurse further"},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    Status st = r.run();
    EXPECT_EQ(st.code, r.code);
    EXPECT_EQ(st.message, r.message);
  }
  EXPECT_TRUE(add_column(nested_arrays(32)).ok());
}

// Later row groups must match the schema of the first; a mismatch fails the
// writer for good.
TEST(FileWriterRefusals, SchemaOfLaterRowGroups) {
  struct Case {
    const char* what;
    std::function<CxxMorsel()> second;
    std::string message;
  };
  auto ts = [](const LogicalType* logical) {
    test::ColumnParts p;
    p.type = INT64_T40;
    p.values = test::value_bytes<int64_t>({5});
    p.data_length = 1;
    p.logical = logical;
    return morsel({{"a", test::make_column(std::move(p))}});
  };
  const std::vector<Case> cases = {
      {"more columns",
       [] {
         return morsel({{"a", int64_column({1})}, {"b", int64_column({1})}});
       },
       "row group 1 has more column nodes than the file's schema (at column 'b') — every row group in a file must "
       "share one schema"},
      {"other name",
       [] {
         return morsel({{"b", int64_column({1})}});
       },
       "row group 1 has column 'b' where the file's schema has 'a' — every row group in a file must share one schema"},
      {"other type",
       [] {
         return morsel({{"a", test::fixed_column<int32_t>(INT32, {1})}});
       },
       "row group 1: column 'a' is type 3 but the file's schema says 40"},
      {"other descriptor", [&] { return ts(&kTimestampTz); },
       "row group 1: column 'a' carries a different logical type descriptor than the file's schema"},
      {"array where the schema has none",
       [] {
         return morsel({{"a", test::array_column({0, 1}, int64_column({1}))}});
       },
       "row group 1 has more column nodes than the file's schema (at column 'a.element') — every row group in a file "
       "must share one schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
    ASSERT_TRUE(writer.add_row_group(ts(&kTimestamp)).ok());
    Status st = writer.add_row_group(c.second());
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(writer.add_row_group(ts(&kTimestamp)).message,
              "FileWriter::add_row_group after an earlier row group failed; this writer's staged state no longer "
              "describes a file");
    EXPECT_EQ(writer.finish().message,
              "FileWriter::finish after a row group failed; refusing to write a file its staged state does not "
              "describe");
    EXPECT_EQ(writer.row_group_count(), 1u);
  }

  // A descriptor present on one side only, in both directions.
  {
    std::vector<uint8_t> out;
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
    ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({1})}})).ok());
    test::ColumnParts p;
    p.type = INT64;
    p.values = test::value_bytes<int64_t>({5});
    p.data_length = 1;
    p.logical = &kTimestamp;
    Status st = writer.add_row_group(morsel({{"a", test::make_column(std::move(p))}}));
    EXPECT_EQ(st.message,
              "row group 1: column 'a' carries a logical type descriptor but the file's schema does not one");
  }
  {
    std::vector<uint8_t> out;
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
    test::ColumnParts p;
    p.type = INT64;
    p.values = test::value_bytes<int64_t>({5});
    p.data_length = 1;
    p.logical = &kTimestamp;
    ASSERT_TRUE(writer.add_row_group(morsel({{"a", test::make_column(std::move(p))}})).ok());
    Status st = writer.add_row_group(morsel({{"a", int64_column({1})}}));
    EXPECT_EQ(st.message, "row group 1: column 'a' lacks a logical type descriptor but the file's schema has one");
  }
  // Fewer nodes than the schema.
  {
    std::vector<uint8_t> out;
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
    ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({1})}, {"b", int64_column({1})}})).ok());
    Status st = writer.add_row_group(morsel({{"a", int64_column({1})}}));
    EXPECT_EQ(st.message,
              "row group 1 has 1 column nodes but the file's schema has 2 — every row group in a file must share one "
              "schema");
  }
}

// ---------------------------------------------------------------------------
// Cluster keys

struct OrderCase {
  const char* what;
  std::vector<SortKey> keys;
  std::vector<CxxMorsel> batches;
  int failing_batch;  // -1: all pass
  std::string message;
};

SortKey asc(uint32_t c) { return SortKey{c, 0, 1, 0}; }
SortKey desc(uint32_t c) { return SortKey{c, 1, 0, 0}; }

TEST(FileWriterClusterKeys, OrderChecks) {
  const std::string eight = "abcdefgh";
  std::vector<OrderCase> cases;
  cases.push_back({"ascending, null last",
                   {asc(0)},
                   {morsel({{"k", int64_column({1, 0}, {1, 0})}})},
                   0,
                   "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of order on "
                   "key 0 ('k')"});
  cases.push_back({"ascending, null first", {asc(0)}, {morsel({{"k", int64_column({0, 1}, {0, 1})}})}, -1, ""});
  cases.push_back({"descending, null last", {desc(0)}, {morsel({{"k", int64_column({1, 0}, {1, 0})}})}, -1, ""});
  cases.push_back({"descending, null first",
                   {desc(0)},
                   {morsel({{"k", int64_column({0, 1}, {0, 1})}})},
                   0,
                   "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of order on "
                   "key 0 ('k')"});
  cases.push_back({"second key decides",
                   {asc(0), desc(1)},
                   {morsel({{"a", int64_column({1, 1})}, {"b", int64_column({5, 7})}})},
                   0,
                   "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of order on "
                   "key 1 ('b')"});
  cases.push_back({"first key decides",
                   {asc(0), desc(1)},
                   {morsel({{"a", int64_column({1, 2})}, {"b", int64_column({5, 7})}})},
                   -1,
                   ""});
  cases.push_back(
      {"string prefix ascending", {asc(0)}, {morsel({{"s", string_column({eight, eight + "x"})}})}, -1, ""});
  cases.push_back({"string prefix descending",
                   {desc(0)},
                   {morsel({{"s", string_column({eight, eight + "x"})}})},
                   0,
                   "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of order on "
                   "key 0 ('s')"});
  cases.push_back({"long strings past the ordinal",
                   {asc(0)},
                   {morsel({{"s", string_column({"abcdefghij-2-long-tail", "abcdefghij-1-long-tail"})}})},
                   0,
                   "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of order on "
                   "key 0 ('s')"});
  cases.push_back(
      {"across row groups",
       {asc(0)},
       {morsel({{"k", int64_column({1, 5})}}), morsel({{"k", int64_column({})}}), morsel({{"k", int64_column({4})}})},
       2,
       "cluster_keys declares an order the rows do not have: row group 2 row 0 sorts before the previous "
       "row group's last row on key 0 ('k')"});
  cases.push_back({"across row groups, equal",
                   {asc(0)},
                   {morsel({{"k", int64_column({1, 5})}}), morsel({{"k", int64_column({5, 6})}})},
                   -1,
                   ""});
  cases.push_back({"across row groups by bytes",
                   {asc(0)},
                   {morsel({{"s", string_column({"abcdefgh-2"})}}), morsel({{"s", string_column({"abcdefgh-1"})}})},
                   1,
                   "cluster_keys declares an order the rows do not have: row group 1 row 0 sorts before the previous "
                   "row group's last row on key 0 ('s')"});
  // Sixteen rows: the validity of rows past the first byte decides the order.
  std::vector<int64_t> up(16), down(16);
  std::vector<uint8_t> nulls_first(16, 1), nulls_last(16, 1);
  for (int i = 0; i < 16; ++i) {
    up[i] = 10 * i - 70;
    down[i] = 70 - 10 * i;
  }
  for (int i = 0; i < 3; ++i) {
    nulls_first[i] = 0;
    nulls_last[15 - i] = 0;
  }
  std::vector<uint8_t> late_null = nulls_first;
  late_null[9] = 0;
  cases.push_back(
      {"sixteen rows ascending, nulls first", {asc(0)}, {morsel({{"k", int64_column(up, nulls_first)}})}, -1, ""});
  cases.push_back(
      {"sixteen rows descending, nulls last", {desc(0)}, {morsel({{"k", int64_column(down, nulls_last)}})}, -1, ""});
  cases.push_back({"sixteen rows ascending, a null in the second byte",
                   {asc(0)},
                   {morsel({{"k", int64_column(up, late_null)}})},
                   0,
                   "cluster_keys declares an order the rows do not have: row group 0 rows 8 and 9 are out of order on "
                   "key 0 ('k')"});
  for (OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    FileWriter writer;
    ASSERT_TRUE(writer.begin(with_keys(c.keys), &out).ok());
    for (size_t b = 0; b < c.batches.size(); ++b) {
      Status st = writer.add_row_group(c.batches[b]);
      if (static_cast<int>(b) == c.failing_batch) {
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(st.message, c.message);
      } else {
        EXPECT_TRUE(st.ok()) << st.message;
      }
    }
    if (c.failing_batch < 0) {
      ASSERT_TRUE(writer.finish().ok());
      ParsedFile parsed;
      ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
      ASSERT_EQ(parsed.metadata.cluster_keys.size(), c.keys.size());
      EXPECT_EQ(parsed.metadata.cluster_keys[0].descending, c.keys[0].descending);
      for (size_t b = 0; b < c.batches.size(); ++b) {
        CxxMorsel back;
        const Status st = read_morsel(out.data(), out.size(), static_cast<uint32_t>(b), {}, &back);
        ASSERT_TRUE(st.ok()) << st.message;
        ASSERT_EQ(back.columns.size(), c.batches[b].columns.size());
        for (size_t k = 0; k < back.columns.size(); ++k) {
          ASSERT_NO_FATAL_FAILURE(
              test::expect_same_rows(c.batches[b].columns[k], back.columns[k], c.batches[b].names[k]));
        }
      }
    }
  }
}

// A batch refused by the order check leaves the writer usable.
TEST(FileWriterClusterKeys, RefusedBatchCanBeCorrected) {
  std::vector<uint8_t> out;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(with_keys({asc(0)}), &out).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"k", int64_column({1, 2})}})).ok());
  EXPECT_EQ(writer.add_row_group(morsel({{"k", int64_column({3, 1})}})).code, 7);
  EXPECT_EQ(writer.row_group_count(), 1u);
  ASSERT_TRUE(writer.add_row_group(morsel({{"k", int64_column({3, 4})}})).ok());
  ASSERT_TRUE(writer.finish().ok());
  ParsedFile parsed;
  ASSERT_NO_FATAL_FAILURE(parse_file(out, &parsed));
  EXPECT_EQ(parsed.metadata.row_groups.size(), 2u);
}

// ---------------------------------------------------------------------------
// A failed finish fails the writer; a path output is never half-committed.

TEST(FileWriterFailure, FinishThatFailsLateFailsTheWriter) {
  CollectingStream body;
  std::vector<uint8_t> prefix;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
  ASSERT_TRUE(writer.add_row_group(morsel({{"a", int64_column({1})}, {"b", int64_column({2})}})).ok());
  body.fail = true;
  Status st = writer.finish();
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "stream refused");
  body.fail = false;
  EXPECT_EQ(writer.finish().message,
            "FileWriter::finish after a row group failed; refusing to write a file its staged state does not describe");
  EXPECT_EQ(writer.add_row_group(morsel({{"a", int64_column({1})}, {"b", int64_column({2})}})).code, 7);
  EXPECT_EQ(writer.begin(WriteOptions{}, &body, &prefix).message, "FileWriter::begin called twice");
}

// An exception part-way through staging or the layout (an allocation
// failure; here the caller's stream throws) fails the writer just as a
// returned failure does: the sections already staged or written describe no
// file, so nothing later may build on them.
TEST(FileWriterFailure, ThrownFailureFailsTheWriter) {
  const std::string refused_add =
      "FileWriter::add_row_group after an earlier row group failed; this writer's staged state no longer describes a "
      "file";
  const std::string refused_finish =
      "FileWriter::finish after a row group failed; refusing to write a file its staged state does not describe";
  // The lead column's 4 MiB section goes to the stream while it is staged.
  const CxxMorsel big = morsel({{"a", int64_column(std::vector<int64_t>(size_t{1} << 19, 3))}});
  for (bool in_finish : {false, true}) {
    SCOPED_TRACE(in_finish ? "finish throws" : "add_row_group throws");
    CollectingStream body;
    std::vector<uint8_t> prefix;
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
    ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
    body.throws = true;
    EXPECT_THROW(static_cast<void>(in_finish ? writer.finish() : writer.add_row_group(big)), std::runtime_error);
    body.throws = false;
    EXPECT_EQ(writer.add_row_group(worked_example_batch()).message, refused_add);
    EXPECT_EQ(writer.finish().message, refused_finish);
    EXPECT_EQ(writer.row_group_count(), 1u);
  }
}

TEST(FileWriterFailure, RenameFailureCommitsNothing) {
  const test::TempDir temp;
  const std::string dir = temp.path();
  const std::string path = dir + "/out.tovik";
  WriteOptions options;
  options.scratch_path = dir + "/scratch";
  {
    FileWriter writer;
    ASSERT_TRUE(writer.begin(options, path).ok());
    ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
    // A directory that appears at the path after begin stops the rename.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((path + "/occupied").c_str(), 0755), 0);
    Status st = writer.finish();
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message.rfind("cannot rename into place '" + path + "'", 0), 0u) << st.message;
    EXPECT_EQ(writer.finish().code, 7);
    EXPECT_EQ(writer.add_row_group(worked_example_batch()).code, 7);
  }
  EXPECT_FALSE(exists(path + ".tovik-partial"));
  EXPECT_FALSE(exists(options.scratch_path));
  EXPECT_TRUE(exists(path + "/occupied"));
}

// A destination that the final rename would replace without being a file is
// refused by begin, before the scratch file or the temporary output exists;
// the writer stays unbegun and can still begin on a good path.
TEST(FileWriterFailure, RefusesDestinationsThatAreNotFiles) {
  test::TempDir dir;
  ASSERT_TRUE(dir.make_node("a_directory", test::Node::kDirectory));
  ASSERT_TRUE(dir.make_node("a_fifo", test::Node::kFifo));
  ASSERT_TRUE(dir.make_node("a_socket", test::Node::kSocket));
  const bool device = dir.make_node("a_device", test::Node::kCharDevice);
  const std::vector<std::string> before = dir.entries();
  WriteOptions options;
  options.scratch_path = dir.file("scratch");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "cannot write to an empty path"},
      {dir.file("a_directory"), "cannot write to '" + dir.file("a_directory") + "': not a regular file (a directory)"},
      {dir.file("a_fifo"), "cannot write to '" + dir.file("a_fifo") + "': not a regular file (a FIFO)"},
      {dir.file("a_socket"), "cannot write to '" + dir.file("a_socket") + "': not a regular file (a socket)"},
      {dir.file("a_device"), "cannot write to '" + dir.file("a_device") + "': not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    if (!device && c.path == dir.file("a_device")) continue;
    SCOPED_TRACE(c.message);
    FileWriter writer;
    const Status st = writer.begin(options, c.path);
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(dir.entries(), before);
    const std::string good = dir.file("good.tovik");
    ASSERT_TRUE(writer.begin(options, good).ok());
    ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
    ASSERT_TRUE(writer.finish().ok());
    EXPECT_EQ(read_all(good), worked_example_bytes());
    ASSERT_EQ(::unlink(good.c_str()), 0);
  }
  EXPECT_EQ(dir.entries(), before);
  EXPECT_EQ(dir.type_of("a_fifo"), S_IFIFO);
  EXPECT_EQ(dir.type_of("a_socket"), S_IFSOCK);
  EXPECT_EQ(dir.type_of("a_directory"), S_IFDIR);
  EXPECT_NE(::access(".tovik-partial", F_OK), 0);
}

// A path begin that could not open its scratch file or its temporary output
// leaves the writer begun with nothing to stage into or write to: every
// add_row_group is refused and stages nothing, and finish is refused too,
// each naming the file that could not be opened and its path whole. Neither
// the writer nor its destruction touches a file of the names it never opened.
TEST(FileWriterFailure, BeginThatCouldNotOpenRefusesEveryBatch) {
  test::TempDir dir;
  const std::string out = dir.file("out.tovik");
  write_all(out, {'o', 'l', 'd'});
  write_all(out + ".tovik-partial", {'p', 'a', 'r', 't'});
  write_all(dir.file("plain"), {'f'});
  ASSERT_TRUE(dir.make_node("partial_is_a_directory.tovik.tovik-partial", test::Node::kDirectory));
  // Permission bits stop every user but root, so that case runs only where
  // they hold.
  ASSERT_TRUE(dir.make_node("read_only", test::Node::kDirectory));
  ASSERT_EQ(::chmod(dir.file("read_only").c_str(), 0555), 0);
  const bool read_only_holds = ::access(dir.file("read_only").c_str(), W_OK) != 0;
  // A NUL byte right after the directory's name: lstat would see only the
  // directory.
  const std::string nul_path = dir.file("") + '\0' + "out.tovik";
  const std::string nul_shown = dir.file("") + "\\0out.tovik";
  const std::string scratch = dir.file("scratch");
  struct Case {
    std::string path;
    std::string scratch;
    std::string begin_message;
    std::string what;   // the file that could not be opened, as the refusals name it
    std::string shown;  // its path, as the refusals name it
    bool needs_permissions = false;
  } cases[] = {
      {dir.file("missing/out.tovik"), scratch,
       "cannot create '" + dir.file("missing/out.tovik.tovik-partial") + "': No such file or directory", "output",
       dir.file("missing/out.tovik")},
      {dir.file("plain/out.tovik"), scratch,
       "cannot create '" + dir.file("plain/out.tovik.tovik-partial") + "': Not a directory", "output",
       dir.file("plain/out.tovik")},
      {dir.file("partial_is_a_directory.tovik"), scratch,
       "cannot create '" + dir.file("partial_is_a_directory.tovik.tovik-partial") + "': Is a directory", "output",
       dir.file("partial_is_a_directory.tovik")},
      {dir.file("read_only/out.tovik"), scratch,
       "cannot create '" + dir.file("read_only/out.tovik.tovik-partial") + "': Permission denied", "output",
       dir.file("read_only/out.tovik"), true},
      {nul_path, scratch, "cannot create '" + nul_shown + ".tovik-partial': Invalid argument", "output", nul_shown},
      {out, dir.file("missing/scratch"),
       "cannot create scratch file '" + dir.file("missing/scratch") + "': No such file or directory", "scratch file",
       dir.file("missing/scratch")},
      {out, dir.file("plain/scratch"),
       "cannot create scratch file '" + dir.file("plain/scratch") + "': Not a directory", "scratch file",
       dir.file("plain/scratch")},
      {out, dir.file("read_only/scratch"),
       "cannot create scratch file '" + dir.file("read_only/scratch") + "': Permission denied", "scratch file",
       dir.file("read_only/scratch"), true},
      {out, scratch + '\0' + "x", "cannot create scratch file '" + scratch + "\\0x': Invalid argument", "scratch file",
       scratch + "\\0x"},
  };
  std::vector<int64_t> values(100000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 7919);
  const CxxMorsel large = morsel({{"a", int64_column(values)}});
  const CxxMorsel example = worked_example_batch();
  CxxMorsel misshapen = worked_example_batch();
  misshapen.names.push_back("unpaired");
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin_message);
    if (c.needs_permissions && !read_only_holds) continue;
    WriteOptions options;
    options.scratch_path = c.scratch;
    {
      FileWriter writer;
      Status st = writer.begin(options, c.path);
      EXPECT_EQ(st.code, 7);
      EXPECT_EQ(st.message, c.begin_message);
      EXPECT_EQ(writer.begin(options, c.path).message, "FileWriter::begin called twice");
      const std::string tail = " '" + c.shown +
                               "' could not be opened when the writer began, so the file cannot be "
                               "written";
      // Refused before the batch is looked at, a misshapen one included.
      for (const CxxMorsel* batch : std::initializer_list<const CxxMorsel*>{&example, &large, &misshapen, &large}) {
        st = writer.add_row_group(*batch);
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(st.message, "FileWriter::add_row_group: the " + c.what + tail);
        EXPECT_EQ(writer.staged_bytes(), 0u);
        EXPECT_EQ(writer.row_group_count(), 0u);
      }
      // The refusals of a buffer output's finish come first, as before.
      EXPECT_EQ(writer.finish([](size_t) -> uint8_t* { return nullptr; }).message,
                "FileWriter::finish into a caller's memory needs a buffer output");
      for (int attempt = 0; attempt < 2; ++attempt) {
        st = writer.finish();
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(st.message, "FileWriter::finish: the " + c.what + tail);
      }
      EXPECT_EQ(writer.begin(options, c.path).message, "FileWriter::begin called twice");
      EXPECT_EQ(writer.staged_bytes(), 0u);
      EXPECT_EQ(dir.entries(), before);
    }
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(read_all(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(read_all(out + ".tovik-partial"), (std::vector<uint8_t>{'p', 'a', 'r', 't'}));
  }
}

// A path output cut off at any byte (the file size limit makes every write
// past it fail) leaves the existing file exactly as it was.
TEST(FileWriterFailure, InterruptedPathOutputKeepsTheOldFile) {
  const test::TempDir temp;
  const std::string dir = temp.path();
  const std::string path = dir + "/out.tovik";
  const std::vector<uint8_t> old_bytes = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
  std::vector<int64_t> values(3000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * i);
  std::vector<std::string> strings(values.size(), "x");
  for (size_t i = 0; i < strings.size(); i += 3) strings[i] = "a long string value " + std::to_string(i);
  const CxxMorsel m = morsel({{"a", int64_column(values)}, {"s", string_column(strings)}});
  const CxxMorsel small = morsel({{"a", int64_column({1, 2, 3})}, {"s", string_column({"p", "q", "r"})}});
  std::vector<uint8_t> expected;
  {
    FileWriter writer;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &expected).ok());
    ASSERT_TRUE(writer.add_row_group(small).ok());
    ASSERT_TRUE(writer.add_row_group(m).ok());
    ASSERT_TRUE(writer.finish().ok());
  }
  WriteOptions options;
  options.scratch_path = dir + "/scratch";
  void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  int failures = 0;
  for (uint64_t limit = 0; limit <= expected.size() + 64; limit += limit < 300 ? 7 : 997) {
    write_all(path, old_bytes);
    struct rlimit cut = saved;
    cut.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    Status st;
    {
      FileWriter writer;
      st = writer.begin(options, path);
      if (st.ok()) st = writer.add_row_group(small);
      if (st.ok()) st = writer.add_row_group(m);
      if (st.ok()) st = writer.finish();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    SCOPED_TRACE(limit);
    EXPECT_FALSE(exists(path + ".tovik-partial"));
    EXPECT_FALSE(exists(options.scratch_path));
    if (st.ok()) {
      EXPECT_GE(limit, expected.size());
      EXPECT_EQ(read_all(path), expected);
    } else {
      ++failures;
      EXPECT_EQ(st.code, 7);
      EXPECT_EQ(read_all(path), old_bytes);
    }
  }
  ::signal(SIGXFSZ, previous);
  EXPECT_GT(failures, 10);
}

TEST(FileWriterQueries, RowGroupCountAndStagedBytes) {
  std::vector<uint8_t> out;
  FileWriter writer;
  EXPECT_EQ(writer.row_group_count(), 0u);
  EXPECT_EQ(writer.staged_bytes(), 0u);
  ASSERT_TRUE(writer.begin(WriteOptions{}, &out).ok());
  ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
  EXPECT_EQ(writer.row_group_count(), 1u);
  EXPECT_EQ(writer.staged_bytes(), 24u);
  // A row group that fails in staging still counts its staged bytes.
  EXPECT_FALSE(writer.add_row_group(morsel({{"a", test::fixed_column<int32_t>(INT32, {1, 2})}})).ok());
  EXPECT_EQ(writer.row_group_count(), 1u);
  EXPECT_EQ(writer.staged_bytes(), 32u);
}

// ---------------------------------------------------------------------------
// The caller's output calling back into the writer that is writing to it.

// A stream that runs a hook inside its first write.
class HookedStream : public OutputStream {
 public:
  Status write(const void* data, size_t len) override {
    if (hook) {
      std::function<void()> once = std::move(hook);
      hook = nullptr;
      once();
    }
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
    return Status();
  }
  std::function<void()> hook;
  std::vector<uint8_t> bytes;
};

// An entry point of a writer that changes or completes it, called with
// arguments it would take or refuse for another reason, and the name its
// busy refusal gives.
struct EntryPoint {
  const char* name;
  std::function<Status(FileWriter&)> call;
};

std::vector<EntryPoint> entry_points(const test::TempDir& dir) {
  return {
      {"begin",
       [](FileWriter& w) {
         std::vector<uint8_t> other;
         return w.begin(WriteOptions{}, &other);
       }},
      {"begin",
       [&dir](FileWriter& w) {
         WriteOptions options;
         options.scratch_path = dir.file("scratch");
         return w.begin(options, dir.file("other.tovik"));
       }},
      {"begin",
       [](FileWriter& w) {
         CollectingStream body;
         std::vector<uint8_t> prefix;
         return w.begin(WriteOptions{}, &body, &prefix);
       }},
      {"add_row_group", [](FileWriter& w) { return w.add_row_group(worked_example_batch()); }},
      {"finish", [](FileWriter& w) { return w.finish(); }},
      {"finish",
       [](FileWriter& w) {
         std::vector<uint8_t> memory(1 << 16);
         return w.finish([&](size_t n) { return n <= memory.size() ? memory.data() : nullptr; });
       }},
  };
}

std::string busy_message(const std::string& call, const std::string& busy_in) {
  return "FileWriter::" + call + " refused: the writer is busy in " + busy_in + ", whose output called back into it";
}

// A call into the writer from its own buffer callback or stream is refused as
// busy and changes nothing: the outer call completes with the bytes an
// undisturbed write gives, and the writer is then as it would be.
TEST(FileWriterReentry, CallsFromTheWritersOwnOutputAreRefused) {
  test::TempDir dir;
  // The lead column's 4 MiB section reaches the stream while it is staged.
  const CxxMorsel big = morsel({{"a", int64_column(std::vector<int64_t>(size_t{1} << 19, 3))}});
  std::vector<uint8_t> big_file;
  ASSERT_TRUE(write_morsel(big, WriteOptions{}, &big_file).ok());
  const std::vector<uint8_t> small_file = worked_example_bytes();
  const std::string finished = "FileWriter::finish called twice";

  for (const EntryPoint& entry : entry_points(dir)) {
    SCOPED_TRACE(entry.name);
    {
      SCOPED_TRACE("from the buffer callback of finish");
      std::vector<uint8_t> head;
      FileWriter writer;
      ASSERT_TRUE(writer.begin(WriteOptions{}, &head).ok());
      ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
      std::vector<uint8_t> file;
      Status inner;
      int calls = 0;
      Status st = writer.finish([&](size_t n) {
        ++calls;
        inner = entry.call(writer);
        file.resize(n);
        return file.data();
      });
      ASSERT_TRUE(st.ok()) << st.message;
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(inner.code, 7);
      EXPECT_EQ(inner.message, busy_message(entry.name, "finish"));
      EXPECT_EQ(file, small_file);
      EXPECT_EQ(writer.finish().message, finished);
    }
    {
      SCOPED_TRACE("from the stream during add_row_group");
      HookedStream body;
      std::vector<uint8_t> prefix;
      FileWriter writer;
      ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
      Status inner;
      body.hook = [&] { inner = entry.call(writer); };
      Status st = writer.add_row_group(big);
      ASSERT_TRUE(st.ok()) << st.message;
      EXPECT_FALSE(body.hook);
      EXPECT_EQ(inner.code, 7);
      EXPECT_EQ(inner.message, busy_message(entry.name, "add_row_group"));
      EXPECT_EQ(writer.row_group_count(), 1u);
      st = writer.finish();
      ASSERT_TRUE(st.ok()) << st.message;
      prefix.insert(prefix.end(), body.bytes.begin(), body.bytes.end());
      EXPECT_EQ(prefix, big_file);
    }
    {
      SCOPED_TRACE("from the stream during finish");
      HookedStream body;
      std::vector<uint8_t> prefix;
      FileWriter writer;
      ASSERT_TRUE(writer.begin(WriteOptions{}, &body, &prefix).ok());
      ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
      Status inner;
      body.hook = [&] { inner = entry.call(writer); };
      Status st = writer.finish();
      ASSERT_TRUE(st.ok()) << st.message;
      EXPECT_FALSE(body.hook);
      EXPECT_EQ(inner.code, 7);
      EXPECT_EQ(inner.message, busy_message(entry.name, "finish"));
      prefix.insert(prefix.end(), body.bytes.begin(), body.bytes.end());
      EXPECT_EQ(prefix, small_file);
      EXPECT_EQ(writer.finish().message, finished);
    }
  }
  EXPECT_TRUE(dir.entries().empty());
}

// The busy mark belongs to one writer: another writer works from inside the
// first one's output, and a refused call leaves the writer free again.
TEST(FileWriterReentry, OnlyTheBusyWriterRefuses) {
  std::vector<uint8_t> head;
  FileWriter writer;
  ASSERT_TRUE(writer.begin(WriteOptions{}, &head).ok());
  EXPECT_EQ(writer.finish([](size_t) { return nullptr; }).message,
            "FileWriter::finish with no row groups — a .tovik file with nothing in it describes no data and would "
            "read back as a schema-less object");
  ASSERT_TRUE(writer.add_row_group(worked_example_batch()).ok());
  std::vector<uint8_t> file;
  std::vector<uint8_t> nested;
  Status inner;
  Status st = writer.finish([&](size_t n) {
    inner = write_morsel(worked_example_batch(), WriteOptions{}, &nested);
    file.resize(n);
    return file.data();
  });
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_TRUE(inner.ok()) << inner.message;
  EXPECT_EQ(nested, worked_example_bytes());
  EXPECT_EQ(file, worked_example_bytes());
}

}  // namespace
}  // namespace tovik
