// Test-only builder of version-2 file images. Nothing in the library writes
// version 2, so this is the one source of such files: for reading them back,
// for migrating them, and for hostile-input tests.
//
// A version-2 file, all integers little-endian, all offsets absolute:
//
//   [0, 16)            head, version 2
//   from 16            per row group: its data region (sections, each placed
//                      at a multiple of 64 with zero fill) and, right after
//                      it, the row group's footer
//   [F, F + L)         the file footer
//   [F + L, F + L + 24) tail, version 2
//
// File footer: FileFooterHeader (56), writer tag, RowGroupEntry (56) per row
// group, the schema trees (20-byte entry, name, optional 12-byte descriptor,
// children), the cluster spec (u32 header, 8 bytes per key), then per row
// group, per column node in pre-order, a u32 length L and L statistics bytes.
//
// Row-group footer: RowGroupFooterHeader (48), writer tag, the column-entry
// trees in pre-order (80-byte entry, name, optional descriptor, children),
// SectionEntry (48) per section, then per column node in pre-order its
// statistics record of statistics_length bytes (no length prefix).
//
// The builder encodes every record field by field from these tables on its
// own, independent of the reader. build() keeps every record it wrote in
// structured form so that a test can change any field and assemble() the
// file again.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/v3_composer.h"
#include "tovik/src/format/metadata.h"
#include "tovik/src/format/v3_layout.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v2_reader.h"
#include "zarnel/vector.h"

namespace tovik::test::v2 {

inline constexpr uint64_t kSectionAlignment = 64;

// ---------------------------------------------------------------- records
//
// The builder fills the reader's decoded records (every field, never-read
// ones included) and encodes them on its own, field by field in table order.

using tovik::v2::FileFooterHeader;
using tovik::v2::RowGroupEntry;
using tovik::v2::RowGroupFooterHeader;

// A schema entry with its name and descriptor, written as given.
struct SchemaRecord : v3::SchemaEntry {
  std::string name;
  LogicalType logical{};  // written when has_logical != 0
};

// A column entry with its name and descriptor, written as given.
struct ColumnEntryRecord : tovik::v2::ColumnEntryRecord {
  std::string name;
  LogicalType logical{};  // written when has_logical != 0
};

// Encoders, field by field from the tables above.
void encode(const FileFooterHeader& v, std::vector<uint8_t>* out);
void encode(const RowGroupEntry& v, std::vector<uint8_t>* out);
void encode(const SchemaRecord& v, std::vector<uint8_t>* out);  // entry, name, descriptor
void encode(const RowGroupFooterHeader& v, std::vector<uint8_t>* out);
void encode(const ColumnEntryRecord& v, std::vector<uint8_t>* out);  // entry, name, descriptor
void encode(const LogicalType& v, std::vector<uint8_t>* out);
void encode(const SortKey& v, std::vector<uint8_t>* out);

// A statistics record: the 56-byte image and, when `sketch_k` is given, the
// sketch bit (bit 8 of the first word) with k, n and the hashes.
std::vector<uint8_t> statistics_record(const std::array<uint8_t, kColumnStatisticsBytes>& image,
                                       std::optional<uint32_t> sketch_k = std::nullopt,
                                       const std::vector<uint64_t>& hashes = {});
// An image with flags, min, max, null count, sum and ndv fields set.
std::array<uint8_t, kColumnStatisticsBytes> statistics_image(uint32_t flags, int64_t min, int64_t max,
                                                             uint64_t null_count, uint64_t ndv = 0);

// ------------------------------------------------------------ contents

// One section as stored (shared with the version-3 composer): the builder
// places it and fills its offset and checksum; encoded and plain default to
// the stored size. encoded_section() stores plain bytes encoded and
// compressed as a writer would.
using tovik::test::encoded_section;
using tovik::test::SectionSpec;

// One column node in one row group. The builder fills the entry's
// name_length, child_count, statistics_length and the four slice fields
// from the contents below; every other entry field is written as given.
struct ChunkSpec {
  ColumnEntryRecord entry;
  std::vector<SectionSpec> required;
  std::vector<SectionSpec> index;
  // The record in the file footer's statistics for this node and row group;
  // empty: L = 0.
  std::vector<uint8_t> statistics;
  // The record in the row group's footer; unset: the same as `statistics`.
  std::optional<std::vector<uint8_t>> row_group_statistics;
  std::vector<ChunkSpec> children;
};

// A column's physical contents, from which chunk() derives a chunk: the
// shape and every buffer a reader rebuilds.
struct ColumnData {
  uint32_t type = INT64;
  bool has_logical = false;
  LogicalType logical{};
  uint8_t selection_kind = 1;           // 0 CONSTANT, 1 IDENTITY, 2 STORED
  std::optional<uint8_t> vector_flags;  // default: identity flags for IDENTITY, else 0
  uint8_t value_order = 0;
  uint32_t length = 0;                           // logical rows
  uint32_t data_length = 0;                      // physical values
  std::vector<uint8_t> values;                   // fixed width: data_length items; BOOL: bits
  std::vector<std::string> strings;              // string types: the data_length values
  bool payloads_elided = false;                  // long strings stored without payload
  std::vector<uint32_t> codes;                   // STORED: one per row
  std::optional<std::vector<uint8_t>> validity;  // (length + 7) / 8 bytes
  std::vector<int32_t> offsets;                  // ARRAY: length + 1
  std::vector<ColumnData> children;              // ARRAY: the element column
};

// Little-endian bytes of a vector of fixed-width values.
template <typename T>
std::vector<uint8_t> le_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    T v = values[i];
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
  }
  return out;
}
std::vector<uint8_t> bool_bits(const std::vector<bool>& bits);

