/*
 * Builds and checks the writer's per-file schema. The first row group's staged column trees become
 * SchemaNode trees. Each later row group's trees are compared with them node by node. Once a row
 * group is accepted, record_chunk appends its chunk records and statistics slots to the staged
 * node at each ordinal. schema_tree converts a schema node into the footer's parsed form. Every
 * walk here recurses over children in order, so all of them visit nodes in the same depth-first
 * pre-order.
 */
#include "tovik/src/write/schema_nodes.h"

#include <cstring>

namespace tovik {

LogicalImage logical_image(const LogicalType& logical) {
  // Works on a copy so the caller's descriptor keeps its reserved bytes. Clearing them makes
  // descriptors that differ only there give equal images, which the byte comparison in
  // check_schema_node relies on.
  LogicalType copy = logical;
  copy.reserved[0] = 0;
  copy.reserved[1] = 0;
  LogicalImage image{};
  encode(copy, image.data());
  return image;
}

void StagedColumn::record_chunk(std::deque<StagedNode>* nodes) const {
  // node is the column-node ordinal. Deque indexing is unchecked, so nodes must already hold an
  // entry for every ordinal in this tree.
  StagedNode& staged = (*nodes)[node];
  ChunkRecord record;
  record.length = length;
  record.data_length = data_length;
  record.vector_flags = vector_flags;
  record.selection_kind = selection_kind;
  record.value_order = value_order;
  record.payloads_elided = payloads_elided;
  record.required_first = required_first;
  record.required_count = required_count;
  record.index_first = index_first;
  record.index_count = index_count;
  record.slot_count = slot_count;
  record.arena_used = arena_used;
  record.arena_bytes = arena_bytes;
  staged.chunks.push_back(record);

  // A slot is pushed even when no statistics were computed, so statistics stay one per chunk
  // record. The test shows such a slot reads present 0.
  StatisticsSlot slot;
  if (statistics_computed) {
    slot.present = 1;
    const auto image = encode_statistics(statistics);
    std::memcpy(slot.image, image.data(), image.size());
  }
  staged.statistics.push_back(slot);

  // Children are recorded after their parent, matching the pre-order numbering of ordinals.
  for (const StagedColumn& child : children) child.record_chunk(nodes);
}

SchemaNode schema_node_from_column(const StagedColumn& column) {
  SchemaNode node;
  node.field_id = column.field_id;
  node.name = column.name;
  node.type = column.type;
  node.has_logical = column.has_logical != 0;
  node.logical = column.logical;
  node.children.reserve(column.children.size());
  for (const StagedColumn& child : column.children) node.children.push_back(schema_node_from_column(child));
  return node;
}

// Checks run in a fixed order: name, type, descriptor presence, descriptor bytes, field id, child
// count, then the children. Only the first mismatch is reported.
Status check_schema_node(const SchemaNode& file_node, const StagedColumn& staged, uint32_t rg) {
  const char* name = staged.name.c_str();
  if (staged.name != file_node.name) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u has column '%s' where the file's schema has '%s' — every row group "
                                "in a file must share one schema",
                                rg, name, file_node.name.c_str());
  }
  if (staged.type != file_node.type) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u: column '%s' is type %u but the file's schema says %u", rg, name,
                                staged.type, file_node.type);
  }
  const bool staged_has = staged.has_logical != 0;
  if (staged_has != file_node.has_logical) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u: column '%s' %s a logical type descriptor but the file's schema %s one",
                                rg, name, staged_has ? "carries" : "lacks", file_node.has_logical ? "has" : "does not");
  }
  // Descriptors are compared only when both sides carry one. The images are compared byte for
  // byte, so both must come from logical_image.
  if (staged_has && staged.logical != file_node.logical) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u: column '%s' carries a different logical type descriptor than the "
                                "file's schema",
                                rg, name);
  }
  if (staged.field_id != file_node.field_id) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u: column '%s' has field_id %u but the file's schema says %u", rg, name,
                                staged.field_id, file_node.field_id);
  }
  if (staged.children.size() != file_node.children.size()) {
    return format_writer_status(StatusCode::Malformed,
                                "row group %u: column '%s' has %zu children but the file's schema says %zu", rg, name,
                                staged.children.size(), file_node.children.size());
  }
  // Children are matched by position, not by name.
  for (size_t i = 0; i < staged.children.size(); ++i) {
    TOVIK_RETURN_IF_ERROR(check_schema_node(file_node.children[i], staged.children[i], rg));
  }
  // A default Status means success (code 0, empty message).
  return Status();
}

footer::ParsedSchema schema_tree(const SchemaNode& node) {
  footer::ParsedSchema tree;
  tree.entry.field_id = node.field_id;
  tree.entry.type = node.type;
  tree.entry.has_logical = node.has_logical ? 1 : 0;
  tree.name = node.name;
  // Without a descriptor, tree.logical keeps its default value.
  if (node.has_logical) decode(node.logical.data(), &tree.logical);
  tree.children.reserve(node.children.size());
  for (const SchemaNode& child : node.children) tree.children.push_back(schema_tree(child));
  return tree;
}

}  // namespace tovik
