/*
 * Builds version-2 file images for tests and checks columns read back from them. ColumnData
 * describes a column's contents, and chunk() turns it into a ChunkSpec tree of PLAIN sections.
 * build() then does three things: it places each row group's sections in `body` at multiples of
 * 64, encodes that group's footer right after its data region, and fills the file footer's schema,
 * directory and per-node statistics. assemble() must run last. It re-encodes every footer from the
 * structured images, seals the directory with lengths and xxh3 checksums, and appends the file
 * footer and tail. Because it works from the images, a test can edit any record and call it again.
 * Every record is written field by field through ByteWriter, and expect_vector_equals compares a
 * read-back vector with the ColumnData it came from.
 */
#include "tests/support/v2_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"

namespace tovik::test::v2 {

namespace {

// Written into both the head and the tail.
constexpr uint16_t kVersion = 2;

// Rounds the size up to the next multiple of `alignment`, zero-filling the new bytes. With size 17
// and alignment 64 this gives (17 + 63) / 64 * 64 = 64, and size 64 stays 64. `alignment` must be
// nonzero.
void pad_to(std::vector<uint8_t>* body, uint64_t alignment) {
  body->resize((body->size() + alignment - 1) / alignment * alignment, 0);
}

// Only kind and stored bytes are set; every other SectionSpec field keeps its default.
SectionSpec plain(uint16_t kind, std::vector<uint8_t> bytes) {
  SectionSpec s;
  s.kind = kind;
  s.stored = std::move(bytes);
  return s;
}

// Places one section in body at the next multiple of 64 and returns its entry.
SectionEntry place(const SectionSpec& s, std::vector<uint8_t>* body) {
  // Padding first makes every section offset a multiple of 64. Because body already holds the
  // head, the offset is absolute in the file.
  pad_to(body, kSectionAlignment);
  SectionEntry e = tovik::test::entry_for(s);
  e.offset = body->size();
  body->insert(body->end(), s.stored.begin(), s.stored.end());
  return e;
}

// Flattens chunk trees into pre-order.
void flatten(const std::vector<ChunkSpec>& trees, std::vector<const ChunkSpec*>* out) {
  for (const ChunkSpec& t : trees) {
    out->push_back(&t);
    flatten(t.children, out);
  }
}

// Lays out one chunk tree's sections and appends its entries to the footer
// image in pre-order.
void lay_out_chunk(const ChunkSpec& chunk, std::vector<uint8_t>* body, RowGroupFooterImage* image) {
  // The entry is copied as given, then name_length, child_count and the four slice fields are
  // overwritten from the chunk's contents.
  ColumnEntryRecord e = chunk.entry;
  e.name_length = static_cast<uint32_t>(e.name.size());
  e.child_count = static_cast<uint32_t>(chunk.children.size());
  // Slice indexes count into the row group's shared section list. A chunk's required sections are
  // contiguous, followed directly by its index sections, and its children's sections come after
  // both.
  e.required_first = static_cast<uint32_t>(image->sections.size());
  for (const SectionSpec& s : chunk.required) image->sections.push_back(place(s, body));
  e.required_count = static_cast<uint32_t>(chunk.required.size());
  e.index_first = static_cast<uint32_t>(image->sections.size());
  for (const SectionSpec& s : chunk.index) image->sections.push_back(place(s, body));
  e.index_count = static_cast<uint32_t>(chunk.index.size());
  // The row-group footer carries row_group_statistics when set and the file-footer record
  // otherwise; statistics_length follows whichever was chosen.
  std::vector<uint8_t> statistics = chunk.row_group_statistics.value_or(chunk.statistics);
  e.statistics_length = static_cast<uint32_t>(statistics.size());
  image->entries.push_back(e);
  image->statistics.push_back(std::move(statistics));
  for (const ChunkSpec& child : chunk.children) lay_out_chunk(child, body, image);
}

// Copies the schema-relevant entry fields into pre-order records. The reserved bytes keep their
// defaults.
void schema_of(const ChunkSpec& chunk, std::vector<SchemaRecord>* out) {
  SchemaRecord r;
  r.field_id = chunk.entry.field_id;
  r.name = chunk.entry.name;
  r.name_length = static_cast<uint32_t>(r.name.size());
  r.type = chunk.entry.type;
  r.has_logical = chunk.entry.has_logical;
  r.logical = chunk.entry.logical;
  r.child_count = static_cast<uint32_t>(chunk.children.size());
  out->push_back(r);
  for (const ChunkSpec& child : chunk.children) schema_of(child, out);
}

// Index past the tree that starts at i; stops at the end of a malformed list.
size_t skip_tree(const std::vector<SchemaRecord>& schema, size_t i) {
  // Example: child counts [2,0,0,1,0]. skip_tree(0) moves to 1, skips the leaf at 1 and the leaf
  // at 2, and returns 3. The `i < schema.size()` guard ends a tree early when its counts claim
  // more nodes than the list has.
  if (i >= schema.size()) return i;
  uint32_t children = schema[i].child_count;
  ++i;
  for (uint32_t c = 0; c < children && i < schema.size(); ++c) i = skip_tree(schema, i);
  return i;
}

// Counts top-level trees: for [2,0,0,1,0] it steps 0, 3, 5 and returns 2. An empty schema gives 0,
// and a cut-off last tree still counts as one.
uint32_t count_trees(const std::vector<SchemaRecord>& schema) {
  uint32_t trees = 0;
  for (size_t i = 0; i < schema.size(); i = skip_tree(schema, i)) ++trees;
  return trees;
}

}  // namespace

// ---------------------------------------------------------------- records

void encode(const FileFooterHeader& v, std::vector<uint8_t>* out) {
  // With the 16-byte uuid the widths add up to the 56-byte header.
  ByteWriter w(out);
  w.put_u32(v.magic);
  w.put_u16(v.layout);
  w.put_u16(v.reserved);
  w.put_u64(v.row_count);
  w.put_u32(v.row_group_count);
  w.put_u32(v.column_count);
  w.put_bytes(v.file_uuid.data(), v.file_uuid.size());
  w.put_u64(v.created_at_unix_us);
  w.put_u32(v.writer_tag_length);
  w.put_u32(v.unread);
}

// Six u64s and two u32s give the 56-byte directory entry.
void encode(const RowGroupEntry& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.put_u64(v.row_count);
  w.put_u64(v.first_row);
  w.put_u64(v.data_offset);
  w.put_u64(v.data_length);
  w.put_u64(v.footer_offset);
  w.put_u64(v.footer_checksum);
  w.put_u32(v.footer_length);
  w.put_u32(v.reserved);
}

// 1+1+2+1+1+1+1+4 = 12 bytes, the optional descriptor.
void encode(const LogicalType& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.put_u8(v.kind);
  w.put_u8(v.unit);
  w.put<int16_t>(v.offset_minutes);
  w.put_u8(v.precision);
  w.put_u8(v.scale);
  w.put_u8(v.reserved[0]);
  w.put_u8(v.reserved[1]);
  w.put_u32(v.dimension);
}

// 4+1+1+2 = 8 bytes per key.
void encode(const SortKey& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.put_u32(v.column);
  w.put_u8(v.descending);
  w.put_u8(v.nulls_first);
  w.put_u16(v.reserved);
}

// name_length is written from the field, not from `name`, so a test can make the two disagree. The
// descriptor follows only when has_logical is nonzero.
void encode(const SchemaRecord& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.put_u32(v.field_id);
  w.put_u32(v.name_length);
  w.put_u32(v.type);
  w.put_u8(v.has_logical);
  w.put_bytes(v.reserved, sizeof v.reserved);
  w.put_u32(v.child_count);
  w.put_bytes(v.name.data(), v.name.size());
  if (v.has_logical != 0) encode(v.logical, out);
}

// Every count and length is written as stored. build() fills them, but nothing here recomputes
// them.
void encode(const RowGroupFooterHeader& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.put_u64(v.row_count);
  w.put_u32(v.column_count);
  w.put_u32(v.section_count);
  w.put_bytes(v.unread0.data(), v.unread0.size());
  w.put_u32(v.writer_tag_length);
  w.put_u32(v.unread1);
}

// The fixed part is written in table order, then the name, then the descriptor when has_logical is
// nonzero.
void encode(const ColumnEntryRecord& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.put_u32(v.field_id);
  w.put_u32(v.name_length);
  w.put_u32(v.type);
  w.put_u8(v.vector_flags);
  w.put_u8(v.has_logical);
  w.put_u8(v.selection_kind);
  w.put_u8(v.value_order);
  w.put_u32(v.length);
  w.put_u32(v.data_length);
  w.put_u32(v.child_count);
  w.put_u32(v.required_first);
  w.put_u32(v.required_count);
  w.put_u32(v.statistics_length);
  w.put_u64(v.slot_count);
  w.put_u64(v.arena_used);
  w.put_u64(v.arena_bytes);
  w.put_u8(v.payloads_elided);
  w.put_bytes(v.unread0.data(), v.unread0.size());
  w.put_u32(v.index_first);
  w.put_u32(v.index_count);
  w.put_u32(v.unread1);
  w.put_bytes(v.name.data(), v.name.size());
  if (v.has_logical != 0) encode(v.logical, out);
}

// Little-endian stores at byte offsets 0, 8, 16, 24 and 48. Every other byte of the image stays
// zero.
std::array<uint8_t, kColumnStatisticsBytes> statistics_image(uint32_t flags, int64_t min, int64_t max,
                                                             uint64_t null_count, uint64_t ndv) {
  std::array<uint8_t, kColumnStatisticsBytes> image{};
  store_u32(image.data() + 0, flags);
  store_i64(image.data() + 8, min);
  store_i64(image.data() + 16, max);
  store_u64(image.data() + 24, null_count);
  store_u64(image.data() + 48, ndv);
  return image;
}

std::vector<uint8_t> statistics_record(const std::array<uint8_t, kColumnStatisticsBytes>& image,
                                       std::optional<uint32_t> sketch_k, const std::vector<uint64_t>& hashes) {
  // Without a sketch the record is just the image bytes.
  std::vector<uint8_t> out(image.begin(), image.end());
  if (!sketch_k) return out;
  // Appends k, the hash count and each hash as u64. Three hashes, for example, add 4 + 4 + 24 = 32
  // bytes after the image.
  out[1] |= 0x01;  // bit 8 of the first word: a sketch follows
  ByteWriter w(&out);
  w.put_u32(*sketch_k);
  w.put_u32(static_cast<uint32_t>(hashes.size()));
  for (uint64_t h : hashes) w.put_u64(h);
  return out;
}

// ------------------------------------------------------------ contents

std::vector<uint8_t> bool_bits(const std::vector<bool>& bits) {
  // Bits are packed least-significant first. {1,0,1,1,0} sets bits 0, 2 and 3, giving the single
  // byte 0x0D. An empty input gives an empty vector.
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

// Identity selection: one physical value per row, so `values` should hold rows times the item
// width.
ColumnData dense_data(uint32_t type, std::vector<uint8_t> values, uint32_t rows) {
  ColumnData d;
  d.type = type;
  d.selection_kind = 1;
  d.length = rows;
  d.data_length = rows;
  d.values = std::move(values);
  return d;
}

// A single physical value stands for all `rows`.
ColumnData constant_data(uint32_t type, std::vector<uint8_t> value, uint32_t rows) {
  ColumnData d;
  d.type = type;
  d.selection_kind = 0;
  d.length = rows;
  d.data_length = 1;
  d.values = std::move(value);
  return d;
}

// Row count is the number of codes, and each code indexes one of the `data_length` values.
ColumnData dict_data(uint32_t type, std::vector<uint8_t> values, uint32_t data_length, std::vector<uint32_t> codes) {
  ColumnData d;
  d.type = type;
  d.selection_kind = 2;
  d.length = static_cast<uint32_t>(codes.size());
  d.data_length = data_length;
  d.values = std::move(values);
  d.codes = std::move(codes);
  return d;
}

// One distinct string per row.
ColumnData dense_strings(uint32_t type, std::vector<std::string> values) {
  ColumnData d;
  d.type = type;
  d.selection_kind = 1;
  d.length = static_cast<uint32_t>(values.size());
  d.data_length = d.length;
  d.strings = std::move(values);
  return d;
}

// data_length is the number of dictionary strings, and length is the number of codes.
ColumnData dict_strings(uint32_t type, std::vector<std::string> values, std::vector<uint32_t> codes) {
  ColumnData d;
  d.type = type;
  d.selection_kind = 2;
  d.length = static_cast<uint32_t>(codes.size());
  d.data_length = static_cast<uint32_t>(values.size());
  d.strings = std::move(values);
  d.codes = std::move(codes);
  return d;
}

// n + 1 offsets describe n rows, and an empty list gives zero rows. {0,2,2,5,5,6} is 5 rows whose
// element column must hold 6 values.
ColumnData array_data(std::vector<int32_t> offsets, ColumnData element) {
  ColumnData d;
  d.type = ARRAY;
  d.selection_kind = 1;
  d.length = offsets.empty() ? 0 : static_cast<uint32_t>(offsets.size() - 1);
  d.data_length = d.length;
  d.offsets = std::move(offsets);
  d.children.push_back(std::move(element));
  return d;
}

// Each string becomes a 16-byte slot, stored as four u32 lanes. Lane 0 is the length. A short
// string's bytes sit inline after it. A long string instead keeps a prefix, its next four bytes
// and an arena offset.
void string_lanes(const std::vector<std::string>& values, bool elided, std::array<std::vector<uint32_t>, 4>* lanes,
                  std::vector<uint8_t>* arena) {
  // Both outputs are cleared, so they reflect only `values`.
  for (auto& lane : *lanes) lane.clear();
  arena->clear();
  for (const std::string& s : values) {
    uint8_t bytes[16] = {};
    store_u32(bytes, static_cast<uint32_t>(s.size()));
    if (s.size() <= StringSlot::kInlineMax) {
      std::memcpy(bytes + 4, s.data(), s.size());
    } else {
      // First four bytes big-endian, so the lane compares like the bytes.
      uint32_t prefix = 0;
      // Big-endian packing: "abcd" gives 0x61626364.
      for (int i = 0; i < 4; ++i) prefix = prefix << 8 | static_cast<uint8_t>(s[i]);
      store_u32(bytes + 4, prefix);
      std::memcpy(bytes + 8, s.data() + 4, 4);  // the carried lane
      // The offset is the arena size before the append, so long payloads are concatenated in slot
      // order. Long strings of 13 and 20 bytes get offsets 0 and 13.
      store_u32(bytes + 12, elided ? StringSlot::kElidedOffset : static_cast<uint32_t>(arena->size()));
      if (!elided) arena->insert(arena->end(), s.begin(), s.end());
    }
    // Reads the slot back in four-byte steps; lane k holds bytes 4k to 4k+3.
    for (int k = 0; k < 4; ++k) (*lanes)[k].push_back(load_u32(bytes + 4 * k));
  }
}

// Section kinds used here: 3 validity, 1 values or ARRAY offsets, 6 to 9 string lanes, 5 arena, 2
// codes. Required sections are ordered validity, data, then codes. NULL_T101 gets no data section.
ChunkSpec chunk(const std::string& name, uint32_t field_id, const ColumnData& data) {
  ChunkSpec c;
  ColumnEntryRecord& e = c.entry;
  e.field_id = field_id;
  e.name = name;
  e.type = data.type;
  e.has_logical = data.has_logical ? 1 : 0;
  e.logical = data.logical;
  e.selection_kind = data.selection_kind;
  // The same default that expect_vector_equals expects back.
  e.vector_flags = data.vector_flags.value_or(data.selection_kind == 1 ? SEL_IDENTITY | SEL_PERMUTATION : 0);
  e.value_order = data.value_order;
  e.length = data.length;
  e.data_length = data.data_length;
  e.payloads_elided = data.payloads_elided ? 1 : 0;

  if (data.validity) c.required.push_back(plain(3, *data.validity));
  if (is_string_type(data.type)) {
    std::array<std::vector<uint32_t>, 4> lanes;
    std::vector<uint8_t> arena;
    string_lanes(data.strings, data.payloads_elided, &lanes, &arena);
    for (uint16_t k = 0; k < 4; ++k) c.required.push_back(plain(static_cast<uint16_t>(6 + k), le_bytes(lanes[k])));
    // There is no arena section when every string is inline or all payloads are elided.
    if (!arena.empty()) c.required.push_back(plain(5, arena));
    // arena_used and arena_bytes are both the full arena size.
    e.slot_count = data.strings.size();
    e.arena_used = arena.size();
    e.arena_bytes = arena.size();
  } else if (data.type == ARRAY) {
    c.required.push_back(plain(1, le_bytes(data.offsets)));
    // The element chunk reuses the parent's field id, with ".element" appended to its name.
    for (const ColumnData& child : data.children) c.children.push_back(chunk(name + ".element", field_id, child));
  } else if (data.type != NULL_T101) {
    c.required.push_back(plain(1, data.values));
  }
  if (data.selection_kind == 2) c.required.push_back(plain(2, le_bytes(data.codes)));
  return c;
}

namespace {

// Deterministic bytes that differ per seed.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // Byte i is (i*37 + seed*11 + 1) mod 256. Seed 0 starts 1, 38, 75.
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 37 + seed * 11 + 1);
  return out;
}

}  // namespace

