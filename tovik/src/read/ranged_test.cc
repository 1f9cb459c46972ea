/*
 * Tests the ranged read path end to end. A sample v3 file is served piece by piece by a counting
 * Store, opened from its tail and footer, its directories attached, and its row groups planned,
 * fetched and decoded, each compared with the whole-buffer read. Table tests pin down how
 * coalesce_ranges merges under each policy, how plans follow runs, caps and ratios, and the code
 * and message of each refusal. Other tests cut, shift and flip fetched bytes. Codes here are 7
 * Malformed, 2 Truncated, 3 UnsupportedVersion and 6 ChecksumMismatch.
 */
#include "tovik/src/read/ranged.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "tests/support/v2_builder.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/bytes.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/read/v3_reader.h"
#include "tovik/writer.h"

namespace tovik {
namespace {

using test::expect_status;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Five row groups (the last empty) of an INT64, a FLOAT64, an ARRAY of INT32
// and a VARCHAR column, two row groups per block. The sections of the empty
// row group hold no bytes, so the last ones written leave zeros between the
// last stored byte and the footer.
std::vector<uint8_t> sample_file(const WriteOptions& base = {}) {
  WriteOptions options = base;
  // With two row groups per block, row groups 0 and 1 share the first block, which
  // FirstBlockComesWithTheDirectory relies on.
  options.block_row_groups = 2;
  FileWriter writer;
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.begin(options, &file).ok());
  // Tests check 33 rows for row group 2 and rely on the fifth row group being empty.
  const uint32_t rows[] = {40, 25, 33, 17, 0};
  // next numbers rows across all row groups, so values differ from one row group to the next.
  int64_t next = 0;
  for (uint32_t n : rows) {
    std::vector<int64_t> ids;
    std::vector<double> xs;
    std::vector<int32_t> offsets = {0};
    std::vector<int32_t> elements;
    std::vector<std::string> words;
    for (uint32_t i = 0; i < n; ++i, ++next) {
      ids.push_back(next);
      xs.push_back(std::sin(static_cast<double>(next)) * 1000);
      // Row next gets next % 3 elements, so tags rows hold 0, 1 or 2 elements and offsets stays
      // cumulative.
      for (int64_t k = 0; k < next % 3; ++k) elements.push_back(static_cast<int32_t>(next * 10 + k));
      offsets.push_back(static_cast<int32_t>(elements.size()));
      words.push_back("w" + std::to_string(next % 7));
    }
    CxxMorsel batch = test::morsel({
        {"id", test::int64_column(ids)},
        {"x", test::fixed_column(FLOAT64, xs)},
        {"tags", test::array_column(offsets, test::fixed_column(INT32, elements))},
        {"s", test::string_column(words)},
    });
    Status st = writer.add_row_group(batch);
    EXPECT_TRUE(st.ok()) << st.message;
  }
  Status st = writer.finish();
  EXPECT_TRUE(st.ok()) << st.message;
  return file;
}

// A remote object: every request is counted and served into a buffer of its
// own, so a read past a served range touches memory no request handed out.
class Store {
 public:
  // Holds a reference, so the object vector must outlive the Store.
  explicit Store(const std::vector<uint8_t>& object) : object_(object) {}

  FetchedRange fetch(uint64_t offset, uint64_t length) {
    // A request outside the object fails the test instead of reading past it.
    EXPECT_LE(offset, object_.size());
    EXPECT_LE(length, object_.size() - offset);
    ++requests_;
    bytes_ += length;
    // Each response gets its own heap vector through unique_ptr, so its data pointer stays valid
    // as served_ grows, and the buffer ends exactly where the range does.
    served_.push_back(
        std::make_unique<std::vector<uint8_t>>(object_.begin() + offset, object_.begin() + offset + length));
    return FetchedRange{offset, length, served_.back()->data()};
  }
  // One request per planned range, in plan order, so requests() counts plan entries.
  std::vector<FetchedRange> fetch(const std::vector<ByteRange>& plan) {
    std::vector<FetchedRange> out;
    for (const ByteRange& r : plan) out.push_back(fetch(r.offset, r.length));
    return out;
  }
  uint64_t size() const { return object_.size(); }
  int requests() const { return requests_; }
  uint64_t bytes() const { return bytes_; }

