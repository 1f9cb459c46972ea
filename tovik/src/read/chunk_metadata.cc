/*
 * Builds the public metadata for one column node. The head fields and statistics are copied as
 * they are. The node's resolver then bounds the byte span of the required sections, decodes the
 * bloom-filter section whole and parses the zone map. Each child is filled recursively and widens
 * the parent's span.
 */
#include "tovik/src/read/chunk_metadata.h"

#include <algorithm>

#include "tovik/src/read/decode.h"
#include "tovik/src/read/section.h"

namespace tovik::chunk {

Status fill_metadata(const ChunkNode& node, ColumnMetadata* out) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  out->name = node.name;
  out->field_id = head.field_id;
  out->type = head.type;
  out->has_logical = head.has_logical != 0;
  out->logical = node.logical;
  out->length = head.length;
  out->data_length = head.data_length;
  out->vector_flags = head.vector_flags;
  out->selection_kind = head.selection_kind;
  out->value_order = head.value_order;
  out->statistics = node.statistics;

  const SectionResolver* resolver = node.resolver;
  if (resolver == nullptr) {
    return format_status(StatusCode::Malformed, "column '%s' has no section resolver", name);
  }
  TOVIK_RETURN_IF_ERROR(resolver->check_data_slice(head, name));

  // An entry of 0 stored bytes still counts its offset. Offset + stored is
  // taken without wrapping: a directory's entries were held to their extent
  // when attached, but the span must not depend on it.
  bool spans = false;
  uint64_t start = 0;
  uint64_t end = 0;
  const std::vector<SectionEntry>& entries = *resolver->entries();
  // The bound is summed in 64 bits, so a first index near the u32 limit plus its count cannot
  // wrap. Indexing entries relies on check_data_slice having held the slice within the table.
  for (uint64_t i = head.required_first; i < uint64_t{head.required_first} + head.required_count; ++i) {
    const SectionEntry& e = entries[i];
    const uint64_t offset = e.offset;
    // This saturates at the top of u64. An offset of 1000 with 100 stored bytes stops at 1100,
    // while an offset of 2^64-10 with 100 stored bytes stops at 2^64-1.
    const uint64_t stop = offset + std::min(e.stored, ~uint64_t{0} - offset);
    start = spans ? std::min(start, offset) : offset;
    end = spans ? std::max(end, stop) : stop;
    spans = true;
  }

  SectionRef ref;
  TOVIK_RETURN_IF_ERROR(resolver->find_index(head, name, SectionKind::kBloomFilter, &ref));
  if (ref.present) {
    // materialize checks what backs the declared size before it sizes out.
    TOVIK_RETURN_IF_ERROR(materialize(ref, name, &out->bloom));
  }
  TOVIK_RETURN_IF_ERROR(resolver->find_index(head, name, SectionKind::kZoneMap, &ref));
  // Unlike the bloom bytes, the zone map is reset by parse_zone_map even when the chunk has none.
  TOVIK_RETURN_IF_ERROR(parse_zone_map(ref, node, &out->zone_map));

  // Clearing first makes every child a fresh ColumnMetadata, so a reused *out keeps no stale child
  // fields.
  out->children.clear();
  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    ColumnMetadata& child = out->children[i];
    TOVIK_RETURN_IF_ERROR(fill_metadata(node.children[i], &child));
    // A child that spans nothing leaves the parent's span as it is. A child holding only [2100,
    // 2100) does not pull a parent at [1000, 1040) out to 2100.
    if (child.byte_bytes == 0) continue;
    const uint64_t child_end = child.byte_offset + child.byte_bytes;
    start = spans ? std::min(start, child.byte_offset) : child.byte_offset;
    end = spans ? std::max(end, child_end) : child_end;
    spans = true;
  }
  out->byte_offset = spans ? start : 0;
  out->byte_bytes = spans ? end - start : 0;
  return Status();
}

}  // namespace tovik::chunk
