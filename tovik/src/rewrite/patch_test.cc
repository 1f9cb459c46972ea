/*
 * Exercises patch_columns end to end, plus open_patch_input as a structural probe. Source files
 * come from the FileWriter (via source_file and donor_file) or from the test composer (keyed_file,
 * the empty-row-group specs). Each is patched with drops, renames and donors, then reopened twice:
 * with the public reader to compare decoded rows against the unpatched source, and with
 * open_patch_input to compare chunk records, section entries and stored bytes node by node.
 * Refusal tests check the status code, the exact message and that the output vector is left as it
 * was. A byte-flipping, truncating sweep requires every accepted result to read back.
 */
#include "tovik/src/rewrite/patch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/v3_composer.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"

namespace tovik {
namespace {

using Renames = std::vector<std::pair<std::string, std::string>>;
using test::expect_same_rows;
using test::physical_value;
using test::row_is_valid;

// Failures are recorded with EXPECT rather than ASSERT, so a failed write still returns whatever
// bytes were produced, and the caller's own checks report the damage.
std::vector<uint8_t> write_batches(const std::vector<CxxMorsel>& batches, const WriteOptions& options) {
  FileWriter writer;
  std::vector<uint8_t> out;
  EXPECT_TRUE(writer.begin(options, &out).ok());
  for (const CxxMorsel& batch : batches) {
    const Status s = writer.add_row_group(batch);
    EXPECT_TRUE(s.ok()) << s.message;
  }
  const Status s = writer.finish();
  EXPECT_TRUE(s.ok()) << s.message;
  return out;
}

// Both postures use block_row_groups of 2, so they differ only in codec, zstd level and read
// acceleration. The plain posture stores sections uncompressed at level 0.
WriteOptions posture(bool accelerated) {
  WriteOptions options;
  options.read_acceleration = accelerated;
  options.codec = accelerated ? Codec::kZstd : Codec::kNone;
  options.zstd_level = accelerated ? 1 : 0;
  options.block_row_groups = 2;
  return options;
}

// Row group g of the source: an INT64 id, an ARRAY of INT64, a FLOAT64 with
// nulls and a VARCHAR of short and arena-held strings.
CxxMorsel source_batch(uint32_t rows, uint32_t g) {
  // offsets starts with a leading 0, so a group of n rows has n + 1 array offsets.
  std::vector<int64_t> ids, elements;
  std::vector<int32_t> offsets{0};
  std::vector<double> xs;
  std::vector<uint8_t> x_valid;
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < rows; ++i) {
    // Ids are unique across groups: group 2 row 5 is 2005.
    ids.push_back(int64_t{g} * 1000 + i);
    // Row i holds i % 3 elements, so the lengths cycle 0, 1, 2 and include empty arrays. Row 4
    // holds 40.
    for (uint32_t e = 0; e < i % 3; ++e) elements.push_back(int64_t{i} * 10 + e);
    offsets.push_back(static_cast<int32_t>(elements.size()));
    // Row i of group g is i * 0.5 - g, and every fifth row (i % 5 == 0) is null.
    xs.push_back(i * 0.5 - g);
    x_valid.push_back(i % 5 != 0);
    // Odd rows get short strings such as "w3". Even rows get a long prefix plus i + g, so row 4 of
    // group 1 ends in "5".
    strings.push_back(i % 2 ? "w" + std::to_string(i) : "a-longer-word-held-in-the-arena-" + std::to_string(i + g));
  }
  return test::morsel({{"id", test::int64_column(ids)},
                       {"l", test::array_column(offsets, test::int64_column(elements))},
                       {"x", test::fixed_column(FLOAT64, xs, x_valid)},
                       {"s", test::string_column(strings)}});
}

// Five groups totalling 174 rows. Group 3's 7 rows fit in one validity byte, and 64 fill eight
// bytes exactly.
const std::vector<uint32_t> kSourceRows{50, 20, 33, 7, 64};

// The refusal and damage tests pass small row counts such as {4, 3} to keep files short.
std::vector<uint8_t> source_file(bool accelerated, const std::vector<uint32_t>& rows = kSourceRows) {
  std::vector<CxxMorsel> batches;
  for (uint32_t g = 0; g < rows.size(); ++g) batches.push_back(source_batch(rows[g], g));
  return write_batches(batches, posture(accelerated));
}

std::vector<uint8_t> donor_file(const std::string& name, bool accelerated) {
  // Only "k" and "tag" get non-null values. Any other name, "none" included, gets an INT64 of 7
  // whose validity is 0, so its single row is null.
  CxxColumn column = name == "k"     ? test::int64_column({42})
                     : name == "tag" ? test::string_column({"a-constant-longer-than-twelve-bytes"})
                                     : test::int64_column({7}, {0});
  return write_batches({test::morsel({{name, std::move(column)}})}, posture(accelerated));
}

// On failure the partly filled record is still returned. The EXPECT marks the test failed, but the
// caller goes on using the record.
PatchInput open_or_fail(const std::vector<uint8_t>& file) {
  PatchInput input;
  const Status s = open_patch_input(file.data(), file.size(), "file", &input);
  EXPECT_TRUE(s.ok()) << s.message;
  return input;
}

// Returns the first column with that name, or nullptr when none matches.
const CxxColumn* column_named(const CxxMorsel& m, const std::string& name) {
  for (size_t i = 0; i < m.names.size(); ++i) {
    if (m.names[i] == name) return &m.columns[i];
  }
  return nullptr;
}

// Compares records through their serialized form, so every stored field must agree, not only the
// ones checked one by one.
std::vector<uint8_t> record_bytes(const ChunkRecord& r) {
  std::vector<uint8_t> out;
  append_record(&out, r);
  return out;
}

// Every node of the input subtree at `from` against the output subtree at
// `to`: the same chunk records, the same statistics and sketch, and every
// section the same entry and the same stored bytes, moved by a multiple of 64.
void expect_node_copied(const PatchInput& in, uint32_t from, const PatchInput& out, uint32_t to) {
  const v3::ColumnNode& a = in.state.nodes[from];
  const v3::ColumnNode& b = out.state.nodes[to];
  SCOPED_TRACE("node " + a.name);
  ASSERT_EQ(a.chunks.size(), b.chunks.size());
  for (size_t r = 0; r < a.chunks.size(); ++r) EXPECT_EQ(record_bytes(a.chunks[r]), record_bytes(b.chunks[r]));
  ASSERT_EQ(a.sections.size(), b.sections.size());
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const SectionEntry& x = a.sections[i];
    const SectionEntry& y = b.sections[i];
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.stored, y.stored);
    EXPECT_EQ(x.plain, y.plain);
    EXPECT_EQ(x.checksum, y.checksum);
    // The unsigned difference wraps when a section moves to a lower offset. Since 2^64 is a
    // multiple of 64, a move down by 128 still gives 0 here.
    EXPECT_EQ((y.offset - x.offset) % 64, 0u) << "section " << i;
    // Bounds check before memcmp, so a bad offset fails the test instead of reading past the
    // patched buffer.
    ASSERT_LE(y.offset + y.stored, out.size);
    EXPECT_EQ(0, std::memcmp(in.bytes + x.offset, out.bytes + y.offset, x.stored)) << "section " << i;
  }
  ASSERT_EQ(a.statistics.size(), b.statistics.size());
  for (size_t r = 0; r < a.statistics.size(); ++r) {
    EXPECT_EQ(a.statistics[r].present, b.statistics[r].present);
    EXPECT_EQ(0, std::memcmp(a.statistics[r].image, b.statistics[r].image, kColumnStatisticsBytes));
  }
  EXPECT_EQ(a.sketch.hash_family, b.sketch.hash_family);
  EXPECT_EQ(a.sketch.hashes, b.sketch.hashes);
  ASSERT_EQ(a.children.size(), b.children.size());
  // Children are paired by position, so the output subtree must have the same shape and child
  // order as the input's.
  for (size_t k = 0; k < a.children.size(); ++k) expect_node_copied(in, a.children[k], out, b.children[k]);
}

