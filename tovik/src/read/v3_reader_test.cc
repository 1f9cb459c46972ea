/*
 * Builds version-3 files and footers from declarative specs through the test composer, then checks
 * parse_footer and the layout against them. A hand-written byte image pins down the worked example
 * exactly. A table of single edits to a rich footer image checks each rejection's exact code and
 * message. A probe wraps each parse and records its largest allocation (only in the sanitizer
 * build), so every test can also require allocations bounded by the footer's size. Truncations,
 * byte flips, boundary values, nesting depth, empty schemas and state clearing are checked the
 * same way against an exact-size copy of the footer.
 */
#include "tovik/src/read/v3_reader.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/address_sanitizer.h"
#include "tests/support/v3_composer.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/v3_layout.h"

#ifdef TOVIK_TEST_ASAN
// Provided by the sanitizer runtime. The probe calls it to route allocations through its hooks,
// and it exists only when TOVIK_TEST_ASAN is defined.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tovik::v3 {
namespace {

using test::ChunkSpec;
using test::Composition;
using test::FileSpec;
using test::FooterImage;
using test::NodeSpec;
using test::SectionSpec;
using Bytes = std::vector<uint8_t>;

// Little-endian byte lists written out by hand, independent of v3_layout.
struct Raw {
  // Bytes in the order they were appended. Each helper returns *this, so one expression lays out a
  // whole record.
  Bytes v;
  Raw& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  // Low byte first, so u16(0x0102) appends 0x02 then 0x01.
  Raw& u16(uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
  Raw& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
  // Built from two u32 halves, low half first, so u64(1) appends 0x01 followed by seven zero
  // bytes.
  Raw& u64(uint64_t x) { return u32(static_cast<uint32_t>(x)).u32(static_cast<uint32_t>(x >> 32)); }
  Raw& str(const char* s) {
    // Appends the characters without a terminator, so "TVKC" adds exactly four bytes.
    v.insert(v.end(), s, s + std::strlen(s));
    return *this;
  }
  Raw& zeros(size_t n) {
    // Used for reserved fields and alignment fill.
    v.insert(v.end(), n, 0);
    return *this;
  }
  Raw& bytes(const Bytes& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
};

// The largest single allocation made while a probe is active. Only the
// sanitizer build can observe allocations; elsewhere it reports 0.
class AllocationProbe {
 public:
  AllocationProbe() {
#ifdef TOVIK_TEST_ASAN
    // A function-local static, so the hooks are installed once per process however many probes are
    // made. The result is discarded.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    (void)installed;
#endif
    // Reset before activating, so nothing allocated before this probe's construction counts toward
    // its maximum.
    largest_.store(0);
    active_.store(true);
  }
  // The hooks stay installed, but once inactive they ignore every allocation.
  ~AllocationProbe() { active_.store(false); }
  size_t largest() const { return largest_.load(); }

 private:
  static void on_malloc(const volatile void*, size_t size) {
    // Relaxed loads are enough here; only the maximum value matters, not its ordering with other
    // memory.
    if (!active_.load(std::memory_order_relaxed)) return;
    size_t seen = largest_.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen, so the loop ends once the stored value is at
    // least size. For example, with seen 100 and size 300 it stores 300; if another thread has
    // meanwhile stored 500, it exits without writing.
    while (size > seen && !largest_.compare_exchange_weak(seen, size)) {
    }
  }
  // Frees are ignored: the probe tracks the largest single request, not the live total.
  static void on_free(const volatile void*) {}
  static inline std::atomic<bool> active_{false};
  // Static because the hooks are bare function pointers with no context. Every probe therefore
  // shares these two values, and constructing a second probe resets the first one's maximum.
  static inline std::atomic<size_t> largest_{0};
};

// Every allocation a parse makes is bounded by a small multiple of the
// footer's size: counts from the footer never drive an allocation the bytes
// cannot justify. (In-memory records are wider than their stored form.)
size_t allocation_bound(size_t footer_bytes) { return 4 * footer_bytes + 1024; }

struct Parsed {
  Status status;
  FileMetadata metadata;
  ReaderState state;
  // Stays 0 outside the sanitizer build, because the hooks are never installed there.
  size_t largest_allocation = 0;
};

// Parses from an exact-size copy, so that any read past the footer's end is
// an overread the sanitizer build reports.
Parsed parse(const Bytes& footer, uint64_t footer_offset) {
  Parsed p;
  Bytes copy(footer);
  // Constructed after the copy, so the copy's own footer-sized allocation is not counted against
  // the parser.
  AllocationProbe probe;
  p.status = parse_footer(copy.data(), copy.size(), footer_offset, &p.metadata, &p.state);
  // Read while the probe is still active, before its destructor turns the hooks off.
  p.largest_allocation = probe.largest();
  return p;
}

// ---------------------------------------------------------------------------
// The worked example: one INT64 column "x" of 3 rows, one row group, B = 4.

FileSpec worked_example_spec() {
  FileSpec spec;
  spec.row_counts = {3};
  // With a single row group and 4 row groups per block, the column has exactly one block.
  spec.block_row_groups = 4;
  NodeSpec x;
  x.name = "x";
  x.type = INT64;
  // Three INT64 values make 24 bytes of data, the extent checked throughout this example.
  x.chunks.push_back(test::int64_chunk({1, 2, 3}));
  spec.columns.push_back(x);
  return spec;
}

TEST(V3WorkedExample, ComposedBytesMatchTheLayout) {
  const Composition c = test::compose(worked_example_spec());
  // 437 = 16 head + 128 directory block + 48 fill + 24 data + 197 footer + 24 tail.
  ASSERT_EQ(c.file.size(), 437u);
  ASSERT_EQ(c.footer_offset, 216u);
  ASSERT_EQ(c.footer.size(), 197u);

  // Three little-endian 8-byte values, the exact bytes of the single data section.
  const Bytes data = Raw().u64(1).u64(2).u64(3).v;
  Raw directory;
  // The directory block opens with "TVKC" and three u32 header fields.
  directory.str("TVKC").u32(0).u32(1).u32(1);
  directory.u32(3).u32(3).u8(SEL_IDENTITY).u8(1).u8(0).u8(0);  // length, data_length, flags, identity
  directory.u32(0).u32(1).u32(1).u32(0).u32(0);                // required [0, 1), index [1, 1), reserved
  directory.u64(0).u64(0).u64(0).u64(0);                       // slot_count, arena_used, arena_bytes, reserved
  directory.u16(1).u8(0).u8(0).u32(0);                         // kind 1, PLAIN, no codec
  // The single section entry: offset 192, three length fields of 24, and the XXH3-64 of the 24
  // data bytes.
  directory.u64(192).u64(24).u64(24).u64(24).u64(XXH3_64bits(data.data(), data.size()));
  // 16 header + 12 + 20 + 32 + 8 + 40 = 128 bytes.
  ASSERT_EQ(directory.v.size(), 128u);

  Raw footer;
  // The 64-byte footer header opens with "TVKI", version 3 and 3 rows. Its data-region length is
  // 200 = 216 − 16, the span between the head and the footer.
  footer.str("TVKI").u16(3).u16(0).u64(3).u32(1).u32(1).zeros(16).u64(0).u32(0).u32(4).u64(200);
  // The one row-group entry: 3 rows, starting at row 0.
  footer.u64(3).u64(0);                                    // row group table
  footer.u32(0).u32(1).u32(INT64).u32(0).u32(0).str("x");  // schema entry
  footer.u32(0);                                           // empty cluster spec
  // Summary: directory block at 16, 128 bytes long, a zero reserved word, then the XXH3-64 of
  // those 128 directory bytes.
  footer.u64(16).u32(128).u32(0).u64(XXH3_64bits(directory.v.data(), 128));
  footer.u64(192).u64(24).u64(0).u64(0).u32(1).u32(0);  // data extent, index extent, blocks, children
  footer.u64(192).u64(24);                              // block extent
  footer.zeros(8);                                      // no sketch
  footer.u32(0);                                        // no statistics
  // 64 header + 16 row group + 21 schema + 4 cluster + 64 summary + 16 block + 8 sketch + 4
  // statistics = 197.
  ASSERT_EQ(footer.v.size(), 197u);

  Raw file;
  // The 16-byte head: "TOVI", version 3, two zero bytes and a zero u64.
  file.str("TOVI").u16(3).u8(0).u8(0).u64(0);  // head [0, 16)
  file.bytes(directory.v);                     // [16, 144)
  // 144 rounded up to the next multiple of 64 is 192, where the data section must start.
  file.zeros(48);                              // fill to 192
  file.bytes(data);                            // [192, 216)
  file.bytes(footer.v);                        // [216, 413)
  // The 24-byte tail: footer length, XXH3-64 of the footer, version, two zero bytes, a zero u32
  // and the closing "TOVI".
  file.u32(197).u64(XXH3_64bits(footer.v.data(), 197)).u16(3).u8(0).u8(0).u32(0).str("TOVI");
  ASSERT_EQ(file.v.size(), 437u);

  // Compares whole byte images, so any drift in the composer's layout shows up as a byte mismatch
  // here.
  EXPECT_EQ(c.footer, footer.v);
  EXPECT_EQ(c.file, file.v);

  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_length = 0;
  // check_envelope reads only the head and tail to find the footer; it must agree with the
  // hand-built offsets.
  ASSERT_TRUE(check_envelope(c.file.data(), c.file.size(), &version, &footer_offset, &footer_length).ok());
  EXPECT_EQ(version, 3);
  EXPECT_EQ(footer_offset, 216u);
  EXPECT_EQ(footer_length, 197u);
}

TEST(V3WorkedExample, ParsesIntoTheExpectedMetadata) {
  const Composition c = test::compose(worked_example_spec());
  Parsed p = parse(c.footer, c.footer_offset);
  ASSERT_TRUE(p.status.ok()) << p.status.message;

  const FileMetadata& m = p.metadata;
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(m.row_count, 3u);
  // No UUID was given, so all sixteen bytes stay zero.
  EXPECT_EQ(m.file_uuid, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(m.created_at_unix_us, 0u);
  EXPECT_EQ(m.writer_tag, "");
  ASSERT_EQ(m.columns.size(), 1u);
  EXPECT_EQ(m.columns[0].name, "x");
  EXPECT_EQ(m.columns[0].type, uint32_t{INT64});
  EXPECT_FALSE(m.columns[0].has_logical);
  EXPECT_TRUE(m.columns[0].children.empty());
  ASSERT_EQ(m.row_groups.size(), 1u);
  EXPECT_EQ(m.row_groups[0].row_count, 3u);
  EXPECT_EQ(m.row_groups[0].first_row, 0u);
  ASSERT_EQ(m.row_groups[0].column_statistics.size(), 1u);
  // The footer declares no statistics record, so the slot exists but is marked absent.
  EXPECT_EQ(m.row_groups[0].column_statistics[0].present, 0);
  EXPECT_TRUE(m.cluster_keys.empty());
  EXPECT_EQ(m.block_row_groups, 4u);
  // A sketch slot exists for every node even when it holds no hashes; family 0 and k 0 mark it
  // empty.
  ASSERT_EQ(m.sketches.size(), 1u);
  EXPECT_EQ(m.sketches[0].hash_family, 0);
  EXPECT_EQ(m.sketches[0].k, 0u);
  EXPECT_TRUE(m.sketches[0].hashes.empty());

  const ReaderState& s = p.state;
  EXPECT_EQ(s.footer_offset, 216u);
  // 200 = footer offset 216 − 16-byte head.
  EXPECT_EQ(s.header.data_region_length, 200u);
  ASSERT_EQ(s.row_groups.size(), 1u);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.top_level, std::vector<uint32_t>{0});
  const ColumnNode& node = s.nodes[0];
  EXPECT_EQ(node.summary.directory_offset, 16u);
  EXPECT_EQ(node.summary.directory_length, 128u);
  EXPECT_EQ(node.summary.directory_checksum, XXH3_64bits(c.file.data() + 16, 128));
  EXPECT_EQ(node.summary.data_offset, 192u);
  EXPECT_EQ(node.summary.data_length, 24u);
  EXPECT_EQ(node.summary.index_offset, 0u);
  EXPECT_EQ(node.summary.index_length, 0u);
  EXPECT_EQ(node.summary.blocks, 1u);
  EXPECT_EQ(node.summary.children, 0u);
  ASSERT_EQ(node.blocks.size(), 1u);
  EXPECT_EQ(node.blocks[0].offset, 192u);
  EXPECT_EQ(node.blocks[0].length, 24u);
  EXPECT_EQ(node.label, "column 'x''s extent");
  EXPECT_EQ(node.statistics.size(), 1u);
  // Parsing only records where directory blocks lie. It attaches nothing, so chunks and sections
  // stay empty until a directory block is attached.
  EXPECT_FALSE(node.attached);
  EXPECT_TRUE(node.chunks.empty());
  EXPECT_TRUE(node.sections.empty());
}

// ---------------------------------------------------------------------------
// A richer file: four top-level columns (one an ARRAY), three row groups of
// 5, 0 and 7 rows in blocks of 2, statistics, sketches, index sections,
// cluster keys, a descriptor and a writer tag.

Bytes statistics_image(uint32_t flags, uint64_t fill, size_t size = kColumnStatisticsBytes) {
  Bytes b(size, 0);
  store_u32(b.data(), flags);
  // Each 8-byte word from offset 8 holds fill plus its offset: with fill 100, the word at 8 holds
  // 108 and the word at 16 holds 116. Bytes 4–7 stay zero, and a trailing partial word is left
  // zero too.
  for (size_t i = 8; i + 8 <= size; i += 8) store_u64(b.data() + i, fill + i);
  return b;
}

SectionSpec bytes_section(uint16_t kind, size_t n, uint8_t seed) {
  Bytes b(n);
  // Bytes count up from seed, wrapping at 256, so each section's content is distinct and easy to
  // compare.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return test::plain_section(kind, b);
}

FileSpec rich_spec() {
  FileSpec spec;
  // Row groups of 5, 0 and 7 rows give first rows 0, 5 and 5 and 12 rows in all. Three row groups
  // at 2 per block make 2 blocks per node.
  spec.row_counts = {5, 0, 7};
  spec.block_row_groups = 2;
  for (uint8_t i = 0; i < 16; ++i) spec.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  spec.created_at_unix_us = 1700000000123456ull;
  spec.writer_tag = "tovik-test";
  spec.cluster_keys = {SortKey{2, 1, 0, 0}, SortKey{0, 0, 1, 0}};

  NodeSpec id;  // node 0
  id.name = "id";
  id.field_id = 11;
  // One chunk per row group; the middle one holds no values.
  id.chunks = {test::int64_chunk({0, 1, 2, 3, 4}), test::int64_chunk({}), test::int64_chunk({5, 6, 7, 8, 9, 10, 11})};
  id.chunks[2].index.push_back(bytes_section(258, 24, 7));  // a zone map
  // No statistics for row group 1: nullopt leaves that slot absent.
  id.statistics = {statistics_image(0x47, 100), std::nullopt, statistics_image(0xC7, 200)};
  id.sketch = ColumnSketch{kSketchRowHash, 32, {3, 10, 99}};

  NodeSpec tags;  // node 1, with its element as node 2
  tags.name = "tags";
  tags.type = ARRAY;
  tags.field_id = 12;
  for (uint32_t rows : {5u, 0u, 7u}) {
    ChunkSpec chunk;
    chunk.record.length = rows;
    chunk.record.data_length = rows;
    chunk.record.selection_kind = 1;
    // One required section of 4·(rows+1) bytes per row group: 24, 4 and 32 bytes, seeded with the
    // row count.
    chunk.required.push_back(bytes_section(1, 4 * (rows + 1), static_cast<uint8_t>(rows)));
    tags.chunks.push_back(chunk);
  }
  NodeSpec element;
  element.name = "tags.element";
  element.type = VARCHAR;
  element.field_id = 12;
  for (uint32_t strings : {9u, 0u, 3u}) {
    ChunkSpec chunk;
    // The element's chunk lengths are 9, 0 and 3, independent of the parent's 5, 0 and 7 rows.
    chunk.record.length = strings;  // children's lengths are their own
    chunk.record.data_length = strings;
    chunk.record.selection_kind = 1;
    chunk.record.slot_count = strings;
    // Four required sections, kinds 6 through 9, each 4·strings bytes long; the empty row group's
    // sections are zero-size.
    for (uint16_t lane = 6; lane <= 9; ++lane) chunk.required.push_back(bytes_section(lane, 4 * strings, 1));
    element.chunks.push_back(chunk);
  }
  element.sketch = ColumnSketch{kSketchRowHash, 32, {1, 2}};
  tags.children.push_back(element);

  NodeSpec ts;  // node 3: data in row group 0 only, a zero-size section in row group 2
  ts.name = "ts";
  ts.type = INT64_T40;
  ts.has_logical = true;
  ts.logical.kind = 4;
  ts.logical.unit = 2;
  ts.logical.offset_minutes = -300;
  // Row groups 1 and 2 start from a default ChunkSpec and are adjusted below.
  ts.chunks = {test::int64_chunk({7, 7, 7, 7, 7}), ChunkSpec{}, ChunkSpec{}};
  ts.chunks[0].index.push_back(bytes_section(256, 40, 3));  // a bloom filter
  ts.chunks[1].record.selection_kind = 1;
  ts.chunks[2].record = ChunkRecord{};
  ts.chunks[2].record.length = 7;
  ts.chunks[2].record.data_length = 1;
  ts.chunks[2].required.push_back(test::plain_section(1, {}));
  ts.statistics = {statistics_image(0x07, 300, 60)};  // a longer record keeps its first 56 bytes

  NodeSpec nothing;  // node 4: no section at all
  nothing.name = "nothing";
  nothing.type = NULL_T101;

  // Nodes are numbered depth-first: id 0, tags 1, tags.element 2, ts 3, nothing 4. top_level is
  // therefore {0, 1, 3, 4}.
  spec.columns = {id, tags, ts, nothing};
  return spec;
}

TEST(V3ParseFooter, RichFileRoundTrip) {
  const FileSpec spec = rich_spec();
  const Composition c = test::compose(spec);
  Parsed p = parse(c.footer, c.footer_offset);
  ASSERT_TRUE(p.status.ok()) << p.status.message;
  // For a footer of L bytes, no single allocation may exceed 4L + 1024.
  EXPECT_LE(p.largest_allocation, allocation_bound(c.footer.size()));
#ifdef TOVIK_TEST_ASAN
  // Guards against the bound above passing trivially because the probe never saw any allocation.
  EXPECT_GT(p.largest_allocation, 0u);  // the probe sees the parser's allocations
#endif

  const FileMetadata& m = p.metadata;
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(m.row_count, 12u);
  EXPECT_EQ(m.file_uuid, spec.file_uuid);
  EXPECT_EQ(m.created_at_unix_us, spec.created_at_unix_us);
  EXPECT_EQ(m.writer_tag, "tovik-test");
  EXPECT_EQ(m.block_row_groups, 2u);

  ASSERT_EQ(m.columns.size(), 4u);
  EXPECT_EQ(m.columns[0].name, "id");
  EXPECT_EQ(m.columns[0].field_id, 11u);
  EXPECT_EQ(m.columns[1].type, uint32_t{ARRAY});
  ASSERT_EQ(m.columns[1].children.size(), 1u);
  EXPECT_EQ(m.columns[1].children[0].name, "tags.element");
  EXPECT_EQ(m.columns[1].children[0].type, uint32_t{VARCHAR});
  EXPECT_TRUE(m.columns[2].has_logical);
  EXPECT_EQ(m.columns[2].logical.kind, 4);
  EXPECT_EQ(m.columns[2].logical.offset_minutes, -300);
  EXPECT_EQ(m.columns[3].type, uint32_t{NULL_T101});

  ASSERT_EQ(m.row_groups.size(), 3u);
  // Each first_row is the sum of the rows before it: 0, then 0 + 5, then 5 + 0.
  const uint64_t rows[] = {5, 0, 7}, first[] = {0, 5, 5};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(m.row_groups[r].row_count, rows[r]);
    EXPECT_EQ(m.row_groups[r].first_row, first[r]);
    // One statistics slot per node, including the ARRAY's child, so five per row group.
    ASSERT_EQ(m.row_groups[r].column_statistics.size(), 5u);
  }
  const StatisticsSlot& id0 = m.row_groups[0].column_statistics[0];
  EXPECT_EQ(id0.present, 1);
  EXPECT_EQ(Bytes(id0.image, id0.image + kColumnStatisticsBytes), statistics_image(0x47, 100));
  EXPECT_EQ(m.row_groups[1].column_statistics[0].present, 0);
  EXPECT_EQ(m.row_groups[2].column_statistics[0].present, 1);
  const StatisticsSlot& ts0 = m.row_groups[0].column_statistics[3];
  EXPECT_EQ(ts0.present, 1);
  const Bytes long_record = statistics_image(0x07, 300, 60);
  // Only the first kColumnStatisticsBytes of the 60-byte record are kept, so only that prefix is
  // compared.
  EXPECT_EQ(Bytes(ts0.image, ts0.image + kColumnStatisticsBytes),
            Bytes(long_record.begin(), long_record.begin() + kColumnStatisticsBytes));
  EXPECT_EQ(m.row_groups[2].column_statistics[4].present, 0);

  ASSERT_EQ(m.cluster_keys.size(), 2u);
  EXPECT_EQ(m.cluster_keys[0].column, 2u);
  EXPECT_EQ(m.cluster_keys[0].descending, 1);
  EXPECT_EQ(m.cluster_keys[1].nulls_first, 1);

  // Five sketches, one per node. Node 1 ("tags") was given none, so its family reads 0.
  ASSERT_EQ(m.sketches.size(), 5u);
  EXPECT_EQ(m.sketches[0].hash_family, kSketchRowHash);
  EXPECT_EQ(m.sketches[0].k, 32u);
  EXPECT_EQ(m.sketches[0].hashes, (std::vector<uint64_t>{3, 10, 99}));
  EXPECT_EQ(m.sketches[2].hashes, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(m.sketches[1].hash_family, 0);

  const ReaderState& s = p.state;
  // Ordinal 2 is missing because the element is reached only through its parent.
  EXPECT_EQ(s.top_level, (std::vector<uint32_t>{0, 1, 3, 4}));
  ASSERT_EQ(s.nodes.size(), 5u);
  EXPECT_EQ(s.nodes[1].children, std::vector<uint32_t>{2});
  EXPECT_EQ(s.nodes[2].label, "column 'tags.element''s extent");
  for (size_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    const test::SummaryRecord& want = c.image.summaries[n];
    const ColumnSummary& got = s.nodes[n].summary;
    EXPECT_EQ(got.directory_offset, want.summary.directory_offset);
    EXPECT_EQ(got.directory_length, want.summary.directory_length);
    EXPECT_EQ(got.directory_checksum, want.summary.directory_checksum);
    EXPECT_EQ(got.data_offset, want.summary.data_offset);
    EXPECT_EQ(got.data_length, want.summary.data_length);
    EXPECT_EQ(got.index_offset, want.summary.index_offset);
    EXPECT_EQ(got.index_length, want.summary.index_length);
    // Three row groups at two per block make two extents for every node.
    ASSERT_EQ(s.nodes[n].blocks.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(s.nodes[n].blocks[k].offset, want.blocks[k].offset);
      EXPECT_EQ(s.nodes[n].blocks[k].length, want.blocks[k].length);
    }
    EXPECT_EQ(s.nodes[n].statistics.size(), 3u);
  }
}

// What the composer laid out for the rich file, checked against the
// placement rules: sections at multiples of 64 with zero fill, extents as
// the summaries must record them.
TEST(V3Composer, RichFileFollowsThePlacementRules) {
  const Composition c = test::compose(rich_spec());
  const FooterImage& image = c.image;
  // "nothing" has no required section: data extent right after its block,
  // empty blocks.
  const ColumnSummary& nothing = image.summaries[4].summary;
  // With no required section, the empty data extent sits right where its directory block ends.
  EXPECT_EQ(nothing.data_offset, nothing.directory_offset + nothing.directory_length);
  EXPECT_EQ(nothing.data_length, 0u);
  EXPECT_EQ(image.summaries[4].blocks[0].length, 0u);
  EXPECT_EQ(image.summaries[4].blocks[0].offset, 0u);
  // "ts": block 1 holds only a zero-size section, so it is empty while the
  // data extent reaches that section's aligned offset.
  const test::SummaryRecord& ts = image.summaries[3];
  EXPECT_EQ(ts.blocks[1].offset, 0u);
  EXPECT_EQ(ts.blocks[1].length, 0u);
  const SectionEntry& empty = c.directories[3].sections[c.directories[3].chunks[2].required_first];
  EXPECT_EQ(empty.stored, 0u);
  // The zero-size section still gets an aligned offset, and the data extent runs up to it even
  // though no block covers it.
  EXPECT_EQ(ts.summary.data_offset + ts.summary.data_length, empty.offset);
  // Every section at a multiple of 64, preceded by zeros only.
  for (const test::DirectoryImage& dir : c.directories) {
    for (const SectionEntry& e : dir.sections) EXPECT_EQ(e.offset % 64, 0u);
  }
  // The index run follows the last data run; no zeros before the footer.
  EXPECT_GE(image.summaries[0].summary.index_offset, nothing.data_offset);
  const test::SummaryRecord& ts_index = image.summaries[3];
  // Node 3 owns the last index sections written, so its index extent ends exactly where the footer
  // begins.
  EXPECT_EQ(ts_index.summary.index_offset + ts_index.summary.index_length, c.footer_offset);
  // The data region spans from the 16-byte head to the footer.
  EXPECT_EQ(image.header.data_region_length, c.footer_offset - 16);
  // The 24-byte tail follows the footer.
  EXPECT_EQ(c.file.size(), c.footer_offset + c.footer.size() + 24);
}

// Walks the composed file in the order the placement rules lay it down
// (head; per node its directory block, then its required sections; per node
// and row group the index sections; footer; tail) with a cursor h: a section
// starts at h rounded up to a multiple of 64, everything else at h itself,
// and the bytes skipped are zeros. Then recomputes each node's extents from
// its section entries and compares them with its summary.
void expect_layout_rules(const Composition& c, uint32_t block_row_groups) {
  // One contiguous piece of the file; only sections are 64-aligned.
  struct Region {
    uint64_t start;
    uint64_t length;
    bool section;
  };
  // The head always occupies [0, 16).
  std::vector<Region> order = {{0, 16, false}};
  // Appends sections [first, first + count) of one directory in entry order.
  auto add_slice = [&](const test::DirectoryImage& dir, uint32_t first, uint32_t count) {
    for (uint32_t j = first; j < first + count; ++j)
      order.push_back({dir.sections[j].offset, dir.sections[j].stored, true});
  };
  // First pass, node by node: the directory block, then every chunk's required sections in
  // row-group order.
  for (size_t n = 0; n < c.directories.size(); ++n) {
    const ColumnSummary& s = c.image.summaries[n].summary;
    order.push_back({s.directory_offset, s.directory_length, false});
    for (const ChunkRecord& r : c.directories[n].chunks)
      add_slice(c.directories[n], r.required_first, r.required_count);
  }
  // Second pass: all index sections, node by node, after every node's data.
  for (const test::DirectoryImage& dir : c.directories) {
    for (const ChunkRecord& r : dir.chunks) add_slice(dir, r.index_first, r.index_count);
  }
  order.push_back({c.footer_offset, c.footer.size(), false});
  order.push_back({c.footer_offset + c.footer.size(), kFileTailBytes, false});

  uint64_t h = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Region& r = order[i];
    // For example, with h at 144 a section must start at (144 + 63) / 64 · 64 = 192, while a
    // directory block or the footer must start at 144 itself.
    const uint64_t want = r.section ? (h + 63) / 64 * 64 : h;
    ASSERT_EQ(r.start, want) << "region " << i;
    // Fill between regions must be zero bytes only.
    for (uint64_t b = h; b < r.start; ++b) ASSERT_EQ(c.file[b], 0) << "fill byte " << b;
    // A zero-size section leaves h at its aligned start, so the next region begins at that
    // rounded-up position.
    h = r.start + r.length;
  }
  // Nothing may follow the tail.
  EXPECT_EQ(h, c.file.size());

  for (size_t n = 0; n < c.directories.size(); ++n) {
    SCOPED_TRACE(n);
    const test::DirectoryImage& dir = c.directories[n];
    const test::SummaryRecord& rec = c.image.summaries[n];
    // One extent per declared block, starting as {0, 0}.
    std::vector<BlockExtent> blocks(rec.summary.blocks);
    bool any_data = false, any_index = false;
    uint64_t data_first = 0, data_end = 0, index_first = 0, index_end = 0;
    for (uint32_t g = 0; g < dir.chunks.size(); ++g) {
      const ChunkRecord& r = dir.chunks[g];
      for (uint32_t j = r.required_first; j < r.required_first + r.required_count; ++j) {
        const SectionEntry& e = dir.sections[j];
        // The data extent runs from the first required section to the end of the last one,
        // zero-size sections included.
        if (!any_data) data_first = e.offset;
        any_data = true;
        data_end = e.offset + e.stored;
        // Zero-size sections never open or extend a block, so a block holding only them stays {0,
        // 0}.
        if (e.stored == 0) continue;
        // Row group g belongs to block g / B: with B = 2, row group 2 falls in block 1.
        BlockExtent& b = blocks[g / block_row_groups];
        // The first non-empty section sets the block's offset; later ones stretch its length to
        // their own end.
        if (b.length == 0) b.offset = e.offset;
        b.length = e.offset + e.stored - b.offset;
      }
      for (uint32_t j = r.index_first; j < r.index_first + r.index_count; ++j) {
        const SectionEntry& e = dir.sections[j];
        if (!any_index) index_first = e.offset;
        any_index = true;
        index_end = e.offset + e.stored;
      }
    }
    // A node without required sections gets an empty data extent right after its directory block.
    if (!any_data) data_first = data_end = rec.summary.directory_offset + rec.summary.directory_length;
    EXPECT_EQ(rec.summary.data_offset, data_first);
    EXPECT_EQ(rec.summary.data_length, data_end - data_first);
    // With no index sections, both index_first and index_end stay 0, so the summary must declare
    // offset 0 and length 0.
    EXPECT_EQ(rec.summary.index_offset, index_first);
    EXPECT_EQ(rec.summary.index_length, index_end - index_first);
    ASSERT_EQ(rec.blocks.size(), blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
      EXPECT_EQ(rec.blocks[k].offset, blocks[k].offset) << "block " << k;
      EXPECT_EQ(rec.blocks[k].length, blocks[k].length) << "block " << k;
    }
  }
}

TEST(V3Composer, FilesFollowThePlacementRulesByteForByte) {
  {
    SCOPED_TRACE("worked example");
    expect_layout_rules(test::compose(worked_example_spec()), 4);
  }
  {
    SCOPED_TRACE("rich file");
    expect_layout_rules(test::compose(rich_spec()), 2);
  }
  {
    // The last data section is empty and nothing follows it: its fill still
    // rounds h up, and the footer starts there.
    SCOPED_TRACE("empty last section");
    FileSpec spec;
    // One row group per block, so the empty second row group forms the last block on its own.
    spec.row_counts = {3, 0};
    spec.block_row_groups = 1;
    NodeSpec x;
    x.name = "x";
    x.chunks = {test::int64_chunk({1, 2, 3}), test::int64_chunk({})};
    spec.columns.push_back(x);
    const Composition c = test::compose(spec);
    expect_layout_rules(c, 1);
    // The empty section's alignment moved h onto a multiple of 64, and the footer follows there
    // without fill.
    EXPECT_EQ(c.footer_offset % 64, 0u);
  }
  FileSpec unlaid = worked_example_spec();
  unlaid.block_row_groups = 0;
  // A block size of 0 cannot lay out any row group, so the composer throws instead of composing.
  EXPECT_THROW(test::compose(unlaid), std::invalid_argument);
}

// An empty block holds no bytes, so it must not let the block after it start
// over inside an earlier block.
TEST(V3ParseFooter, AnEmptyBlockDoesNotResetTheBlockCursor) {
  FileSpec spec;
  // One row group per block, with an empty block between two full ones.
  spec.row_counts = {2, 0, 2};
  spec.block_row_groups = 1;
  NodeSpec x;
  x.name = "x";
  x.chunks = {test::int64_chunk({1, 2}), test::int64_chunk({}), test::int64_chunk({3, 4})};
  spec.columns.push_back(x);
  Composition c = test::compose(spec);
  ASSERT_TRUE(parse(c.footer, c.footer_offset).status.ok());
  std::vector<BlockExtent>& blocks = c.image.summaries[0].blocks;
  ASSERT_EQ(blocks.size(), 3u);
  // The parser accepts the untouched footer with the middle block at {0, 0}.
  ASSERT_EQ(blocks[1].length, 0u);

  // Block 2 must be compared against the end of block 0, the last non-empty block. A cursor reset
  // by the empty block would accept this overlap.
  blocks[2] = blocks[0];  // the third block claims the first one's bytes
  Parsed p = parse(test::encode_footer(c.image), c.footer_offset);
  EXPECT_EQ(p.status.code, 7);
  EXPECT_EQ(p.status.message,
            test::printed("column 'x' block 2 [%llu, +16) is outside its data extent or overlaps the block "
                          "before it",
                          static_cast<unsigned long long>(blocks[0].offset)));
}

// A footer offset inside the head leaves no data region at all; no declared
// length matches it, not even F − 16 wrapped around.
TEST(V3ParseFooter, FooterOffsetInsideTheHeadIsRefused) {
  const Composition c = test::compose(worked_example_spec());
  // 0 and 2⁶⁴ − 8, the latter being 8 − 16 wrapped around. Both are refused, and the message
  // reports an available region of 0.
  for (uint64_t declared : {uint64_t{0}, uint64_t{0} - 8}) {
    SCOPED_TRACE(declared);
    FooterImage image = c.image;
    image.header.data_region_length = declared;
    Parsed p = parse(test::encode_footer(image), 8);
    EXPECT_EQ(p.status.code, 7);
    EXPECT_EQ(p.status.message,
              test::printed("footer declares a %llu-byte data region but the footer starts at 8, after 0",
                            static_cast<unsigned long long>(declared)));
  }
}

// ---------------------------------------------------------------------------
// Where the records of a footer image start, walking it in footer order.

struct Offsets {
  std::vector<size_t> schema;   // each schema entry
  size_t cluster = 0;           // the cluster spec header
  std::vector<size_t> summary;  // each summary
  std::vector<size_t> hashes;   // each node's sketch hashes
  size_t statistics = 0;        // the first statistics record
};

Offsets offsets_of(const FooterImage& image) {
  Offsets o;
  // The schema starts after the 64-byte header, the writer tag and the fixed-size row-group
  // entries.
  size_t at = FooterHeader::kBytes + image.writer_tag.size() + image.row_groups.size() * RowGroupEntry::kBytes;
  for (const test::SchemaRecord& s : image.schema) {
    o.schema.push_back(at);
    // Each schema entry is its fixed part plus its name, plus a descriptor only when it has a
    // logical type.
    at += SchemaEntry::kBytes + s.name.size() + (s.entry.has_logical ? LogicalTypeLayout::kBytes : 0);
  }
  o.cluster = at;
  at += kClusterSpecHeaderBytes + image.cluster_keys.size() * SortKeyLayout::kBytes;
  for (const test::SummaryRecord& s : image.summaries) {
    o.summary.push_back(at);
    // Each summary is followed by its block extents and sketch header, then its hashes.
    at += ColumnSummary::kBytes + s.blocks.size() * BlockExtent::kBytes + SketchHeader::kBytes;
    o.hashes.push_back(at);
    at += s.hashes.size() * kSketchHashBytes;
  }
  // Statistics begin right after the last node's hashes.
  o.statistics = at;
  return o;
}

// One footer edit and the exact status it must produce. The image edit runs before encoding, and
// the byte edit afterwards.
struct Mutation {
  const char* what;
  std::function<void(FooterImage&)> edit_image;  // may be empty
  std::function<void(Bytes&)> edit_bytes;        // applied to the encoded footer; may be empty
  int32_t code;
  std::string message;
};

TEST(V3ParseFooter, MutationsGiveExactStatusesWithinTheFooter) {
  const Composition base = test::compose(rich_spec());
  const FooterImage& img = base.image;
  // F is the footer's file offset and L its length, used to predict the numbers in messages.
  const uint64_t F = base.footer_offset;
  const size_t L = base.footer.size();
  const Offsets at = offsets_of(img);
  const size_t tag = img.writer_tag.size();
  using ull = unsigned long long;
  auto summary = [&](size_t n) { return img.summaries[n].summary; };
  // A run ends at whichever ends later: the directory block or the data extent. For "nothing",
  // whose data extent is empty right after its directory block, both ends coincide.
  auto run_end = [&](size_t n) {  // end of node n's run
    return std::max(summary(n).directory_offset + summary(n).directory_length,
                    summary(n).data_offset + summary(n).data_length);
  };

  std::vector<Mutation> cases = {
      {"header cut short", nullptr, [](Bytes& b) { b.resize(63); }, 2, "footer is too small to hold its header"},
      {"magic", [](FooterImage& i) { i.header.magic = 0x12345678; }, nullptr, 7,
       "footer magic is 0x12345678, not 0x494B5654 — this is not a packed .tovik footer. Regenerate the file with "
       "the current writer."},
      {"layout version", [](FooterImage& i) { i.header.layout = 2; }, nullptr, 3,
       "footer declares layout version 2; the v3 reader implements 3"},
      {"header reserved", [](FooterImage& i) { i.header.reserved = 1; }, nullptr, 7,
       "footer header reserved bytes are 1, not 0"},
      {"no row groups", [](FooterImage& i) { i.header.row_groups = 0; }, nullptr, 7,
       "file declares 0 row groups; a .tovik file with no row groups describes no data"},
      {"block of 0 row groups", [](FooterImage& i) { i.header.block_row_groups = 0; }, nullptr, 7,
       "file declares a block size of 0 row groups"},
      {"data region length", [&](FooterImage& i) { i.header.data_region_length = F - 15; }, nullptr, 7,
       test::printed("footer declares a %llu-byte data region but the footer starts at %llu, after %llu", ull(F - 15),
                     ull(F), ull(F - 16))},
      {"data region one byte short", [&](FooterImage& i) { i.header.data_region_length = F - 17; }, nullptr, 7,
       test::printed("footer declares a %llu-byte data region but the footer starts at %llu, after %llu", ull(F - 17),
                     ull(F), ull(F - 16))},
      {"writer tag past the end", [](FooterImage& i) { i.header.writer_tag_length = 0xFFFFFFFF; }, nullptr, 2,
       test::printed("writer tag claims 4294967295 bytes but only %zu remain in the footer", L - 64)},
      {"row groups past the end", [](FooterImage& i) { i.header.row_groups = 0xFFFFFFFF; }, nullptr, 7,
       test::printed("file claims 4294967295 row groups, which cannot fit in the remaining %zu footer bytes",
                     L - 64 - tag)},
      {"first_row", [](FooterImage& i) { i.row_groups[2].first_row = 4; }, nullptr, 7,
       "row group 2 declares first_row 4 but the row groups before it hold 5 rows"},
      {"rows beyond 32 bits", [](FooterImage& i) { i.row_groups[2].rows = 4294967296ull; }, nullptr, 7,
       "row group 2 declares 4294967296 rows, beyond a vector's 32-bit length"},
      {"row count", [](FooterImage& i) { i.header.row_count = 13; }, nullptr, 7,
       "file declares 13 rows but its row groups hold 12"},
      {"columns past the end", [](FooterImage& i) { i.header.columns = 0xFFFFFFFF; }, nullptr, 7,
       test::printed("file claims 4294967295 columns, which cannot fit in the remaining %zu footer bytes",
                     L - 64 - tag - 3 * 16)},
      {"child under a leaf type", [](FooterImage& i) { i.schema[0].entry.child_count = 1; }, nullptr, 7,
       "schema entry 'id' has child_count 1 but type 4 is not ARRAY"},
      {"ARRAY with two children", [](FooterImage& i) { i.schema[1].entry.child_count = 2; }, nullptr, 7,
       "schema entry 'tags' is ARRAY with child_count 2; exactly one child is required"},
      {"type changed to ARRAY", [](FooterImage& i) { i.schema[4].entry.type = ARRAY; }, nullptr, 7,
       "schema entry 'nothing' is ARRAY with child_count 0; exactly one child is required"},
      {"name past the end", [](FooterImage& i) { i.schema[4].entry.name_length = 0x7FFFFFFF; }, nullptr, 2,
       test::printed("schema entry name claims 2147483647 bytes but only %zu remain in the file footer",
                     L - at.schema[4] - SchemaEntry::kBytes)},
      {"descriptor past the end", nullptr, [&](Bytes& b) { b.resize(at.schema[3] + SchemaEntry::kBytes + 2 + 11); }, 2,
       "schema entry 'ts' declares a logical type descriptor but the file footer ends before it"},
      {"cluster key column", [](FooterImage& i) { i.cluster_keys[0].column = 4; }, nullptr, 7,
       "cluster key 0 names column ordinal 4 but the schema has 4 top-level columns"},
      {"cluster key sort rule", [](FooterImage& i) { i.cluster_keys[1].nulls_first = 0; }, nullptr, 7,
       "cluster key 1: nulls_first=0 with descending=0 violates zarnel's sort rule"},
      {"cluster keys past the end", [](FooterImage& i) { i.cluster_header = 0xFFFF; }, nullptr, 7,
       test::printed("cluster spec claims 65535 keys, which cannot fit in the remaining %zu footer bytes",
                     L - at.cluster - 4)},
      {"summaries past the end",
       [](FooterImage& i) {
         // Without summaries, five schema nodes remain but no bytes follow the cluster spec.
         i.summaries.clear();
         i.statistics.clear();
       },
       nullptr, 7, "schema describes 5 column nodes, whose summaries cannot fit in the remaining 0 footer bytes"},
      {"summary cut short", nullptr, [&](Bytes& b) { b.resize(at.summary[4] + 63); }, 2,
       "footer ends inside column 'nothing''s summary"},
      {"summary reserved", [](FooterImage& i) { i.summaries[2].summary.reserved = 9; }, nullptr, 7,
       "column 'tags.element' summary reserved bytes are 9, not 0"},
      {"zero-byte directory", [](FooterImage& i) { i.summaries[0].summary.directory_length = 0; }, nullptr, 7,
       "column 'id' declares a zero-byte directory block"},
      {"block count", [](FooterImage& i) { i.summaries[0].summary.blocks = 1; }, nullptr, 7,
       "column 'id' declares 1 blocks but 3 row groups at 2 per block make 2"},
      {"summary children", [](FooterImage& i) { i.summaries[1].summary.children = 0; }, nullptr, 7,
       "column 'tags' summary declares 0 children but its schema entry 1"},
      {"block extents past the end", nullptr, [&](Bytes& b) { b.resize(at.summary[4] + 64 + 31); }, 7,
       "column 'nothing' claims 2 block extents, which cannot fit in the remaining 31 footer bytes"},
      {"sketch cut short", nullptr, [&](Bytes& b) { b.resize(at.hashes[4] - 1); }, 2,
       "footer ends inside column 'nothing''s sketch"},
      {"sketch reserved", [](FooterImage& i) { i.summaries[0].sketch.reserved = 1; }, nullptr, 7,
       "column 'id' sketch reserved byte is 1, not 0"},
      {"k without hashes", [](FooterImage& i) { i.summaries[3].sketch.k = 32; }, nullptr, 7,
       "column 'ts' has no sketch hashes but declares family 0 and k 32"},
      {"family without hashes", [](FooterImage& i) { i.summaries[3].sketch.hash_family = 2; }, nullptr, 7,
       "column 'ts' has no sketch hashes but declares family 2 and k 0"},
      {"sketch family", [](FooterImage& i) { i.summaries[0].sketch.hash_family = 1; }, nullptr, 7,
       "column 'id' sketch declares hash family 1; a v3 file's sketches are family 2 (zarnel Vector.hash)"},
      {"more hashes than k", [](FooterImage& i) { i.summaries[0].sketch.k = 2; }, nullptr, 7,
       "column 'id' sketch holds 3 hashes at k 2"},
      {"k of 0", [](FooterImage& i) { i.summaries[0].sketch.k = 0; }, nullptr, 7,
       "column 'id' sketch holds 3 hashes at k 0"},
      {"hashes past the end",
       [](FooterImage& i) {
         // k is raised along with the count, so the hash count no longer exceeds k and only the
         // size rule is broken.
         i.summaries[0].sketch.count = 60000;
         i.summaries[0].sketch.k = 60000;
       },
       nullptr, 2,
       test::printed("column 'id' sketch claims 60000 hashes, which cannot fit in the remaining %zu footer bytes",
                     L - at.hashes[0])},
      {"hashes not ascending",
       [](FooterImage& i) {
         // The repeated 10 breaks strict ascent at index 2.
         i.summaries[0].hashes = {3, 10, 10};
       },
       nullptr, 7, "column 'id' sketch hashes are not strictly ascending at 2"},
      {"directory before the data region", [](FooterImage& i) { i.summaries[0].summary.directory_offset = 8; }, nullptr,
       7,
       test::printed("column 'id' directory block [8, +%u) is outside the data region [16, %llu)",
                     summary(0).directory_length, ull(F))},
      {"directory past the footer", [&](FooterImage& i) { i.summaries[4].summary.directory_offset = F - 10; }, nullptr,
       7,
       test::printed("column 'nothing' directory block [%llu, +%u) is outside the data region [16, %llu)", ull(F - 10),
                     summary(4).directory_length, ull(F))},
      {"directory overlapping the previous run",
       [&](FooterImage& i) { i.summaries[1].summary.directory_offset = run_end(0) - 1; }, nullptr, 7,
       test::printed("column 'tags' directory block at %llu overlaps the previous column's run, which ends at %llu",
                     ull(run_end(0) - 1), ull(run_end(0)))},
      {"data extent inside its directory block",
       [&](FooterImage& i) {
         // The data extent starts one byte inside its own directory block.
         i.summaries[0].summary.data_offset = summary(0).directory_offset + summary(0).directory_length - 1;
       },
       nullptr, 7,
       test::printed(
           "column 'id' data extent [%llu, +%llu) is not inside the data region after its own directory block",
           ull(summary(0).directory_offset + summary(0).directory_length - 1), ull(summary(0).data_length))},
      {"data extent past the footer", [&](FooterImage& i) { i.summaries[0].summary.data_length = F; }, nullptr, 7,
       test::printed(
           "column 'id' data extent [%llu, +%llu) is not inside the data region after its own directory block",
           ull(summary(0).data_offset), ull(F))},
      {"empty block with an offset", [](FooterImage& i) { i.summaries[4].blocks[0].offset = 64; }, nullptr, 7,
       "column 'nothing' block 0 is empty but declares offset 64"},
      {"blocks overlapping by one byte",
       [&](FooterImage& i) {
         const BlockExtent b0 = img.summaries[0].blocks[0];
         // Block 1 now starts one byte before block 0 ends.
         i.summaries[0].blocks[1].offset = b0.offset + b0.length - 1;
       },
       nullptr, 7,
       test::printed("column 'id' block 1 [%llu, +%llu) is outside its data extent or overlaps the block before it",
                     ull(img.summaries[0].blocks[0].offset + img.summaries[0].blocks[0].length - 1),
                     ull(img.summaries[0].blocks[1].length))},
      {"block outside the data extent",
       [&](FooterImage& i) { i.summaries[0].blocks[1].length = summary(0).data_length + 1; }, nullptr, 7,
       test::printed("column 'id' block 1 [%llu, +%llu) is outside its data extent or overlaps the block before it",
                     ull(img.summaries[0].blocks[1].offset), ull(summary(0).data_length + 1))},
      {"index extent inside the last run",
       [&](FooterImage& i) { i.summaries[0].summary.index_offset = run_end(4) - 1; }, nullptr, 7,
       test::printed(
           "column 'id' index extent [%llu, +%llu) is outside the index region or overlaps the column before it",
           ull(run_end(4) - 1), ull(summary(0).index_length))},
      {"index extents overlapping",
       [&](FooterImage&
               i) { i.summaries[3].summary.index_offset = summary(0).index_offset + summary(0).index_length - 1; },
       nullptr, 7,
       test::printed(
           "column 'ts' index extent [%llu, +%llu) is outside the index region or overlaps the column before it",
           ull(summary(0).index_offset + summary(0).index_length - 1), ull(summary(3).index_length))},
      {"index extent past the footer", [&](FooterImage& i) { i.summaries[3].summary.index_length += 1; }, nullptr, 7,
       test::printed(
           "column 'ts' index extent [%llu, +%llu) is outside the index region or overlaps the column before it",
           ull(summary(3).index_offset), ull(summary(3).index_length + 1))},
      {"index offset without index sections", [](FooterImage& i) { i.summaries[4].summary.index_offset = 5; }, nullptr,
       7, "column 'nothing' has no index sections but declares index offset 5"},
      {"statistics with the v2 sketch flag", [](FooterImage& i) { i.statistics[0][2].bytes[1] |= 0x01; }, nullptr, 7,
       "column 'id' row group 2 statistics set the v2 per-row-group sketch flag; v3 sketches live in the column "
       "summary"},
      {"statistics past the end", [](FooterImage& i) { i.statistics[4][2].length = 1000; }, nullptr, 2,
       "column 'nothing' row group 2 declares 1000 statistics bytes but only 0 remain in the footer"},
      {"statistics cut short", nullptr, [](Bytes& b) { b.erase(b.end() - 2, b.end()); }, 2,
       "footer ends inside column 'nothing''s statistics"},
      {"a byte after the last record", [](FooterImage& i) { i.trailing = {0}; }, nullptr, 7,
       "footer has 1 bytes after its last record — it must end exactly at the tail"},
  };

  for (const Mutation& m : cases) {
    SCOPED_TRACE(m.what);
    // Each case edits a fresh copy, so the cases cannot affect each other.
    FooterImage image = img;
    if (m.edit_image) m.edit_image(image);
    Bytes footer = test::encode_footer(image);
    if (m.edit_bytes) m.edit_bytes(footer);
    FileMetadata untouched;
    // A sentinel tag shows whether a failing parse wrote to the metadata at all.
    untouched.writer_tag = "sentinel";
    Parsed p;
    p.metadata = untouched;
    {
      Bytes copy(footer);
      AllocationProbe probe;
      p.status = parse_footer(copy.data(), copy.size(), F, &p.metadata, &p.state);
      p.largest_allocation = probe.largest();
    }
    EXPECT_EQ(p.status.code, m.code);
    EXPECT_EQ(p.status.message, m.message);
    EXPECT_EQ(p.metadata.writer_tag, "sentinel");  // metadata written only on success
    // Failing parses must stay within the bound too: a claim of 4294967295 row groups has to be
    // refused before anything is allocated for them.
    EXPECT_LE(p.largest_allocation, allocation_bound(footer.size()));
  }
}

TEST(V3ParseFooter, AcceptedBoundaries) {
  const Composition base = test::compose(rich_spec());
  const uint64_t F = base.footer_offset;
  const ColumnSummary last = base.image.summaries[4].summary;
  // The last run's end is where the index region may begin.
  const uint64_t last_run_end =
      std::max(last.directory_offset + last.directory_length, last.data_offset + last.data_length);

  struct Edit {
    const char* what;
    std::function<void(FooterImage&)> edit;
  };
  // Each edit sits exactly on a limit that a mutation case crosses by one byte, so every one must
  // still parse.
  const Edit edits[] = {
      {"first index extent exactly at the end of the last run",
       [&](FooterImage& i) { i.summaries[0].summary.index_offset = last_run_end; }},
      {"a block of length 0 at offset 0 (already in the file)", [](FooterImage&) {}},
      {"blocks touching without overlap",
       [](FooterImage& i) {
         BlockExtent& b1 = i.summaries[0].blocks[1];
         const BlockExtent& b0 = i.summaries[0].blocks[0];
         // Block 1 keeps its end but starts exactly where block 0 ends, so the two touch without
         // overlapping.
         const uint64_t end = b1.offset + b1.length;
         b1.offset = b0.offset + b0.length;
         b1.length = end - b1.offset;
       }},
      {"a directory block right after the previous run",
       [](FooterImage& i) {
         // "tags" directory moved back to where "id"'s run ends; its data
         // extent still follows it.
         const ColumnSummary& id = i.summaries[0].summary;
         i.summaries[1].summary.directory_offset = id.data_offset + id.data_length;
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    FooterImage image = base.image;
    e.edit(image);
    Parsed p = parse(test::encode_footer(image), F);
    EXPECT_TRUE(p.status.ok()) << p.status.message;
  }
}

TEST(V3ParseFooter, EveryTruncationFailsInsideTheFooter) {
  const Composition c = test::compose(rich_spec());
  // Every prefix from 0 to L − 1 bytes, so a cut falls inside every record at least once.
  for (size_t cut = 0; cut < c.footer.size(); ++cut) {
    SCOPED_TRACE(cut);
    Parsed p = parse(Bytes(c.footer.begin(), c.footer.begin() + cut), c.footer_offset);
    // Only the size code or the malformed code may result, whatever record the cut lands in.
    EXPECT_TRUE(p.status.code == 2 || p.status.code == 7) << p.status.code << " " << p.status.message;
    // Version stays 0, the default, showing no metadata was written.
    EXPECT_EQ(p.metadata.version, 0);
    EXPECT_LE(p.largest_allocation, allocation_bound(c.footer.size()));
  }
}

TEST(V3ParseFooter, ByteFlipsNeverReadOutsideTheFooter) {
  const Composition c = test::compose(rich_spec());
  for (size_t i = 0; i < c.footer.size(); ++i) {
    // Flips the low bit, the high bit and all eight bits of each byte in turn.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes footer = c.footer;
      footer[i] ^= flip;
      Parsed p = parse(footer, c.footer_offset);
      // Some flips leave a footer that still parses, so message and metadata are checked only on
      // failure. The allocation bound is checked either way.
      if (!p.status.ok()) {
        EXPECT_NE(p.status.message, "") << i;
        EXPECT_EQ(p.metadata.version, 0) << i;
      }
      EXPECT_LE(p.largest_allocation, allocation_bound(footer.size())) << i;
    }
  }
}

TEST(V3ParseFooter, BlockCountIsTheExactCeiling) {
  FileSpec spec;
  // Ten row groups of one row at 4 per block need ceil(10 / 4) = 3 blocks.
  spec.row_counts.assign(10, 1);
  spec.block_row_groups = 4;
  NodeSpec x;
  x.name = "x";
  spec.columns.push_back(x);
  Composition c = test::compose(spec);
  ASSERT_EQ(c.image.summaries[0].summary.blocks, 3u);
  ASSERT_TRUE(parse(c.footer, c.footer_offset).status.ok());

  c.image.summaries[0].summary.blocks = 2;
  // Dropping the third extent keeps the footer's size consistent with its declared count, so only
  // the ceiling rule fails.
  c.image.summaries[0].blocks.resize(2);
  Parsed p = parse(test::encode_footer(c.image), c.footer_offset);
  EXPECT_EQ(p.status.code, 7);
  EXPECT_EQ(p.status.message, "column 'x' declares 2 blocks but 10 row groups at 4 per block make 3");

  // A block size past the row-group count makes one block, however large.
  EXPECT_EQ(block_count(10, 0xFFFFFFFF), 1u);
  // These sit where n + B − 1 no longer fits in 32 bits, so they check the ceiling at the top of
  // the range: 0xFFFFFFFF rows at 0xFFFFFFFE per block make 2 blocks.
  EXPECT_EQ(block_count(0xFFFFFFFF, 0xFFFFFFFE), 2u);
  EXPECT_EQ(block_count(0xFFFFFFFF, 1), 0xFFFFFFFFu);
}

TEST(V3ParseFooter, NestingDeeperThan32LevelsIsRefused) {
  // Wraps an INT32 leaf in `arrays` ARRAY levels, one parent per level.
  auto nested = [](int arrays) {
    NodeSpec leaf;
    leaf.name = "leaf";
    leaf.type = INT32;
    for (int i = 0; i < arrays; ++i) {
      NodeSpec parent;
      parent.name = "a";
      parent.type = ARRAY;
      parent.children.push_back(leaf);
      leaf = parent;
    }
    FileSpec spec;
    // One empty row group is enough, since only the schema depth matters here.
    spec.row_counts = {0};
    spec.columns.push_back(leaf);
    return spec;
  };
  {
    Composition c = test::compose(nested(32));
    Parsed p = parse(c.footer, c.footer_offset);
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    // 32 arrays plus the leaf make 33 nodes, each with its own sketch slot.
    EXPECT_EQ(p.state.nodes.size(), 33u);
    EXPECT_EQ(p.metadata.sketches.size(), 33u);
  }
  {
    Composition c = test::compose(nested(33));
    Parsed p = parse(c.footer, c.footer_offset);
    EXPECT_EQ(p.status.code, 7);
    // One more level is refused before the parser recurses into it.
    EXPECT_EQ(p.status.message, "schema nesting exceeds 32 levels; refusing to recurse further");
  }
}

TEST(V3ParseFooter, NoColumns) {
  FileSpec spec;
  // Two row groups and no columns: the file is still valid, and row counts still add up to 12.
  spec.row_counts = {5, 7};
  Composition c = test::compose(spec);
  Parsed p = parse(c.footer, c.footer_offset);
  ASSERT_TRUE(p.status.ok()) << p.status.message;
  EXPECT_TRUE(p.metadata.columns.empty());
  EXPECT_TRUE(p.metadata.sketches.empty());
  ASSERT_EQ(p.metadata.row_groups.size(), 2u);
  // With no nodes there are no statistics slots in either row group.
  EXPECT_TRUE(p.metadata.row_groups[0].column_statistics.empty());
  EXPECT_TRUE(p.metadata.row_groups[1].column_statistics.empty());
  EXPECT_EQ(p.metadata.row_groups[1].first_row, 5u);
  EXPECT_EQ(p.metadata.row_count, 12u);
}

TEST(V3ParseFooter, StateIsClearedFirst) {
  const Composition c = test::compose(worked_example_spec());
  ReaderState state;
  // Prefilled state that a parse must not leave behind.
  state.nodes.resize(7);
  state.top_level = {1, 2, 3};
  FileMetadata m;
  Bytes bad = c.footer;
  // A flipped magic byte fails at the very first check.
  bad[0] ^= 1;  // magic
  EXPECT_EQ(parse_footer(bad.data(), bad.size(), c.footer_offset, &m, &state).code, 7);
  // Even when the parse fails, the previous nodes and top-level list are gone.
  EXPECT_TRUE(state.nodes.empty());
  EXPECT_TRUE(state.top_level.empty());
  // The footer offset is recorded even though the parse failed.
  EXPECT_EQ(state.footer_offset, c.footer_offset);
}

}  // namespace
}  // namespace tovik::v3