 private:
  const std::vector<uint8_t>& object_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> served_;
  int requests_ = 0;
  uint64_t bytes_ = 0;
};

// Tail, footer extent, footer, open.
FileReader open_remote(Store* store) {
  // The tail is the last 24 bytes. footer_extent reads it to locate the footer, which is fetched
  // as a second request.
  const FetchedRange tail = store->fetch(store->size() - 24, 24);
  uint64_t offset = 0, length = 0;
  Status st = footer_extent(tail.data, 24, store->size(), &offset, &length);
  EXPECT_TRUE(st.ok()) << st.message;
  const FetchedRange footer = store->fetch(offset, length);
  FileReader reader;
  // The tail and footer pointers lie in the Store's served buffers, which live as long as the
  // Store.
  st = open_reader_ranged(tail.data, 24, footer.data, length, offset, store->size(), &reader);
  EXPECT_TRUE(st.ok()) << st.message;
  return reader;
}

void attach_remote(Store* store, FileReader* reader, const std::vector<std::string>& columns,
                   const FetchPolicy& policy = {}) {
  std::vector<ByteRange> plan;
  // Directories only, without block 0, fetched as one request per planned range.
  Status st = plan_directory_fetch(*reader, columns, false, policy, &plan);
  ASSERT_TRUE(st.ok()) << st.message;
  st = attach_directories(reader, columns, store->fetch(plan));
  ASSERT_TRUE(st.ok()) << st.message;
}

void expect_same_batch(const CxxMorsel& a, const CxxMorsel& b, const std::string& what) {
  ASSERT_EQ(a.names, b.names) << what;
  ASSERT_EQ(a.row_count, b.row_count) << what;
  // Columns are compared by position once names and row counts match.
  for (size_t c = 0; c < a.columns.size(); ++c) {
    test::expect_same_rows(a.columns[c], b.columns[c], what + " " + a.names[c]);
  }
}

const ColumnMetadata& column_metadata(const RowGroupMetadata& rg, const std::string& name) {
  for (const ColumnMetadata& c : rg.columns) {
    if (c.name == name) return c;
  }
  // A missing column fails the test but returns the first column so the caller can carry on.
  ADD_FAILURE() << name;
  return rg.columns[0];
}

TEST(RangedRead, SampleFileHasZerosBeforeTheFooter) {
  // The ranged reader must not assume the footer follows the last section's
  // bytes: here the empty sections of the last row group were placed at a
  // multiple of 64 past the last stored byte, and the footer starts there.
  const std::vector<uint8_t> file = sample_file();
  // The tail's first u32 is the footer length, so the footer starts that far before the tail.
  const uint64_t footer = file.size() - 24 - load_u32(&file[file.size() - 24]);
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  uint64_t last_stored_end = 0;
  // The whole-file reader exposes every node's sections; this scan finds the last byte any section
  // stores.
  for (const v3::ColumnNode& n : reader_impl(reader)->v3_state->nodes) {
    for (const SectionEntry& e : n.sections) {
      if (e.stored != 0) last_stored_end = std::max(last_stored_end, e.offset + e.stored);
    }
  }
  ASSERT_LT(last_stored_end, footer);
  for (uint64_t i = last_stored_end; i < footer; ++i) EXPECT_EQ(file[i], 0) << i;
}

TEST(RangedRead, EveryRowGroupMatchesTheWholeBufferRead) {
  const std::vector<uint8_t> file = sample_file();
  struct Case {
    const char* name;
    FetchPolicy policy;
    std::vector<std::string> columns;
  };
  // FetchPolicy's fields are the gap ratio, then the byte cap. {1e9, 100} crosses any gap but caps
  // every range at 100 bytes, and empty columns means every column.
  const std::vector<Case> cases = {
      {"default policy, every column", {}, {}},
      {"no merging across gaps", {0, 0}, {}},
      {"everything merged", {1e9, 0}, {}},
      {"tight cap", {1e9, 100}, {}},
      {"two columns out of order", {}, {"s", "tags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh Store and reader, so counts and attached state do not carry over.
    Store store(file);
    FileReader reader = open_remote(&store);
    ASSERT_NO_FATAL_FAILURE(attach_remote(&store, &reader, c.columns, c.policy));
    ReadOptions options;
    options.columns = c.columns;
    for (uint32_t g = 0; g < 5; ++g) {
      std::vector<ByteRange> plan;
      // Each row group is planned, fetched and decoded on its own, then compared with the
      // whole-buffer read of the same row group.
      Status st = plan_fetch(reader, c.columns, {g}, c.policy, &plan);
      ASSERT_TRUE(st.ok()) << st.message;
      CxxMorsel ranged;
      st = read_morsel(reader, g, options, store.fetch(plan), &ranged);
      ASSERT_TRUE(st.ok()) << "row group " << g << ": " << st.message;
      CxxMorsel whole;
      st = read_morsel(file.data(), file.size(), g, options, &whole);
      ASSERT_TRUE(st.ok()) << st.message;
      expect_same_batch(whole, ranged, "row group " + std::to_string(g));
    }
  }
}

TEST(RangedRead, OneColumnOfOneRowGroupFetchesOnlyItsOwnBytes) {
  const std::vector<uint8_t> file = sample_file();
  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(file.data(), file.size(), 2, &rg).ok());
  const uint32_t footer_length = load_u32(&file[file.size() - 24]);

  // id, x and s have no child nodes, so each has a single directory block to fetch.
  for (const std::string name : {"id", "x", "s"}) {
    SCOPED_TRACE(name);
    Store store(file);
    FileReader reader = open_remote(&store);
    ASSERT_NO_FATAL_FAILURE(attach_remote(&store, &reader, {name}));
    std::vector<ByteRange> plan;
    ASSERT_TRUE(plan_fetch(reader, {name}, {2}, FetchPolicy{}, &plan).ok());
    // The span of the chunk's required sections, as the whole-file metadata
    // reports it.
    const ColumnMetadata& meta = column_metadata(rg, name);
    // Row group 2 alone is one run, so the plan is one range equal to the whole-file metadata's
    // byte_offset and byte_bytes for the column.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0], (ByteRange{meta.byte_offset, meta.byte_bytes}));
    ReadOptions options;
    options.columns = {name};
    CxxMorsel m;
    Status st = read_morsel(reader, 2, options, store.fetch(plan), &m);
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_EQ(m.columns.size(), 1u);
    EXPECT_EQ(m.columns[0].vector.length, 33u);

    const v3::ColumnNode* node = nullptr;
    for (const v3::ColumnNode& n : reader_impl(reader)->v3_state->nodes) {
      if (n.name == name) node = &n;
    }
    ASSERT_NE(node, nullptr);
    // Four requests: tail, footer, the one directory range and the one chunk range. The byte count
    // is exactly their lengths, so nothing extra was fetched.
    EXPECT_EQ(store.requests(), 4);
    EXPECT_EQ(store.bytes(), 24 + footer_length + node->summary.directory_length + meta.byte_bytes);
    // Nothing of another column: the sections lie in this column's run.
    EXPECT_GE(meta.byte_offset, node->summary.data_offset);
    EXPECT_LE(meta.byte_offset + meta.byte_bytes, node->summary.data_offset + node->summary.data_length);
  }
}

TEST(RangedRead, FirstBlockComesWithTheDirectory) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  FileReader reader = open_remote(&store);
  std::vector<ByteRange> plan;
  // With no gap merging, the directory and block 0 still come as one range, because
  // plan_directories stretches the directory's range to block 0's end.
  ASSERT_TRUE(plan_directory_fetch(reader, {"x"}, true, FetchPolicy{0, 0}, &plan).ok());
  const v3::ColumnNode& x = reader_impl(reader)->v3_state->nodes[1];
  ASSERT_EQ(x.name, "x");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].offset, x.summary.directory_offset);
  EXPECT_EQ(plan[0].offset + plan[0].length, x.blocks[0].offset + x.blocks[0].length);
  const std::vector<FetchedRange> fetched = store.fetch(plan);
  ASSERT_TRUE(attach_directories(&reader, {"x"}, fetched).ok());

  ReadOptions options;
  options.columns = {"x"};
  // Row groups 0 and 1 lie in block 0, so the bytes fetched with the directory serve them with no
  // plan_fetch.
  for (uint32_t g = 0; g < 2; ++g) {
    CxxMorsel ranged, whole;
    Status st = read_morsel(reader, g, options, fetched, &ranged);
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_TRUE(read_morsel(file.data(), file.size(), g, options, &whole).ok());
    expect_same_batch(whole, ranged, "row group " + std::to_string(g));
  }
  CxxMorsel m;
  // Row group 2 lies past block 0, so its sections are in no fetched range.
  Status st = read_morsel(reader, 2, options, fetched, &m);
  EXPECT_EQ(st.code, 7);
  EXPECT_TRUE(contains(st.message, "lies in no fetched range")) << st.message;
  // Tail, footer and the one combined range: three requests in all.
  EXPECT_EQ(store.requests(), 3);

  // Attached columns are planned no more.
  ASSERT_TRUE(plan_directory_fetch(reader, {"x"}, true, FetchPolicy{}, &plan).ok());
  EXPECT_TRUE(plan.empty());
}