// Every row of `column` holds the donor's one row.
void expect_constant(const CxxColumn& column, const CxxColumn& donor, const std::string& what) {
  // The logical type comes from the column's owner when there is one. It is used for both the
  // patched rows and the donor's row.
  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  const bool valid = row_is_valid(donor.vector, 0);
  for (uint32_t i = 0; i < column.vector.length; ++i) {
    // Validity must match the donor row by row. Values are compared only when valid, since a null
    // row's physical bytes are not meaningful.
    ASSERT_EQ(row_is_valid(column.vector, i), valid) << what << " row " << i;
    if (valid) {
      ASSERT_EQ(physical_value(column.vector, logical, i), physical_value(donor.vector, logical, 0)) << what;
    }
  }
}

// donors names entries of the donor_files map in the main test. Added columns follow the kept
// ones, in donor order.
struct PatchCase {
  const char* label;
  std::vector<std::string> drop;
  Renames renames;
  std::vector<std::string> donors;        // by column name: "k", "tag", "none"
  std::vector<std::string> result_names;  // the patched file's columns, in order
};

// Covers dropping at each position (including the nested ARRAY column and its subtree), a rename,
// one donor of each kind, and all three kinds of change at once.
const PatchCase kPatchCases[] = {
    {"drop first", {"id"}, {}, {}, {"l", "x", "s"}},
    {"drop middle", {"x"}, {}, {}, {"id", "l", "s"}},
    {"drop last", {"s"}, {}, {}, {"id", "l", "x"}},
    {"drop the nested column", {"l"}, {}, {}, {"id", "x", "s"}},
    {"rename", {}, {{"x", "y"}}, {}, {"id", "l", "y", "s"}},
    {"add a constant INT64", {}, {}, {"k"}, {"id", "l", "x", "s", "k"}},
    {"add a constant string", {}, {}, {"tag"}, {"id", "l", "x", "s", "tag"}},
    {"add a null donor", {}, {}, {"none"}, {"id", "l", "x", "s", "none"}},
    {"all at once", {"l"}, {{"s", "text"}}, {"k", "tag", "none"}, {"id", "x", "text", "k", "tag", "none"}},
};