// Each fixed type yields a dense, a constant and a dict column of 5 rows, all with the same
// descriptor values. Only the types marked true in the table set has_logical.
std::vector<NamedColumn> every_type_and_shape() {
  struct Fixed {
    uint32_t type;
    bool logical;
  };
  const Fixed fixed[] = {{INT8, false},        {INT16, false},      {INT32, false},    {INT64, false},
                         {INT64_T5, true},     {FLOAT32, false},    {FLOAT64, false},  {INT32_T30, false},
                         {INT64_T40, true},    {INT32_T41, true},   {INT64_T42, true}, {INTERVAL, false},
                         {FIXED2N_T102, true}, {INT128_T103, true}, {UINT8, false},    {UINT16, false},
                         {UINT32, false},      {UINT64, false}};
  const char* const kShapeNames[] = {" dense", " constant", " dict"};
  // One byte for 5 rows: bits 1, 2 and 4 are set, so rows 0 and 3 are null.
  const std::vector<uint8_t> validity = {0b10110};
  std::vector<NamedColumn> out;
  for (const Fixed& f : fixed) {
    LogicalType lt{};
    lt.kind = uint8_t(f.type);
    lt.unit = 2;
    lt.offset_minutes = -90;
    lt.precision = 18;
    lt.scale = 3;
    // FIXED2N_T102 gets dimension 3 and item width 6. This matches the 2 * dimension width that
    // expect_vector_equals uses.
    lt.dimension = f.type == FIXED2N_T102 ? 3 : 0;
    const size_t w = f.type == FIXED2N_T102 ? 6 : fixed_item_width(f.type);
    std::vector<ColumnData> shapes = {
        dense_data(f.type, pattern(5 * w, f.type), 5),
        constant_data(f.type, pattern(w, f.type + 1), 5),
        dict_data(f.type, pattern(3 * w, f.type + 2), 3, {2, 0, 1, 1, 2}),
    };
    for (size_t s = 0; s < shapes.size(); ++s) {
      shapes[s].has_logical = f.logical;
      shapes[s].logical = lt;
      // Shape 1, the constant, gets no validity.
      if (s != 1) shapes[s].validity = validity;
      out.push_back({"type " + std::to_string(f.type) + kShapeNames[s], shapes[s]});
    }
  }
  out.push_back({"BOOL dense", dense_data(BOOL, bool_bits({1, 0, 1, 1, 0}), 5)});
  out.push_back({"BOOL constant", constant_data(BOOL, bool_bits({1}), 5)});
  out.push_back({"BOOL dict", dict_data(BOOL, bool_bits({0, 1}), 2, {1, 1, 0, 1, 0})});
  // Lengths 0, 1, 12, 13 and 28 cover empty, short and longer strings.
  const std::vector<std::string> words = {"a", "", "exactly12byt", "thirteen byte", "a considerably longer string"};
  for (uint32_t t : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
    const std::string n = "string type " + std::to_string(t);
    ColumnData dense = dense_strings(t, words);
    dense.validity = validity;
    out.push_back({n + " dense", dense});
    // dense_strings sets length and data_length to 1. Only length is raised to 5, so one stored
    // value covers all five rows.
    ColumnData constant = dense_strings(t, {"the same long value for every row"});
    constant.selection_kind = 0;
    constant.length = 5;
    out.push_back({n + " constant", constant});
    out.push_back({n + " dict", dict_strings(t, {"thirteen byte", "b", "another long one!"}, {2, 0, 1, 1, 2})});
  }
  ColumnData elided = dense_strings(VARCHAR, words);
  elided.payloads_elided = true;
  out.push_back({"VARCHAR payloads elided", elided});
  out.push_back({"empty strings", dense_strings(VARBINARY, {})});
  // Rows hold 2, 0, 3, 0 and 1 elements, 6 in all. 24 pattern bytes are six INT32 values.
  out.push_back({"ARRAY of INT32", array_data({0, 2, 2, 5, 5, 6}, dense_data(INT32, pattern(24, 5), 6))});
  // The offsets give 4 elements, matching the four dict codes over the five words.
  ColumnData array_of_strings = array_data({0, 1, 3, 3, 3, 4}, dict_strings(VARCHAR, words, {4, 3, 0, 2}));
  array_of_strings.validity = validity;
  out.push_back({"ARRAY of VARCHAR", array_of_strings});
  // The outer array has 5 rows and 2 inner rows. Inner offsets {0,2,3} describe 3 INT64 values,
  // which is 24 bytes.
  out.push_back(
      {"ARRAY of ARRAY", array_data({0, 1, 1, 2, 2, 2}, array_data({0, 2, 3}, dense_data(INT64, pattern(24, 9), 3)))});
  ColumnData nulls = dense_data(NULL_T101, {}, 5);
  // An all-zero byte marks every row null. The column has no values.
  nulls.validity = std::vector<uint8_t>{0};
  out.push_back({"NULL dense", nulls});
  out.push_back({"NULL constant", constant_data(NULL_T101, {}, 5)});
  out.push_back({"zero rows", dense_data(INT32, {}, 0)});
  return out;
}

