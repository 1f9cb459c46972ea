/*
 * Tests the footer schema and cluster-spec codec: each case builds entry and key bytes with the
 * helpers below, feeds them to parse_schema or parse_cluster_spec through a Cursor, then checks
 * the parsed tree, the bytes left on the cursor, or the exact status code and message.
 * Known-answer tests pin the little-endian byte layout of a schema entry, its 12-byte logical
 * descriptor and an 8-byte sort key. Failure tables cover child-count rules, names and descriptors
 * cut off by the end of the footer, the 32-level nesting limit, and the cluster key rules on
 * reserved bits, column range and null ordering.
 */
#include "tovik/src/format/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovik/src/format/v3_layout.h"

namespace tovik::footer {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends one schema entry, its name and, when has_logical, a descriptor.
void add_entry(Bytes* out, uint32_t field_id, const std::string& name, uint32_t type, uint32_t child_count,
               uint8_t has_logical = 0, const LogicalType* logical = nullptr) {
  v3::SchemaEntry e;
  e.field_id = field_id;
  e.name_length = static_cast<uint32_t>(name.size());
  e.type = type;
  e.has_logical = has_logical;
  e.child_count = child_count;
  append_record(out, e);
  out->insert(out->end(), name.begin(), name.end());
  // The descriptor is written only when has_logical is non-zero and a descriptor is given, so a
  // non-zero flag with a null pointer yields an entry whose descriptor is missing.
  if (has_logical != 0 && logical != nullptr) append_record(out, *logical);
}

void add_u32(Bytes* out, uint32_t v) { ByteWriter(out).put_u32(v); }

// A sort key is 8 bytes: u32 column, u8 descending, u8 nulls_first, u16 reserved.
void add_key(Bytes* out, uint32_t column, uint8_t descending, uint8_t nulls_first, uint16_t reserved = 0) {
  append_record(out, SortKey{column, descending, nulls_first, reserved});
}

TEST(SchemaEntryLayout, KnownAnswerBytes) {
  LogicalType lt{};
  lt.kind = 3;
  lt.unit = 2;
  // -60 is stored as the two's-complement 16-bit value 0xFFC4, so it appears little-endian as C4
  // FF.
  lt.offset_minutes = -60;
  lt.precision = 18;
  lt.scale = 4;
  lt.dimension = 0x01020304;
  Bytes b;
  // The 20-byte entry header is followed directly by the two name bytes and then the descriptor,
  // with no padding between them.
  add_entry(&b, 0x0A0B0C0D, "ts", INT64_T40, 0, 1, &lt);
  const Bytes expected = {0x0D, 0x0C, 0x0B, 0x0A,  // field_id
                          2,    0,    0,    0,     // name length
                          40,   0,    0,    0,     // type
                          1,    0,    0,    0,     // has_logical, reserved
                          0,    0,    0,    0,     // child_count
                          't',  's',               // name
                          3,    2,    0xC4, 0xFF,  // kind, unit, offset_minutes -60
                          18,   4,    0,    0,     // precision, scale, reserved
                          4,    3,    2,    1};    // dimension
  EXPECT_EQ(b, expected);
}

TEST(SortKeyLayout, KnownAnswerBytes) {
  Bytes b;
  add_key(&b, 0x01020304, 1, 0, 0x0506);
  // Every field is little-endian and reserved round-trips through decode unchanged, so the parser
  // keeps it rather than zeroing it.
  EXPECT_EQ(b, (Bytes{4, 3, 2, 1, 1, 0, 6, 5}));
  SortKey back;
  decode(b.data(), &back);
  EXPECT_EQ(back.column, 0x01020304u);
  EXPECT_EQ(back.descending, 1);
  EXPECT_EQ(back.reserved, 0x0506);
}

TEST(ParseSchema, ReadsEntryNameDescriptorAndChildren) {
  LogicalType lt{};
  lt.kind = 1;
  lt.offset_minutes = 90;
  lt.dimension = 7;
  Bytes b;
  // ARRAY with child_count 1 makes parse_schema read the next entry as its child.
  add_entry(&b, 5, "list", ARRAY, 1);
  add_entry(&b, 5, "list.element", INT64_T5, 0, 7, &lt);  // any non-zero has_logical counts
  Cursor cursor(b.data(), b.size());
  ParsedSchema parsed;
  // The last argument is the starting depth; top-level trees start at 0.
  Status s = parse_schema(&cursor, &parsed, 0);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(cursor.remaining(), 0u);
  EXPECT_EQ(parsed.name, "list");
  EXPECT_EQ(parsed.entry.field_id, 5u);
  EXPECT_EQ(parsed.entry.type, uint32_t{ARRAY});
  ASSERT_EQ(parsed.children.size(), 1u);
  const ParsedSchema& child = parsed.children[0];
  EXPECT_EQ(child.name, "list.element");
  EXPECT_EQ(child.entry.has_logical, 7);
  EXPECT_EQ(child.logical.offset_minutes, 90);
  EXPECT_EQ(child.logical.dimension, 7u);
  EXPECT_EQ(count_schema_nodes(parsed), 2u);

  ColumnSchema filled;
  // fill_schema sizes children to the parsed count, so the three prefilled children shrink to one.
  filled.children.resize(3);  // surplus children are replaced
  fill_schema(parsed, &filled);
  EXPECT_EQ(filled.name, "list");
  EXPECT_EQ(filled.field_id, 5u);
  // has_logical becomes a bool here; the stored byte 7 of the child reads as true.
  EXPECT_FALSE(filled.has_logical);
  ASSERT_EQ(filled.children.size(), 1u);
  EXPECT_TRUE(filled.children[0].has_logical);
  EXPECT_EQ(filled.children[0].type, uint32_t{INT64_T5});
  EXPECT_EQ(filled.children[0].logical.kind, 1);
  EXPECT_EQ(filled.children[0].logical.dimension, 7u);
  EXPECT_TRUE(filled.children[0].children.empty());
}

TEST(ParseSchema, ReservedBytesAreIgnoredAndNamesKeptAsBytes) {
  Bytes b;
  add_entry(&b, 0, std::string("a\xff\0b", 4), INT32, 0);
  // Bytes 13 to 15 are the three reserved bytes after has_logical at offset 12; the parser keeps
  // them as read instead of rejecting them.
  b[13] = 0xAA;
  b[14] = 0xBB;
  b[15] = 0xCC;
  Cursor cursor(b.data(), b.size());
  ParsedSchema parsed;
  ASSERT_TRUE(parse_schema(&cursor, &parsed, 0).ok());
  // The name is copied by length, so the 0xFF and embedded NUL bytes survive.
  EXPECT_EQ(parsed.name, std::string("a\xff\0b", 4));
  EXPECT_EQ(parsed.entry.reserved[0], 0xAA);
  EXPECT_EQ(parsed.entry.reserved[2], 0xCC);
}

struct SchemaFailure {
  const char* what;
  Bytes bytes;
  int32_t code;
  std::string message;
};

TEST(ParseSchema, RefusesMalformedEntries) {
  LogicalType lt{};
  std::vector<SchemaFailure> cases;
  {
    Bytes b;
    add_entry(&b, 0, "arr", ARRAY, 0);
    cases.push_back(
        {"ARRAY without child", b, 7, "schema entry 'arr' is ARRAY with child_count 0; exactly one child is required"});
  }
  {
    Bytes b;
    add_entry(&b, 0, "arr", ARRAY, 2);
    cases.push_back({"ARRAY with two children", b, 7,
                     "schema entry 'arr' is ARRAY with child_count 2; exactly one child is required"});
  }
  {
    Bytes b;
    add_entry(&b, 0, "x", INT64, 1);
    cases.push_back({"child under a leaf type", b, 7, "schema entry 'x' has child_count 1 but type 4 is not ARRAY"});
  }
  {
    Bytes b;
    add_entry(&b, 0, "", INT64, 0);
    // name_length is patched to 10 while only the 3 bytes appended after the header remain.
    store_u32(b.data() + v3::SchemaEntryLayout::offset_of(&v3::SchemaEntry::name_length), 10);
    b.insert(b.end(), {'a', 'b', 'c'});
    cases.push_back(
        {"name past the end", b, 2, "schema entry name claims 10 bytes but only 3 remain in the file footer"});
  }
  {
    Bytes b;
    add_entry(&b, 0, "t", INT64_T40, 0, 1, &lt);
    // The 12-byte descriptor loses its last byte, so the entry header and name parse but the
    // descriptor does not.
    b.pop_back();  // 11 descriptor bytes left
    cases.push_back({"descriptor cut short", b, 2,
                     "schema entry 't' declares a logical type descriptor but the file footer ends before it"});
  }
  {
    // 19 bytes is one short of the 20-byte entry header.
    Bytes b(19, 0);
    cases.push_back({"entry cut short", b, 2, "file footer ends inside a schema entry"});
  }
  {
    Bytes b;
    add_entry(&b, 0, "arr", ARRAY, 1);
    add_entry(&b, 0, "el", VARCHAR, 2);
    // The child's own error comes back unchanged, with no wrapping by the parent's name.
    cases.push_back(
        {"child failure returned as is", b, 7, "schema entry 'el' has child_count 2 but type 60 is not ARRAY"});
  }
  for (const SchemaFailure& c : cases) {
    SCOPED_TRACE(c.what);
    Cursor cursor(c.bytes.data(), c.bytes.size());
    ParsedSchema parsed;
    Status s = parse_schema(&cursor, &parsed, 0);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(ParseSchema, DescriptorEndingExactlyAtTheEndParses) {
  LogicalType lt{};
  Bytes b;
  add_entry(&b, 0, "t", INT64_T40, 0, 1, &lt);
  Cursor cursor(b.data(), b.size());
  ParsedSchema parsed;
  ASSERT_TRUE(parse_schema(&cursor, &parsed, 0).ok());
  EXPECT_EQ(cursor.remaining(), 0u);
}

// ARRAY nodes at depths 0..arrays-1 and an INT32 leaf at depth `arrays`.
Bytes nested_arrays(int arrays) {
  Bytes b;
  // Each ARRAY has one child, so every entry nests under the one before it.
  for (int i = 0; i < arrays; ++i) add_entry(&b, 0, "a", ARRAY, 1);
  add_entry(&b, 0, "leaf", INT32, 0);
  return b;
}

TEST(ParseSchema, DepthLimit) {
  {
    // 32 arrays sit at depths 0 to 31 and the leaf at depth 32, which is still allowed.
    Bytes b = nested_arrays(32);  // leaf at depth 32: 33 levels
    Cursor cursor(b.data(), b.size());
    ParsedSchema parsed;
    ASSERT_TRUE(parse_schema(&cursor, &parsed, 0).ok());
    EXPECT_EQ(count_schema_nodes(parsed), 33u);
  }
  {
    // With 33 arrays the leaf would sit at depth 33, one past the limit.
    Bytes b = nested_arrays(33);  // leaf at depth 33
    Cursor cursor(b.data(), b.size());
    ParsedSchema parsed;
    Status s = parse_schema(&cursor, &parsed, 0);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, "schema nesting exceeds 32 levels; refusing to recurse further");
    // Refused before the leaf's entry is read.
    EXPECT_EQ(cursor.remaining(), v3::SchemaEntry::kBytes + 4);
  }
}

TEST(ParseSchema, EveryTruncationIsRefusedInsideTheBytes) {
  LogicalType lt{};
  Bytes b;
  add_entry(&b, 1, "outer", ARRAY, 1);
  add_entry(&b, 1, "outer.element", FIXED2N_T102, 0, 1, &lt);
  // Every proper prefix, from empty to one byte short, must fail with code 2 rather than parse
  // partly or read past the buffer.
  for (size_t cut = 0; cut < b.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes prefix(b.begin(), b.begin() + cut);  // exact-size copy, so ASan sees any overread
    Cursor cursor(prefix.data(), prefix.size());
    ParsedSchema parsed;
    Status s = parse_schema(&cursor, &parsed, 0);
    EXPECT_EQ(s.code, 2) << s.message;
  }
}

TEST(CountSchemaNodes, NestedArray) {
  Bytes b;
  add_entry(&b, 0, "a", ARRAY, 1);
  add_entry(&b, 0, "b", ARRAY, 1);
  add_entry(&b, 0, "c", INT32, 0);
  Cursor cursor(b.data(), b.size());
  ParsedSchema parsed;
  ASSERT_TRUE(parse_schema(&cursor, &parsed, 0).ok());
  EXPECT_EQ(count_schema_nodes(parsed), 3u);
}

TEST(ParseClusterSpec, ReadsKeysAsStored) {
  Bytes b;
  add_u32(&b, 3);
  add_key(&b, 0, 0, 1);
  add_key(&b, 2, 1, 0);
  // descending is 2 here; the parser keeps the raw byte and treats any non-zero value as true when
  // checking the null-ordering rule.
  add_key(&b, 1, 2, 0);  // any non-zero byte is true; kept as read
  Cursor cursor(b.data(), b.size());
  std::vector<SortKey> keys;
  // The second argument is the schema's top-level column count, the exclusive upper bound for key
  // columns.
  Status s = parse_cluster_spec(&cursor, 3, &keys);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].column, 2u);
  EXPECT_EQ(keys[1].descending, 1);
  EXPECT_EQ(keys[2].descending, 2);
  EXPECT_EQ(keys[2].nulls_first, 0);
  EXPECT_EQ(cursor.remaining(), 0u);
}

