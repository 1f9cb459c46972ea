/*
 * Decodes a version-3 footer into the public FileMetadata and a ReaderState of column nodes, then
 * turns requested column names into node ordinals. parse_footer decodes into a local Footer and
 * builds the metadata from it first, because add_node then moves each node's sketch and statistics
 * into the state. add_node walks each schema tree in pre-order and pairs the n-th node it appends
 * with footer->nodes[n], so the footer's node records must follow that same order. resolve_columns
 * finds top-level names and expands each one through collect_node_ordinals.
 */
#include "tovik/src/read/v3_state.h"

#include <algorithm>
#include <utility>

#include "tovik/src/read/file_metadata.h"

namespace tovik::v3 {

namespace {

using footer::ParsedSchema;

// The caller's view of a decoded footer.
FileMetadata describe_file(const Footer& footer) {
  const FooterHeader& header = footer.header;
  FooterFacts facts;
  facts.version = kLayoutVersion;
  facts.row_count = header.row_count;
  facts.file_uuid = header.file_uuid;
  facts.created_at_unix_us = header.created_at_unix_us;
  facts.block_row_groups = header.block_row_groups;
  facts.row_groups = footer.row_groups.size();
  facts.nodes = footer.nodes.size();
  // file_metadata gets per-row-group and per-node values through these lambdas, which read the
  // footer by reference; row_group(r) yields the pair (rows, first_row).
  const auto row_group = [&footer](size_t r) {
    return std::pair<uint64_t, uint64_t>(footer.row_groups[r].rows, footer.row_groups[r].first_row);
  };
  // The argument order is row group first, node second: slot(r, c) is node c's statistics entry
  // for row group r.
  const auto slot = [&footer](size_t r, size_t c) { return footer.nodes[c].statistics[r]; };
  const auto sketch = [&footer](size_t c) { return footer.nodes[c].sketch; };
  return file_metadata(facts, footer.writer_tag, footer.schema, footer.cluster_keys, row_group, slot, sketch);
}

// Appends the reader's node for `schema` and, recursively, its children,
// taking each node's footer records out of *footer.
uint32_t add_node(const ParsedSchema& schema, Footer* footer, ReaderState* state) {
  // The ordinal is taken before the append, so it is this node's index; children appended
  // afterwards get larger ordinals, which gives pre-order.
  const uint32_t ordinal = static_cast<uint32_t>(state->nodes.size());
  state->nodes.emplace_back();
  {
    // These references live only inside this block because the recursive calls below append to
    // state->nodes and may reallocate it; the loop therefore indexes state->nodes[ordinal] again.
    ColumnNode& node = state->nodes[ordinal];
    FooterNode& stored = footer->nodes[ordinal];
    node.summary = stored.summary;
    node.blocks.reserve(stored.blocks.size());
    for (const BlockExtent& block : stored.blocks) node.blocks.push_back(chunk::Extent{block.offset, block.length});
    node.sketch = std::move(stored.sketch);
    node.statistics = std::move(stored.statistics);
    node.name = schema.name;
    node.field_id = schema.entry.field_id;
    node.type = schema.entry.type;
    node.has_logical = schema.entry.has_logical != 0;
    node.logical = schema.logical;
    // For a column named "id" this yields "column 'id''s extent".
    node.label = "column '" + schema.name + "''s extent";
  }
  for (const ParsedSchema& child : schema.children) {
    const uint32_t child_ordinal = add_node(child, footer, state);
    state->nodes[ordinal].children.push_back(child_ordinal);
  }
  return ordinal;
}

}  // namespace

Status parse_footer(const uint8_t* footer, size_t length, uint64_t footer_offset, FileMetadata* metadata,
                    ReaderState* state) {
  *state = ReaderState();
  // Set before decoding, so footer_offset survives a failed decode while the rest of the state
  // stays reset.
  state->footer_offset = footer_offset;
  Footer decoded;
  TOVIK_RETURN_IF_ERROR(decode_footer(footer, length, footer_offset, &decoded));
  *metadata = describe_file(decoded);
  state->header = decoded.header;
  state->row_groups = std::move(decoded.row_groups);
  state->nodes.reserve(decoded.nodes.size());
  state->top_level.reserve(decoded.schema.size());
  for (const ParsedSchema& tree : decoded.schema) state->top_level.push_back(add_node(tree, &decoded, state));
  return Status();
}
Status resolve_columns(const ReaderState& state, const std::vector<std::string>& names,
                       std::vector<uint32_t>* top_level, std::vector<uint32_t>* all_nodes) {
  top_level->clear();
  all_nodes->clear();
  if (names.empty()) {
    *top_level = state.top_level;
  } else {
    for (const std::string& name : names) {
      auto found = std::find_if(state.top_level.begin(), state.top_level.end(),
                                [&](uint32_t ordinal) { return state.nodes[ordinal].name == name; });
      if (found == state.top_level.end()) {
        return format_status(StatusCode::Malformed, "requested column '%s' is not in this file", name.c_str());
      }
      top_level->push_back(*found);
    }
  }
  for (uint32_t ordinal : *top_level) collect_node_ordinals(state, ordinal, all_nodes);
  // Repeated names collect the same subtree twice, so sorting and unique remove those repeats;
  // e.g. top-level {2, 0, 2}, where node 0 has child 1, collects {2, 0, 1, 2} and ends as {0, 1,
  // 2}.
  std::sort(all_nodes->begin(), all_nodes->end());
  all_nodes->erase(std::unique(all_nodes->begin(), all_nodes->end()), all_nodes->end());
  return Status();
}

void collect_node_ordinals(const ReaderState& state, uint32_t node, std::vector<uint32_t>* out) {
  out->push_back(node);
  for (uint32_t child : state.nodes[node].children) collect_node_ordinals(state, child, out);
}

}  // namespace tovik::v3