// ----------------------------------------------------------------- files

std::vector<uint8_t> encode_row_group_footer(const RowGroupFooterImage& image) {
  // Header counts are written as stored in the image, not recomputed. Section entries are fixed
  // kBytes records, and statistics records carry no length prefix.
  std::vector<uint8_t> out;
  encode(image.header, &out);
  out.insert(out.end(), image.writer_tag.begin(), image.writer_tag.end());
  for (const ColumnEntryRecord& e : image.entries) encode(e, &out);
  for (const SectionEntry& s : image.sections) {
    size_t at = out.size();
    out.resize(at + SectionEntry::kBytes);
    s.encode(out.data() + at);
  }
  for (const auto& record : image.statistics) out.insert(out.end(), record.begin(), record.end());
  out.insert(out.end(), image.trailing.begin(), image.trailing.end());
  // resize cuts the encoding or zero-pads it to the requested length.
  if (image.length) out.resize(*image.length, 0);
  return out;
}

// Each statistics length prefix comes from r.length, not from the byte count, so the two can
// disagree.
std::vector<uint8_t> encode_file_footer(const FileFooterImage& image) {
  std::vector<uint8_t> out;
  encode(image.header, &out);
  out.insert(out.end(), image.writer_tag.begin(), image.writer_tag.end());
  for (const RowGroupEntry& e : image.directory) encode(e, &out);
  for (const SchemaRecord& r : image.schema) encode(r, &out);
  ByteWriter w(&out);
  w.put_u32(image.cluster_header);
  for (const SortKey& k : image.cluster_keys) encode(k, &out);
  for (const auto& row_group : image.statistics) {
    for (const StatisticsRecord& r : row_group) {
      w.put_u32(r.length);
      w.put_bytes(r.bytes.data(), r.bytes.size());
    }
  }
  w.put_bytes(image.trailing.data(), image.trailing.size());
  if (image.length) out.resize(*image.length, 0);
  return out;
}

