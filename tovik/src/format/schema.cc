/*
 * Parses a footer's schema trees and cluster spec from a Cursor, and turns a parsed tree back into
 * footer bytes or the public ColumnSchema record. parse_schema reads one entry, its name and
 * optional logical descriptor, then recurses into its children one level deeper.
 * parse_cluster_spec reads the header and the keys that follow the schema and checks each key
 * against the number of top-level columns. count_schema_nodes, fill_schema and encode_schema each
 * walk a parsed tree node before children, matching the pre-order numbering of column nodes.
 */
#include "tovik/src/format/schema.h"

namespace tovik::footer {

Status parse_schema(Cursor* cursor, ParsedSchema* out, int32_t depth) {
  // Checked before anything is read, so a chain of nested ARRAY entries cannot recurse without
  // limit: with depth starting at 0, the entry at depth 33 is refused.
  if (depth > v3::kMaxSchemaDepth) {
    return format_status(StatusCode::Malformed, "schema nesting exceeds 32 levels; refusing to recurse further");
  }
  if (!read_record(cursor, &out->entry)) {
    return format_status(StatusCode::Truncated, "file footer ends inside a schema entry");
  }
  const v3::SchemaEntry& entry = out->entry;

  const uint8_t* name;
  if (!cursor->read_bytes(entry.name_length, &name)) {
    return format_status(StatusCode::Truncated,
                         "schema entry name claims %u bytes but only %zu remain in the file footer", entry.name_length,
                         cursor->remaining());
  }
  out->name.assign(reinterpret_cast<const char*>(name), entry.name_length);

  // Read only when the flag is non-zero; otherwise logical keeps its zero default from the
  // caller's fresh record.
  if (entry.has_logical != 0 && !read_record(cursor, &out->logical)) {
    return format_status(StatusCode::Truncated,
                         "schema entry '%s' declares a logical type descriptor but the file footer ends before it",
                         out->name.c_str());
  }

  // ARRAY must have exactly one child and every other type none, which keeps the resize below to
  // at most one node.
  if (entry.type == ARRAY) {
    if (entry.child_count != 1) {
      return format_status(StatusCode::Malformed,
                           "schema entry '%s' is ARRAY with child_count %u; exactly one child is required",
                           out->name.c_str(), entry.child_count);
    }
  } else if (entry.child_count != 0) {
    return format_status(StatusCode::Malformed, "schema entry '%s' has child_count %u but type %u is not ARRAY",
                         out->name.c_str(), entry.child_count, entry.type);
  }

  // child_count is 0 or 1 here, so this allocation is bounded.
  out->children.resize(entry.child_count);
  // Children are read straight after their parent's bytes; the first failure returns at once and
  // leaves the tree partly filled.
  for (ParsedSchema& child : out->children) {
    TOVIK_RETURN_IF_ERROR(parse_schema(cursor, &child, depth + 1));
  }
  return Status();
}

Status parse_cluster_spec(Cursor* cursor, uint32_t top_level_columns, std::vector<SortKey>* out) {
  uint32_t header;
  if (!cursor->read_u32(&header)) {
    return format_status(StatusCode::Truncated, "file footer ends inside the cluster spec header");
  }
  // Only the low 16 bits carry the key count; any set high bit is refused.
  if (v3::cluster_spec_reserved(header) != 0) {
    return format_status(StatusCode::Malformed, "cluster spec reserved bytes are %u, not 0",
                         static_cast<unsigned>(v3::cluster_spec_reserved(header)));
  }
  const uint32_t key_count = v3::cluster_spec_key_count(header);
  // Checked before the assign below, so a large claimed count allocates nothing: 3 keys need 24
  // bytes to remain.
  if (uint64_t{key_count} * SortKeyLayout::kBytes > cursor->remaining()) {
    return format_status(StatusCode::Malformed,
                         "cluster spec claims %u keys, which cannot fit in the remaining %zu footer bytes", key_count,
                         cursor->remaining());
  }

  out->assign(key_count, SortKey{});
  for (uint32_t i = 0; i < key_count; ++i) {
    SortKey& key = (*out)[i];
    // The read's result is ignored because the size check above covered all key_count records.
    read_record(cursor, &key);  // cannot fail: the count was checked above
    if (key.reserved != 0) {
      return format_status(StatusCode::Malformed, "cluster key %u: reserved bytes are %u, not 0", i,
                           static_cast<unsigned>(key.reserved));
    }
    if (key.column >= top_level_columns) {
      return format_status(StatusCode::Malformed,
                           "cluster key %u names column ordinal %u but the schema has %u top-level columns", i,
                           key.column, top_level_columns);
    }
    // Each byte is read as true when non-zero. Ascending with nulls first (descending 0,
    // nulls_first 1) and descending with nulls last (1, 0) pass; (0, 0) and (1, 1) are refused. A
    // descending byte of 2 with nulls_first 0 also passes.
    if ((key.nulls_first != 0) != (key.descending == 0)) {
      return format_status(StatusCode::Malformed,
                           "cluster key %u: nulls_first=%u with descending=%u violates zarnel's sort rule", i,
                           static_cast<unsigned>(key.nulls_first), static_cast<unsigned>(key.descending));
    }
  }
  return Status();
}

// Counts the node itself: an ARRAY whose child is an ARRAY of a leaf gives 3.
uint32_t count_schema_nodes(const ParsedSchema& node) {
  uint32_t count = 1;
  for (const ParsedSchema& child : node.children) count += count_schema_nodes(child);
  return count;
}

void fill_schema(const ParsedSchema& node, ColumnSchema* out) {
  out->name = node.name;
  out->field_id = node.entry.field_id;
  out->type = node.entry.type;
  out->has_logical = node.entry.has_logical != 0;
  out->logical = node.logical;
  // The resize replaces whatever children the record held, and each child is then filled by the
  // same recursion.
  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) fill_schema(node.children[i], &out->children[i]);
}

void encode_schema(const ParsedSchema& node, std::vector<uint8_t>* out) {
  // Length and count are taken from the held name and children, not the entry, so the written
  // header always agrees with the bytes that follow it.
  v3::SchemaEntry entry = node.entry;
  entry.name_length = static_cast<uint32_t>(node.name.size());
  entry.child_count = static_cast<uint32_t>(node.children.size());
  append_record(out, entry);
  out->insert(out->end(), node.name.begin(), node.name.end());
  // Written under the same flag test parse_schema uses, so parsing the output reads the descriptor
  // back exactly when one was written.
  if (entry.has_logical != 0) append_record(out, node.logical);
  for (const ParsedSchema& child : node.children) encode_schema(child, out);
}

}  // namespace tovik::footer