TEST(PatchColumns, KeptColumnsAreCopiedAndAddedColumnsAreConstant) {
  // Each case runs in both postures, so the byte-copy checks cover compressed and uncompressed
  // sections.
  for (bool accelerated : {false, true}) {
    const std::vector<uint8_t> source = source_file(accelerated);
    const PatchInput in = open_or_fail(source);
    std::map<std::string, std::vector<uint8_t>> donor_files;
    for (const char* name : {"k", "tag", "none"}) donor_files[name] = donor_file(name, accelerated);
    for (const PatchCase& c : kPatchCases) {
      SCOPED_TRACE(std::string(c.label) + (accelerated ? ", accelerated" : ", plain"));
      std::vector<std::vector<uint8_t>> donors;
      for (const std::string& name : c.donors) donors.push_back(donor_files[name]);
      std::vector<uint8_t> patched;
      // The source is opened once above as `in` and reused to check every case.
      const Status s = patch_columns(source.data(), source.size(), c.drop, c.renames, donors, &patched);
      ASSERT_TRUE(s.ok()) << s.message;

      FileReader reader;
      const Status opened = open_reader(patched.data(), patched.size(), &reader);
      ASSERT_TRUE(opened.ok()) << opened.message;
      std::vector<std::string> names;
      for (const ColumnSchema& column : reader.metadata().columns) names.push_back(column.name);
      EXPECT_EQ(names, c.result_names);
      EXPECT_EQ(reader.metadata().row_count, in.metadata.row_count);
      // The patched file keeps all five row groups of the source.
      ASSERT_EQ(reader.metadata().row_groups.size(), kSourceRows.size());

      const PatchInput out = open_or_fail(patched);
      std::map<std::string, std::string> source_name;  // patched name -> input name
      // Starts from the identity map, then each rename points its new name back at the old one.
      // For "all at once", "text" maps to "s".
      for (size_t i = 0; i < in.schema.size(); ++i) source_name[in.schema[i].name] = in.schema[i].name;
      for (const auto& [from, to] : c.renames) source_name[to] = from;
      for (size_t i = 0; i < names.size(); ++i) {
        // Donors are appended last, so the first names.size() - donors.size() names are kept input
        // columns.
        if (i < names.size() - c.donors.size()) {
          const std::string& from = source_name[names[i]];
          for (size_t j = 0; j < in.schema.size(); ++j) {
            // top_level maps a top-level column's position to its node ordinal. Matching by input
            // name finds the input subtree that the kept column should copy.
            if (in.schema[j].name == from) expect_node_copied(in, in.state.top_level[j], out, out.state.top_level[i]);
          }
          continue;
        }
        // An added column: one CONSTANT chunk per row group, and a validity
        // section of zero bits exactly when the donor's value is null.
        const v3::ColumnNode& node = out.state.nodes[out.state.top_level[i]];
        for (size_t r = 0; r < node.chunks.size(); ++r) {
          const ChunkRecord& record = node.chunks[r];
          EXPECT_EQ(record.selection_kind, 0);
          // Every added chunk must report a data length of 1, a selection kind of 0 and no index
          // sections, whatever the row count.
          EXPECT_EQ(record.data_length, 1u);
          EXPECT_EQ(record.index_count, 0u);
          uint32_t validity = 0;
          // A chunk's required sections are the slice of the node's section list from
          // required_first for required_count entries.
          for (uint32_t k = record.required_first; k < record.required_first + record.required_count; ++k) {
            const SectionEntry& e = node.sections[k];
            EXPECT_EQ(e.offset % 64, 0u);
            if (e.kind != section_kind_value(SectionKind::kValidity)) continue;
            ++validity;
            // The validity bitmap holds one bit per row, rounded up to whole bytes: 50 rows give 7
            // bytes, 64 give 8, and 7 give 1. Every byte is zero, so every row is null.
            EXPECT_EQ(e.stored, (kSourceRows[r] + 7) / 8);
            for (uint64_t b = 0; b < e.stored; ++b) EXPECT_EQ(patched[e.offset + b], 0);
          }
          // Only the null donor "none" gets a validity section. The "k" and "tag" columns store
          // none.
          EXPECT_EQ(validity, names[i] == "none" ? 1u : 0u);
        }
      }

      for (uint32_t g = 0; g < kSourceRows.size(); ++g) {
        CxxMorsel before, after;
        // The source is read from its raw bytes while the patched file goes through the reader
        // opened above, so the two read paths are compared.
        ASSERT_TRUE(read_morsel(source.data(), source.size(), g, ReadOptions{}, &before).ok());
        const Status read = read_morsel(reader, g, ReadOptions{}, &after);
        ASSERT_TRUE(read.ok()) << read.message;
        for (size_t i = 0; i < names.size(); ++i) {
          const CxxColumn* column = column_named(after, names[i]);
          ASSERT_NE(column, nullptr);
          if (i < names.size() - c.donors.size()) {
            expect_same_rows(*column_named(before, source_name[names[i]]), *column, names[i]);
          } else {
            const std::vector<uint8_t>& donor = donor_files[names[i]];
            CxxMorsel one;
            ASSERT_TRUE(read_morsel(donor.data(), donor.size(), 0, ReadOptions{}, &one).ok());
            // Each added column takes the row count of the group it sits in, e.g. 20 rows in group
            // 1, though the donor had one row.
            ASSERT_EQ(column->vector.length, kSourceRows[g]);
            expect_constant(*column, one.columns[0], names[i]);
          }
        }
      }
    }
  }
}

