// Test-only composer of version-3 file images, independent of the writer.
//
// A FileSpec describes a file by its contents: row groups, and per column
// node its schema entry, one chunk per row group with that chunk's required
// and index sections (stored bytes and entry fields), its statistics records
// and its sketch. compose() lays it out region by region with the records of
// v3_layout.h, following the placement rules of the format (directory block
// unaligned, every section at a multiple of 64 with zero fill, index
// sections after every data run, footer right after the last byte, tail),
// and keeps every record it wrote in structured form, so that a test can
// change any field and re-encode (encode_footer, assemble).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v3_reader.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik::test {

// One section as stored.
struct SectionSpec {
  uint16_t kind = 1;
  uint8_t encoding = 0;
  uint8_t codec = 0;
  uint32_t reserved = 0;
  std::vector<uint8_t> stored;      // the bytes in the file
  std::optional<uint64_t> encoded;  // default: stored.size()
  std::optional<uint64_t> plain;    // default: the encoded size
};

// One column node in one row group. The composer fills the record's four
// slice fields; every other field is written as given.
struct ChunkSpec {
  ChunkRecord record;
  std::vector<SectionSpec> required;
  std::vector<SectionSpec> index;
};

struct NodeSpec {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = INT64;
  bool has_logical = false;
  LogicalType logical{};
  // One per row group. Missing trailing chunks are identity chunks of the
  // row group's rows without sections.
  std::vector<ChunkSpec> chunks;
  // Statistics record bytes per row group; a missing or empty entry is the
  // 4-byte length 0.
  std::vector<std::optional<std::vector<uint8_t>>> statistics;
  // Written as given: header {family, 0, k, hashes.size()} and the hashes.
  ColumnSketch sketch;
  std::vector<NodeSpec> children;
};

struct FileSpec {
  std::vector<uint64_t> row_counts{0};  // one per row group
  uint32_t block_row_groups = 1;
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<SortKey> cluster_keys;
  std::vector<NodeSpec> columns;
};

// The footer as records, in footer order; every per-node list is in
// column-node (pre-)order.
struct SchemaRecord {
  v3::SchemaEntry entry;
  std::string name;       // written as is; entry.name_length is not recomputed
  LogicalType logical{};  // written when entry.has_logical != 0
};
struct SummaryRecord {
  v3::ColumnSummary summary;
  std::vector<v3::BlockExtent> blocks;
  v3::SketchHeader sketch;
  std::vector<uint64_t> hashes;
};
struct StatisticsRecord {
  uint32_t length = 0;         // written as is
  std::vector<uint8_t> bytes;  // written as is
};
struct FooterImage {
  v3::FooterHeader header;
  std::string writer_tag;
  std::vector<v3::RowGroupEntry> row_groups;
  std::vector<SchemaRecord> schema;
  uint32_t cluster_header = 0;
  std::vector<SortKey> cluster_keys;
  std::vector<SummaryRecord> summaries;
  std::vector<std::vector<StatisticsRecord>> statistics;  // [node][row group]
  std::vector<uint8_t> trailing;                          // appended after the statistics
};

struct DirectoryImage {
  v3::DirectoryHeader header;
  std::vector<ChunkRecord> chunks;
  std::vector<SectionEntry> sections;
};

struct Composition {
  std::vector<uint8_t> file;  // head .. tail
  uint64_t footer_offset = 0;
  std::vector<uint8_t> footer;  // the footer's bytes, file[F, F + footer.size())
  FooterImage image;
  std::vector<DirectoryImage> directories;  // per node; summary i locates directory i
};

// Lays the file out. Throws std::invalid_argument when the description cannot be
// laid out (block_row_groups 0, more chunks than row groups, a statistics
// list longer than the row groups).
Composition compose(const FileSpec& spec);

std::vector<uint8_t> encode_footer(const FooterImage& image);
std::vector<uint8_t> encode_directory(const DirectoryImage& directory);

// Recomputes each summary's directory checksum from the directory images.
void reseal_directories(Composition* c);

// Rebuilds c->footer and c->file from the images: every directory block is
// re-encoded at its summary's offset (a block that grew overwrites what
// follows), the footer re-encoded at c->footer_offset, and a fresh tail
// (length and checksum of the new footer) appended.
void assemble(Composition* c);

// Conveniences.
std::vector<uint8_t> int64_bytes(const std::vector<int64_t>& values);
SectionSpec plain_section(uint16_t kind, std::vector<uint8_t> bytes);
// An identity chunk of `rows` INT64 values with one PLAIN data section.
ChunkSpec int64_chunk(const std::vector<int64_t>& values);

// printf into a string, for the messages that tests expect (cut at 1023
// bytes).
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The entry of a section as the composer writes it (offset 0): defaults
// applied, checksum of the stored bytes.
SectionEntry entry_for(const SectionSpec& s);

// A section of `plain` bytes stored as a writer would: in `encoding` when its
// encoder takes the bytes (BITPACK packs them as u32 values, DELTA_BITPACK as
// items of item_width bytes) and shrinks them, else PLAIN; then compressed
// with `codec` when that shrinks them, else without codec.
SectionSpec encoded_section(uint16_t kind, const std::vector<uint8_t>& plain, Encoding encoding = Encoding::PLAIN,
                            Codec codec = Codec::kNone, size_t item_width = 4);

// Parses the composition's footer into *metadata and *state and attaches
// every node's directory block from the file: what a whole-file reader holds
// once opened.
Status open_composed(const Composition& c, FileMetadata* metadata, v3::ReaderState* state);

}  // namespace tovik::test
