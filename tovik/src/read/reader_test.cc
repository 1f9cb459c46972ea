/*
 * Tests the whole-buffer reader entry points over files made by the version-2 builder and the
 * version-3 composer. They cover locating the footer from a tail, and the order of checks: null
 * outputs first, then the envelope, then the version. They also check that failed calls leave
 * outputs and earlier readers untouched, that a reader is replaced whole when reopened, and that
 * copies of one reader can read on several threads. A version-3 file is composed from the same
 * chunk specs as a version-2 file, so both versions can be compared through the same entry points.
 * Status codes appear as numbers: 7 for Malformed, 2 for Truncated, 1 for a magic mismatch, 6 for
 * a checksum mismatch and 3 for an unsupported version.
 */
#include "tovik/src/read/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "tests/support/v2_builder.h"
#include "tests/support/v3_composer.h"
#include "tovik/src/bytes.h"
#include "tovik/src/format/envelope.h"

namespace tovik {
namespace {

namespace b = tovik::test::v2;
namespace c3 = tovik::test;

using test::expect_status;

// Two INT64 row groups, [0, 1, 2] and [10, 11], in one column "v", and a
// VARCHAR column "s".
struct TwoRowGroups {
  // Row group 0 stores its strings densely; row group 1 stores one dictionary value that both of
  // its rows index.
  std::vector<std::vector<b::ColumnData>> data = {
      {b::dense_data(INT64, b::le_bytes<int64_t>({0, 1, 2}), 3), b::dense_strings(VARCHAR, {"a", "b", "c"})},
      {b::dense_data(INT64, b::le_bytes<int64_t>({10, 11}), 2),
       b::dict_strings(VARCHAR, {"a long string value"}, {0, 0})},
  };
  // Built by the version-2 builder from the column names and the data above.
  std::vector<uint8_t> file = b::build_file({"v", "s"}, data);
};

TEST(FooterExtent, LocatesTheFooterFromTheLastBytes) {
  const TwoRowGroups t;
  const std::vector<uint8_t>& f = t.file;
  // The tail is the last 24 bytes and opens with the footer's 32-bit length; the footer ends where
  // the tail begins, which gives its offset.
  const uint32_t footer_length = load_u32(&f[f.size() - 24]);
  const uint64_t footer_offset = f.size() - 24 - footer_length;

  uint64_t offset = 0, length = 0;
  ASSERT_TRUE(footer_extent(&f[f.size() - 24], 24, f.size(), &offset, &length).ok());
  EXPECT_EQ(offset, footer_offset);
  EXPECT_EQ(length, footer_length);

  // A longer tail buffer: only its last 24 bytes count.
  std::vector<uint8_t> tail(4096, 0xEE);
  // The leading 0xEE filler must be ignored, so the same offset and length come back.
  std::memcpy(&tail[4096 - 24], &f[f.size() - 24], 24);
  offset = length = 0;
  ASSERT_TRUE(footer_extent(tail.data(), tail.size(), f.size(), &offset, &length).ok());
  EXPECT_EQ(offset, footer_offset);
  EXPECT_EQ(length, footer_length);

  const uint8_t* last = &f[f.size() - 24];
  // Null outputs are refused before the tail is looked at, with Malformed (7).
  expect_status(footer_extent(last, 24, f.size(), nullptr, &length), 7, "footer_extent: null output");
  expect_status(footer_extent(last, 24, f.size(), &offset, nullptr), 7, "footer_extent: null output");
  expect_status(footer_extent(last, 23, f.size(), &offset, &length), 2,
                "footer_extent: need the last 24 bytes, got 23");
  // A null tail fails as Truncated and reports the length passed, 24.
  expect_status(footer_extent(nullptr, 24, f.size(), &offset, &length), 2,
                "footer_extent: need the last 24 bytes, got 24");
  // One byte below kMinFileBytes fails before the tail is decoded.
  expect_status(footer_extent(last, 24, 103, &offset, &length), 2,
                "footer_extent: object is 103 bytes; the smallest well-formed .tovik file is 104");
  // The tail's own checks: a footer longer than the object has room for.
  expect_status(footer_extent(last, 24, 104, &offset, &length), 2,
                "footer claims " + std::to_string(footer_length) +
                    " bytes but only 64 are available between the head and the tail");
  std::vector<uint8_t> bad(last, last + 24);
  // The last byte belongs to the tail magic.
  bad[23] = 'X';
  expect_status(footer_extent(bad.data(), 24, f.size(), &offset, &length), 1,
                "not a .tovik file (tail magic mismatch)");
  // Still the offset from the earlier successful call.
  EXPECT_EQ(offset, footer_offset);  // untouched by the failures
}

// Eight zero bytes fail any envelope check, so getting the null-output message proves outputs are
// checked first; the never-opened reader likewise loses to the null output before require_opened.
TEST(ReaderEntryPoints, NullOutputsAreRefusedFirst) {
  const uint8_t junk[8] = {};
  ReadOptions options;
  FileReader reader;
  ColumnMetadata column;
  expect_status(read_metadata(junk, 8, nullptr), 7, "read_metadata: out is null");
  expect_status(open_reader(junk, 8, nullptr), 7, "open_reader: out is null");
  expect_status(read_morsel(junk, 8, 0, options, nullptr), 7, "read_morsel: out is null");
  expect_status(read_morsel(reader, 0, options, nullptr), 7, "read_morsel: out is null");
  expect_status(read_row_group_metadata(junk, 8, 0, nullptr), 7, "read_row_group_metadata: out is null");
  expect_status(bloom_may_contain(column, junk, 8, nullptr), 7, "bloom_may_contain: null output");
}

TEST(ReaderEntryPoints, EnvelopeFailuresComeBeforeAnyFooter) {
  const TwoRowGroups t;
  std::vector<uint8_t> wrong_magic = t.file;
  wrong_magic[0] = 'X';
  std::vector<uint8_t> flipped_footer = t.file;
  // Six bytes before the tail lies inside the footer, so head and tail still pass and only the
  // footer checksum fails.
  flipped_footer[flipped_footer.size() - 30] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int code;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(t.file.begin(), t.file.begin() + 103), 2,
       "object is 103 bytes; the smallest well-formed .tovik file is 104"},
      {"magic", wrong_magic, 1, "not a .tovik file (head magic mismatch)"},
      {"footer checksum", flipped_footer, 6, "footer checksum mismatch: recorded "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = [&](const Status& st) {
      EXPECT_EQ(st.code, c.code);
      // rfind(prefix, 0) is 0 only when the message starts with the prefix.
      EXPECT_EQ(st.message.rfind(c.prefix, 0), 0u) << st.message;
    };
    FileMetadata md;
    check(read_metadata(c.file.data(), c.file.size(), &md));
    FileReader reader;
    check(open_reader(c.file.data(), c.file.size(), &reader));
    CxxMorsel m;
    check(read_morsel(c.file.data(), c.file.size(), 0, {}, &m));
    RowGroupMetadata rg;
    check(read_row_group_metadata(c.file.data(), c.file.size(), 0, &rg));
  }
  FileMetadata md;
  // A null buffer is refused even when its claimed length is large enough.
  expect_status(read_metadata(nullptr, 500, &md), 7, "file buffer is null");
}

TEST(ReaderEntryPoints, VersionsThisBuildCannotReadGetTheMigrationAdvice) {
  // Head and tail agree on the version and the footer is intact: only the
  // version stands in the way, and every entry point says how to move on.
  for (uint16_t version : {uint16_t{1}, uint16_t{4}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> f = TwoRowGroups().file;
    // The version is written at offset 4 of the head and at offset 12 of the tail, so the two
    // agree and only the version value is unsupported.
    store_u16(&f[4], version);
    store_u16(&f[f.size() - 24 + 12], version);
    char advice[640];
    migration_advice(version, advice, sizeof advice);
    FileMetadata md;
    md.row_count = 5;
    expect_status(read_metadata(f.data(), f.size(), &md), 3, advice);
    // The unsupported version is found before any parse, so md keeps its earlier row_count.
    EXPECT_EQ(md.row_count, 5u);
    FileReader reader;
    expect_status(open_reader(f.data(), f.size(), &reader), 3, advice);
    // The failed open left the reader unopened.
    EXPECT_EQ(reader.version(), 0);
    CxxMorsel m;
    expect_status(read_morsel(f.data(), f.size(), 0, {}, &m), 3, advice);
    RowGroupMetadata rg;
    expect_status(read_row_group_metadata(f.data(), f.size(), 0, &rg), 3, advice);
  }
}

TEST(ReaderEntryPoints, FailedCallsLeaveTheirOutputsAsTheyWere) {
  const TwoRowGroups t;
  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(t.file.data(), t.file.size(), 1, &rg).ok());
  ASSERT_EQ(rg.row_count, 2u);
  ASSERT_EQ(rg.columns.size(), 2u);
  // Past the end of the file, and a corrupt row-group footer whose file footer
  // is sound.
  EXPECT_EQ(read_row_group_metadata(t.file.data(), t.file.size(), 2, &rg).code, 7);
  b::Composition c = b::build([&] {
    b::FileSpec spec;
    for (const auto& row_group : t.data) {
      b::RowGroupSpec r;
      r.row_count = row_group[0].length;
      r.columns = {b::chunk("v", 1, row_group[0]), b::chunk("s", 2, row_group[1])};
      spec.row_groups.push_back(r);
    }
    return spec;
  }());
  // An INT64 column entry claiming one child makes row group 0's footer inconsistent; assemble
  // then rewrites the file from the edited composition.
  c.row_group_footers[0].entries[0].child_count = 1;
  b::assemble(&c);
  EXPECT_EQ(read_row_group_metadata(c.file.data(), c.file.size(), 0, &rg).code, 7);
  // Both failures left rg holding row group 1's two rows.
  EXPECT_EQ(rg.row_count, 2u);
  ASSERT_EQ(rg.columns.size(), 2u);
  EXPECT_EQ(rg.columns[0].length, 2u);

  bool maybe = false;
  ColumnMetadata column;
  column.bloom.assign(40, 0);  // says 0 blocks
  // The filter header is checked before any probe, so the call fails, and maybe keeps its false.
  EXPECT_EQ(bloom_may_contain(column, nullptr, 0, &maybe).code, 7);
  EXPECT_FALSE(maybe);
}

// Opens version 2, then version 3, then version 2 again into one FileReader, checking that each
// open replaces every field.
TEST(ReaderEntryPoints, OpeningAnotherVersionReplacesTheWholeReader) {
  const b::ColumnData col = b::dense_data(INT64, b::le_bytes<int64_t>({1, 2}), 2);
  c3::FileSpec spec3;
  spec3.row_counts = {2};
  spec3.columns.push_back(c3::NodeSpec{"col", 1, INT64, false, {}, {c3::int64_chunk({1, 2})}, {}, {}, {}});
  const std::vector<uint8_t> v3 = c3::compose(spec3).file;
  const std::vector<uint8_t> v2 = b::build_file({"col"}, {{col}});
  FileReader reader;
  ASSERT_TRUE(open_reader(v2.data(), v2.size(), &reader).ok());
  const std::shared_ptr<v2::ReaderState> earlier = reader_impl(reader)->v2_state;
  ASSERT_TRUE(open_reader(v3.data(), v3.size(), &reader).ok());
  EXPECT_EQ(reader.version(), 3);
  EXPECT_EQ(reader_impl(reader)->bytes, v3.data());
  EXPECT_EQ(reader.size(), v3.size());
  EXPECT_EQ(reader_impl(reader)->v2_state, nullptr);
  EXPECT_NE(reader_impl(reader)->v3_state, nullptr);
  // Only the local copy still holds the version-2 state, so the reopened reader kept no reference
  // to it.
  EXPECT_EQ(earlier.use_count(), 1);  // released by the reader
  ASSERT_TRUE(open_reader(v2.data(), v2.size(), &reader).ok());
  EXPECT_EQ(reader.version(), 2);
  EXPECT_EQ(reader_impl(reader)->v3_state, nullptr);
  CxxMorsel m;
  // After switching back, the version-2 state reads a morsel correctly.
  ASSERT_TRUE(read_morsel(reader, 0, {}, &m).ok());
  b::expect_column_equals(m.columns[0], col, "col");
}

TEST(ReaderEntryPoints, AReaderMustBeOpenedWithBytes) {
  CxxMorsel m;
  FileReader never;
  expect_status(read_morsel(never, 0, {}, &m), 7,
                "read_morsel: the FileReader was never opened (open_reader failed or was not called)");
  // A version without its state is no opened reader either.
  auto versioned = std::make_shared<ReaderImpl>();
  versioned->version = 2;
  FileReaderAccess::set(&never, versioned);
  expect_status(read_morsel(never, 0, {}, &m), 7,
                "read_morsel: the FileReader was never opened (open_reader failed or was not called)");

  const TwoRowGroups t;
  FileReader ranged;
  ASSERT_TRUE(open_reader(t.file.data(), t.file.size(), &ranged).ok());
  // A copy of the real state with bytes cleared, so that only the bytes check can fail.
  auto without_bytes = std::make_shared<ReaderImpl>(*reader_impl(ranged));
  without_bytes->bytes = nullptr;  // as a reader opened from a tail and footer holds
  FileReaderAccess::set(&ranged, without_bytes);
  expect_status(read_morsel(ranged, 0, {}, &m), 7,
                "read_morsel: this reader was opened ranged and holds no file bytes \u2014 pass the fetched ranges");
}

TEST(ReaderEntryPoints, AFailedOpenLeavesTheEarlierFileReadable) {
  const TwoRowGroups t;
  FileReader reader;
  ASSERT_TRUE(open_reader(t.file.data(), t.file.size(), &reader).ok());
  EXPECT_EQ(reader.version(), 2);
  EXPECT_EQ(reader_impl(reader)->bytes, t.file.data());
  EXPECT_EQ(reader.size(), t.file.size());
  EXPECT_EQ(reader_impl(reader)->v3_state, nullptr);

  b::FileSpec spec;
  spec.row_groups.resize(1);
  b::Composition broken = b::build(spec);
  // A nonzero reserved field makes the footer Malformed, so the open fails after the envelope
  // passed.
  broken.footer.header.reserved = 1;
  b::assemble(&broken);
  EXPECT_EQ(open_reader(broken.file.data(), broken.file.size(), &reader).code, 7);
  // The failed open built its state aside, so the reader still points at the earlier file and can
  // read from it.
  EXPECT_EQ(reader_impl(reader)->bytes, t.file.data());
  CxxMorsel m;
  ASSERT_TRUE(read_morsel(reader, 1, {}, &m).ok());
  b::expect_column_equals(m.columns[0], t.data[1][0], "v");
}

TEST(ReaderEntryPoints, CopiesOfOneReaderReadOnSeveralThreads) {
  const TwoRowGroups t;
  FileReader reader;
  ASSERT_TRUE(open_reader(t.file.data(), t.file.size(), &reader).ok());
  // Copying a FileReader shares its state; both copies see the same v2_state pointer.
  const FileReader copy = reader;
  EXPECT_EQ(reader_impl(copy)->v2_state, reader_impl(reader)->v2_state);
  bool ok[2] = {false, false};
  std::vector<std::thread> threads;
  // Each thread reads its own row group 200 times, through its own copy, and records success in
  // ok[r] only when every read matched; the test checks ok after joining.
  for (uint32_t r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      const FileReader& mine = r == 0 ? reader : copy;
      for (int i = 0; i < 200; ++i) {
        CxxMorsel m;
        if (!read_morsel(mine, r, {}, &m).ok()) return;
        if (m.columns.size() != 2 || m.columns[0].vector.length != t.data[r][0].length) return;
      }
      ok[r] = true;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// The version-3 node of one column across row groups, from the same chunk
// contents the version-2 builder stores.
c3::NodeSpec v3_node(const std::vector<const b::ChunkSpec*>& per_row_group) {
  // The column's name, field id, type and logical type come from the first row group's entry.
  const b::ColumnEntryRecord& e = per_row_group[0]->entry;
  c3::NodeSpec node;
  node.name = e.name;
  node.field_id = e.field_id;
  node.type = e.type;
  node.has_logical = e.has_logical != 0;
  node.logical = e.logical;
  // One version-3 chunk per row group, copying the record fields and the required and index
  // payloads the builder made.
  for (const b::ChunkSpec* chunk : per_row_group) {
    const b::ColumnEntryRecord& ce = chunk->entry;
    c3::ChunkSpec c;
    c.record.length = ce.length;
    c.record.data_length = ce.data_length;
    c.record.vector_flags = ce.vector_flags;
    c.record.selection_kind = ce.selection_kind;
    c.record.value_order = ce.value_order;
    c.record.payloads_elided = ce.payloads_elided;
    c.record.slot_count = ce.slot_count;
    c.record.arena_used = ce.arena_used;
    c.record.arena_bytes = ce.arena_bytes;
    c.required = chunk->required;
    c.index = chunk->index;
    node.chunks.push_back(c);
  }
  // Child i of every row group's chunk is gathered into one child node, recursively; every row
  // group is expected to have as many children as the first.
  for (size_t i = 0; i < per_row_group[0]->children.size(); ++i) {
    std::vector<const b::ChunkSpec*> children;
    for (const b::ChunkSpec* chunk : per_row_group) children.push_back(&chunk->children[i]);
    node.children.push_back(v3_node(children));
  }
  return node;
}

// One file of each version holding the same columns in the same row groups.
struct BothVersions {
  std::vector<uint8_t> v2;
  std::vector<uint8_t> v3;
};

// Builds both files from one list of names and one set of per-row-group column data, with each row
// group's row count taken from its first column.
BothVersions both_versions(const std::vector<std::string>& names, const std::vector<std::vector<b::ColumnData>>& data) {
  b::FileSpec v2;
  c3::FileSpec v3;
  // Cleared so that the row counts are exactly those pushed below.
  v3.row_counts.clear();
  for (const auto& row_group : data) {
    b::RowGroupSpec rg;
    rg.row_count = row_group[0].length;
    // Field ids are 1-based by column position in both versions.
    for (size_t i = 0; i < names.size(); ++i) rg.columns.push_back(b::chunk(names[i], uint32_t(i + 1), row_group[i]));
    v2.row_groups.push_back(rg);
    v3.row_counts.push_back(rg.row_count);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<const b::ChunkSpec*> chunks;
    for (const b::RowGroupSpec& rg : v2.row_groups) chunks.push_back(&rg.columns[i]);
    // Column i's chunks across all row groups make up one version-3 node.
    v3.columns.push_back(v3_node(chunks));
  }
  return {b::build(v2).file, c3::compose(v3).file};
}

void expect_same_schema(const ColumnSchema& a, const ColumnSchema& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.field_id, b.field_id);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.has_logical, b.has_logical);
  // The logical type is compared byte for byte.
  EXPECT_EQ(0, std::memcmp(&a.logical, &b.logical, sizeof a.logical));
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) expect_same_schema(a.children[i], b.children[i]);
}