// Every footer here is encoded once so that later row groups land at known offsets. Directory
// lengths and checksums stay zero until assemble() seals them.
Composition build(const FileSpec& spec) {
  Composition c;
  c.body.resize(kFileHeadBytes);
  FileHead head;
  std::memcpy(head.magic, kFileMagic, kFileMagicBytes);
  head.version = kVersion;
  encode_file_head(head, c.body.data());

  FileFooterImage& f = c.footer;
  f.header.magic = tovik::v2::kFooterMagic;
  f.header.layout = tovik::v2::kLayoutVersion;
  // A running row total: groups of 3 and 5 rows get first_row 0 and 3, and the header row_count
  // becomes 8.
  uint64_t first_row = 0;
  for (const RowGroupSpec& rg : spec.row_groups) {
    pad_to(&c.body, kSectionAlignment);
    RowGroupEntry entry;
    entry.row_count = rg.row_count;
    entry.first_row = first_row;
    entry.data_offset = c.body.size();

    RowGroupFooterImage image;
    image.header.row_count = rg.row_count;
    image.header.column_count = static_cast<uint32_t>(rg.columns.size());
    image.header.writer_tag_length = static_cast<uint32_t>(rg.writer_tag.size());
    image.writer_tag = rg.writer_tag;
    for (const ChunkSpec& chunk : rg.columns) lay_out_chunk(chunk, &c.body, &image);
    image.header.section_count = static_cast<uint32_t>(image.sections.size());
    image.trailing = rg.footer_trailing;

    // The data length ends at the last section and excludes footer_gap.
    entry.data_length = c.body.size() - entry.data_offset;
    c.body.resize(c.body.size() + rg.footer_gap, 0);
    entry.footer_offset = c.body.size();
    // At build time this equals the directory's footer_offset. assemble() writes back to this
    // placement.
    c.row_group_footer_at.push_back(c.body.size());
    std::vector<uint8_t> encoded = encode_row_group_footer(image);
    c.body.insert(c.body.end(), encoded.begin(), encoded.end());
    c.row_group_footers.push_back(std::move(image));
    f.directory.push_back(entry);
    first_row += rg.row_count;
  }

  f.schema = spec.schema;
  // Only the first row group's chunks feed the default schema.
  if (f.schema.empty() && !spec.row_groups.empty()) {
    for (const ChunkSpec& chunk : spec.row_groups[0].columns) schema_of(chunk, &f.schema);
  }
  f.header.row_count = first_row;
  f.header.row_group_count = static_cast<uint32_t>(spec.row_groups.size());
  f.header.column_count = count_trees(f.schema);
  f.header.file_uuid = spec.file_uuid;
  f.header.created_at_unix_us = spec.created_at_unix_us;
  f.header.writer_tag_length = static_cast<uint32_t>(spec.writer_tag.size());
  f.writer_tag = spec.writer_tag;
  f.cluster_header = static_cast<uint32_t>(spec.cluster_keys.size());
  f.cluster_keys = spec.cluster_keys;
  for (const RowGroupSpec& rg : spec.row_groups) {
    std::vector<const ChunkSpec*> nodes;
    flatten(rg.columns, &nodes);
    // One record per schema node, filled from the nodes in pre-order. Extra nodes are dropped, and
    // nodes without a match keep empty records with length 0.
    std::vector<StatisticsRecord> records(f.schema.size());
    for (size_t i = 0; i < records.size() && i < nodes.size(); ++i) {
      records[i].bytes = nodes[i]->statistics;
      records[i].length = static_cast<uint32_t>(records[i].bytes.size());
    }
    f.statistics.push_back(std::move(records));
  }
  f.trailing = spec.footer_trailing;
  assemble(&c, true);
  return c;
}