TEST(ParseClusterSpec, EmptySpecIsValid) {
  Bytes b;
  add_u32(&b, 0);
  Cursor cursor(b.data(), b.size());
  // keys starts non-empty; parsing an empty spec must leave it empty, so the output is replaced,
  // not appended to.
  std::vector<SortKey> keys{SortKey{}};
  ASSERT_TRUE(parse_cluster_spec(&cursor, 0, &keys).ok());
  EXPECT_TRUE(keys.empty());
}

struct ClusterFailure {
  const char* what;
  Bytes bytes;
  uint32_t columns;
  int32_t code;
  std::string message;
};

TEST(ParseClusterSpec, RefusesMalformedSpecs) {
  std::vector<ClusterFailure> cases;
  // Three bytes cannot hold the 4-byte header word.
  cases.push_back({"header cut short", Bytes{0, 0, 0}, 1, 2, "file footer ends inside the cluster spec header"});
  {
    Bytes b;
    // The low 16 bits of the header word are the key count and the upper 16 must be zero;
    // 0x00010000 sets the upper half to 1.
    add_u32(&b, 0x00010000);
    cases.push_back({"reserved header bits", b, 1, 7, "cluster spec reserved bytes are 1, not 0"});
  }
  {
    Bytes b;
    add_u32(&b, 3);
    // Three keys need 3 × 8 = 24 bytes and only 23 follow, so the size check refuses them before
    // any key is read.
    b.resize(4 + 23, 0);
    cases.push_back({"keys past the end", b, 1, 7,
                     "cluster spec claims 3 keys, which cannot fit in the remaining 23 footer bytes"});
  }
  {
    Bytes b;
    // 0xFFFF is the largest count the 16-bit field can hold; the size check still applies with no
    // bytes behind it.
    add_u32(&b, 0xFFFF);
    cases.push_back({"largest key count on no bytes", b, 1, 7,
                     "cluster spec claims 65535 keys, which cannot fit in the remaining 0 footer bytes"});
  }
  {
    Bytes b;
    add_u32(&b, 2);
    add_key(&b, 0, 0, 1);
    // Column 9 is out of range for a one-column schema too, but the reserved-bytes error is the
    // one reported.
    add_key(&b, 9, 0, 1, 0x0102);  // reserved is checked before the column
    cases.push_back({"reserved key bytes", b, 1, 7, "cluster key 1: reserved bytes are 258, not 0"});
  }
  {
    Bytes b;
    add_u32(&b, 1);
    add_key(&b, 2, 0, 1);
    // Column ordinals run from 0 to columns − 1, so ordinal 2 of 2 columns is refused.
    cases.push_back({"column equal to the count", b, 2, 7,
                     "cluster key 0 names column ordinal 2 but the schema has 2 top-level columns"});
  }
  {
    Bytes b;
    add_u32(&b, 1);
    add_key(&b, 0, 1, 1);
    // The accepted pairs are descending with nulls last and ascending with nulls first; the two
    // cases below are the other two combinations.
    cases.push_back({"descending with nulls first", b, 1, 7,
                     "cluster key 0: nulls_first=1 with descending=1 violates zarnel's sort rule"});
  }
  {
    Bytes b;
    add_u32(&b, 1);
    add_key(&b, 0, 0, 0);
    cases.push_back({"ascending with nulls last", b, 1, 7,
                     "cluster key 0: nulls_first=0 with descending=0 violates zarnel's sort rule"});
  }
  for (const ClusterFailure& c : cases) {
    SCOPED_TRACE(c.what);
    Cursor cursor(c.bytes.data(), c.bytes.size());
    std::vector<SortKey> keys;
    Status s = parse_cluster_spec(&cursor, c.columns, &keys);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
}

}  // namespace
}  // namespace tovik::footer