// A donor whose chunk says its values are ordered (flags bits 2 and 3, as a
// producer may say of one row): the added constant chunks lose bit 3 with the
// identity and permutation bits and keep the rest as the donor stored them.
TEST(PatchColumns, AddedColumnDropsTheDonorsShapeFlags) {
  CxxColumn ordered = test::int64_column({42});
  ordered.vector.flags |= ORDERED_VALUES;
  // The flags are also copied to the owner's vector, so both copies carry ORDERED_VALUES before
  // the write.
  ordered.owner->vector.flags = ordered.vector.flags;
  const std::vector<uint8_t> donor = write_batches({test::morsel({{"k", ordered}})}, posture(true));
  const PatchInput from = open_or_fail(donor);
  // Reads the flags the writer actually stored for the donor's one chunk. The ASSERT below pins
  // them to bits 0 to 3 before the patched flags are judged.
  const uint8_t donor_flags = from.state.nodes[from.state.top_level[0]].chunks[0].vector_flags;
  ASSERT_EQ(donor_flags, SEL_IDENTITY | SEL_PERMUTATION | ORDERED_VALUES) << "the donor carries bits 0 to 3";

  const std::vector<uint8_t> source = source_file(true);
  std::vector<uint8_t> patched;
  const Status s = patch_columns(source.data(), source.size(), {}, {}, {donor}, &patched);
  ASSERT_TRUE(s.ok()) << s.message;
  const PatchInput out = open_or_fail(patched);
  // An added column is the last top-level column of the result.
  const v3::ColumnNode& added = out.state.nodes[out.state.top_level.back()];
  ASSERT_EQ(added.name, "k");
  ASSERT_EQ(added.chunks.size(), kSourceRows.size());
  // Of bits 0 to 3, only bit 2 survives in every row group's record, whatever the group's row
  // count.
  for (const ChunkRecord& record : added.chunks) EXPECT_EQ(record.vector_flags, 1u << 2);
  for (uint32_t g = 0; g < kSourceRows.size(); ++g) {
    CxxMorsel after;
    ASSERT_TRUE(read_morsel(patched.data(), patched.size(), g, ReadOptions{}, &after).ok());
    expect_constant(*column_named(after, "k"), ordered, "k");
  }
}

TEST(PatchColumns, PatchedFilesPatchAgain) {
  const std::vector<uint8_t> source = source_file(true);
  std::vector<uint8_t> once, twice;
  // The first pass drops id and appends the constant k, giving l, x, s, k.
  ASSERT_TRUE(patch_columns(source.data(), source.size(), {"id"}, {}, {donor_file("k", true)}, &once).ok());
  // The second pass drops the added k together with l, and gives x the name id that the first pass
  // freed.
  const Status s = patch_columns(once.data(), once.size(), {"k", "l"}, {{"x", "id"}}, {}, &twice);
  ASSERT_TRUE(s.ok()) << s.message;
  CxxMorsel a, b;
  ASSERT_TRUE(read_morsel(source.data(), source.size(), 2, ReadOptions{}, &a).ok());
  ASSERT_TRUE(read_morsel(twice.data(), twice.size(), 2, ReadOptions{}, &b).ok());
  ASSERT_EQ(b.names, (std::vector<std::string>{"id", "s"}));
  // The source columns are id, l, x, s, so columns[2] is x, now read back under the name id.
  expect_same_rows(a.columns[2], b.columns[0], "x as id");
  expect_same_rows(a.columns[3], b.columns[1], "s");
}

// Three INT64 columns composed with cluster keys c asc, a desc, b asc.
test::Composition keyed_file() {
  test::FileSpec spec;
  spec.row_counts = {2};
  for (const char* name : {"a", "b", "c"}) {
    test::NodeSpec node;
    node.name = name;
    node.chunks.push_back(test::int64_chunk({1, 2}));
    spec.columns.push_back(node);
  }
  // The first SortKey field is a column ordinal (c is 2, a is 0, b is 1). The next two are the
  // direction and null order, read back below as descending and nulls_first.
  spec.cluster_keys = {SortKey{2, 0, 1, 0}, SortKey{0, 1, 0, 0}, SortKey{1, 0, 1, 0}};
  return test::compose(spec);
}