// Each footer is written at its recorded placement. A larger one overwrites what follows or
// extends body; a smaller one leaves the old bytes after it in place.
void assemble(Composition* c, bool seal) {
  for (size_t r = 0; r < c->row_group_footers.size(); ++r) {
    std::vector<uint8_t> bytes = encode_row_group_footer(c->row_group_footers[r]);
    const uint64_t at = c->row_group_footer_at[r];
    if (c->body.size() < at + bytes.size()) c->body.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), c->body.begin() + static_cast<ptrdiff_t>(at));
    // Sealing must come before the file footer is encoded, so the directory carries the new length
    // and checksum. Without `seal` the stored values stay as the test set them.
    if (seal && r < c->footer.directory.size()) {
      c->footer.directory[r].footer_length = static_cast<uint32_t>(bytes.size());
      c->footer.directory[r].footer_checksum = checksum_xxh3_64(bytes.data(), bytes.size());
    }
  }
  c->footer_bytes = encode_file_footer(c->footer);
  // The file footer starts right after body.
  c->footer_offset = c->body.size();
  c->file = c->body;
  c->file.insert(c->file.end(), c->footer_bytes.begin(), c->footer_bytes.end());
  FileTail tail;
  tail.footer_length = static_cast<uint32_t>(c->footer_bytes.size());
  // The tail's checksum covers the file-footer bytes only.
  tail.footer_checksum = checksum_xxh3_64(c->footer_bytes.data(), c->footer_bytes.size());
  tail.version = kVersion;
  std::memcpy(tail.magic, kFileMagic, kFileMagicBytes);
  const size_t at = c->file.size();
  c->file.resize(at + kFileTailBytes);
  encode_file_tail(tail, c->file.data() + at);
}

