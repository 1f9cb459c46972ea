// Chunk heads and chunk nodes: the version-neutral facts of one column node
// in one row group, and the tree of them that mirrors the schema. The
// version readers fill these from their own directory records; everything
// downstream (metadata, column building) reads only these records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/records.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

namespace chunk {

class SectionResolver;

struct ChunkHead {
  uint32_t field_id = 0;
  uint32_t type = 0;            // ZarnelType
  uint8_t has_logical = 0;      // non-zero: the node carries a LogicalType
  uint8_t vector_flags = 0;     // bit 0 SEL_IDENTITY, bit 1 SEL_PERMUTATION, others as written
  uint8_t selection_kind = 0;   // a SelectionKind value, as read
  uint8_t value_order = 0;      // 0 values as written; 1 sorted distinct values
  uint8_t payloads_elided = 0;  // non-zero: long string payloads were not stored
  uint32_t length = 0;          // logical rows
  uint32_t data_length = 0;     // physical values behind the selection
  uint32_t required_first = 0;  // required slice of the node's section entries
  uint32_t required_count = 0;
  uint32_t index_first = 0;  // index slice
  uint32_t index_count = 0;
  uint64_t slot_count = 0;   // 16-byte string slots (string types)
  uint64_t arena_used = 0;   // arena bytes in use (string types)
  uint64_t arena_bytes = 0;  // as recorded; no reader uses it
};

// Copies the per-chunk fields that both versions' directory records carry
// under these names, from vector_flags to arena_bytes.
template <typename Record>
void copy_chunk_fields(const Record& r, ChunkHead* h) {
  h->vector_flags = r.vector_flags;
  h->selection_kind = r.selection_kind;
  h->value_order = r.value_order;
  h->payloads_elided = r.payloads_elided;
  h->length = r.length;
  h->data_length = r.data_length;
  h->required_first = r.required_first;
  h->required_count = r.required_count;
  h->index_first = r.index_first;
  h->index_count = r.index_count;
  h->slot_count = r.slot_count;
  h->arena_used = r.arena_used;
  h->arena_bytes = r.arena_bytes;
}

struct ChunkNode {
  ChunkHead head;
  std::string name;
  LogicalType logical{};  // valid when head.has_logical is set
  StatisticsSlot statistics;
  const SectionResolver* resolver = nullptr;  // not owned
  std::vector<ChunkNode> children;            // one per schema child; an ARRAY has one
};

// Checks that a head's shape fields agree with each other before anything is
// read for it: the selection kind against the two lengths and the flags, and
// the value order. All failures are code 7. The flags of an IDENTITY chunk
// are not examined.
Status validate_head_consistency(const ChunkNode& node);

}  // namespace chunk
}  // namespace tovik
