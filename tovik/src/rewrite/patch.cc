/*
 * Rewrites a v3 tovik file with top-level columns dropped, renamed, or added from one-row donor
 * files, copying kept columns' bytes instead of re-encoding them. patch_columns runs patch, which
 * opens the donors and the input, picks the result's names, flattens each kept node tree into
 * PatchColumn records and appends one record per donor. It then lays out every directory, data and
 * index extent before any byte is written. Kept extents move only to offsets with the same
 * remainder modulo 64, so their sections shift by one delta each, while added sections are packed
 * at multiples of 64. write_file must follow that layout exactly, checking section checksums as it
 * copies, and the result is reopened as a reader would open it before it is returned.
 */
#include "tovik/src/rewrite/patch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/format/v3_footer.h"
#include "tovik/src/read/v3_directory.h"
#include "zarnel/kept_memory.h"

namespace tovik {

namespace {

using ull = unsigned long long;

// lay_out narrows each directory length to 32 bits, so it rejects any directory above this bound
// first.
constexpr uint32_t kMaxDirectoryBytes = 0xFFFFFFFFu;

// Prefixes messages from open_patch_input with the role of the buffer being opened, such as
// "donor" or "result", so the caller can tell which buffer failed.
std::string prefixed(const char* label, const char* rest) { return std::string("patch_columns: ") + label + rest; }

Status malformed(std::string message) { return Status(StatusCode::Malformed, std::move(message)); }

// Which of a kept node's section entries its chunks name as required (bit 0)
// or index (bit 1). Entries that no chunk names are carried with their
// offsets as they were: no reader looks at them.
std::vector<uint8_t> entry_roles(const v3::ColumnNode& node) {
  std::vector<uint8_t> roles(node.sections.size(), 0);
  for (const ChunkRecord& record : node.chunks) {
    // The end is summed in 64 bits so that a first index near 2^32 plus its count cannot wrap; a
    // section named by both ranges gets both bits.
    for (uint64_t i = record.required_first; i < uint64_t{record.required_first} + record.required_count; ++i) {
      roles[i] |= 1;
    }
    for (uint64_t i = record.index_first; i < uint64_t{record.index_first} + record.index_count; ++i) {
      roles[i] |= 2;
    }
  }
  return roles;
}

// The first offset at or after v that is congruent to `old` modulo 64; the
// unsigned difference wraps, and its low six bits are the non-negative
// remainder.
uint64_t congruent_at_or_after(uint64_t v, uint64_t old) { return v + ((old - v) & (v3::kSectionAlignment - 1)); }

Status advance(uint64_t* v, uint64_t by) {
  // A false result from checked_add stops the layout with this error instead of placing regions at
  // wrapped offsets.
  if (!checked_add(*v, by, v)) return malformed("patch_columns: the patched file would pass 2^64 bytes");
  return Status();
}

Status align(uint64_t* v) {
  // Rounds *v up to the section alignment, failing the same way when the rounding would overflow.
  if (!v3::align_section(*v, v)) return malformed("patch_columns: the patched file would pass 2^64 bytes");
  return Status();
}

// Opens a donor under the same checks as the input and extracts what build_added_chunks repeats
// per row group: its schema tree, its first chunk record and copies of its required sections'
// bytes, with any validity section folded into the null flag.
Status accept_donor(const uint8_t* bytes, size_t size, DonorColumn* out) {
  PatchInput donor;
  TOVIK_RETURN_IF_ERROR(open_patch_input(bytes, size, "donor", &donor));
  const v3::ReaderState& state = donor.state;
  if (state.top_level.size() != 1 || state.row_groups.size() != 1 || state.header.row_count != 1) {
    return malformed("patch_columns: a donor must hold exactly one column of one row");
  }
  const v3::ColumnNode& node = state.nodes[state.top_level[0]];
  if (!node.children.empty()) {
    return malformed("patch_columns: donor column '" + node.name +
                     "' is nested; adding an ARRAY column is not supported");
  }
  out->schema = donor.schema[0];
  out->record = node.chunks[0];
  // A single fetched range over the whole donor buffer from offset 0 lets the resolver read any
  // section directly; ref.data points into that buffer, and the bytes are copied into out->bytes
  // so the DonorColumn holds its own section data.
  const chunk::ByteSource source({FetchedRange{0, size, bytes}});
  const chunk::SectionResolver resolver(
      &source, &node.sections, chunk::Extent{node.summary.data_offset, node.summary.data_length},
      chunk::Extent{node.summary.index_offset, node.summary.index_length}, node.label.c_str(), v3::kLayoutVersion);
  const ChunkRecord& record = out->record;
  // The directory check put the required slice inside the node's entries.
  for (uint64_t i = record.required_first; i < uint64_t{record.required_first} + record.required_count; ++i) {
    const SectionEntry entry = node.sections[i];
    // A stored selection is refused, since the added column is rewritten as a constant chunk whose
    // selection kind replaces the donor's.
    if (entry.kind == section_kind_value(SectionKind::kSelection)) {
      return malformed("patch_columns: donor column carries a stored selection");
    }
    chunk::SectionRef ref;
    TOVIK_RETURN_IF_ERROR(resolver.resolve(entry, node.name.c_str(), false, &ref));
    if (entry.kind == section_kind_value(SectionKind::kValidity)) {
      // null is assigned only for a stored, plain, uncompressed validity section whose first bit
      // is clear; a validity section in any other form is dropped without setting it, and no
      // validity entry is ever copied into out->sections.
      out->null = entry.stored != 0 && entry.encoding == 0 && entry.codec == static_cast<uint8_t>(Codec::kNone) &&
                  (ref.data[0] & 1) == 0;
      continue;
    }
    out->sections.push_back(entry);
    // sections and bytes stay index-aligned: bytes[i] holds the stored bytes of sections[i], which
    // build_added_chunks relies on.
    out->bytes.emplace_back(ref.data, ref.data + ref.stored);
  }
  return Status();
}

// The result's top-level names and which input columns stay.
Status select_columns(const PatchInput& input, const std::vector<std::string>& drop,
                      const std::vector<std::pair<std::string, std::string>>& renames,
                      const std::vector<DonorColumn>& donors, std::vector<bool>* kept,
                      std::vector<std::string>* result_names) {
  const size_t top = input.schema.size();
  kept->assign(top, true);
  std::vector<std::string> names(top);
  for (size_t i = 0; i < top; ++i) names[i] = input.schema[i].name;
  // Drops and renames both match the input's original names and act on every top-level column with
  // that name; renaming a dropped column is accepted but has no effect. Example: renames (a,b)
  // then (b,c) turn the original a into b and the original b into c, not a into c.
  for (const std::string& name : drop) {
    bool found = false;
    for (size_t i = 0; i < top; ++i) {
      if (input.schema[i].name == name) {
        (*kept)[i] = false;
        found = true;
      }
    }
    if (!found) return malformed("patch_columns: no column named '" + name + "' to drop");
  }
  for (const auto& [from, to] : renames) {
    bool found = false;
    for (size_t i = 0; i < top; ++i) {
      if (input.schema[i].name == from) {
        names[i] = to;
        found = true;
      }
    }
    if (!found) return malformed("patch_columns: no column named '" + from + "' to rename");
  }
  result_names->clear();
  for (size_t i = 0; i < top; ++i) {
    if ((*kept)[i]) result_names->push_back(names[i]);
  }
  for (const DonorColumn& donor : donors) result_names->push_back(donor.schema.name);
  // Reached only when every input column is dropped and no donor is added.
  if (result_names->empty()) return malformed("patch_columns: dropping every column would leave no relation");
  // The first position whose name recurs is the first of the first pair
  // found scanning (first, second) in order.
  std::unordered_map<std::string, size_t> counts;
  // Counting first and then scanning in result order reports the earliest recurring name; donor
  // names are included, so a donor named like a kept or renamed column is refused.
  for (const std::string& name : *result_names) ++counts[name];
  for (const std::string& name : *result_names) {
    if (counts[name] > 1) {
      return malformed("patch_columns: the result would have two columns named '" + name + "'");
    }
  }
  return Status();
}

// An added column has no statistics of its own: each row group gets a default StatisticsSlot, and
// its chunks and sections are filled in later by build_added_chunks, called from lay_out.
PatchColumn added_column(const DonorColumn& donor, int32_t index, size_t row_groups) {
  PatchColumn c;
  c.donor = index;
  c.name = donor.schema.name;
  c.statistics.assign(row_groups, StatisticsSlot{});
  return c;
}

// One chunk record per row group for an added column, with the donor's
// sections once more per row group and, for a null donor, an all-zero
// validity bitmap of the row group's rows.
void build_added_chunks(const PatchInput& input, const DonorColumn& donor, PatchColumn* c) {
  // Runs once per row group, so c->sections grows by the donor's section count (plus one validity
  // entry for a null donor) each time, and required_first points at that row group's run; offsets
  // are left for place_added_data.
  for (const v3::RowGroupEntry& group : input.state.row_groups) {
    ChunkRecord record = donor.record;
    record.length = static_cast<uint32_t>(group.rows);  // the footer check keeps rows below 2^32
    record.data_length = 1;
    // A constant chunk keeps none of the donor's selection-shape flags
    // (identity, permutation and bit 3); the others stay as written.
    record.vector_flags &= static_cast<uint8_t>(~(SEL_IDENTITY | SEL_PERMUTATION | 0x08u));
    record.selection_kind = static_cast<uint8_t>(chunk::SelectionKind::CONSTANT);
    record.value_order = 0;
    // Added chunks name no index sections; lay_out places index extents only for kept columns.
    record.index_first = 0;
    record.index_count = 0;
    record.required_first = static_cast<uint32_t>(c->sections.size());
    for (size_t i = 0; i < donor.sections.size(); ++i) {
      c->sections.push_back(donor.sections[i]);
      // section_sources holds pointers into donor.bytes, so the donors vector in patch must not be
      // resized before write_file; every row group points at the same donor bytes, which
      // write_file then writes once per row group.
      c->section_sources.push_back(&donor.bytes[i]);
    }
    if (donor.null) {
      // One bit per row rounded up to whole bytes, all zero: for 10 rows, (10 + 7) / 8 = 2 bytes.
      // The checksum is taken over exactly the bytes write_file will copy from section_sources.
      c->owned_bitmaps.emplace_back((group.rows + 7) / 8, uint8_t{0});
      const std::vector<uint8_t>& bitmap = c->owned_bitmaps.back();
      SectionEntry validity;
      validity.kind = section_kind_value(SectionKind::kValidity);
      validity.stored = validity.encoded = validity.plain = bitmap.size();
      validity.checksum = checksum_xxh3_64(bitmap.data(), bitmap.size());
      c->sections.push_back(validity);
      c->section_sources.push_back(&bitmap);
    }
    // The count covers the donor's sections plus the optional bitmap.
    record.required_count = static_cast<uint32_t>(c->sections.size() - record.required_first);
    c->chunks.push_back(record);
  }
}

// A kept node's data extent: moved to keep its offset modulo 64, with every
// required section and non-empty block extent moved alike. A node with no
// required section and no data bytes takes an empty extent right after its
// directory block, as the writer places one.
Status place_kept_data(const v3::ColumnNode& node, const std::vector<uint8_t>& roles, PatchColumn* c, uint64_t* v) {
  // Only sections that some chunk names as required count here; the bits come from entry_roles.
  bool has_required = false;
  for (uint8_t role : roles) has_required |= (role & 1) != 0;
  const uint64_t old = node.summary.data_offset;
  const uint64_t length = node.summary.data_length;
  // The empty case leaves *v unchanged, so the next region follows the directory directly;
  // write_file recognises it by data_start equal to the output size and copies nothing.
  if (!has_required && length == 0) {
    c->data = chunk::Extent{*v, 0};
    c->data_start = *v;
    return Status();
  }
  // Example: with *v = 1000 and old = 130, the remainders modulo 64 are 40 and 2, so start = 1000
  // + 26 = 1026 and delta = 896. Keeping the remainder keeps every section and block inside the
  // extent aligned when one delta is added.
  const uint64_t start = congruent_at_or_after(*v, old);
  const uint64_t delta = start - old;  // wraps when the extent moves down
  for (size_t i = 0; i < c->sections.size(); ++i) {
    // Only required sections move here; index sections move in lay_out's second pass, and sections
    // no chunk names keep their old offsets.
    if (roles[i] & 1) c->sections[i].offset += delta;
  }
  for (chunk::Extent& block : c->blocks) {
    if (block.length != 0) block.offset += delta;
  }
  c->data = chunk::Extent{start, length};
  c->data_start = start;
  *v = start;
  return advance(v, length);
}

// An added column's sections one after another, each at a multiple of 64;
// the block extents cover only sections that store bytes.
Status place_added_data(uint32_t block_row_groups, PatchColumn* c, uint64_t* v) {
  // Used when there are no sections at all: the data extent then becomes empty right after the
  // directory and *v is never aligned.
  const uint64_t directory_end = *v;
  bool any = false;
  for (size_t r = 0; r < c->chunks.size(); ++r) {
    const ChunkRecord& record = c->chunks[r];
    // Row group r belongs to block r / block_row_groups; with block_row_groups = 4, row groups 0
    // to 3 share block 0.
    chunk::Extent& block = c->blocks[r / block_row_groups];
    for (uint32_t k = 0; k < record.required_count; ++k) {
      SectionEntry& entry = c->sections[record.required_first + k];
      // Every section, even an empty one, gets an aligned offset, and the first of them starts the
      // data extent.
      TOVIK_RETURN_IF_ERROR(align(v));
      entry.offset = *v;
      if (!any) c->data.offset = *v;
      any = true;
      if (entry.stored > 0) {
        // A block's extent runs from its first section with stored bytes to the end of its last
        // such section, so zero-byte sections never open or extend it.
        if (block.length == 0) block.offset = *v;
        block.length = *v + entry.stored - block.offset;
      }
      TOVIK_RETURN_IF_ERROR(advance(v, entry.stored));
    }
  }
  if (!any) {
    c->data = chunk::Extent{directory_end, 0};
  } else {
    // The data extent spans from the first section's offset to the end of the last, padding
    // included.
    c->data.length = *v - c->data.offset;
  }
  c->data_start = c->data.offset;
  return Status();
}

// Places every byte range of the result before anything is written: for each node in order, its
// directory at the running offset and then its data; after all nodes, the index extents of kept
// nodes in the same order; and the footer where the last region ends. Directories are encoded only
// after this, since they record the section offsets set here.
Status lay_out(const PatchInput& input, const std::vector<DonorColumn>& donors, std::vector<PatchColumn>* nodes,
               uint64_t* footer_offset) {
  const uint32_t row_groups = static_cast<uint32_t>(input.state.row_groups.size());
  const uint32_t block_row_groups = input.state.header.block_row_groups;
  const uint32_t blocks = v3::block_count(row_groups, block_row_groups);
  uint64_t v = v3::kDataRegionStart;
  for (PatchColumn& c : *nodes) {
    // Added columns get their chunks and one empty block extent per block here, before their
    // directory size can be computed.
    if (c.donor >= 0) {
      build_added_chunks(input, donors[static_cast<size_t>(c.donor)], &c);
      c.blocks.assign(blocks, chunk::Extent{});
    }
    // Checked before the cast below so that a section count above 32 bits cannot be truncated into
    // a small directory size.
    if (c.sections.size() > 0xFFFFFFFFull) {
      return malformed("patch_columns: column '" + c.name + "' directory block exceeds the 32-bit length");
    }
    const uint64_t directory =
        v3::directory_bytes(static_cast<uint32_t>(c.chunks.size()), static_cast<uint32_t>(c.sections.size()));
    if (directory > kMaxDirectoryBytes) {
      return malformed("patch_columns: column '" + c.name + "' directory block exceeds the 32-bit length");
    }
    // The directory is not aligned: it starts wherever the previous column's data ended.
    c.directory_offset = v;
    c.directory_length = static_cast<uint32_t>(directory);
    TOVIK_RETURN_IF_ERROR(advance(&v, directory));
    // Kept nodes move their original data extent as a whole; added nodes pack their sections one
    // by one.
    TOVIK_RETURN_IF_ERROR(
        c.source_node >= 0 ? place_kept_data(input.state.nodes[static_cast<size_t>(c.source_node)],
                                             entry_roles(input.state.nodes[static_cast<size_t>(c.source_node)]), &c, &v)
                           : place_added_data(block_row_groups, &c, &v));
  }
  // Index extents go after all data extents, each keeping its old offset modulo 64 and shifting
  // its index sections by one delta, as place_kept_data does for data.
  for (PatchColumn& c : *nodes) {
    if (c.source_node < 0) continue;
    const v3::ColumnNode& node = input.state.nodes[static_cast<size_t>(c.source_node)];
    const uint64_t old = node.summary.index_offset;
    const uint64_t length = node.summary.index_length;
    // A kept node with no index bytes leaves c.index and v unchanged.
    if (length == 0) continue;
    const uint64_t start = congruent_at_or_after(v, old);
    const uint64_t delta = start - old;
    const std::vector<uint8_t> roles = entry_roles(node);
    for (size_t i = 0; i < c.sections.size(); ++i) {
      if (roles[i] & 2) c.sections[i].offset += delta;
    }
    c.index = chunk::Extent{start, length};
    c.index_start = start;
    v = start;
    TOVIK_RETURN_IF_ERROR(advance(&v, length));
  }
  *footer_offset = v;
  return Status();
}

// The result's schema: the kept trees under their result names, then one
// entry per donor; and the cluster keys, renumbered, up to the first that
// names a dropped column.
void fill_schema_and_keys(const PatchInput& input, const std::vector<bool>& kept, const std::vector<std::string>& names,
                          const std::vector<DonorColumn>& donors, v3::Footer* footer) {
  // -1 marks a dropped top-level column; kept ones map to their position in the result.
  std::vector<int64_t> new_ordinal(input.schema.size(), -1);
  for (size_t i = 0; i < input.schema.size(); ++i) {
    if (!kept[i]) continue;
    new_ordinal[i] = static_cast<int64_t>(footer->schema.size());
    footer->schema.push_back(input.schema[i]);
    // names lists the kept columns first, in input order, so the position just filled is also that
    // column's index in names.
    footer->schema.back().name = names[footer->schema.size() - 1];
  }
  for (const DonorColumn& donor : donors) footer->schema.push_back(donor.schema);
  // Keys stop at the first one that names a dropped column, since an order by later keys holds
  // only within ties of the dropped one; later keys on kept columns are left out too.
  for (const SortKey& key : input.metadata.cluster_keys) {
    if (new_ordinal[key.column] < 0) break;  // the footer check put every key below the column count
    SortKey moved = key;
    moved.column = static_cast<uint32_t>(new_ordinal[key.column]);
    footer->cluster_keys.push_back(moved);
  }
}

// Builds the result footer from the input's header, writer tag and row groups, changing only the
// data region length, with one footer node per PatchColumn in the order of nodes. It needs each
// directory checksum, so it runs after the directories are encoded.
Status build_footer(const PatchInput& input, const std::vector<bool>& kept, const std::vector<std::string>& names,
                    const std::vector<DonorColumn>& donors, const std::vector<PatchColumn>& nodes,
                    uint64_t footer_offset, std::vector<uint8_t>* out) {
  const v3::ReaderState& state = input.state;
  v3::Footer footer;
  footer.header = state.header;
  // The data region spans from kDataRegionStart to where the footer begins.
  footer.header.data_region_length = footer_offset - v3::kDataRegionStart;
  footer.writer_tag = input.metadata.writer_tag;
  footer.row_groups = state.row_groups;
  fill_schema_and_keys(input, kept, names, donors, &footer);
  footer.nodes.resize(nodes.size());
  for (size_t o = 0; o < nodes.size(); ++o) {
    const PatchColumn& c = nodes[o];
    v3::FooterNode& node = footer.nodes[o];
    node.summary.directory_offset = c.directory_offset;
    node.summary.directory_length = c.directory_length;
    node.summary.directory_checksum = c.directory_checksum;
    node.summary.data_offset = c.data.offset;
    node.summary.data_length = c.data.length;
    node.summary.index_offset = c.index.offset;
    node.summary.index_length = c.index.length;
    for (const chunk::Extent& block : c.blocks) node.blocks.push_back(v3::BlockExtent{block.offset, block.length});
    node.sketch = c.sketch;
    node.statistics = c.statistics;
  }
  out->clear();
  if (Status s = v3::encode_footer(footer, out); !s.ok()) return Status(s.code, "patch_columns: " + s.message);
  return Status();
}

// Appends zeros up to `offset`; false when the output already passed it.
bool pad_to(std::vector<uint8_t>* out, uint64_t offset) {
  // A false result means the layout put a region before bytes already written; write_file reports
  // this as an internal error.
  if (out->size() > offset) return false;
  out->insert(out->end(), static_cast<size_t>(offset - out->size()), uint8_t{0});
  return true;
}

// Appends the input's extent [offset, offset + length) to *out and checks
// the checksum of every section of `roles` & `role` over the bytes as
// copied, each right after its copy while its bytes are likely still in
// cache; a section that overlaps an earlier one is checked at the end.
Status copy_checked(const PatchInput& input, const v3::ColumnNode& node, const std::vector<uint8_t>& roles,
                    uint8_t role, uint64_t offset, uint64_t length, std::vector<uint8_t>* out) {
  // Only entries whose role bits include `role` are checked: 1 for the data extent, 2 for the
  // index extent.
  std::vector<const SectionEntry*> sections;
  for (size_t i = 0; i < node.sections.size(); ++i) {
    if (roles[i] & role) sections.push_back(&node.sections[i]);
  }
  // Sorting by offset lets one forward pass copy gaps and sections in order; stable_sort keeps
  // entry order among equal offsets, so the second of two sections at one offset is deferred.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const SectionEntry* a, const SectionEntry* b) { return a->offset < b->offset; });
  const uint8_t* src = input.bytes;
  const size_t base = out->size();
  auto append = [&](uint64_t from, uint64_t to) { out->insert(out->end(), src + from, src + to); };
  auto mismatch = [&](const SectionEntry& e, uint64_t computed) {
    return format_status(StatusCode::ChecksumMismatch,
                         "patch_columns: column '%s': section kind %u fails its checksum (recorded %llu, computed "
                         "%llu)",
                         node.name.c_str(), unsigned{e.kind}, static_cast<ull>(e.checksum), static_cast<ull>(computed));
  };
  std::vector<const SectionEntry*> later;
  uint64_t pos = offset;
  // The directory check put every such section inside the extent.
  for (const SectionEntry* e : sections) {
    // Example: with sections at [0, 100) and [50, 80), pos is 100 after the first, so the second
    // is deferred and checked once the whole extent is in *out.
    if (e->offset < pos) {
      later.push_back(e);
      continue;
    }
    append(pos, e->offset);
    const size_t at = out->size();
    append(e->offset, e->offset + e->stored);
    const uint64_t computed = checksum_xxh3_64(out->data() + at, static_cast<size_t>(e->stored));
    if (computed != e->checksum) return mismatch(*e, computed);
    pos = e->offset + e->stored;
  }
  append(pos, offset + length);
  for (const SectionEntry* e : later) {
    // An input offset inside the extent maps to base plus its distance from the extent's start.
    const uint8_t* copied = out->data() + base + (e->offset - offset);
    const uint64_t computed = checksum_xxh3_64(copied, static_cast<size_t>(e->stored));
    if (computed != e->checksum) return mismatch(*e, computed);
  }
  return Status();
}

// Writes regions in exactly the order lay_out placed them: head, then each node's directory and
// data, then kept nodes' index extents, then footer and tail. Each start is compared with the
// output size, so any disagreement with the layout returns `internal` instead of writing bytes at
// the wrong place.
Status write_file(const PatchInput& input, const std::vector<PatchColumn>& nodes, uint64_t footer_offset,
                  const std::vector<std::vector<uint8_t>>& directories, const std::vector<uint8_t>& footer,
                  std::vector<uint8_t>* out) {
  const Status internal =
      malformed("patch_columns: internal \xE2\x80\x94 the regions do not end where the layout put the footer");
  out->clear();
  // The planned result is footer_offset plus the footer and tail, so reserving at least that keeps
  // appends from reallocating during the copy.
  out->reserve(std::max<uint64_t>(input.size, footer_offset + footer.size() + kFileTailBytes));
  out->resize(kFileHeadBytes);
  // The head is decoded from the input and encoded again into the first kFileHeadBytes.
  encode_file_head(decode_file_head(input.bytes), out->data());
  for (size_t o = 0; o < nodes.size(); ++o) {
    const PatchColumn& c = nodes[o];
    if (out->size() != c.directory_offset) return internal;
    out->insert(out->end(), directories[o].begin(), directories[o].end());
    if (c.source_node >= 0) {
      const v3::ColumnNode& node = input.state.nodes[static_cast<size_t>(c.source_node)];
      // The empty extent that place_kept_data put right after the directory needs no copy.
      if (c.data.length == 0 && c.data_start == out->size()) continue;
      if (!pad_to(out, c.data_start)) return internal;
      // The whole original data extent is copied, including bytes no chunk names, so offsets
      // inside it keep their distance from the extent's start.
      if (Status s =
              copy_checked(input, node, entry_roles(node), 1, node.summary.data_offset, node.summary.data_length, out);
          !s.ok()) {
        return s;
      }
    } else {
      for (size_t i = 0; i < c.sections.size(); ++i) {
        // Padding brings each added section to the aligned offset place_added_data gave it.
        if (!pad_to(out, c.sections[i].offset)) return internal;
        out->insert(out->end(), c.section_sources[i]->begin(), c.section_sources[i]->end());
      }
    }
  }
  for (const PatchColumn& c : nodes) {
    if (c.source_node < 0 || c.index.length == 0) continue;
    const v3::ColumnNode& node = input.state.nodes[static_cast<size_t>(c.source_node)];
    if (!pad_to(out, c.index_start)) return internal;
    if (Status s =
            copy_checked(input, node, entry_roles(node), 2, node.summary.index_offset, node.summary.index_length, out);
        !s.ok()) {
      return s;
    }
  }
  if (out->size() != footer_offset) return internal;
  out->insert(out->end(), footer.begin(), footer.end());
  // The tail is the input's own, with only the footer length and checksum replaced.
  FileTail tail = input.tail;
  tail.footer_length = static_cast<uint32_t>(footer.size());
  tail.footer_checksum = checksum_xxh3_64(footer.data(), footer.size());
  const size_t at = out->size();
  out->resize(at + kFileTailBytes);
  encode_file_tail(tail, out->data() + at);
  return Status();
}

Status patch(const uint8_t* file, size_t size, const std::vector<std::string>& drop,
             const std::vector<std::pair<std::string, std::string>>& renames,
             const std::vector<std::vector<uint8_t>>& donor_files, std::vector<uint8_t>* out) {
  // Donors are checked before the input is opened, and the vector is sized once because added
  // columns keep pointers into each DonorColumn's bytes until write_file.
  std::vector<DonorColumn> donors(donor_files.size());
  for (size_t k = 0; k < donor_files.size(); ++k) {
    TOVIK_RETURN_IF_ERROR(accept_donor(donor_files[k].data(), donor_files[k].size(), &donors[k]));
  }
  PatchInput input;
  TOVIK_RETURN_IF_ERROR(open_patch_input(file, size, "file", &input));

  std::vector<bool> kept;
  std::vector<std::string> names;
  TOVIK_RETURN_IF_ERROR(select_columns(input, drop, renames, donors, &kept, &names));

  std::vector<PatchColumn> nodes;
  for (size_t i = 0; i < kept.size(); ++i) {
    // copy_column_node appends each kept tree in pre-order, so a column's descendants follow it
    // directly, and donors come after every kept tree, matching the result's schema order.
    if (kept[i]) copy_column_node(input, input.state.top_level[i], &nodes);
  }
  for (size_t k = 0; k < donors.size(); ++k) {
    nodes.push_back(added_column(donors[k], static_cast<int32_t>(k), input.state.row_groups.size()));
  }
  uint64_t footer_offset = 0;
  TOVIK_RETURN_IF_ERROR(lay_out(input, donors, &nodes, &footer_offset));

  std::vector<std::vector<uint8_t>> directories(nodes.size());
  for (size_t o = 0; o < nodes.size(); ++o) {
    // Each directory is encoded with the offsets lay_out assigned and numbered by its position;
    // its checksum goes into the footer, so this must precede build_footer.
    v3::encode_directory(static_cast<uint32_t>(o), nodes[o].chunks, nodes[o].sections, {}, &directories[o]);
    nodes[o].directory_checksum = checksum_xxh3_64(directories[o].data(), directories[o].size());
  }
  std::vector<uint8_t> footer;
  TOVIK_RETURN_IF_ERROR(build_footer(input, kept, names, donors, nodes, footer_offset, &footer));
  TOVIK_RETURN_IF_ERROR(write_file(input, nodes, footer_offset, directories, footer, out));

  // What was written must open as a reader opens it; anything the input let
  // through that the result cannot carry is refused here, not handed on.
  PatchInput result;
  if (Status s = open_patch_input(out->data(), out->size(), "result", &result); !s.ok()) {
    out->clear();
    return Status(s.code, "patch_columns: the patched file does not open: " + s.message);
  }
  return Status();
}

}  // namespace

// Checks a whole v3 buffer: size, head and tail magic, versions, footer length and checksum, the
// envelope, the parsed footer, every node's directory and the schema trees. On success only the
// footer bytes are copied; out refers to file for everything else, so the buffer must outlive out.
Status open_patch_input(const uint8_t* file, size_t size, const char* label, PatchInput* out) {
  if (size < kMinFileBytes) return Status(StatusCode::Truncated, prefixed(label, " is too small to be a tovik file"));
  const FileHead head = decode_file_head(file);
  const FileTail tail = decode_file_tail(file + size - kFileTailBytes);
  if (std::memcmp(head.magic, kFileMagic, kFileMagicBytes) != 0 ||
      std::memcmp(tail.magic, kFileMagic, kFileMagicBytes) != 0) {
    return Status(StatusCode::NotTovik, prefixed(label, " is not a tovik file"));
  }
  if (head.version != v3::kLayoutVersion || tail.version != v3::kLayoutVersion) {
    return Status(StatusCode::UnsupportedVersion,
                  prefixed(label, " is v") + std::to_string(tail.version) + "; this build patches only v" +
                      std::to_string(v3::kLayoutVersion) +
                      " \xE2\x80\x94 migrate the file forward first (tovik::migrate_file)");
  }
  if (tail.footer_length > size - kEnvelopeBytes) {
    return Status(StatusCode::Truncated, prefixed(label, " footer runs past its head"));
  }
  // The footer ends where the tail begins.
  const size_t footer_offset = size - kFileTailBytes - tail.footer_length;
  out->footer.assign(file + footer_offset, file + size - kFileTailBytes);
  if (checksum_xxh3_64(out->footer.data(), out->footer.size()) != tail.footer_checksum) {
    return Status(StatusCode::ChecksumMismatch, prefixed(label, " footer checksum mismatch"));
  }
  // The result carries the head and the tail over, so they are held to
  // every rule a reader holds them to.
  TOVIK_RETURN_IF_ERROR(check_envelope(file, size, nullptr, nullptr, nullptr));
  if (Status s = v3::parse_footer(out->footer.data(), out->footer.size(), footer_offset, &out->metadata, &out->state);
      !s.ok()) {
    return s;
  }
  for (uint32_t n = 0; n < out->state.nodes.size(); ++n) {
    // The footer check put every directory block inside the data region.
    const v3::ColumnSummary summary = out->state.nodes[n].summary;
    // attach_directory reads each node's directory in place within file.
    if (Status s = v3::attach_directory(&out->state, n, file + summary.directory_offset, summary.directory_length);
        !s.ok()) {
      return s;
    }
  }
  footer::Cursor cursor(out->footer.data(), out->footer.size());
  const v3::FooterHeader& header = out->state.header;
  // The schema trees follow the fixed header, the writer tag and the row group entries, so the
  // cursor skips those; one tree is then parsed per top-level column.
  cursor.skip(v3::FooterHeader::kBytes + uint64_t{header.writer_tag_length} +
              v3::RowGroupEntry::kBytes * uint64_t{header.row_groups});
  out->schema.assign(header.columns, footer::ParsedSchema{});
  for (footer::ParsedSchema& tree : out->schema) {
    TOVIK_RETURN_IF_ERROR(footer::parse_schema(&cursor, &tree, 0));
  }
  // bytes keeps pointing at the caller's buffer; copy_checked later reads kept extents from it.
  out->bytes = file;
  out->size = size;
  out->tail = tail;
  return Status();
}

// Flattens the tree under node in pre-order, recording child_count so the flat order can be read
// back as a tree; the offsets copied here are the input's until lay_out moves them.
void copy_column_node(const PatchInput& input, uint32_t node, std::vector<PatchColumn>* out) {
  const v3::ColumnNode& n = input.state.nodes[node];
  PatchColumn c;
  c.source_node = static_cast<int32_t>(node);
  c.name = n.name;
  c.child_count = static_cast<uint32_t>(n.children.size());
  c.chunks = n.chunks;
  c.sections = n.sections;
  c.blocks = n.blocks;
  c.sketch = n.sketch;
  c.statistics = n.statistics;
  out->push_back(std::move(c));
  for (uint32_t child : n.children) copy_column_node(input, child, out);
}

// Rejects null buffers and a call that changes nothing, then runs patch under
// zarnel::run_or_release.
Status patch_columns(const uint8_t* file, size_t size, const std::vector<std::string>& drop,
                     const std::vector<std::pair<std::string, std::string>>& renames,
                     const std::vector<std::vector<uint8_t>>& donors, std::vector<uint8_t>* out) {
  if (file == nullptr || out == nullptr) return malformed("patch_columns: null file or output");
  if (drop.empty() && renames.empty() && donors.empty()) return malformed("patch_columns: no changes to make");
  // *out is cleared before anything is written to it: a patch that ran out
  // of memory while memory was kept between calls runs once more after all
  // of it went back (zarnel/kept_memory.h).
  return zarnel::run_or_release(
      [&] {
        // An allocation failure anywhere in patch becomes an OutOfMemory status instead of an
        // exception leaving this function.
        try {
          return patch(file, size, drop, renames, donors, out);
        } catch (const std::bad_alloc&) {
          return Status(StatusCode::OutOfMemory, "patch_columns: out of memory");
        }
      },
      ran_out_of_memory);
}

}  // namespace tovik
