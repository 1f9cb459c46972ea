// The public FileMetadata, filled in one place for both layout versions.
// Each version's footer stores the same facts; only where the row groups,
// the statistics slots and the sketches lie differs, and the reader of each
// version says that through three lookups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/schema.h"

namespace tovik {

// What a footer of either version says of the whole file.
struct FooterFacts {
  uint16_t version = 0;
  uint64_t row_count = 0;
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  uint32_t block_row_groups = 0;  // 0 for a version-2 file
  size_t row_groups = 0;
  size_t nodes = 0;  // column nodes: statistics slots per row group, and sketches
};

// The record of a decoded footer: row_group(r) gives {rows, first_row} of
// row group r, slot(r, c) the statistics slot of column node c in it, and
// sketch(c) the sketch of node c, one for each of facts.nodes.
template <class RowGroup, class Slot, class Sketch>
FileMetadata file_metadata(const FooterFacts& facts, std::string writer_tag,
                           const std::vector<footer::ParsedSchema>& schema, std::vector<SortKey> cluster_keys,
                           const RowGroup& row_group, const Slot& slot, const Sketch& sketch) {
  FileMetadata out;
  out.version = facts.version;
  out.row_count = facts.row_count;
  out.file_uuid = facts.file_uuid;
  out.created_at_unix_us = facts.created_at_unix_us;
  out.writer_tag = std::move(writer_tag);
  out.columns.resize(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) footer::fill_schema(schema[i], &out.columns[i]);
  out.row_groups.resize(facts.row_groups);
  for (size_t r = 0; r < facts.row_groups; ++r) {
    RowGroupInfo& info = out.row_groups[r];
    std::pair<uint64_t, uint64_t> place = row_group(r);
    info.row_count = place.first;
    info.first_row = place.second;
    info.column_statistics.resize(facts.nodes);
    for (size_t c = 0; c < facts.nodes; ++c) info.column_statistics[c] = slot(r, c);
  }
  out.cluster_keys = std::move(cluster_keys);
  out.block_row_groups = facts.block_row_groups;
  out.sketches.resize(facts.nodes);
  for (size_t c = 0; c < facts.nodes; ++c) out.sketches[c] = sketch(c);
  return out;
}

}  // namespace tovik
