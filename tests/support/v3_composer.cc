/*
 * Builds a version-3 file image from a FileSpec and keeps every record it wrote in structured
 * form, so a test can edit them and re-encode. compose flattens the column trees into one node
 * list, pads each node's chunks with identity chunks and builds its directory image. It then lays
 * out the bytes: a zero head region, then per node a reserved directory block followed by its
 * required sections, then every node's index sections, and finally the footer offset. It fills the
 * footer image, and then reseal_directories and assemble write checksums, the head, the directory
 * blocks, the footer and the tail.
 */
#include "tests/support/v3_composer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/encoding/codecs.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/v3_directory.h"

namespace tovik::test {

namespace {

// Pre-order walk: a node's position here is its index n in the directory, summary, statistics and
// schema lists alike. The pointers stay valid because the spec is const for the whole of compose.
void flatten(const NodeSpec& node, std::vector<const NodeSpec*>* out) {
  out->push_back(&node);
  for (const NodeSpec& child : node.children) flatten(child, out);
}

// A chunk with no sections whose length and data_length are both the row group's rows, selected by
// identity.
ChunkSpec identity_chunk(uint64_t rows) {
  ChunkSpec chunk;
  chunk.record.length = static_cast<uint32_t>(rows);
  chunk.record.data_length = static_cast<uint32_t>(rows);
  chunk.record.vector_flags = SEL_IDENTITY;
  chunk.record.selection_kind = 1;
  return chunk;
}

// [first, end) of the sections placed so far, tracked while laying out.
struct Span {
  bool any = false;
  uint64_t first = 0;
  uint64_t end = 0;
  // first is set only by the first call, and end is always the last added section's end, so calls
  // must come in rising offset order, as appending guarantees. Example: add(64, 10) then add(128,
  // 0) gives [64, 128).
  void add(uint64_t offset, uint64_t length) {
    if (!any) first = offset;
    any = true;
    end = offset + length;
  }
};

// Places one chunk's slice of sections, each after zero fill to the next
// multiple of 64, records their offsets in entries [first, ...), and widens
// `all` over every section and `stored` (when given) over those with bytes.
void place_slice(std::vector<uint8_t>* file, const std::vector<SectionSpec>& sections, uint32_t first,
                 std::vector<SectionEntry>* entries, Span* all, Span* stored) {
  for (size_t j = 0; j < sections.size(); ++j) {
    const SectionSpec& s = sections[j];
    uint64_t at = 0;
    // The file's current size is the cursor; after a 70-byte file the next section starts at 128,
    // and the resize zero-fills the gap.
    v3::align_section(file->size(), &at);
    file->resize(at, 0);
    file->insert(file->end(), s.stored.begin(), s.stored.end());
    (*entries)[first + j].offset = at;
    all->add(at, s.stored.size());
    // Empty sections widen `all` but not `stored`, so a block extent never starts or ends on a
    // section with no bytes.
    if (stored != nullptr && !s.stored.empty()) stored->add(at, s.stored.size());
  }
}

template <typename R>
void put(std::vector<uint8_t>* out, const R& record) {
  append_record(out, record);
}

}  // namespace

// offset is left at its default here; place_slice sets it once the section is placed. The sizes
// chain by default: stored 40 bytes, encoded unset and plain 100 give stored 40, encoded 40, plain
// 100.
SectionEntry entry_for(const SectionSpec& s) {
  SectionEntry e;
  e.kind = s.kind;
  e.encoding = s.encoding;
  e.codec = s.codec;
  e.reserved = s.reserved;
  e.stored = s.stored.size();
  e.encoded = s.encoded.value_or(s.stored.size());
  e.plain = s.plain.value_or(e.encoded);
  e.checksum = checksum_xxh3_64(s.stored.data(), s.stored.size());
  return e;
}

Composition compose(const FileSpec& spec) {
  const uint32_t row_groups = static_cast<uint32_t>(spec.row_counts.size());
  const uint32_t per_block = spec.block_row_groups;
  // per_block divides the row-group index below, so 0 is rejected before anything is built.
  if (per_block == 0) throw std::invalid_argument("a block of 0 row groups cannot be laid out");
  std::vector<const NodeSpec*> nodes;
  for (const NodeSpec& column : spec.columns) flatten(column, &nodes);

  // Every node's chunks, padded to the row-group count, with their slices.
  std::vector<std::vector<ChunkSpec>> chunks(nodes.size());
  Composition c;
  c.directories.resize(nodes.size());
  for (size_t n = 0; n < nodes.size(); ++n) {
    if (nodes[n]->chunks.size() > row_groups) throw std::invalid_argument("more chunks than row groups");
    if (nodes[n]->statistics.size() > row_groups) throw std::invalid_argument("more statistics than row groups");
    chunks[n] = nodes[n]->chunks;
    // Only trailing chunks are padded, each sized by its own row group's row count.
    for (uint32_t r = static_cast<uint32_t>(chunks[n].size()); r < row_groups; ++r) {
      chunks[n].push_back(identity_chunk(spec.row_counts[r]));
    }
    DirectoryImage& dir = c.directories[n];
    dir.header.node = static_cast<uint32_t>(n);
    dir.header.chunks = row_groups;
    for (ChunkSpec& chunk : chunks[n]) {
      ChunkRecord record = chunk.record;
      // Slices index into one section list per node, with each chunk's required then index
      // entries. Example: chunk 0 with 2 required and 1 index, then chunk 1 gets required_first 3.
      record.required_first = static_cast<uint32_t>(dir.sections.size());
      record.required_count = static_cast<uint32_t>(chunk.required.size());
      for (const SectionSpec& s : chunk.required) dir.sections.push_back(entry_for(s));
      record.index_first = static_cast<uint32_t>(dir.sections.size());
      record.index_count = static_cast<uint32_t>(chunk.index.size());
      for (const SectionSpec& s : chunk.index) dir.sections.push_back(entry_for(s));
      dir.chunks.push_back(record);
    }
    dir.header.sections = static_cast<uint32_t>(dir.sections.size());
  }

  // Data runs: each node's directory block, then its required sections.
  std::vector<uint8_t> file(v3::kDataRegionStart, 0);
  FooterImage& image = c.image;
  image.summaries.resize(nodes.size());
  const uint32_t blocks = v3::block_count(row_groups, per_block);
  for (size_t n = 0; n < nodes.size(); ++n) {
    DirectoryImage& dir = c.directories[n];
    v3::ColumnSummary& summary = image.summaries[n].summary;
    // The directory sits unaligned at the current end and is zero-filled here, because its entries
    // need offsets that are only known after the sections are placed.
    summary.directory_offset = file.size();
    summary.directory_length = static_cast<uint32_t>(v3::directory_bytes(dir.header.chunks, dir.header.sections));
    file.resize(file.size() + summary.directory_length, 0);  // filled in below

    Span data;
    std::vector<Span> block_spans(blocks);
    for (uint32_t r = 0; r < row_groups; ++r) {
      // Row group r falls in block r / per_block; with per_block 2, row group 3 widens block 1.
      place_slice(&file, chunks[n][r].required, dir.chunks[r].required_first, &dir.sections, &data,
                  &block_spans[r / per_block]);
    }
    // A node with no section bytes gets a zero-length data run pointing just past its directory
    // block.
    summary.data_offset = data.any ? data.first : summary.directory_offset + summary.directory_length;
    summary.data_length = data.any ? data.end - data.first : 0;
    for (const Span& span : block_spans) {
      // A block whose sections are all empty gets the extent {0, 0}.
      image.summaries[n].blocks.push_back(span.any ? v3::BlockExtent{span.first, span.end - span.first}
                                                   : v3::BlockExtent{0, 0});
    }
  }
  // The index run: every node's index sections, after the last data run.
  for (size_t n = 0; n < nodes.size(); ++n) {
    // A second pass over the nodes, so every index section lands after every node's data run.
    DirectoryImage& dir = c.directories[n];
    Span index;
    for (uint32_t r = 0; r < row_groups; ++r) {
      place_slice(&file, chunks[n][r].index, dir.chunks[r].index_first, &dir.sections, &index, nullptr);
    }
    v3::ColumnSummary& summary = image.summaries[n].summary;
    // Without index bytes, offset and length are both 0.
    summary.index_offset = index.any ? index.first : 0;
    summary.index_length = index.any ? index.end - index.first : 0;
  }
  // The footer goes right after the last placed byte, with no alignment.
  c.footer_offset = file.size();

  // The rest of each summary, the sketches and the statistics.
  image.statistics.resize(nodes.size());
  for (size_t n = 0; n < nodes.size(); ++n) {
    const NodeSpec& node = *nodes[n];
    SummaryRecord& rec = image.summaries[n];
    rec.summary.blocks = blocks;
    rec.summary.children = static_cast<uint32_t>(node.children.size());
    rec.sketch.hash_family = node.sketch.hash_family;
    rec.sketch.k = static_cast<uint16_t>(node.sketch.k);
    rec.sketch.count = static_cast<uint32_t>(node.sketch.hashes.size());
    rec.hashes = node.sketch.hashes;
    for (uint32_t r = 0; r < row_groups; ++r) {
      StatisticsRecord stats;
      // A statistics entry that is missing or nullopt stays length 0 with no bytes; an empty
      // vector also gives length 0.
      if (r < node.statistics.size() && node.statistics[r]) {
        stats.bytes = *node.statistics[r];
        stats.length = static_cast<uint32_t>(stats.bytes.size());
      }
      image.statistics[n].push_back(std::move(stats));
    }
    SchemaRecord entry;
    entry.entry.field_id = node.field_id;
    entry.entry.name_length = static_cast<uint32_t>(node.name.size());
    entry.entry.type = node.type;
    entry.entry.has_logical = node.has_logical ? 1 : 0;
    entry.entry.child_count = static_cast<uint32_t>(node.children.size());
    entry.name = node.name;
    entry.logical = node.logical;
    image.schema.push_back(entry);
  }

  uint64_t rows = 0;
  for (uint32_t r = 0; r < row_groups; ++r) {
    // Each entry is {rows, first row}, a running sum: counts {3, 5} give {3, 0} and {5, 3}, with a
    // total of 8.
    image.row_groups.push_back(v3::RowGroupEntry{spec.row_counts[r], rows});
    rows += spec.row_counts[r];
  }
  v3::FooterHeader& header = image.header;
  header.row_count = rows;
  header.row_groups = row_groups;
  // Counts top-level columns, not the flattened nodes.
  header.columns = static_cast<uint32_t>(spec.columns.size());
  header.file_uuid = spec.file_uuid;
  header.created_at_unix_us = spec.created_at_unix_us;
  header.writer_tag_length = static_cast<uint32_t>(spec.writer_tag.size());
  header.block_row_groups = per_block;
  header.data_region_length = c.footer_offset - v3::kDataRegionStart;
  image.writer_tag = spec.writer_tag;
  image.cluster_header = v3::cluster_spec_header(static_cast<uint16_t>(spec.cluster_keys.size()));
  image.cluster_keys = spec.cluster_keys;

  c.file = std::move(file);
  // Directory checksums live in the footer's summaries, so they must be computed before assemble
  // encodes the footer.
  reseal_directories(&c);
  assemble(&c);
  return c;
}

std::vector<uint8_t> encode_footer(const FooterImage& image) {
  std::vector<uint8_t> out;
  // Records go out in footer order; the writer tag, names and statistics bytes are written raw,
  // with their length fields taken from the records as they stand.
  put(&out, image.header);
  out.insert(out.end(), image.writer_tag.begin(), image.writer_tag.end());
  for (const v3::RowGroupEntry& e : image.row_groups) put(&out, e);
  for (const SchemaRecord& s : image.schema) {
    put(&out, s.entry);
    out.insert(out.end(), s.name.begin(), s.name.end());
    // The logical record is emitted only when has_logical is nonzero, whatever logical holds.
    if (s.entry.has_logical != 0) put(&out, s.logical);
  }
  ByteWriter(&out).put_u32(image.cluster_header);
  for (const SortKey& k : image.cluster_keys) put(&out, k);
  for (const SummaryRecord& s : image.summaries) {
    put(&out, s.summary);
    for (const v3::BlockExtent& b : s.blocks) put(&out, b);
    put(&out, s.sketch);
    for (uint64_t h : s.hashes) ByteWriter(&out).put_u64(h);
  }
  for (const auto& node : image.statistics) {
    for (const StatisticsRecord& r : node) {
      ByteWriter(&out).put_u32(r.length);
      out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
  }
  // trailing lets a test append arbitrary bytes after the statistics.
  out.insert(out.end(), image.trailing.begin(), image.trailing.end());
  return out;
}

std::vector<uint8_t> encode_directory(const DirectoryImage& directory) {
  std::vector<uint8_t> out;
  put(&out, directory.header);
  for (const ChunkRecord& r : directory.chunks) put(&out, r);
  for (const SectionEntry& e : directory.sections) {
    size_t at = out.size();
    // Each entry occupies exactly SectionEntry::kBytes, encoded in place.
    out.resize(at + SectionEntry::kBytes);
    e.encode(out.data() + at);
  }
  return out;
}

void reseal_directories(Composition* c) {
  for (size_t n = 0; n < c->directories.size(); ++n) {
    std::vector<uint8_t> bytes = encode_directory(c->directories[n]);
    // The checksum covers the encoded directory block, so it must be recomputed after any change
    // to a directory image.
    c->image.summaries[n].summary.directory_checksum = checksum_xxh3_64(bytes.data(), bytes.size());
  }
}

void assemble(Composition* c) {
  std::vector<uint8_t>& file = c->file;
  // Cutting back to footer_offset drops any earlier footer and tail, so assemble can be called
  // again after edits.
  file.resize(c->footer_offset, 0);
  FileHead head;
  std::memcpy(head.magic, kFileMagic, kFileMagicBytes);
  head.version = kWriteVersion;
  // The head overwrites the start of the zero head region.
  encode_file_head(head, file.data());
  for (size_t n = 0; n < c->directories.size(); ++n) {
    std::vector<uint8_t> bytes = encode_directory(c->directories[n]);
    const uint64_t at = c->image.summaries[n].summary.directory_offset;
    // A directory that grew past the file's end extends it here; the resize that follows cuts it
    // back to footer_offset again.
    if (at + bytes.size() > file.size()) file.resize(at + bytes.size(), 0);
    std::memcpy(file.data() + at, bytes.data(), bytes.size());
  }
  file.resize(c->footer_offset, 0);
  c->footer = encode_footer(c->image);
  file.insert(file.end(), c->footer.begin(), c->footer.end());
  const size_t tail_at = file.size();
  file.resize(tail_at + kFileTailBytes);
  FileTail tail;
  // The tail records the new footer's length and checksum, so the tail always matches the footer
  // just encoded.
  tail.footer_length = static_cast<uint32_t>(c->footer.size());
  tail.footer_checksum = checksum_xxh3_64(c->footer.data(), c->footer.size());
  tail.version = kWriteVersion;
  std::memcpy(tail.magic, kFileMagic, kFileMagicBytes);
  encode_file_tail(tail, file.data() + tail_at);
}

std::vector<uint8_t> int64_bytes(const std::vector<int64_t>& values) {
  std::vector<uint8_t> out;
  // Each value goes through ByteWriter::put_i64, one after another with no separator.
  for (int64_t v : values) ByteWriter(&out).put_i64(v);
  return out;
}

SectionSpec plain_section(uint16_t kind, std::vector<uint8_t> bytes) {
  SectionSpec s;
  s.kind = kind;
  s.stored = std::move(bytes);
  return s;
}

ChunkSpec int64_chunk(const std::vector<int64_t>& values) {
  // The chunk's length comes from values.size(), and its one data section holds the raw int64
  // bytes.
  ChunkSpec chunk = identity_chunk(values.size());
  chunk.required.push_back(plain_section(section_kind_value(SectionKind::kData), int64_bytes(values)));
  return chunk;
}

std::string printed(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Output longer than 1023 bytes is cut by vsnprintf, and the buffer always ends in a terminator.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

SectionSpec encoded_section(uint16_t kind, const std::vector<uint8_t>& plain, Encoding encoding, Codec codec,
                            size_t item_width) {
  SectionSpec s;
  s.kind = kind;
  std::vector<uint8_t> encoded;
  // An encoding is kept only when its preconditions hold and the encoder returns true. Example: 10
  // bytes with BITPACK fail 10 % 4, so the section stays PLAIN with encoding 0.
  const bool packed =
      (encoding == Encoding::BITPACK && plain.size() % 4 == 0 &&
       bitpack_encode_u32(reinterpret_cast<const uint32_t*>(plain.data()), static_cast<uint32_t>(plain.size() / 4),
                          &encoded)) ||
      (encoding == Encoding::DELTA_BITPACK && (item_width == 4 || item_width == 8) && plain.size() % item_width == 0 &&
       delta_bitpack_encode(plain.data(), static_cast<uint32_t>(plain.size() / item_width), item_width, &encoded));
  if (packed) {
    s.encoding = static_cast<uint8_t>(encoding);
  } else {
    encoded = plain;
  }
  std::vector<uint8_t> compressed;
  // zstd runs at level 3; the codec field is set only when the chosen encoder returns true.
  const bool shrunk = (codec == Codec::kZstd && zstd_encode(encoded.data(), encoded.size(), 3, &compressed)) ||
                      (codec == Codec::kLz4 && lz4_encode(encoded.data(), encoded.size(), &compressed));
  if (shrunk) {
    s.codec = static_cast<uint8_t>(codec);
    s.stored = std::move(compressed);
    // The encoded size is recorded only for a compressed section; otherwise it defaults to the
    // stored size.
    s.encoded = encoded.size();
  } else {
    s.stored = std::move(encoded);
  }
  s.plain = plain.size();
  return s;
}

Status open_composed(const Composition& c, FileMetadata* metadata, v3::ReaderState* state) {
  // The footer is parsed from the composition's own bytes at footer_offset; each directory is then
  // attached from the file at its summary's offset, and the first failing status is returned.
  Status s = v3::parse_footer(c.footer.data(), c.footer.size(), c.footer_offset, metadata, state);
  if (!s.ok()) return s;
  for (uint32_t n = 0; n < state->nodes.size(); ++n) {
    const v3::ColumnSummary& summary = state->nodes[n].summary;
    s = v3::attach_directory(state, n, c.file.data() + summary.directory_offset, summary.directory_length);
    if (!s.ok()) return s;
  }
  return Status();
}

}  // namespace tovik::test
