/*
 * Exercises the schema helpers on an ARRAY column 'v' whose one element child carries a
 * descriptor. The tests check that the footer encoding of the built tree matches a hand-written
 * byte layout in pre-order. They check that check_schema_node accepts a tree that differs only in
 * reserved descriptor bytes and reports every other single difference with its exact message. They
 * also check that record_chunk fills both staged nodes.
 */
#include "tovik/src/write/schema_nodes.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "tovik/src/bytes.h"

namespace tovik {
namespace {

// Leaves node at ordinal 0, with no descriptor.
StagedColumn staged(const std::string& name, uint32_t type, uint32_t field_id = 0) {
  StagedColumn s;
  s.name = name;
  s.type = type;
  s.field_id = field_id;
  return s;
}

// An ARRAY of FIXED2N elements with a descriptor.
StagedColumn array_of_fixed(uint32_t element_type = FIXED2N_T102) {
  // Parent and element share field id 9. The element is ordinal 1, so record_chunk writes it into
  // nodes[1].
  StagedColumn top = staged("v", ARRAY, 9);
  StagedColumn element = staged("v.element", element_type, 9);
  element.node = 1;
  element.has_logical = 1;
  // The reserved bytes are nonzero so that the clearing done by logical_image shows up in the
  // encoded bytes.
  LogicalType logical{3, 4, -60, 5, 6, {0xAA, 0xBB}, 8};
  element.logical = logical_image(logical);
  top.children.push_back(element);
  return top;
}

TEST(SchemaNodes, EntriesInPreOrder) {
  const SchemaNode node = schema_node_from_column(array_of_fixed());
  std::vector<uint8_t> footer;
  footer::encode_schema(schema_tree(node), &footer);

  std::vector<uint8_t> expected;
  ByteWriter w(&expected);
  // Each node is laid out as field id, name length, type, has_logical byte, three zero bytes,
  // child count, name bytes, then the descriptor if any. The parent comes before its child.
  w.put_u32(9);  // field id
  w.put_u32(1);  // name length
  w.put_u32(80);
  w.put_u8(0);
  w.put_zeros(3);
  w.put_u32(1);  // one child
  w.put_bytes("v", 1);
  w.put_u32(9);  // the element carries its parent's id
  w.put_u32(9);
  w.put_u32(102);
  w.put_u8(1);
  w.put_zeros(3);
  w.put_u32(0);
  w.put_bytes("v.element", 9);
  // Descriptor: kind, unit, offset_minutes, precision, scale, reserved 0, dimension.
  w.put_u8(3);
  w.put_u8(4);
  // The offset of -60 is stored as its 16-bit two's-complement value.
  w.put_u16(static_cast<uint16_t>(-60));
  w.put_u8(5);
  w.put_u8(6);
  // The reserved 0xAA 0xBB come out as zeros.
  w.put_u16(0);
  w.put_u32(8);
  EXPECT_EQ(footer, expected);
}

TEST(SchemaNodes, LaterRowGroupsAreCompared) {
  const SchemaNode file = schema_node_from_column(array_of_fixed());
  struct Case {
    const char* what;
    StagedColumn column;
    std::string message;
  };
  StagedColumn same = array_of_fixed();
  LogicalType with_other_reserved{3, 4, -60, 5, 6, {1, 2}, 8};
  same.children[0].logical = logical_image(with_other_reserved);
  StagedColumn lacks = array_of_fixed();
  lacks.children[0].has_logical = 0;
  StagedColumn other_descriptor = array_of_fixed();
  // Byte 8 is the first byte of dimension in the layout above, outside the reserved bytes.
  other_descriptor.children[0].logical[8] = 9;
  StagedColumn other_id = array_of_fixed();
  other_id.field_id = 1;
  StagedColumn no_child = array_of_fixed();
  no_child.children.clear();
  // Each case changes exactly one thing, so its message names that difference alone.
  const std::vector<Case> cases = {
      {"equal up to reserved descriptor bytes", same, ""},
      {"element type", array_of_fixed(INT64),
       "row group 4: column 'v.element' is type 4 but the file's schema says 102"},
      {"element lacks its descriptor", lacks,
       "row group 4: column 'v.element' lacks a logical type descriptor but the file's schema has one"},
      {"element descriptor", other_descriptor,
       "row group 4: column 'v.element' carries a different logical type descriptor than the file's schema"},
      {"field id", other_id, "row group 4: column 'v' has field_id 1 but the file's schema says 9"},
      {"children", no_child, "row group 4: column 'v' has 0 children but the file's schema says 1"},
      {"name", staged("w", ARRAY, 9),
       "row group 4 has column 'w' where the file's schema has 'v' — every row group in a file must share one schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = check_schema_node(file, c.column, 4);
    // Every mismatch yields Malformed, code 7.
    EXPECT_EQ(st.code, c.message.empty() ? 0 : 7);
    EXPECT_EQ(st.message, c.message);
  }
}

TEST(SchemaNodes, RecordChunkAppendsEveryNode) {
  // One staged node for each of the two ordinals.
  std::deque<StagedNode> nodes(2);
  StagedColumn top = array_of_fixed();
  top.length = 3;
  top.data_length = 3;
  top.selection_kind = 1;
  top.required_count = 1;
  top.index_first = 1;
  top.statistics_computed = 1;
  top.statistics.flags = 0x04;
  top.statistics.null_count = 2;
  top.children[0].length = 5;
  // The child has statistics_computed left at 0.
  top.children[0].slot_count = 0;
  top.record_chunk(&nodes);
  ASSERT_EQ(nodes[0].chunks.size(), 1u);
  ASSERT_EQ(nodes[1].chunks.size(), 1u);
  EXPECT_EQ(nodes[0].chunks[0].length, 3u);
  EXPECT_EQ(nodes[0].chunks[0].index_first, 1u);
  EXPECT_EQ(nodes[1].chunks[0].length, 5u);
  ASSERT_EQ(nodes[0].statistics.size(), 1u);
  EXPECT_EQ(nodes[0].statistics[0].present, 1);
  // Within the encoded image, flags sit at offset 0 and null_count at offset 24.
  EXPECT_EQ(load_u32(nodes[0].statistics[0].image), 0x04u);
  EXPECT_EQ(load_u64(nodes[0].statistics[0].image + 24), 2u);
  EXPECT_EQ(nodes[1].statistics[0].present, 0);
  // The StagedNode constructor reserves kRowHashSketchK + 1 hashes.
  EXPECT_EQ(nodes[0].sketch.hashes.capacity(), 33u);
}

}  // namespace
}  // namespace tovik