// Columns get field ids 1 to n in name order.
std::vector<uint8_t> build_file(const std::vector<std::string>& names,
                                const std::vector<std::vector<ColumnData>>& data) {
  FileSpec spec;
  for (const auto& row_group : data) {
    if (row_group.size() != names.size()) throw std::invalid_argument("build_file: one ColumnData per name");
    RowGroupSpec rg;
    // The row count comes from the first column's length. A group with no columns has 0 rows.
    rg.row_count = row_group.empty() ? 0 : row_group[0].length;
    for (size_t i = 0; i < names.size(); ++i) {
      rg.columns.push_back(chunk(names[i], static_cast<uint32_t>(i + 1), row_group[i]));
    }
    spec.row_groups.push_back(std::move(rg));
  }
  // Empty `data` gives a file with no row groups and an empty schema.
  return build(spec).file;
}

// --------------------------------------------------------------- checking

namespace {

// memcmp that accepts the null pointers of empty buffers.
bool same_bytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Each ASSERT failure returns from this function only, so the remaining checks for that vector are
// skipped.
void expect_vector_equals(const ZarnelVector& v, const VectorOwner* owner, const ColumnData& d,
                          const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(uint32_t{v.type}, d.type);
  ASSERT_EQ(v.length, d.length);
  ASSERT_EQ(v.data_length, d.data_length);
  EXPECT_EQ(v.flags, d.vector_flags.value_or(d.selection_kind == 1 ? SEL_IDENTITY | SEL_PERMUTATION : 0));

  if (d.validity) {
    ASSERT_NE(v.validity, nullptr);
    // Only the (length + 7) / 8 bytes that cover the rows are compared.
    EXPECT_TRUE(same_bytes(v.validity, d.validity->data(), (size_t{d.length} + 7) / 8));
  } else {
    EXPECT_EQ(v.validity, nullptr);
  }

  if (d.length > 0) {
    ASSERT_NE(v.selection, nullptr);
  }
  for (uint32_t i = 0; i < d.length; ++i) {
    // The expected selection is the code for STORED, the row index for IDENTITY, and 0 for
    // CONSTANT.
    const uint32_t want = d.selection_kind == 2 ? d.codes[i] : d.selection_kind == 1 ? i : 0;
    ASSERT_EQ(v.selection[i], want) << "row " << i;
  }

  if (d.has_logical) {
    ASSERT_NE(owner->logical, nullptr);
    EXPECT_EQ(owner->logical->kind, d.logical.kind);
    EXPECT_EQ(owner->logical->unit, d.logical.unit);
    EXPECT_EQ(owner->logical->offset_minutes, d.logical.offset_minutes);
    EXPECT_EQ(owner->logical->precision, d.logical.precision);
    EXPECT_EQ(owner->logical->scale, d.logical.scale);
    EXPECT_EQ(owner->logical->dimension, d.logical.dimension);
  } else {
    EXPECT_EQ(owner->logical, nullptr);
  }

  if (is_string_type(d.type)) {
    ASSERT_NE(v.data, nullptr);
    const auto* sd = static_cast<const StringData*>(v.data);
    ASSERT_EQ(sd->slot_count, d.strings.size());
    EXPECT_EQ(uint32_t{sd->type}, d.type);
    EXPECT_EQ(sd->validity, v.validity);
    EXPECT_EQ(sd->payloads_elided != 0, d.payloads_elided);
    for (size_t j = 0; j < d.strings.size(); ++j) {
      const StringSlot& slot = sd->slots[j];
      const std::string& s = d.strings[j];
      ASSERT_EQ(slot.length(), s.size()) << "slot " << j;
      // An elided long slot has no payload, so only its offset is checked, against the elided
      // sentinel.
      if (!slot.is_inline() && d.payloads_elided) {
        EXPECT_EQ(slot.offset(), StringSlot::kElidedOffset) << "slot " << j;
        continue;
      }
      ASSERT_TRUE(slot.is_inline() || sd->arena != nullptr) << "slot " << j;
      // payload() resolves to the inline bytes or to the arena, depending on the slot.
      EXPECT_TRUE(same_bytes(slot.payload(sd->arena), s.data(), s.size())) << "slot " << j;
    }
    return;
  }
  if (d.type == NULL_T101) {
    EXPECT_EQ(v.data, nullptr);
    return;
  }
  ASSERT_NE(v.data, nullptr);
  if (d.type == ARRAY) {
    ASSERT_EQ(d.offsets.size(), size_t{d.length} + 1);
    EXPECT_TRUE(same_bytes(v.data, d.offsets.data(), d.offsets.size() * 4));
    ASSERT_EQ(d.children.size(), 1u);
    ASSERT_NE(owner->child, nullptr);
    // Recurses into the element vector, extending the trace label.
    expect_vector_equals(owner->child->vector, owner->child.get(), d.children[0], where + ".element");
    return;
  }
  if (d.type == BOOL) {
    const auto* bits = static_cast<const uint8_t*>(v.data);
    // Compared bit by bit up to data_length, so padding bits in the last byte are ignored.
    for (uint32_t i = 0; i < d.data_length; ++i) {
      ASSERT_EQ((bits[i / 8] >> (i % 8)) & 1, (d.values[i / 8] >> (i % 8)) & 1) << "value " << i;
    }
    return;
  }
  // For FIXED2N_T102 the width is 2 * dimension, for example 6 when dimension is 3.
  const size_t width = d.type == FIXED2N_T102 ? 2 * size_t{d.logical.dimension} : fixed_item_width(d.type);
  ASSERT_EQ(d.values.size(), width * d.data_length);
  EXPECT_TRUE(same_bytes(v.data, d.values.data(), d.values.size()));
}

}  // namespace

void expect_column_equals(const CxxColumn& column, const ColumnData& data, const std::string& where) {
  // Passes the owner pointer, which carries the logical descriptor and any child vector.
  expect_vector_equals(column.vector, column.owner.get(), data, where);
}

}  // namespace tovik::test::v2