TEST(PatchColumns, ClusterKeysStopAtTheFirstDroppedColumn) {
  const test::Composition c = keyed_file();
  struct KeyCase {
    std::vector<std::string> drop;
    std::vector<uint32_t> columns;  // the kept keys' new ordinals
  } cases[] = {
      {{"a"}, {1}},     // c moves to 1; a's key ends the list
      {{"b"}, {1, 0}},  // c moves to 1, a stays 0; b's key ends the list
      {{"c"}, {}},      // the first key is dropped
      {{}, {2, 0, 1}},  // renames alone keep every key
  };
  for (const KeyCase& k : cases) {
    std::vector<uint8_t> out;
    // Every case also renames a to z, and the expected ordinals show a rename never changes or
    // ends a key.
    const Status s = patch_columns(c.file.data(), c.file.size(), k.drop, {{"a", "z"}}, {}, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    FileMetadata metadata;
    ASSERT_TRUE(read_metadata(out.data(), out.size(), &metadata).ok());
    std::vector<uint32_t> columns;
    for (const SortKey& key : metadata.cluster_keys) {
      columns.push_back(key.column);
      // Each kept key keeps its direction and null order: ascending keys put nulls first,
      // descending keys put them last.
      EXPECT_EQ(key.nulls_first, key.descending ? 0 : 1);
    }
    EXPECT_EQ(columns, k.columns);
  }
}

TEST(PatchColumns, RenamesMatchTheNamesInTheFile) {
  const test::Composition c = keyed_file();
  struct RenameCase {
    std::vector<std::string> drop;
    Renames renames;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}, {"b", "c", "a"}},  // no chaining: a rotation
      {{}, {{"a", "a"}}, {"a", "b", "c"}},                          // a name given to itself
      {{"a"}, {{"a", "q"}}, {"b", "c"}},                            // renaming a dropped column
      {{}, {{"a", "x"}, {"a", "y"}}, {"y", "b", "c"}},              // the later pair wins
      {{"b", "b"}, {}, {"a", "c"}},                                 // a name dropped twice
  };
  for (const RenameCase& k : cases) {
    std::vector<uint8_t> out;
    // Each expected list is in the input's column order. A rename changes only the name at that
    // column's place.
    const Status s = patch_columns(c.file.data(), c.file.size(), k.drop, k.renames, {}, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    FileMetadata metadata;
    ASSERT_TRUE(read_metadata(out.data(), out.size(), &metadata).ok());
    std::vector<std::string> names;
    for (const ColumnSchema& column : metadata.columns) names.push_back(column.name);
    EXPECT_EQ(names, k.names);
  }
}

// The values of `rows` rows starting at `first`.
std::vector<int64_t> counting(int64_t first, uint64_t rows) {
  std::vector<int64_t> out;
  for (uint64_t i = 0; i < rows; ++i) out.push_back(first + static_cast<int64_t>(i));
  return out;
}