TEST(CoalesceRanges, MergesUnderThePolicy) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    FetchPolicy policy;
    std::vector<ByteRange> in;
    std::vector<ByteRange> out;
  };
  // In 'negative ratio', the gap of 1 before {11,10} fails the ratio test, but {21,5} touches end
  // 21 and merges as touching, giving {11,15}. In 'ends never wrap', range_end clamps the end, so
  // the length shrinks to 4.
  const std::vector<Case> cases = {
      {"nothing", {0.5, 0}, {}, {}},
      {"one", {0.5, 0}, {{7, 3}}, {{7, 3}}},
      {"gap within the ratio", {0.5, 0}, {{0, 100}, {150, 100}}, {{0, 250}}},
      {"gap beyond the ratio", {0.5, 0}, {{0, 100}, {300, 100}}, {{0, 100}, {300, 100}}},
      {"gap exactly at the ratio", {0.5, 0}, {{0, 100}, {200, 100}}, {{0, 300}}},
      {"gap one byte beyond", {0.5, 0}, {{0, 100}, {201, 100}}, {{0, 100}, {201, 100}}},
      {"useful grows with each merge", {1, 0}, {{0, 10}, {20, 10}, {40, 10}}, {{0, 50}}},
      {"gaps accumulate", {0.1, 0}, {{0, 100}, {110, 10}, {130, 10}}, {{0, 120}, {130, 10}}},
      {"a new range starts with no gap", {0.1, 0}, {{0, 10}, {100, 100}, {210, 10}}, {{0, 10}, {100, 120}}},
      {"and with only its own planned bytes",
       {0.1, 0},
       {{0, 10}, {100, 100}, {212, 10}},
       {{0, 10}, {100, 100}, {212, 10}}},
      {"overlaps count whole as useful", {0.1, 0}, {{0, 100}, {50, 100}, {168, 10}}, {{0, 178}}},
      {"touching, no cap", {0, 0}, {{0, 60}, {60, 60}}, {{0, 120}}},
      {"touching over the cap", {0, 100}, {{0, 60}, {60, 60}}, {{0, 60}, {60, 60}}},
      {"touching at the cap", {0, 120}, {{0, 60}, {60, 60}}, {{0, 120}}},
      {"inside, whatever the cap", {0, 50}, {{0, 100}, {10, 20}}, {{0, 100}}},
      {"overlapping, no cap", {0, 0}, {{0, 100}, {50, 100}}, {{0, 150}}},
      {"overlapping over the cap", {0, 120}, {{0, 100}, {50, 100}}, {{0, 100}, {50, 100}}},
      {"the cap counts the gap", {10, 25}, {{0, 10}, {20, 10}}, {{0, 10}, {20, 10}}},
      {"unsorted", {0, 0}, {{300, 10}, {0, 10}}, {{0, 10}, {300, 10}}},
      {"ratio 0 never crosses a gap", {0, 0}, {{0, 10}, {11, 10}}, {{0, 10}, {11, 10}}},
      {"negative ratio", {-1, 0}, {{0, 10}, {11, 10}, {21, 5}}, {{0, 10}, {11, 15}}},
      {"NaN ratio", {kNaN, 0}, {{0, 10}, {11, 10}, {21, 5}}, {{0, 10}, {11, 15}}},
      {"ends never wrap", {0, 0}, {{~uint64_t{0} - 4, 100}}, {{~uint64_t{0} - 4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ByteRange> in = c.in;
    // out starts non-empty to show that coalesce_ranges clears it.
    std::vector<ByteRange> out = {{1, 2}};
    coalesce_ranges(&in, c.policy, &out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(RangedPlans, SectionRangesFollowRunsAndPolicies) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  FileReader reader = open_remote(&store);
  ASSERT_NO_FATAL_FAILURE(attach_remote(&store, &reader, {}));
  // The whole-file metadata of each row group gives every column's expected chunk byte span.
  std::vector<ColumnMetadata> id(5);
  std::vector<ColumnMetadata> s(5);
  for (uint32_t g = 0; g < 5; ++g) {
    RowGroupMetadata rg;
    ASSERT_TRUE(read_row_group_metadata(file.data(), file.size(), g, &rg).ok());
    id[g] = column_metadata(rg, "id");
    s[g] = column_metadata(rg, "s");
  }
  // A run's expected range runs from its first row group's byte_offset to the end of its last
  // one's bytes.
  auto span = [](const ColumnMetadata& first, const ColumnMetadata& last) {
    return ByteRange{first.byte_offset, last.byte_offset + last.byte_bytes - first.byte_offset};
  };
  const ByteRange id01 = span(id[0], id[1]);
  // Row group 4 is empty, so the run [3, 4] spans only row group 3's bytes.
  const ByteRange id3 = span(id[3], id[3]);
  const ByteRange s01 = span(s[0], s[1]);
  const ByteRange s3 = span(s[3], s[3]);
  // A cap of smallest - 1 is below every range, so no merge of any kind can fit.
  const uint64_t smallest = std::min({id01.length, id3.length, s01.length, s3.length});
  // The gap ratio at which each column's two runs just merge.
  auto ratio = [](const ByteRange& a, const ByteRange& b) {
    return static_cast<double>(b.offset - (a.offset + a.length)) / static_cast<double>(a.length + b.length);
  };
  const double id_ratio = ratio(id01, id3);
  const double s_ratio = ratio(s01, s3);
  // The thresholds must differ enough that a ratio between them merges one column's runs and not
  // the other's.
  ASSERT_GT(std::fabs(id_ratio - s_ratio), 1e-3);
  const bool id_first = id_ratio < s_ratio;
  // Halfway between, the column with the smaller threshold merges and the other stays split.
  const double between = (id_ratio + s_ratio) / 2;
  const ByteRange id_merged{id01.offset, id3.offset + id3.length - id01.offset};
  const ByteRange s_merged{s01.offset, s3.offset + s3.length - s01.offset};
  struct Case {
    const char* name;
    FetchPolicy policy;
    std::vector<ByteRange> expected;
  };
  // Row groups 0, 1, 3 and 4: two runs per column; the empty row group 4
  // adds nothing to the second.
  const std::vector<Case> cases = {
      {"no gap crossed", {0, 0}, {id01, id3, s01, s3}},
      {"everything in one", {1e9, 0}, {{id01.offset, s3.offset + s3.length - id01.offset}}},
      {"cap below every range", {1e9, smallest - 1}, {id01, id3, s01, s3}},
      {"cap at a column's runs", {1e9, id_merged.length}, {id_merged, s01, s3}},
      {"ratio between the two columns'",
       {between, 0},
       id_first ? std::vector<ByteRange>{id_merged, s01, s3} : std::vector<ByteRange>{id01, id3, s_merged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ByteRange> plan;
    // Listing s before id does not matter, since coalesce_ranges sorts by offset; the expected
    // lists put id's ranges before s's.
    Status st = plan_fetch(reader, {"s", "id"}, {0, 1, 3, 4}, c.policy, &plan);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(plan, c.expected);
  }
}

TEST(RangedPlans, DirectoryRangesFollowThePolicy) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  const FileReader reader = open_remote(&store);
  const std::vector<v3::ColumnNode>& nodes = reader_impl(reader)->v3_state->nodes;
  ASSERT_EQ(nodes.size(), 5u);  // id, x, tags, tags.element, s
  // dir(n) is node n's directory block as its footer summary records it.
  auto dir = [&](size_t n) { return ByteRange{nodes[n].summary.directory_offset, nodes[n].summary.directory_length}; };

  std::vector<ByteRange> plan;
  // tags brings its child tags.element, so three directories are planned; with ratio 0 and no cap
  // they stay three ranges.
  ASSERT_TRUE(plan_directory_fetch(reader, {"tags", "id"}, false, FetchPolicy{0, 0}, &plan).ok());
  EXPECT_EQ(plan, (std::vector<ByteRange>{dir(0), dir(2), dir(3)}));
  // A huge ratio merges them into one span from id's directory to the child's end.
  ASSERT_TRUE(plan_directory_fetch(reader, {"tags", "id"}, false, FetchPolicy{1e9, 0}, &plan).ok());
  EXPECT_EQ(plan, (std::vector<ByteRange>{{dir(0).offset, dir(3).offset + dir(3).length - dir(0).offset}}));
  // No columns means every column, so all five nodes are planned.
  ASSERT_TRUE(plan_directory_fetch(reader, {}, false, FetchPolicy{0, 0}, &plan).ok());
  EXPECT_EQ(plan, (std::vector<ByteRange>{dir(0), dir(1), dir(2), dir(3), dir(4)}));
}

TEST(RangedRead, OpenRefusesWhatTheTailDoesNotVouchFor) {
  const std::vector<uint8_t> file = sample_file();
  const uint64_t size = file.size();
  const uint8_t* tail = &file[size - 24];
  // fl is the footer length at the start of the tail, and fo is the footer's offset.
  const uint32_t fl = load_u32(tail);
  const uint64_t fo = size - 24 - fl;
  const uint8_t* footer = &file[fo];
  const std::string at = "open_reader_ranged: handed a footer at [";
  const std::string located = ") but the tail locates it at [" + std::to_string(fo) + ", +" + std::to_string(fl) + ")";

  std::vector<uint8_t> bad_magic(tail, tail + 24);
  // Alters the tail's last byte, which the magic check catches.
  bad_magic[23] = 'X';
  std::vector<uint8_t> flipped(footer, footer + fl);
  // One flipped bit in the middle of a footer copy, for the checksum case.
  flipped[fl / 2] ^= 0x10;

  // A version-2 file with one INT64 column of two values, for the version refusal.
  const std::vector<uint8_t> v2 =
      test::v2::build_file({"v"}, {{test::v2::dense_data(INT64, test::v2::le_bytes<int64_t>({1, 2}), 2)}});
  const uint32_t v2_fl = load_u32(&v2[v2.size() - 24]);

  FileReader reader;
  struct Case {
    const char* name;
    Status st;
    int code;
    std::string message;  // a prefix when it ends in "…"
  };
  // Every call runs while the vector is built, each against the same reader, whose state is
  // checked afterwards.
  const std::vector<Case> cases = {
      {"null out", open_reader_ranged(tail, 24, footer, fl, fo, size, nullptr), 7, "open_reader_ranged: out is null"},
      {"short tail", open_reader_ranged(tail + 1, 23, footer, fl, fo, size, &reader), 2,
       "open_reader_ranged: need the last 24 bytes and the footer"},
      {"no tail", open_reader_ranged(nullptr, 24, footer, fl, fo, size, &reader), 2,
       "open_reader_ranged: need the last 24 bytes and the footer"},
      {"no footer", open_reader_ranged(tail, 24, nullptr, fl, fo, size, &reader), 2,
       "open_reader_ranged: need the last 24 bytes and the footer"},
      {"tiny object", open_reader_ranged(tail, 24, footer, fl, fo, 103, &reader), 2,
       "object is 103 bytes; the smallest well-formed .tovik file is 104"},
      {"tail magic", open_reader_ranged(bad_magic.data(), 24, footer, fl, fo, size, &reader), 1,
       "not a .tovik file (tail magic mismatch)"},
      {"offset one byte off", open_reader_ranged(tail, 24, footer + 1, fl, fo + 1, size, &reader), 7,
       at + std::to_string(fo + 1) + ", +" + std::to_string(fl) + located},
      {"length one byte short", open_reader_ranged(tail, 24, footer, fl - 1, fo, size, &reader), 7,
       at + std::to_string(fo) + ", +" + std::to_string(fl - 1) + located},
      {"object one byte longer", open_reader_ranged(tail, 24, footer, fl, fo, size + 1, &reader), 7,
       at + std::to_string(fo) + ", +" + std::to_string(fl) + ") but the tail locates it at [" +
           std::to_string(fo + 1) + ", +" + std::to_string(fl) + ")"},
      {"corrupt footer", open_reader_ranged(tail, 24, flipped.data(), fl, fo, size, &reader), 6,
       "footer checksum mismatch: recorded …"},
      {"version 2",
       open_reader_ranged(&v2[v2.size() - 24], 24, &v2[v2.size() - 24 - v2_fl], v2_fl, v2.size() - 24 - v2_fl,
                          v2.size(), &reader),
       3,
       "file is v2; a ranged read needs v3, because a v2 file keeps its decode metadata in per-row-group footers. "
       "Read it whole, or migrate it to v3."},
  };
  // A message that ends in the ellipsis is compared as a prefix, because the checksum message goes
  // on to name the computed values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.st.code, c.code) << c.st.message;
    const std::string ellipsis = "…";
    if (c.message.size() >= ellipsis.size() &&
        c.message.compare(c.message.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      const std::string prefix = c.message.substr(0, c.message.size() - ellipsis.size());
      EXPECT_EQ(c.st.message.rfind(prefix, 0), 0u) << c.st.message;
    } else {
      EXPECT_EQ(c.st.message, c.message);
    }
  }
  EXPECT_EQ(reader.version(), 0);  // untouched by every failure

  // A longer tail buffer counts by its last 24 bytes only.
  std::vector<uint8_t> long_tail(100, 0xEE);
  // Bytes 76 to 99 hold the real tail; the filler before them is never read.
  std::memcpy(&long_tail[76], tail, 24);
  ASSERT_TRUE(open_reader_ranged(long_tail.data(), long_tail.size(), footer, fl, fo, size, &reader).ok());
  EXPECT_EQ(reader.version(), 3);
  // A ranged reader holds no file bytes, reports the object's size and starts with every node
  // detached.
  EXPECT_EQ(reader_impl(reader)->bytes, nullptr);
  EXPECT_EQ(reader.size(), size);
  EXPECT_EQ(reader.metadata().row_groups.size(), 5u);
  for (const v3::ColumnNode& n : reader_impl(reader)->v3_state->nodes) EXPECT_FALSE(n.attached) << n.name;

  // A failed open leaves an opened reader as it was.
  const auto state = reader_impl(reader)->v3_state;
  EXPECT_EQ(open_reader_ranged(tail, 24, flipped.data(), fl, fo, size, &reader).code, 6);
  EXPECT_EQ(reader_impl(reader)->v3_state, state);
}

TEST(RangedRead, ReaderChecksComeFirst) {
  const std::vector<uint8_t> file = sample_file();
  const std::vector<uint8_t> v2 =
      test::v2::build_file({"v"}, {{test::v2::dense_data(INT64, test::v2::le_bytes<int64_t>({1, 2}), 2)}});
  FileReader never;
  FileReader v2_reader;
  ASSERT_TRUE(open_reader(v2.data(), v2.size(), &v2_reader).ok());
  std::vector<ByteRange> plan;
  CxxMorsel m;

  // Null outputs are refused first, even by a reader that was never opened.
  expect_status(plan_directory_fetch(never, {}, false, {}, nullptr), 7, "plan_directory_fetch: out is null");
  expect_status(plan_fetch(never, {}, {}, {}, nullptr), 7, "plan_fetch: out is null");
  expect_status(read_morsel(never, 0, {}, std::vector<FetchedRange>{}, nullptr), 7, "read_morsel: out is null");
  expect_status(attach_directories(nullptr, {}, {}), 7, "attach_directories: null reader");

  const std::string never_opened = ": the FileReader was never opened (open_reader failed or was not called)";
  // Next comes the opened check, prefixed with the operation's name.
  expect_status(plan_directory_fetch(never, {}, false, {}, &plan), 7, "plan_directory_fetch" + never_opened);
  expect_status(attach_directories(&never, {}, {}), 7, "attach_directories" + never_opened);
  expect_status(plan_fetch(never, {}, {}, {}, &plan), 7, "plan_fetch" + never_opened);
  expect_status(read_morsel(never, 0, {}, std::vector<FetchedRange>{}, &m), 7, "read_morsel (ranged)" + never_opened);

  const std::string needs_v3 = " needs a v3 file; this one is v2, whose decode metadata lives in per-row-group footers";
  // An opened v2 reader passes the opened check and fails the version check with code 3.
  expect_status(plan_directory_fetch(v2_reader, {}, false, {}, &plan), 3, "plan_directory_fetch" + needs_v3);
  expect_status(attach_directories(&v2_reader, {}, {}), 3, "attach_directories" + needs_v3);
  expect_status(plan_fetch(v2_reader, {}, {}, {}, &plan), 3, "plan_fetch" + needs_v3);
  expect_status(read_morsel(v2_reader, 0, {}, std::vector<FetchedRange>{}, &m), 3, "read_morsel (ranged)" + needs_v3);

  // Column names are resolved like a read's.
  Store store(file);
  FileReader reader = open_remote(&store);
  const std::string unknown = "requested column 'element' is not in this file";
  // A child's bare name is not a column, and all three calls refuse it through resolve_columns.
  expect_status(plan_directory_fetch(reader, {"element"}, false, {}, &plan), 7, unknown);
  expect_status(attach_directories(&reader, {"element"}, {}), 7, unknown);
  expect_status(plan_fetch(reader, {"element"}, {}, {}, &plan), 7, unknown);
}

TEST(RangedRead, AttachingNeedsEachBlockWholeInOneRange) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  FileReader reader = open_remote(&store);
  // Ordinals 2 and 3 are tags and its child tags.element.
  const v3::ColumnNode& tags = reader_impl(reader)->v3_state->nodes[2];
  const v3::ColumnNode& element = reader_impl(reader)->v3_state->nodes[3];
  const uint64_t d = tags.summary.directory_offset;
  const uint32_t dl = tags.summary.directory_length;
  const std::string missing = "attach_directories: column 'tags''s directory block [" + std::to_string(d) + ", +" +
                              std::to_string(dl) + ") lies in no fetched range";
  // Split across two adjacent ranges, short by a byte at either end, or absent.
  expect_status(attach_directories(&reader, {"tags"}, {store.fetch(d, 10), store.fetch(d + 10, dl - 10)}), 7, missing);
  expect_status(attach_directories(&reader, {"tags"}, {store.fetch(d, dl - 1)}), 7, missing);
  expect_status(attach_directories(&reader, {"tags"}, {store.fetch(d + 1, dl)}), 7, missing);
  // A range with no data pointer counts as not fetched.
  expect_status(attach_directories(&reader, {"tags"}, {FetchedRange{d, dl, nullptr}}), 7, missing);
  expect_status(attach_directories(&reader, {"tags"}, {}), 7, missing);
  // tags is a reference into the reader's state, so attached shows the effect of each call.
  EXPECT_FALSE(tags.attached);

  // The parent passes, the child fails its checksum; the parent stays
  // attached and a second call with the right bytes carries on.
  FetchedRange child = store.fetch(element.summary.directory_offset, element.summary.directory_length);
  std::vector<uint8_t> corrupt(child.data, child.data + child.length);
  // One byte of the child's directory copy is flipped, while the parent's bytes are real.
  corrupt[20] ^= 1;
  const Status st = attach_directories(&reader, {"tags"},
                                       {store.fetch(d, dl), FetchedRange{child.offset, child.length, corrupt.data()}});
  EXPECT_EQ(st.code, 6);
  EXPECT_EQ(st.message.rfind("column 'tags.element' directory block checksum mismatch: recorded ", 0), 0u)
      << st.message;
  // tags attached before tags.element failed, and stays attached.
  EXPECT_TRUE(tags.attached);
  EXPECT_FALSE(element.attached);

  std::vector<ByteRange> plan;
  // plan_fetch needs every resolved node attached, so the detached child refuses the plan for
  // tags.
  expect_status(plan_fetch(reader, {"tags"}, {0}, {}, &plan), 7,
                "column 'tags.element''s directory block is not attached; a ranged reader must "
                "attach_directories() for every column it reads");
  // Only the detached child is planned again.
  ASSERT_TRUE(plan_directory_fetch(reader, {"tags"}, false, FetchPolicy{0, 0}, &plan).ok());
  EXPECT_EQ(plan, (std::vector<ByteRange>{{element.summary.directory_offset, element.summary.directory_length}}));
  // Overlapping ranges are fine: the block lies whole in one of them.
  ASSERT_TRUE(
      attach_directories(&reader, {"tags"}, {store.fetch(child.offset - 5, 6), store.fetch(child.offset, child.length)})
          .ok());
  EXPECT_TRUE(element.attached);
}

TEST(RangedRead, RowGroupListsAreChecked) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  FileReader reader = open_remote(&store);
  // plan starts as {1, 2} to show that a refused plan leaves it untouched.
  std::vector<ByteRange> plan = {{1, 2}};
  ASSERT_NO_FATAL_FAILURE(attach_remote(&store, &reader, {"id"}));
  struct Case {
    std::vector<uint32_t> row_groups;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{2, 1}, "plan_fetch: row groups must be ascending and distinct"},
      {{1, 1}, "plan_fetch: row groups must be ascending and distinct"},
      {{5}, "row group 5 was requested but this file has 5"},
      {{0, 7}, "row group 7 was requested but this file has 5"},
      {{3, 9, 1}, "row group 9 was requested but this file has 5"},
  };
  for (const Case& c : cases) {
    expect_status(plan_fetch(reader, {"id"}, c.row_groups, {}, &plan), 7, c.message);
    EXPECT_EQ(plan, (std::vector<ByteRange>{{1, 2}}));  // a failed plan leaves out as it was
  }
  // An empty row-group list gives a valid, empty plan.
  ASSERT_TRUE(plan_fetch(reader, {"id"}, {}, {}, &plan).ok());
  EXPECT_TRUE(plan.empty());
  // x was never attached, and that is refused even with no row groups to plan.
  expect_status(plan_fetch(reader, {"x"}, {}, {}, &plan), 7,
                "column 'x''s directory block is not attached; a ranged reader must attach_directories() for every "
                "column it reads");
}

TEST(RangedRead, FetchedSectionsAreCheckedBeforeUse) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  FileReader reader = open_remote(&store);
  ASSERT_NO_FATAL_FAILURE(attach_remote(&store, &reader, {"x"}));
  std::vector<ByteRange> plan;
  ASSERT_TRUE(plan_fetch(reader, {"x"}, {2}, {}, &plan).ok());
  ASSERT_EQ(plan.size(), 1u);
  const ByteRange r = plan[0];
  ReadOptions options;
  options.columns = {"x"};
  CxxMorsel whole;
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 2, options, &whole).ok());

  std::vector<uint8_t> corrupt(file.begin() + r.offset, file.begin() + r.offset + r.length);
  // Flips the high bit of r's last byte, which is inside a section because a run's range ends at
  // its last stored byte.
  corrupt[corrupt.size() - 1] ^= 0x80;
  struct Case {
    const char* name;
    std::vector<FetchedRange> fetched;
    int code;
    std::string part;
  };
  // 'another row group' fetches r's length starting at r's end: the right size at the wrong
  // offset. 'inside a larger range' starts 64 bytes early and runs 64 bytes past r.
  const std::vector<Case> cases = {
      {"nothing fetched", {}, 7, "lies in no fetched range"},
      {"short by a byte", {store.fetch(r.offset, r.length - 1)}, 7, "lies in no fetched range"},
      {"late by a byte", {store.fetch(r.offset + 1, r.length - 1)}, 7, "lies in no fetched range"},
      {"no bytes behind the range", {FetchedRange{r.offset, r.length, nullptr}}, 7, "lies in no fetched range"},
      {"another row group", {store.fetch(plan[0].offset + r.length, r.length)}, 7, "lies in no fetched range"},
      {"corrupted", {FetchedRange{r.offset, r.length, corrupt.data()}}, 6, "fails its checksum"},
      {"overlapping", {store.fetch(r.offset, r.length), store.fetch(r.offset + 1, r.length - 1)}, 0, ""},
      {"inside a larger range", {store.fetch(r.offset - 64, r.length + 128)}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CxxMorsel m;
    const Status st = read_morsel(reader, 2, options, c.fetched, &m);
    EXPECT_EQ(st.code, c.code) << st.message;
    if (c.code != 0) {
      // Every failure message begins with the column's name.
      EXPECT_EQ(st.message.rfind("column 'x'", 0), 0u) << st.message;
      EXPECT_TRUE(contains(st.message, c.part)) << st.message;
    } else {
      expect_same_batch(whole, m, c.name);
    }
  }

  // A column whose directory was never attached.
  CxxMorsel m;
  ReadOptions id;
  id.columns = {"id"};
  // id was never attached, so its read is refused even with bytes fetched.
  expect_status(read_morsel(reader, 2, id, store.fetch(plan), &m), 7,
                "column 'id''s directory block is not attached; a ranged reader must attach_directories() for every "
                "column it reads");
  // Row-group bounds are checked for ranged reads as well.
  expect_status(read_morsel(reader, 5, options, store.fetch(plan), &m), 7,
                "row group 5 was requested but this file has 5");
}

