#include "tovik/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/corruption.h"
#include "tests/support/v2_builder.h"
#include "tests/support/v3_composer.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"

namespace tovik {
namespace {

namespace b = tovik::test::v2;

// ------------------------------------------------------------ comparison

// Strings are compared by length and, where both sides hold their payload,
// by their bytes; an elided long slot is held to its 4-byte prefix, and the
// two sides must agree on which slots are elided.
void expect_same_strings(const CxxColumn& a, const CxxColumn& b, const std::string& what) {
  const ZarnelVector& va = a.vector;
  const ZarnelVector& vb = b.vector;
  ASSERT_EQ(va.type, vb.type) << what;
  ASSERT_EQ(va.length, vb.length) << what;
  const auto* sa = static_cast<const StringData*>(va.data);
  const auto* sb = static_cast<const StringData*>(vb.data);
  for (uint32_t i = 0; i < va.length; ++i) {
    const bool valid = test::row_is_valid(va, i);
    ASSERT_EQ(valid, test::row_is_valid(vb, i)) << what << " row " << i;
    if (!valid) continue;
    const StringSlot& x = sa->slots[va.selection[i]];
    const StringSlot& y = sb->slots[vb.selection[i]];
    ASSERT_EQ(x.length(), y.length()) << what << " row " << i;
    const bool x_elided = !x.is_inline() && x.offset() == StringSlot::kElidedOffset;
    const bool y_elided = !y.is_inline() && y.offset() == StringSlot::kElidedOffset;
    ASSERT_EQ(x_elided, y_elided) << what << " row " << i;
    if (x_elided) {
      EXPECT_EQ(x.prefix(), y.prefix()) << what << " row " << i;
      continue;
    }
    const std::string px(reinterpret_cast<const char*>(x.payload(sa->arena)), x.length());
    const std::string py(reinterpret_cast<const char*>(y.payload(sb->arena)), y.length());
    EXPECT_EQ(px, py) << what << " row " << i;
  }
}

void expect_same_batch(const CxxMorsel& source, const CxxMorsel& migrated, const std::string& what) {
  ASSERT_EQ(source.names, migrated.names) << what;
  ASSERT_EQ(source.columns.size(), migrated.columns.size()) << what;
  for (size_t j = 0; j < source.columns.size(); ++j) {
    const std::string where = what + " column '" + source.names[j] + "'";
    const CxxColumn& a = source.columns[j];
    const CxxColumn& m = migrated.columns[j];
    if (is_string_type(a.vector.type)) {
      expect_same_strings(a, m, where);
    } else {
      test::expect_same_rows(a, m, where);
    }
    const LogicalType* la = a.owner ? a.owner->logical : nullptr;
    const LogicalType* lm = m.owner ? m.owner->logical : nullptr;
    ASSERT_EQ(la != nullptr, lm != nullptr) << where;
    if (la != nullptr) {
      EXPECT_EQ(std::memcmp(la, lm, sizeof(LogicalType)), 0) << where;
    }
  }
}

// Every row group of the migrated file, opened and read as version 3, equals
// the source's row group read as version 2.
void expect_same_rows_everywhere(const std::vector<uint8_t>& source, const std::vector<uint8_t>& migrated,
                                 const std::string& what) {
  FileReader old_reader, new_reader;
  ASSERT_TRUE(open_reader(source.data(), source.size(), &old_reader).ok()) << what;
  const Status opened = open_reader(migrated.data(), migrated.size(), &new_reader);
  ASSERT_TRUE(opened.ok()) << what << ": " << opened.message;
  ASSERT_EQ(new_reader.version(), 3) << what;
  ASSERT_EQ(new_reader.metadata().row_groups.size(), old_reader.metadata().row_groups.size()) << what;
  for (uint32_t rg = 0; rg < old_reader.metadata().row_groups.size(); ++rg) {
    CxxMorsel a, m;
    ASSERT_TRUE(read_morsel(old_reader, rg, {}, &a).ok()) << what;
    const Status st = read_morsel(new_reader, rg, {}, &m);
    ASSERT_TRUE(st.ok()) << what << " row group " << rg << ": " << st.message;
    ASSERT_EQ(m.row_count, a.row_count) << what << " row group " << rg;
    expect_same_batch(a, m, what + " row group " + std::to_string(rg));
  }
}

// -------------------------------------------------------------- sources

struct Posture {
  const char* name;
  bool read_acceleration;
  uint8_t codec;
  int32_t zstd_level;
};

// Both writer postures with every codec.
const Posture kPostures[] = {
    {"spill, no codec", false, 0, 0},  {"spill, zstd", false, 1, 3},  {"spill, LZ4", false, 2, 0},
    {"storage, no codec", true, 0, 0}, {"storage, zstd", true, 1, 3}, {"storage, LZ4", true, 2, 0},
};

WriteOptions options_for(const Posture& p) {
  WriteOptions options;
  options.read_acceleration = p.read_acceleration;
  options.codec = static_cast<Codec>(p.codec);
  options.zstd_level = p.zstd_level;
  return options;
}

b::ColumnData with_flags(b::ColumnData d, uint8_t flags) {
  d.vector_flags = flags;
  return d;
}

b::ColumnData sorted(b::ColumnData d) {
  d.value_order = 1;
  return d;
}

// An ARRAY chunk read through a selection: `kind` CONSTANT or STORED over
// `data_length` physical rows, with length + 1 offsets of which the first
// data_length + 1 are the physical values'.
b::ColumnData selected_array(std::vector<int32_t> offsets, b::ColumnData element, uint8_t kind, uint32_t data_length,
                             std::vector<uint32_t> codes = {}) {
  b::ColumnData d = b::array_data(std::move(offsets), std::move(element));
  d.selection_kind = kind;
  d.data_length = data_length;
  d.codes = std::move(codes);
  return d;
}

// The shapes the builder's catalogue leaves out: sorted dictionaries,
// permutations, selections the writer takes only as a stored selection
// (identity over fewer rows than the values, all zeros over several values),
// and ARRAYs read through a constant, dictionary-shaped or permuted
// selection. Each holds 5 rows.
std::vector<b::NamedColumn> more_shapes() {
  const std::vector<std::string> words = {"a", "a long word past twelve", "mid", "z"};
  return {
      {"sorted dict INT64", sorted(b::dict_data(INT64, b::le_bytes<int64_t>({-4, 2, 9}), 3, {2, 0, 1, 1, 2}))},
      {"sorted dict VARCHAR", sorted(b::dict_strings(VARCHAR, {"a", "a long word past twelve", "b"}, {1, 1, 0, 2, 0}))},
      {"permuted INT32",
       with_flags(b::dict_data(INT32, b::le_bytes<int32_t>({5, 6, 7, 8, 9}), 5, {3, 0, 4, 1, 2}), SEL_PERMUTATION)},
      {"permuted VARCHAR",
       with_flags(b::dict_strings(VARCHAR, {"e", "d", "a long word past twelve", "b", "a"}, {4, 3, 1, 0, 2}),
                  SEL_PERMUTATION)},
      {"identity over fewer", b::dict_data(INT16, b::le_bytes<int16_t>({1, 2, 3, 4, 5, 6, 7}), 7, {0, 1, 2, 3, 4})},
      {"all zeros over three", b::dict_data(FLOAT64, b::le_bytes<double>({2.5, -1, 0}), 3, {0, 0, 0, 0, 0})},
      {"stored identity", b::dict_data(UINT8, {9, 8, 7, 6, 5}, 5, {0, 1, 2, 3, 4})},
      {"constant ARRAY",
       selected_array({0, 2, 2, 2, 2, 2}, b::dense_data(INT64, b::le_bytes<int64_t>({7, 8}), 2), 0, 1)},
      {"dict ARRAY of dict VARCHAR",
       selected_array({0, 1, 3, 3, 3, 3}, b::dict_strings(VARCHAR, words, {3, 1, 1}), 2, 3, {2, 0, 1, 1, 2})},
      {"permuted ARRAY",
       with_flags(selected_array({0, 1, 1, 3, 4, 6}, b::dense_data(INT32, b::le_bytes<int32_t>({1, 2, 3, 4, 5, 6}), 6),
                                 2, 5, {3, 0, 4, 1, 2}),
                  SEL_PERMUTATION)},
      {"ARRAY of constant ARRAY",
       b::array_data({0, 1, 1, 3, 3, 4},
                     selected_array({0, 2, 2, 2, 2}, b::dense_data(UINT16, {1, 0, 2, 0}, 2), 0, 1))},
  };
}

// Row group `rg` of the catalogue file: every 5-row column of the builder's
// catalogue and of more_shapes(), then "rg", which differs per row group.
std::vector<b::ColumnData> catalogue_row_group(std::vector<std::string>* names, int64_t rg) {
  std::vector<b::NamedColumn> all = b::every_type_and_shape();
  const std::vector<b::NamedColumn> more = more_shapes();
  all.insert(all.end(), more.begin(), more.end());
  names->clear();
  std::vector<b::ColumnData> data;
  for (const b::NamedColumn& c : all) {
    if (c.data.length != 5) continue;
    names->push_back(c.name);
    data.push_back(c.data);
  }
  names->push_back("rg");
  data.push_back(b::dense_data(INT64, b::le_bytes<int64_t>({rg, rg + 1, rg + 2, rg + 3, rg + 4}), 5));
  return data;
}

// A file of the given row groups with field ids 10, 11, ... and the
// provenance fields set.
b::FileSpec spec_of(const std::vector<std::string>& names, const std::vector<std::vector<b::ColumnData>>& row_groups) {
  b::FileSpec spec;
  for (uint8_t i = 0; i < 16; ++i) spec.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  spec.created_at_unix_us = 1765700000123456ull;
  spec.writer_tag = "tovik v2 writer";
  for (const std::vector<b::ColumnData>& data : row_groups) {
    b::RowGroupSpec rg;
    rg.row_count = data.empty() ? 0 : data[0].length;
    for (size_t j = 0; j < data.size(); ++j) {
      rg.columns.push_back(b::chunk(names[j], static_cast<uint32_t>(10 + j), data[j]));
    }
    spec.row_groups.push_back(rg);
  }
  return spec;
}

std::vector<uint8_t> catalogue_file() {
  std::vector<std::string> names;
  std::vector<std::vector<b::ColumnData>> groups;
  for (int64_t rg = 0; rg < 3; ++rg) groups.push_back(catalogue_row_group(&names, 100 * rg));
  return b::build(spec_of(names, groups)).file;
}

// Zero-row row groups between non-empty ones, over the catalogue's zero-row
// columns.
std::vector<uint8_t> zero_rows_file() {
  const std::vector<std::string> names = {"i", "s"};
  const std::vector<std::vector<b::ColumnData>> groups = {
      {b::dense_data(INT32, {}, 0), b::dense_strings(VARBINARY, {})},
      {b::dense_data(INT32, b::le_bytes<int32_t>({1, 2}), 2), b::dense_strings(VARBINARY, {"x", "past twelve bytes"})},
      {b::dense_data(INT32, {}, 0), b::dense_strings(VARBINARY, {})},
  };
  return b::build(spec_of(names, groups)).file;
}

std::vector<uint8_t> migrated(const std::vector<uint8_t>& source, const WriteOptions& options) {
  std::vector<uint8_t> out;
  const Status st = migrate_file(source.data(), source.size(), options, &out);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

// ----------------------------------------------------------------- tests

TEST(Migrate, EveryTypeAndShapeReadsBackEqualUnderEveryPosture) {
  const std::vector<uint8_t> sources[] = {catalogue_file(), zero_rows_file()};
  for (const std::vector<uint8_t>& source : sources) {
    for (const Posture& p : kPostures) {
      const std::string what = std::string(p.name) + (&source == &sources[0] ? ", catalogue" : ", zero rows");
      SCOPED_TRACE(what);
      const std::vector<uint8_t> out = migrated(source, options_for(p));
      expect_same_rows_everywhere(source, out, what);
    }
  }
}

TEST(Migrate, MetadataKeepsTheSourceIdentityAndTakesThePosture) {
  std::vector<std::string> names;
  std::vector<std::vector<b::ColumnData>> groups;
  for (int64_t rg = 0; rg < 5; ++rg) groups.push_back(catalogue_row_group(&names, 10 * rg));
  groups[3] = groups[1];  // row counts must be carried one by one
  b::FileSpec spec = spec_of(names, groups);
  spec.cluster_keys = {SortKey{static_cast<uint32_t>(names.size() - 1), 0, 1, 0}};
  const std::vector<uint8_t> source = b::build(spec).file;
  FileMetadata before;
  ASSERT_TRUE(read_metadata(source.data(), source.size(), &before).ok());
  ASSERT_EQ(before.cluster_keys.size(), 1u);

  struct Case {
    const char* what;
    uint32_t block_row_groups;
    bool keyed;  // the posture declares the ascending order of "rg"
  } cases[] = {{"blocks of 2, no keys", 2, false}, {"blocks of 4, keyed", 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteOptions options = options_for(kPostures[3]);
    options.block_row_groups = c.block_row_groups;
    // The rows of "rg" ascend within each row group but not across groups 2
    // and 3, so a keyed posture needs the rows in order: keep the first three.
    if (c.keyed) options.cluster_keys = {SortKey{static_cast<uint32_t>(names.size() - 1), 0, 1, 0}};
    const std::vector<uint8_t> src =
        c.keyed ? b::build(spec_of(names, {groups[0], groups[1], groups[2]})).file : source;
    const std::vector<uint8_t> out = migrated(src, options);
    FileMetadata source_md, md;
    ASSERT_TRUE(read_metadata(src.data(), src.size(), &source_md).ok());
    ASSERT_TRUE(read_metadata(out.data(), out.size(), &md).ok());
    EXPECT_EQ(md.version, 3);
    EXPECT_EQ(md.file_uuid, spec.file_uuid);
    EXPECT_EQ(md.created_at_unix_us, spec.created_at_unix_us);
    EXPECT_EQ(md.writer_tag, spec.writer_tag);
    EXPECT_EQ(md.block_row_groups, c.block_row_groups);
    ASSERT_EQ(md.columns.size(), names.size());
    for (size_t j = 0; j < names.size(); ++j) {
      EXPECT_EQ(md.columns[j].name, names[j]);
      EXPECT_EQ(md.columns[j].field_id, 10 + j) << names[j];
    }
    ASSERT_EQ(md.row_groups.size(), source_md.row_groups.size());
    for (size_t rg = 0; rg < md.row_groups.size(); ++rg) {
      EXPECT_EQ(md.row_groups[rg].row_count, source_md.row_groups[rg].row_count) << rg;
    }
    EXPECT_EQ(md.row_count, source_md.row_count);
    // The source's cluster keys are never carried; the posture's are.
    ASSERT_EQ(md.cluster_keys.size(), c.keyed ? 1u : 0u);
    if (c.keyed) {
      EXPECT_EQ(md.cluster_keys[0].column, names.size() - 1);
    }
    expect_same_rows_everywhere(src, out, c.what);
  }
}

std::vector<uint8_t> small_v2_file() {
  return b::build(spec_of({"v"}, {{b::dense_data(INT64, b::le_bytes<int64_t>({1, 2, 3}), 3)}})).file;
}

std::vector<uint8_t> with_version(std::vector<uint8_t> file, uint16_t version) {
  store_u16(&file[4], version);
  return file;
}

std::string advice(uint16_t version) {
  char buffer[kAdviceBuffer];
  migration_advice(version, buffer, sizeof buffer);
  return buffer;
}

TEST(Migrate, RefusalsInTheirOrder) {
  const std::vector<uint8_t> v2 = small_v2_file();
  std::vector<uint8_t> v3;
  ASSERT_TRUE(migrate_file(v2.data(), v2.size(), {}, &v3).ok());
  std::vector<uint8_t> bad_checksum = v2;
  bad_checksum[bad_checksum.size() - kFileTailBytes - 1] ^= 1;  // the footer's last byte
  const size_t tail_at = bad_checksum.size() - kFileTailBytes;
  const uint32_t footer_length = load_u32(&bad_checksum[tail_at]);
  const std::string checksum_message = test::printed(
      "footer checksum mismatch: recorded %llu, computed %llu \u2014 the directory is corrupt and every offset in it "
      "is suspect",
      static_cast<unsigned long long>(load_u64(&bad_checksum[tail_at + 4])),
      static_cast<unsigned long long>(checksum_xxh3_64(&bad_checksum[tail_at - footer_length], footer_length)));

  WriteOptions uuid_byte, created, tagged, ids, ids_and_tag, scratch, zstd_without_level;
  uuid_byte.file_uuid[15] = 1;
  created.created_at_unix_us = 1;
  tagged.writer_tag = "x";
  ids.field_ids = {1};
  ids_and_tag.field_ids = {1};
  ids_and_tag.writer_tag = "x";
  scratch.scratch_path = "/tmp/never-used";
  zstd_without_level.codec = Codec::kZstd;

  const std::string provenance =
      "migrate_file: file_uuid / created_at_unix_us / writer_tag are carried from the source file; leave them unset "
      "on the posture";
  const std::string field_ids =
      "migrate_file: field_ids are carried from the source file's schema; leave them unset on the posture";
  const std::vector<uint8_t> seven(v2.begin(), v2.begin() + 7);
  std::vector<uint8_t> not_tovik = v2;
  not_tovik[0] = 'X';

  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;
    const WriteOptions* options;
    int code;
    std::string message;
  };
  const WriteOptions plain;
  const std::vector<uint8_t> v1 = with_version(v2, 1), v4 = with_version(v2, 4);
  const std::vector<uint8_t> empty;
  const Case cases[] = {
      {"one uuid byte", &v2, &uuid_byte, 7, provenance},
      {"creation time", &v2, &created, 7, provenance},
      {"writer tag alone", &v2, &tagged, 7, provenance},
      {"field ids", &v2, &ids, 7, field_ids},
      {"provenance is checked before field ids", &v2, &ids_and_tag, 7, provenance},
      {"posture before the file", &v3, &tagged, 7, provenance},
      {"empty buffer", &empty, &plain, 2, "probe_version: need at least 8 bytes, got 0"},
      {"seven bytes", &seven, &plain, 2, "probe_version: need at least 8 bytes, got 7"},
      {"not a tovik file", &not_tovik, &plain, 1, "probe_version: not a .tovik file (magic mismatch)"},
      {"already version 3", &v3, &plain, 7, "file is already version 3; there is nothing to migrate"},
      {"version 1", &v1, &plain, 3, advice(1)},
      {"version 4", &v4, &plain, 3, advice(4)},
      {"footer checksum", &bad_checksum, &plain, 6, checksum_message},
      {"scratch path", &v2, &scratch, 7,
       "scratch_path is set but the output is a buffer \u2014 buffer output stages in memory; a scratch file is for "
       "path output"},
      {"zstd without a level", &v2, &zstd_without_level, 7,
       "codec is zstd but zstd_level is 0 \u2014 zstd levels run 1 to 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out = {1, 2, 3};
    const Status st = migrate_file(c.file->data(), c.file->size(), *c.options, &out);
    EXPECT_EQ(st.code, c.code) << st.message;
    EXPECT_EQ(st.message, c.message);
    // Every refusal here comes before the writer clears the output.
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
  EXPECT_NE(advice(1).find("Migrate it forward"), std::string::npos);
  EXPECT_NE(advice(4).find("NEWER"), std::string::npos);

  const Status null_out = migrate_file(v2.data(), v2.size(), uuid_byte, nullptr);
  EXPECT_EQ(null_out.code, 7);
  EXPECT_EQ(null_out.message, "migrate_file: out is null");
}

// The field ids come from the file footer's schema; a row group whose own
// columns are named or ordered otherwise is refused rather than given ids
// that belong to other columns.
TEST(Migrate, RowGroupColumnsMustBeTheFooterSchemas) {
  const b::ColumnData ints = b::dense_data(INT64, b::le_bytes<int64_t>({1, 2}), 2);
  // The footer's schema stays "a", "b" whatever the row groups hold.
  b::FileSpec base = spec_of({"a", "b"}, {{ints, ints}, {ints, ints}});
  for (const std::string name : {"a", "b"}) {
    b::SchemaRecord s;
    s.name = name;
    s.name_length = static_cast<uint32_t>(name.size());
    s.type = INT64;
    base.schema.push_back(s);
  }
  b::FileSpec swapped = base;
  std::swap(swapped.row_groups[1].columns[0], swapped.row_groups[1].columns[1]);
  b::FileSpec renamed = base;
  renamed.row_groups[0].columns[1].entry.name = "c";
  b::FileSpec fewer = base;
  fewer.row_groups[1].columns.pop_back();

  struct Case {
    const char* what;
    const b::FileSpec* spec;
    std::string message;
  } cases[] = {
      {"order", &swapped,
       "migrate_file: row group 1 column 0 is 'b' but the file footer's schema names 'a' \u2014 the footer's field "
       "ids cannot be matched to its columns"},
      {"name", &renamed,
       "migrate_file: row group 0 column 1 is 'c' but the file footer's schema names 'b' \u2014 the footer's field "
       "ids cannot be matched to its columns"},
      {"count", &fewer,
       "migrate_file: row group 1 has 1 top-level columns but the file footer's schema has 2 \u2014 the footer's "
       "field ids cannot be matched to its columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> file = b::build(*c.spec).file;
    // The reader takes each row group as it is; only migration holds it to
    // the footer.
    for (uint32_t rg = 0; rg < 2; ++rg) {
      CxxMorsel m;
      const Status read = read_morsel(file.data(), file.size(), rg, {}, &m);
      ASSERT_TRUE(read.ok()) << read.message;
    }
    std::vector<uint8_t> out;
    const Status st = migrate_file(file.data(), file.size(), {}, &out);
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, c.message);
  }
}

// Whatever allocation fails, the call ends in a status and frees every block
// it took.
TEST(Migrate, AllocationFailuresEndInAStatusAndLeakNothing) {
  namespace at = zarnel::alloc_testing;
  const std::vector<uint8_t> source = catalogue_file();
  // The shared selection tables grow once and are kept for the process;
  // grown here first, they do not count as blocks taken by a call.
  (void)migrated(source, options_for(kPostures[3]));
  bool finished = false;
  for (int64_t k = 0; k < 10000 && !finished; ++k) {
    const int64_t live = at::live_blocks();
    std::vector<uint8_t> out;
    at::fail_after(k);
    const Status st = migrate_file(source.data(), source.size(), options_for(kPostures[3]), &out);
    at::disarm();
    EXPECT_EQ(at::live_blocks(), live) << "after " << k << " allocations";
    if (st.ok()) {
      finished = true;
      expect_same_rows_everywhere(source, out, "after the sweep");
    } else {
      EXPECT_EQ(st.code, 11) << k << ": " << st.message;
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// ------------------------------------------------------------ hostile input

// Every required section of the chunk tree stored with `codec` where that
// shrinks it; counts the sections compressed in *compressed.
void compress_sections(b::ChunkSpec* chunk, Codec codec, size_t* compressed) {
  for (b::SectionSpec& s : chunk->required) {
    s = b::encoded_section(s.kind, s.stored, Encoding::PLAIN, codec);
    if (s.codec != 0) ++*compressed;
  }
  for (b::ChunkSpec& child : chunk->children) compress_sections(&child, codec, compressed);
}

// Two row groups of a fixed-width, a dictionary-shaped string and an ARRAY
// column, repetitive enough that every codec takes most sections.
std::vector<uint8_t> small_file(Codec codec, size_t* compressed) {
  std::vector<std::vector<b::ColumnData>> groups;
  for (int64_t rg = 0; rg < 2; ++rg) {
    std::vector<int64_t> ints;
    std::vector<uint32_t> codes;
    std::vector<int32_t> offsets = {0};
    for (int32_t i = 0; i < 24; ++i) {
      ints.push_back(rg * 100 + i % 3);
      codes.push_back(static_cast<uint32_t>(i % 2));
      offsets.push_back(offsets.back() + i % 2);
    }
    b::ColumnData words = b::dict_strings(VARCHAR, {"a repeated value past twelve", "short"}, codes);
    words.validity = std::vector<uint8_t>{0xFF, 0xF7, 0xFF};
    groups.push_back({b::dense_data(INT64, b::le_bytes(ints), 24), words,
                      b::array_data(offsets, b::dense_data(INT32, b::le_bytes(std::vector<int32_t>(12, 5)), 12))});
  }
  b::FileSpec spec = spec_of({"v", "s", "l"}, groups);
  for (b::RowGroupSpec& rg : spec.row_groups) {
    for (b::ChunkSpec& c : rg.columns) compress_sections(&c, codec, compressed);
  }
  return b::build(spec).file;
}

// Migrates the bytes, held in an allocation of exactly their size; a
// success must be a version-3 file that reads back equal to the source.
void migrate_exact(const std::vector<uint8_t>& bytes, const WriteOptions& options) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  std::vector<uint8_t> out;
  if (!migrate_file(copy.get(), bytes.size(), options, &out).ok()) return;
  expect_same_rows_everywhere(bytes, out, "a migrated variant");
}

class MigrateHostile : public ::testing::TestWithParam<Codec> {};

TEST_P(MigrateHostile, EveryByteFlipAndTruncationEndsInAStatusOrACorrectFile) {
  size_t compressed = 0;
  const std::vector<uint8_t> file = small_file(GetParam(), &compressed);
  ASSERT_LE(file.size(), 4096u);
  if (GetParam() != Codec::kNone) {
    EXPECT_GE(compressed, 4u);
  }
  const WriteOptions options = options_for(kPostures[3]);
  std::vector<uint8_t> out;
  const Status whole = migrate_file(file.data(), file.size(), options, &out);
  ASSERT_TRUE(whole.ok()) << whole.message;
  expect_same_rows_everywhere(file, out, "the unharmed file");
  // The footer flips behind a resealed tail reach the footer's parser and,
  // where it still parses, the migration itself.
  test::for_each_damaged_copy(file, [&](const std::vector<uint8_t>& damaged) { migrate_exact(damaged, options); });
}

std::string codec_name(const ::testing::TestParamInfo<Codec>& info) {
  switch (info.param) {
    case Codec::kZstd: return "zstd";
    case Codec::kLz4: return "lz4";
    default: return "none";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, MigrateHostile, ::testing::Values(Codec::kNone, Codec::kZstd, Codec::kLz4),
                         codec_name);

}  // namespace
}  // namespace tovik