TEST(PatchColumns, EmptyRowGroupsZeroSizeSectionsAndColumnsWithoutSections) {
  // A donor whose validity section stores no bytes: its value is not null.
  test::FileSpec donor_spec;
  // One row and one column: the shape a donor must have.
  donor_spec.row_counts = {1};
  test::NodeSpec donor_node;
  donor_node.name = "d";
  donor_node.chunks.push_back(test::int64_chunk({-5}));
  // The validity section is added with no stored bytes. The test's own comment holds that such a
  // donor's value is not null.
  donor_node.chunks[0].required.push_back(test::plain_section(section_kind_value(SectionKind::kValidity), {}));
  donor_spec.columns.push_back(donor_node);
  const std::vector<uint8_t> zero_validity = test::compose(donor_spec).file;

  // The empty row group in the middle, then last: there the null donor's
  // 0-byte validity section is the file's last section, and only zeros
  // stand between the last stored byte and the footer.
  for (const std::vector<uint64_t>& rows : {std::vector<uint64_t>{3, 0, 5}, std::vector<uint64_t>{3, 5, 0}}) {
    // Which group is empty: 1 in {3, 0, 5}, 2 in {3, 5, 0}.
    const uint32_t empty = rows[1] == 0 ? 1 : 2;
    SCOPED_TRACE("empty row group " + std::to_string(empty));
    // A column that goes, a NULL column without sections, then an INT64
    // column whose empty row group stores a 0-byte data section.
    test::FileSpec spec;
    spec.row_counts = rows;
    spec.block_row_groups = 2;
    test::NodeSpec gone, nothing, values;
    gone.name = "gone";
    nothing.name = "n";
    // No chunks are pushed for this NULL_T101 column, so it stores no sections in any row group.
    nothing.type = NULL_T101;
    values.name = "v";
    for (size_t g = 0; g < rows.size(); ++g) {
      // The dropped column's empty group gets counting(90, 0), an empty list, so it too stores an
      // empty chunk.
      gone.chunks.push_back(test::int64_chunk(counting(90, rows[g])));
      values.chunks.push_back(test::int64_chunk(counting(10 * static_cast<int64_t>(g), rows[g])));
    }
    spec.columns = {gone, nothing, values};
    const test::Composition source = test::compose(spec);

    std::vector<uint8_t> out;
    // Dropping "gone" leaves n and v; the zero-validity donor d and the null donor follow, giving
    // four result columns.
    const Status s = patch_columns(source.file.data(), source.file.size(), {"gone"}, {},
                                   {zero_validity, donor_file("none", false)}, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    FileReader reader;
    ASSERT_TRUE(open_reader(out.data(), out.size(), &reader).ok());
    const PatchInput patched = open_or_fail(out);
    // The null donor's empty row group holds a validity section of no bytes
    // at an aligned offset, and no block extent counts it.
    const v3::ColumnNode& none = patched.state.nodes[3];
    const ChunkRecord& record = none.chunks[empty];
    ASSERT_EQ(record.required_count, 2u);
    // Within the chunk's two required sections, data comes first and validity second.
    const SectionEntry& validity = none.sections[record.required_first + 1];
    EXPECT_EQ(validity.stored, 0u);
    EXPECT_EQ(validity.offset % 64, 0u);
    const SectionEntry& data = none.sections[record.required_first];
    // With two row groups per block, group 1 lies in block 0 and group 2 in block 1.
    const chunk::Extent& block = none.blocks[empty / 2];
    // The block extent ends where the data section ends. If data ended at 1000, the 0-byte
    // validity section could sit at 1024 without the block reaching it.
    EXPECT_EQ(block.offset + block.length, data.offset + data.stored);

    for (uint32_t g = 0; g < rows.size(); ++g) {
      CxxMorsel m;
      const Status read = read_morsel(reader, g, ReadOptions{}, &m);
      ASSERT_TRUE(read.ok()) << read.message;
      ASSERT_EQ(m.names, (std::vector<std::string>{"n", "v", "d", "none"}));
      ASSERT_EQ(m.columns[1].vector.length, rows[g]);
      for (uint32_t i = 0; i < rows[g]; ++i) {
        // Group g row i of v holds 10 * g + i, so group 2 row 4 is 24. The empty group contributes
        // no rows to compare.
        EXPECT_EQ(physical_value(m.columns[1].vector, nullptr, i), test::value_bytes<int64_t>({10 * int64_t{g} + i}));
        EXPECT_EQ(physical_value(m.columns[2].vector, nullptr, i), test::value_bytes<int64_t>({-5}));
        // The null donor's column is invalid at every row of every group, the empty group aside.
        EXPECT_FALSE(row_is_valid(m.columns[3].vector, i));
      }
    }
  }
}

// Takes the file by value and returns the changed copy, leaving the caller's buffer as it was.
std::vector<uint8_t> with_byte(std::vector<uint8_t> file, size_t at, uint8_t value) {
  file[at] = value;
  return file;
}

// The first donor the writer stores with a selection section: one row
// picking the second of two values.
std::vector<uint8_t> selection_donor() {
  // A dictionary of {5, 6} with one index of 1, so the single row picks 6.
  return write_batches({test::morsel({{"sel", test::dict_column<int64_t>(INT64, {5, 6}, {1})}})}, posture(false));
}

TEST(PatchColumns, RefusalsCarryTheirCodeAndMessage) {
  const std::vector<uint8_t> file = source_file(false, {4, 3});
  const std::vector<uint8_t> k = donor_file("k", false);
  // Each of these donors breaks exactly one donor rule: two rows, two row groups, two columns, or
  // a nested column.
  std::vector<uint8_t> two_rows = write_batches({test::morsel({{"k", test::int64_column({1, 2})}})}, posture(false));
  std::vector<uint8_t> two_groups = write_batches(
      {test::morsel({{"k", test::int64_column({1})}}), test::morsel({{"k", test::int64_column({2})}})}, posture(false));
  std::vector<uint8_t> two_columns =
      write_batches({test::morsel({{"k", test::int64_column({1})}, {"j", test::int64_column({2})}})}, posture(false));
  std::vector<uint8_t> nested =
      write_batches({test::morsel({{"arr", test::array_column({0, 1}, test::int64_column({3}))}})}, posture(false));
  // Setting these two bytes to 2 yields the file the "version 2 input" case expects to be refused
  // as v2. The "donor of two rows" case pairs the same copy with a bad donor and still gets the
  // donor message, so donors are examined before the input.
  std::vector<uint8_t> v2 = file;
  v2[4] = 2;
  v2[v2.size() - 12] = 2;
  // This byte lies inside the footer, whose start is file.size() - 24 - footer_length, as the
  // ASSERT_LT below confirms.
  const size_t footer_byte = file.size() - 30;
  // The footer length is read as a 32-bit value 24 bytes before the end of the file.
  const uint64_t footer_length = load_u32(file.data() + file.size() - 24);

  // Each refusal names its input file, changes and donors, with the exact code and message
  // expected.
  struct Refusal {
    const char* label;
    const std::vector<uint8_t>* input;
    std::vector<std::string> drop;
    Renames renames;
    std::vector<std::vector<uint8_t>> donors;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"no changes", &file, {}, {}, {}, StatusCode::Malformed, "patch_columns: no changes to make"},
      {"small donor",
       &file,
       {},
       {},
       {std::vector<uint8_t>(50, 0)},
       StatusCode::Truncated,
       "patch_columns: donor is too small to be a tovik file"},
      {"donor not tovik",
       &file,
       {},
       {},
       {with_byte(k, 0, 'X')},
       StatusCode::NotTovik,
       "patch_columns: donor is not a tovik file"},
      {"donor tail not tovik",
       &file,
       {},
       {},
       {with_byte(k, k.size() - 1, 'X')},
       StatusCode::NotTovik,
       "patch_columns: donor is not a tovik file"},
      {"donor of two rows, input never examined",
       &v2,
       {},
       {},
       {two_rows},
       StatusCode::Malformed,
       "patch_columns: a donor must hold exactly one column of one row"},
      {"donor of two row groups",
       &file,
       {},
       {},
       {two_groups},
       StatusCode::Malformed,
       "patch_columns: a donor must hold exactly one column of one row"},
      {"donor of two columns",
       &file,
       {},
       {},
       {two_columns},
       StatusCode::Malformed,
       "patch_columns: a donor must hold exactly one column of one row"},
      {"nested donor",
       &file,
       {},
       {},
       {nested},
       StatusCode::Malformed,
       "patch_columns: donor column 'arr' is nested; adding an ARRAY column is not supported"},
      {"donor with a selection",
       &file,
       {},
       {},
       {selection_donor()},
       StatusCode::Malformed,
       "patch_columns: donor column carries a stored selection"},
      {"version 2 input",
       &v2,
       {"id"},
       {},
       {},
       StatusCode::UnsupportedVersion,
       "patch_columns: file is v2; this build patches only v3 \xE2\x80\x94 migrate the file forward first "
       "(tovik::migrate_file)"},
      {"footer past the head",
       &file,
       {"id"},
       {},
       {},
       StatusCode::Truncated,
       "patch_columns: file footer runs past its head"},
      {"footer checksum",
       &file,
       {"id"},
       {},
       {},
       StatusCode::ChecksumMismatch,
       "patch_columns: file footer checksum mismatch"},
      {"drop unknown",
       &file,
       {"id", "nope"},
       {},
       {},
       StatusCode::Malformed,
       "patch_columns: no column named 'nope' to drop"},
      {"rename unknown",
       &file,
       {},
       {{"x", "y"}, {"y", "z"}},
       {},
       StatusCode::Malformed,
       "patch_columns: no column named 'y' to rename"},
      {"drop everything",
       &file,
       {"id", "l", "x", "s"},
       {},
       {},
       StatusCode::Malformed,
       "patch_columns: dropping every column would leave no relation"},
      {"rename onto a kept name",
       &file,
       {},
       {{"x", "s"}},
       {},
       StatusCode::Malformed,
       "patch_columns: the result would have two columns named 's'"},
      {"donor named like a kept column",
       &file,
       {"x"},
       {{"id", "k"}},
       {k},
       StatusCode::Malformed,
       "patch_columns: the result would have two columns named 'k'"},
      {"two donors of one name",
       &file,
       {},
       {},
       {k, k},
       StatusCode::Malformed,
       "patch_columns: the result would have two columns named 'k'"},
  };
  std::vector<uint8_t> past_head = file;
  // A stored length of size - 39 puts the footer's start at size - 24 - (size - 39) = 15, one byte
  // before offset 16 where the laid-out data begins, so the footer would run into the head.
  store_u32(past_head.data() + past_head.size() - 24, static_cast<uint32_t>(file.size() - 39));
  // Flipping one bit inside the footer leaves its length intact but changes its checksum.
  std::vector<uint8_t> bad_footer = with_byte(file, footer_byte, file[footer_byte] ^ 1);
  ASSERT_LT(file.size() - 24 - footer_length, footer_byte);
  // Entries 10 and 11 are the "footer past the head" and "footer checksum" cases. Their damaged
  // inputs are built only after the table, so they are attached here.
  cases[10].input = &past_head;
  cases[11].input = &bad_footer;

  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    // The output starts non-empty, so the check below shows a refusal leaves it exactly as it was.
    std::vector<uint8_t> out{1, 2, 3};
    const Status s = patch_columns(c.input->data(), c.input->size(), c.drop, c.renames, c.donors, &out);
    // Status keeps its code as int32_t, so the expected enum is cast before comparing.
    EXPECT_EQ(s.code, static_cast<int32_t>(c.code)) << s.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
  // A null file or a null output pointer is refused before anything else is examined.
  std::vector<uint8_t> out;
  EXPECT_EQ(patch_columns(nullptr, 0, {"id"}, {}, {}, &out).message, "patch_columns: null file or output");
  EXPECT_EQ(patch_columns(file.data(), file.size(), {"id"}, {}, {}, nullptr).message,
            "patch_columns: null file or output");
  // Dropping the only column is fine when a donor takes its place.
  const std::vector<uint8_t> only = donor_file("k", false);
  ASSERT_TRUE(patch_columns(only.data(), only.size(), {"k"}, {}, {donor_file("tag", false)}, &out).ok());
}