TEST(RangedRead, EveryCutAndFlipOfTheFetchedBytesIsCaught) {
  const std::vector<uint8_t> file = sample_file();
  Store store(file);
  FileReader reader = open_remote(&store);
  ASSERT_NO_FATAL_FAILURE(attach_remote(&store, &reader, {"s"}));
  std::vector<ByteRange> plan;
  ASSERT_TRUE(plan_fetch(reader, {"s"}, {1}, {}, &plan).ok());
  ASSERT_EQ(plan.size(), 1u);
  const ByteRange r = plan[0];
  ReadOptions options;
  options.columns = {"s"};
  CxxMorsel m;

  // Each range is served in a buffer of exactly its length, so a read past
  // it would be a read no fetch handed out.
  for (uint64_t cut = 1; cut < r.length; ++cut) {
    Status st = read_morsel(reader, 1, options, {store.fetch(r.offset, r.length - cut)}, &m);
    EXPECT_EQ(st.code, 7) << "cut " << cut << " from the end: " << st.message;
    st = read_morsel(reader, 1, options, {store.fetch(r.offset + cut, r.length - cut)}, &m);
    EXPECT_EQ(st.code, 7) << "cut " << cut << " from the start: " << st.message;
  }

  // A flipped byte inside a section fails its checksum; one in the padding
  // between sections is never looked at.
  const v3::ColumnNode& node = reader_impl(reader)->v3_state->nodes[4];
  ASSERT_EQ(node.name, "s");
  const ChunkRecord& chunk = node.chunks[1];
  auto in_section = [&](uint64_t at) {
    for (uint32_t k = 0; k < chunk.required_count; ++k) {
      const SectionEntry& e = node.sections[chunk.required_first + k];
      // Comparing at - e.offset with e.stored avoids computing e.offset + e.stored.
      if (at >= e.offset && at - e.offset < e.stored) return true;
    }
    return false;
  };
  const FetchedRange served = store.fetch(r.offset, r.length);
  for (uint64_t i = 0; i < r.length; ++i) {
    std::vector<uint8_t> flipped(served.data, served.data + served.length);
    flipped[i] ^= 0x01;
    const Status st = read_morsel(reader, 1, options, {FetchedRange{r.offset, r.length, flipped.data()}}, &m);
    // A flip inside a required section fails with code 6; a flip in the padding between sections
    // reads cleanly.
    EXPECT_EQ(st.code, in_section(r.offset + i) ? 6 : 0) << "byte " << i << ": " << st.message;
  }
}

TEST(RangedRead, AWholeFileReaderReadsOnlyTheFetchedRanges) {
  const std::vector<uint8_t> file = sample_file();
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  ReadOptions options;
  options.columns = {"id"};
  CxxMorsel m;
  // Given no fetched ranges, a whole-file reader does not fall back to its own buffer.
  const Status st = read_morsel(reader, 0, options, std::vector<FetchedRange>{}, &m);
  EXPECT_EQ(st.code, 7);
  EXPECT_TRUE(contains(st.message, "lies in no fetched range")) << st.message;

  Store store(file);
  std::vector<ByteRange> plan;
  // plan_fetch succeeds here with no attach_directories call, so a whole-file open leaves its
  // nodes attached.
  ASSERT_TRUE(plan_fetch(reader, {"id"}, {0}, {}, &plan).ok());
  ASSERT_TRUE(read_morsel(reader, 0, options, store.fetch(plan), &m).ok());
  CxxMorsel whole;
  // The overload without fetched ranges gives the reference result to compare against.
  ASSERT_TRUE(read_morsel(reader, 0, options, &whole).ok());
  expect_same_batch(whole, m, "row group 0");
}

}  // namespace
}  // namespace tovik