// Compares the per-row-group column fields both versions expose, recursing into children.
void expect_same_column(const ColumnMetadata& a, const ColumnMetadata& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.data_length, b.data_length);
  EXPECT_EQ(a.vector_flags, b.vector_flags);
  EXPECT_EQ(a.selection_kind, b.selection_kind);
  EXPECT_EQ(a.value_order, b.value_order);
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) expect_same_column(a.children[i], b.children[i]);
}

TEST(ReaderVersions, BothVersionsReadBackEqualThroughTheSameEntryPoints) {
  for (const b::NamedColumn& t : b::every_type_and_shape()) {
    SCOPED_TRACE(t.name);
    // Every row indexes dictionary entry 1, "z", and the row count matches the column under test.
    const b::ColumnData other =
        b::dict_strings(VARCHAR, {"first value here", "z"}, std::vector<uint32_t>(t.data.length, 1));
    const BothVersions files = both_versions({"col", "other"}, {{t.data, other}, {t.data, other}});
    const std::vector<uint8_t>* both[2] = {&files.v2, &files.v3};
    FileMetadata md[2];
    RowGroupMetadata rg[2];
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(v == 0 ? "v2" : "v3");
      const std::vector<uint8_t>& f = *both[v];
      FileReader reader;
      Status st = open_reader(f.data(), f.size(), &reader);
      ASSERT_TRUE(st.ok()) << st.message;
      // Index 0 is the version-2 file and index 1 the version-3 file.
      EXPECT_EQ(reader.version(), v + 2);
      for (uint32_t r = 0; r < 2; ++r) {
        CxxMorsel m;
        st = read_morsel(reader, r, {}, &m);
        ASSERT_TRUE(st.ok()) << st.message;
        b::expect_column_equals(m.columns[0], t.data, "col");
        b::expect_column_equals(m.columns[1], other, "other");
      }
      CxxMorsel m;
      // Naming the columns in ReadOptions reverses their order in the morsel.
      st = read_morsel(f.data(), f.size(), 1, ReadOptions{{"other", "col"}, {}}, &m);
      ASSERT_TRUE(st.ok()) << st.message;
      b::expect_column_equals(m.columns[0], other, "other");
      b::expect_column_equals(m.columns[1], t.data, "col");
      ASSERT_TRUE(read_metadata(f.data(), f.size(), &md[v]).ok());
      st = read_row_group_metadata(f.data(), f.size(), 0, &rg[v]);
      ASSERT_TRUE(st.ok()) << st.message;
    }
    // The file and row-group metadata read back from both versions must agree.
    EXPECT_EQ(md[0].row_count, md[1].row_count);
    ASSERT_EQ(md[0].columns.size(), md[1].columns.size());
    for (size_t i = 0; i < md[0].columns.size(); ++i) expect_same_schema(md[0].columns[i], md[1].columns[i]);
    ASSERT_EQ(md[0].row_groups.size(), md[1].row_groups.size());
    for (size_t r = 0; r < md[0].row_groups.size(); ++r) {
      EXPECT_EQ(md[0].row_groups[r].row_count, md[1].row_groups[r].row_count);
      EXPECT_EQ(md[0].row_groups[r].first_row, md[1].row_groups[r].first_row);
    }
    EXPECT_EQ(rg[0].row_count, rg[1].row_count);
    ASSERT_EQ(rg[0].columns.size(), rg[1].columns.size());
    for (size_t i = 0; i < rg[0].columns.size(); ++i) expect_same_column(rg[0].columns[i], rg[1].columns[i]);
  }
}