TEST(PatchColumns, TwoColumnsOfOneNameOnlyByDroppingThem) {
  test::FileSpec spec;
  spec.row_counts = {2};
  // Two columns share the name a, which the composer allows, although patch_columns refuses to
  // produce such a result.
  for (const char* name : {"a", "b", "a"}) {
    test::NodeSpec node;
    node.name = name;
    node.chunks.push_back(test::int64_chunk({1, 2}));
    spec.columns.push_back(node);
  }
  const std::vector<uint8_t> file = test::compose(spec).file;
  std::vector<uint8_t> out;
  // Renaming b leaves both a columns in place, so the duplicate-name check covers kept input names
  // as well as new ones.
  EXPECT_EQ(patch_columns(file.data(), file.size(), {}, {{"b", "c"}}, {}, &out).message,
            "patch_columns: the result would have two columns named 'a'");
  // Dropping "a" removes every column of that name, leaving only b.
  ASSERT_TRUE(patch_columns(file.data(), file.size(), {"a"}, {}, {}, &out).ok());
  FileMetadata metadata;
  ASSERT_TRUE(read_metadata(out.data(), out.size(), &metadata).ok());
  ASSERT_EQ(metadata.columns.size(), 1u);
  EXPECT_EQ(metadata.columns[0].name, "b");
}

