/*
 * Rejects a chunk node whose head fields contradict each other, returning a Malformed status that
 * names the column, or an empty Status when the head is coherent. An IDENTITY head is checked only
 * for equal lengths and a known value order. Any other kind must not be numbered above STORED, and
 * is then checked for its constant length, its value order and the two selection flags.
 */
#include "tovik/src/read/chunk.h"

#include <algorithm>

namespace tovik::chunk {

Status validate_head_consistency(const ChunkNode& node) {
  const ChunkHead& h = node.head;
  const char* name = node.name.c_str();
  const unsigned kind = h.selection_kind;
  const unsigned order = h.value_order;

  // IDENTITY is settled first and on its own: its flags are whatever the
  // writer's vector carried and say nothing the lengths do not.
  if (kind == static_cast<unsigned>(SelectionKind::IDENTITY)) {
    if (h.data_length != h.length) {
      return format_status(StatusCode::Malformed,
                           "column '%s': selection_kind is IDENTITY but data_length (%u) != length (%u)", name,
                           h.data_length, h.length);
    }
    if (order > 1) return format_status(StatusCode::Malformed, "column '%s': unknown value_order %u", name, order);
    return Status();
  }
  // Any kind numbered above STORED is rejected as unknown, so this bound relies on STORED being
  // the highest accepted SelectionKind value.
  if (kind > static_cast<unsigned>(SelectionKind::STORED)) {
    return format_status(StatusCode::Malformed, "column '%s': unknown selection_kind %u", name, kind);
  }
  // A CONSTANT chunk must hold exactly one physical value, unless it is empty: a chunk with length
  // 0 and data_length 0 passes, while length 4 with data_length 2 fails.
  if (kind == static_cast<unsigned>(SelectionKind::CONSTANT) && h.data_length != 1 && h.length != 0) {
    return format_status(StatusCode::Malformed, "column '%s': selection_kind is CONSTANT but data_length is %u, not 1",
                         name, h.data_length);
  }
  // CONSTANT and STORED alike.
  if (order > 1) return format_status(StatusCode::Malformed, "column '%s': unknown value_order %u", name, order);
  // CONSTANT and STORED chunks are rejected when SEL_IDENTITY is set.
  if ((h.vector_flags & SEL_IDENTITY) != 0) {
    return format_status(StatusCode::Malformed, "column '%s': SEL_IDENTITY is set but selection_kind is %u", name,
                         kind);
  }
  // With SEL_PERMUTATION set, data_length must equal length, so length 5 with data_length 3 is
  // rejected.
  if ((h.vector_flags & SEL_PERMUTATION) != 0 && h.data_length != h.length) {
    return format_status(StatusCode::Malformed,
                         "column '%s': SEL_PERMUTATION is set but data_length (%u) != length (%u)", name, h.data_length,
                         h.length);
  }
  return Status();
}

}  // namespace tovik::chunk