// Shapes over raw value bytes of `type` (fixed width, BOOL bits, or none for
// NULL_T101).
ColumnData dense_data(uint32_t type, std::vector<uint8_t> values, uint32_t rows);
ColumnData constant_data(uint32_t type, std::vector<uint8_t> value, uint32_t rows);
ColumnData dict_data(uint32_t type, std::vector<uint8_t> values, uint32_t data_length, std::vector<uint32_t> codes);
ColumnData dense_strings(uint32_t type, std::vector<std::string> values);
ColumnData dict_strings(uint32_t type, std::vector<std::string> values, std::vector<uint32_t> codes);
ColumnData array_data(std::vector<int32_t> offsets, ColumnData element);

// The string slots of `values` (lanes in slot order) and the arena of the
// long ones; long slots carry 0xFFFFFFFF when elided.
void string_lanes(const std::vector<std::string>& values, bool elided, std::array<std::vector<uint32_t>, 4>* lanes,
                  std::vector<uint8_t>* arena);

// A chunk of `data` named `name`: PLAIN sections for validity, values or
// string lanes and arena, selection; the child chunk for ARRAY.
ChunkSpec chunk(const std::string& name, uint32_t field_id, const ColumnData& data);

// One column of every physical type the reader builds, each in every
// selection shape (identity, constant, stored) and with nulls where the
// shape allows, plus elided string payloads, ARRAY of fixed, string and
// ARRAY elements, and zero rows. Every entry holds 5 rows except "zero rows".
struct NamedColumn {
  std::string name;
  ColumnData data;
};
std::vector<NamedColumn> every_type_and_shape();

// ----------------------------------------------------------------- files

struct RowGroupSpec {
  uint64_t row_count = 0;
  std::vector<ChunkSpec> columns;  // top-level chunk trees
  std::string writer_tag;
  std::vector<uint8_t> footer_trailing;  // appended after the statistics
  uint64_t footer_gap = 0;               // zero bytes between the data region and the footer
};

struct FileSpec {
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<SortKey> cluster_keys;
  // The file footer's schema, one tree per top-level column. Empty: taken
  // from the first row group's chunk trees.
  std::vector<SchemaRecord> schema;  // pre-order; child_count and name_length as given
  std::vector<RowGroupSpec> row_groups;
  std::vector<uint8_t> footer_trailing;
};

struct RowGroupFooterImage {
  RowGroupFooterHeader header;
  std::string writer_tag;
  std::vector<ColumnEntryRecord> entries;  // pre-order
  std::vector<SectionEntry> sections;
  std::vector<std::vector<uint8_t>> statistics;  // pre-order, written as is
  std::vector<uint8_t> trailing;
  std::optional<size_t> length;  // set: the encoding is cut or zero-padded to it
};

struct StatisticsRecord {
  uint32_t length = 0;         // written as is
  std::vector<uint8_t> bytes;  // written as is
};

struct FileFooterImage {
  FileFooterHeader header;
  std::string writer_tag;
  std::vector<RowGroupEntry> directory;
  std::vector<SchemaRecord> schema;  // pre-order
  uint32_t cluster_header = 0;
  std::vector<SortKey> cluster_keys;
  std::vector<std::vector<StatisticsRecord>> statistics;  // [row group][node]
  std::vector<uint8_t> trailing;
  std::optional<size_t> length;  // set: the encoding is cut or zero-padded to it
};

struct Composition {
  std::vector<uint8_t> body;                  // head, data regions and row-group footers
  std::vector<uint64_t> row_group_footer_at;  // where each row-group footer is placed in body
  std::vector<RowGroupFooterImage> row_group_footers;
  FileFooterImage footer;
  // Set by assemble():
  std::vector<uint8_t> file;
  uint64_t footer_offset = 0;
  std::vector<uint8_t> footer_bytes;
};

std::vector<uint8_t> encode_row_group_footer(const RowGroupFooterImage& image);
std::vector<uint8_t> encode_file_footer(const FileFooterImage& image);

// Lays out the described file and assembles it (sealed).
Composition build(const FileSpec& spec);

// Re-encodes every row-group footer into body at its placement (a footer
// that grew overwrites what follows or extends body), then the file footer
// right after body, then the tail. With `seal`, each directory entry's
// footer_length and footer_checksum are recomputed from the encoded
// row-group footer first.
void assemble(Composition* c, bool seal = true);

// Checks a column read back against the contents it was built from: type,
// lengths, flags, validity, selection, values (string payloads, ARRAY
// offsets and element column) and the logical descriptor. `where` labels
// failures.
void expect_column_equals(const CxxColumn& column, const ColumnData& data, const std::string& where);

// The one-call form: a file of the given row groups, every column read from
// `data[r][c]` of row group r.
std::vector<uint8_t> build_file(const std::vector<std::string>& names,
                                const std::vector<std::vector<ColumnData>>& data);

}  // namespace tovik::test::v2