TEST(PatchColumns, DamagedSectionsAndEnvelopesAreRefused) {
  const std::vector<uint8_t> file = source_file(false, {4, 3});
  const PatchInput in = open_or_fail(file);
  // The last byte of the string column's first section: the copy hashes
  // what it copied.
  const SectionEntry& section = in.state.nodes[in.state.top_level[3]].sections[0];
  std::vector<uint8_t> out;
  // The undamaged file patches cleanly, so the refusal below comes from the flipped byte alone.
  Status s = patch_columns(file.data(), file.size(), {"id"}, {}, {}, &out);
  ASSERT_TRUE(s.ok()) << s.message;
  std::vector<uint8_t> damaged =
      with_byte(file, section.offset + section.stored - 1, file[section.offset + section.stored - 1] ^ 0x10);
  s = patch_columns(damaged.data(), damaged.size(), {"id"}, {}, {}, &out);
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::ChecksumMismatch));
  // rfind with position 0 only matches at the start, so this checks the message prefix. The rest
  // of the message names the section kind.
  EXPECT_EQ(s.message.rfind("patch_columns: column 's': section kind ", 0), 0u) << s.message;
  // A head whose reserved bytes are set would be carried into the result.
  damaged = with_byte(file, 9, 1);
  s = patch_columns(damaged.data(), damaged.size(), {"id"}, {}, {}, &out);
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::Malformed)) << s.message;
}

bool reads_back(const std::vector<uint8_t>& file) {
  FileReader reader;
  if (!open_reader(file.data(), file.size(), &reader).ok()) return false;
  for (uint32_t g = 0; g < reader.metadata().row_groups.size(); ++g) {
    CxxMorsel m;
    if (!read_morsel(reader, g, ReadOptions{}, &m).ok()) return false;
  }
  return true;
}

// Every single-byte change and every truncation of a small source and of a
// small donor ends in a status or in a file that reads back whole.
TEST(PatchColumns, HostileInputsGiveAStatusOrAReadableFile) {
  const std::vector<uint8_t> source = source_file(true, {3, 2});
  const std::vector<uint8_t> donor = donor_file("tag", true);
  // Refusals are ignored. Each accepted patch is counted and must open and read every row group
  // back.
  auto attempt = [](const std::vector<uint8_t>& file, const std::vector<uint8_t>& d, size_t* accepted) {
    std::vector<uint8_t> out;
    // Every attempt drops the nested column, renames one column and adds the string donor, so
    // copying, renaming and adding all run on the damaged bytes.
    const Status s = patch_columns(file.data(), file.size(), {"l"}, {{"x", "y"}}, {d}, &out);
    if (!s.ok()) return;
    ++*accepted;
    EXPECT_TRUE(reads_back(out));
  };
  size_t accepted = 0;
  for (const std::vector<uint8_t>* target : {&source, &donor}) {
    for (size_t at = 0; at < target->size(); ++at) {
      // XOR 0xA5 changes every bit pattern of the byte, one position at a time, across the whole
      // file.
      std::vector<uint8_t> changed = with_byte(*target, at, (*target)[at] ^ 0xA5);
      if (target == &source) {
        attempt(changed, donor, &accepted);
      } else {
        attempt(source, changed, &accepted);
      }
    }
    for (size_t length = 0; length < target->size(); ++length) {
      // Every prefix shorter than the full file, from empty up to one byte short.
      std::vector<uint8_t> cut(target->begin(), target->begin() + static_cast<ptrdiff_t>(length));
      if (target == &source) {
        attempt(cut, donor, &accepted);
      } else {
        attempt(source, cut, &accepted);
      }
    }
  }
  // Fill bytes and unused index sections are not read, so some changes pass.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace tovik