TEST(ReaderVersions, RowGroupsPastTheEndInEitherVersion) {
  const b::ColumnData col = b::dense_data(INT64, b::le_bytes<int64_t>({1, 2}), 2);
  const BothVersions files = both_versions({"col"}, {{col}, {col}});
  for (const std::vector<uint8_t>* f : {&files.v2, &files.v3}) {
    SCOPED_TRACE(f == &files.v2 ? "v2" : "v3");
    // Both versions report a row group past the end with the same message.
    const std::string want = "row group 2 was requested but this file has 2";
    CxxMorsel m;
    expect_status(read_morsel(f->data(), f->size(), 2, {}, &m), 7, want);
    FileReader reader;
    ASSERT_TRUE(open_reader(f->data(), f->size(), &reader).ok());
    expect_status(read_morsel(reader, 2, {}, &m), 7, want);
    RowGroupMetadata rg;
    expect_status(read_row_group_metadata(f->data(), f->size(), 2, &rg), 7, want);
    // A failed read leaves the opened reader usable.
    EXPECT_TRUE(read_morsel(reader, 1, {}, &m).ok());
  }
}

TEST(ReaderVersions, ACorruptDirectoryBlockFailsEveryCallButReadMetadata) {
  c3::Composition c = c3::compose([&] {
    c3::FileSpec spec;
    spec.row_counts = {2, 2};
    spec.columns.push_back(
        c3::NodeSpec{"a", 1, INT64, false, {}, {c3::int64_chunk({1, 2}), c3::int64_chunk({3, 4})}, {}, {}, {}});
    spec.columns.push_back(
        c3::NodeSpec{"b", 2, INT64, false, {}, {c3::int64_chunk({5, 6}), c3::int64_chunk({7, 8})}, {}, {}, {}});
    return spec;
  }());
  // One byte of column b's directory block.
  c.file[c.image.summaries[1].summary.directory_offset + 20] ^= 1;
  const std::vector<uint8_t>& f = c.file;
  FileMetadata md;
  EXPECT_TRUE(read_metadata(f.data(), f.size(), &md).ok());
  FileReader reader;
  EXPECT_EQ(open_reader(f.data(), f.size(), &reader).code, 6);
  CxxMorsel m;
  // Even a morsel projecting only column a fails, because the one-shot call opens a reader that
  // attaches every directory.
  EXPECT_EQ(read_morsel(f.data(), f.size(), 0, ReadOptions{{"a"}, {}}, &m).code, 6);
  EXPECT_EQ(read_morsel(f.data(), f.size(), 1, {}, &m).code, 6);
  RowGroupMetadata rg;
  EXPECT_EQ(read_row_group_metadata(f.data(), f.size(), 0, &rg).code, 6);
}

TEST(ReaderEntryPoints, BloomProbeOfAColumnWithoutFilterAnswersMaybe) {
  ColumnMetadata column;
  bool maybe = false;
  // With no filter the answer is maybe, and value is never read, even when null with length 5.
  ASSERT_TRUE(bloom_may_contain(column, nullptr, 5, &maybe).ok());
  EXPECT_TRUE(maybe);
  column.bloom.assign(7, 0);
  // Seven bytes cannot hold the filter header, so the probe is refused with Malformed.
  expect_status(bloom_may_contain(column, nullptr, 0, &maybe), 7, "bloom filter is too small to hold its header");
}

}  // namespace
}  // namespace tovik
