#include "tovik/src/read/build.h"
#include "tovik/src/read/string_block.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/changing_bytes.h"
#include "tests/support/v3_composer.h"
#include "tovik/src/read/section.h"
#include "zarnel/logical_type.h"
#include "zarnel/tables.h"

namespace tovik::chunk {
namespace {

using ull = unsigned long long;

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

using test::SectionSpec;

SectionSpec section(uint16_t kind, std::vector<uint8_t> bytes) { return test::plain_section(kind, std::move(bytes)); }

constexpr uint16_t kData = 1, kSel = 2, kValid = 3, kArena = 5, kLane0 = 6;

// A column node as a test describes it; the head's slices are filled in.
struct TestColumn {
  std::string name = "c";
  ChunkHead head;
  LogicalType logical{};
  std::vector<SectionSpec> sections;
  std::vector<TestColumn> children;
};

TestColumn column(uint32_t type, SelectionKind kind, uint32_t length, uint32_t data_length) {
  TestColumn c;
  c.head.type = type;
  c.head.selection_kind = static_cast<uint8_t>(kind);
  c.head.length = length;
  c.head.data_length = data_length;
  if (kind == SelectionKind::IDENTITY) c.head.vector_flags = SEL_IDENTITY | SEL_PERMUTATION;
  return c;
}

// Lays the sections of a column tree back to back (children after their
// parent) and builds the chunk nodes over them, over bytes that may change
// during a read when `bytes_may_change`. Not movable: the nodes point at its
// resolver, which points at its bytes.
class Laid {
 public:
  explicit Laid(const TestColumn& top, bool bytes_may_change = false) {
    lay(top);
    source_ = ByteSource({{0, bytes_.size(), bytes_.data()}}, bytes_may_change);
    resolver_ = std::make_unique<SectionResolver>(&source_, &entries_, Extent{0, bytes_.size()}, Extent{0, 0},
                                                  "column 'c''s extent", 3);
    node = make_node(top);
  }
  Laid(const Laid&) = delete;
  Laid& operator=(const Laid&) = delete;

  ChunkNode node;

  // Damages the stored bytes of entry i after its checksum was taken.
  void flip_first_byte(size_t i) { flip_byte(i, 0); }
  void flip_byte(size_t i, uint64_t at) { bytes_[entries_[i].offset + at] ^= 0x40; }

  std::vector<uint8_t>* bytes() { return &bytes_; }
  const std::vector<SectionEntry>& entries() const { return entries_; }

 private:
  void lay(const TestColumn& c) {
    for (const SectionSpec& s : c.sections) {
      SectionEntry e = test::entry_for(s);
      e.offset = bytes_.size();
      bytes_.insert(bytes_.end(), s.stored.begin(), s.stored.end());
      entries_.push_back(e);
    }
    for (const TestColumn& child : c.children) lay(child);
  }
  ChunkNode make_node(const TestColumn& c) {
    ChunkNode n;
    n.head = c.head;
    n.head.required_first = next_;
    n.head.required_count = static_cast<uint32_t>(c.sections.size());
    next_ += static_cast<uint32_t>(c.sections.size());
    n.name = c.name;
    n.logical = c.logical;
    n.resolver = resolver_.get();
    for (const TestColumn& child : c.children) n.children.push_back(make_node(child));
    return n;
  }

  std::vector<uint8_t> bytes_;
  std::vector<SectionEntry> entries_;
  ByteSource source_;
  std::unique_ptr<SectionResolver> resolver_;
  uint32_t next_ = 0;
};

Status build(const TestColumn& c, CxxColumn* out, bool length_only = false) {
  Laid laid(c);
  return build_column(laid.node, length_only, out);
}

// A string's slot and, for a long one, its bytes appended to the arena.
void add_string(const std::string& s, std::vector<StringSlot>* slots, std::vector<uint8_t>* arena) {
  StringSlot slot{};
  slot.lane[0] = static_cast<uint32_t>(s.size());
  if (s.size() <= StringSlot::kInlineMax) {
    std::memcpy(slot.inline_bytes(), s.data(), s.size());
  } else {
    slot.lane[1] = uint32_t{uint8_t(s[0])} << 24 | uint32_t{uint8_t(s[1])} << 16 | uint32_t{uint8_t(s[2])} << 8 |
                   uint32_t{uint8_t(s[3])};
    slot.lane[2] = 0xC0FFEE;  // carried unchanged
    slot.lane[3] = static_cast<uint32_t>(arena->size());
    arena->insert(arena->end(), s.begin(), s.end());
  }
  slots->push_back(slot);
}

std::vector<uint8_t> lane_bytes(const std::vector<StringSlot>& slots, int lane) {
  std::vector<uint32_t> words;
  for (const StringSlot& s : slots) words.push_back(s.lane[lane]);
  return bytes_of(words);
}

// A string column over `strings` with lanes, arena and head filled in.
TestColumn string_column(uint32_t type, const std::vector<std::string>& strings) {
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  for (const std::string& s : strings) add_string(s, &slots, &arena);
  const uint32_t n = static_cast<uint32_t>(strings.size());
  TestColumn c = column(type, SelectionKind::IDENTITY, n, n);
  for (int lane = 0; lane < 4; ++lane) {
    c.sections.push_back(section(kLane0 + lane, lane_bytes(slots, lane)));
  }
  if (!arena.empty()) c.sections.push_back(section(kArena, arena));
  c.head.slot_count = n;
  c.head.arena_used = arena.size();
  c.head.arena_bytes = arena.size();
  return c;
}

const StringData* strings_of(const CxxColumn& c) { return static_cast<const StringData*>(c.vector.data); }

std::string string_at(const StringData* sd, uint64_t i) {
  const StringSlot& s = sd->slots[i];
  return std::string(reinterpret_cast<const char*>(s.payload(sd->arena)), s.length());
}

// ---------------------------------------------------------------------------
// build_column: shapes that build

TEST(BuildColumn, IdentityConstantAndStoredViews) {
  {
    TestColumn c = column(INT64, SelectionKind::IDENTITY, 3, 3);
    c.head.vector_flags = 0x13;
    c.sections.push_back(section(kData, bytes_of(std::vector<int64_t>{-1, 7, 1LL << 40})));
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.vector.length, 3u);
    EXPECT_EQ(out.vector.data_length, 3u);
    EXPECT_EQ(out.vector.flags, 0x13);  // the stored byte, not the constructor's
    EXPECT_EQ(out.vector.selection, zarnel_identity_sel(3));
    EXPECT_EQ(out.vector.validity, nullptr);
    EXPECT_EQ(static_cast<const int64_t*>(out.vector.data)[2], 1LL << 40);
    EXPECT_EQ(out.owner->vector.data, out.vector.data);
    EXPECT_EQ(out.owner->values.get(), out.vector.data);
    EXPECT_EQ(out.owner->logical, nullptr);
  }
  {
    TestColumn c = column(INT32, SelectionKind::CONSTANT, 5, 1);
    c.head.vector_flags = 0x30;
    c.sections.push_back(section(kData, bytes_of(std::vector<int32_t>{42})));
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.vector.flags, 0x30);
    EXPECT_EQ(out.vector.length, 5u);
    EXPECT_EQ(out.vector.data_length, 1u);
    EXPECT_EQ(out.vector.selection, zarnel_zero_sel(5));
    EXPECT_EQ(*static_cast<const int32_t*>(out.vector.data), 42);
  }
  {
    TestColumn c = column(INT16, SelectionKind::STORED, 6, 3);
    c.head.vector_flags = 0x0C;
    c.sections.push_back(section(kData, bytes_of(std::vector<int16_t>{10, 20, 30})));
    const std::vector<uint32_t> codes = {2, 0, 1, 1, 2, 0};
    c.sections.push_back(section(kSel, bytes_of(codes)));
    // Validity: rows 1 and 4 null.
    c.sections.push_back(section(kValid, {0b101101}));
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.vector.data_length, 3u);
    EXPECT_EQ(out.vector.flags, 0x0C);
    EXPECT_EQ(std::vector<uint32_t>(out.vector.selection, out.vector.selection + 6), codes);
    EXPECT_EQ(out.owner->selection.get(), out.vector.selection);
    ASSERT_NE(out.vector.validity, nullptr);
    EXPECT_EQ(out.vector.validity[0], 0b101101);
    EXPECT_EQ(out.owner->validity.get(), out.vector.validity);
  }
}

TEST(BuildColumn, BoolFixed2nNullAndLogical) {
  {
    // 10 values need 2 bytes.
    TestColumn c = column(BOOL, SelectionKind::IDENTITY, 10, 10);
    c.sections.push_back(section(kData, {0xA5, 0x02}));
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(static_cast<const uint8_t*>(out.vector.data)[1], 0x02);
  }
  {
    TestColumn c = column(FIXED2N_T102, SelectionKind::IDENTITY, 2, 2);
    c.head.has_logical = 1;
    c.logical.dimension = 3;  // 6 bytes a value
    c.sections.push_back(section(kData, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    ASSERT_NE(out.owner->logical, nullptr);
    EXPECT_EQ(out.owner->logical, logical_type_intern(c.logical));
    EXPECT_EQ(static_cast<const uint8_t*>(out.vector.data)[11], 12);
  }
  {
    TestColumn c = column(NULL_T101, SelectionKind::CONSTANT, 4, 1);
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.vector.data, nullptr);
    EXPECT_EQ(out.vector.length, 4u);
    EXPECT_EQ(out.vector.type, NULL_T101);
  }
}

TEST(BuildColumn, EmptyConstantGetsOneZeroedValue) {
  // Each type's value 0 must be readable (ASan checks the reads).
  for (uint32_t type : {INT8, INT64, INTERVAL, INT128_T103, BOOL, FIXED2N_T102, VARCHAR}) {
    TestColumn c = column(type, SelectionKind::CONSTANT, 0, 0);
    if (type == FIXED2N_T102) {
      c.head.has_logical = 1;
      c.logical.dimension = 20;
    }
    if (type == VARCHAR) {
      for (int lane = 0; lane < 4; ++lane) c.sections.push_back(section(kLane0 + lane, {}));
    } else {
      c.sections.push_back(section(kData, {}));
    }
    CxxColumn out;
    const Status s = build(c, &out);
    ASSERT_TRUE(s.ok()) << type << ": " << s.message;
    EXPECT_EQ(out.vector.data_length, 1u);
    EXPECT_EQ(out.vector.length, 0u);
    size_t width = fixed_item_width(type);
    if (type == BOOL) width = 1;
    if (type == FIXED2N_T102) width = 40;
    if (type == VARCHAR) width = sizeof(StringData) + sizeof(StringSlot);
    const uint8_t* p = static_cast<const uint8_t*>(out.vector.data);
    uint64_t sum = 0;
    for (size_t i = type == VARCHAR ? sizeof(StringData) : 0; i < width; ++i) sum += p[i];
    EXPECT_EQ(sum, 0u) << type;
  }
}

TEST(BuildColumn, ArrayWithChild) {
  TestColumn child = column(INT32, SelectionKind::IDENTITY, 5, 5);
  child.name = "c.element";
  child.sections.push_back(section(kData, bytes_of(std::vector<int32_t>{1, 2, 3, 4, 5})));
  TestColumn c = column(ARRAY, SelectionKind::IDENTITY, 3, 3);
  c.sections.push_back(section(kData, bytes_of(std::vector<int32_t>{0, 2, 2, 5})));
  c.children.push_back(child);
  CxxColumn out;
  const Status s = build(c, &out);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_NE(out.owner->child, nullptr);
  EXPECT_EQ(out.owner->child->vector.length, 5u);
  EXPECT_EQ(static_cast<const int32_t*>(out.owner->child->vector.data)[4], 5);
  EXPECT_EQ(static_cast<const int32_t*>(out.vector.data)[3], 5);
}

TEST(BuildColumn, StringsInlineLongAndLengthOnly) {
  const std::vector<std::string> strings = {"", "short", "exactly12byt", "thirteen byte", "a much longer string here"};
  {
    const TestColumn c = string_column(VARCHAR, strings);
    CxxColumn out;
    const Status s = build(c, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    const StringData* sd = strings_of(out);
    ASSERT_EQ(sd->slot_count, strings.size());
    EXPECT_EQ(sd->slots, reinterpret_cast<const StringSlot*>(reinterpret_cast<const uint8_t*>(sd) + 56));
    EXPECT_EQ(sd->arena, reinterpret_cast<const uint8_t*>(sd->slots + strings.size()));
    EXPECT_EQ(sd->arena_used, 13u + 25u);
    EXPECT_EQ(sd->arena_length, sd->arena_used);
    EXPECT_EQ(sd->payloads_elided, 0);
    EXPECT_EQ(sd->type, VARCHAR);
    for (size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(string_at(sd, i), strings[i]);
    EXPECT_EQ(sd->slots[3].lane[2], 0xC0FFEEu);

    // Length-only: long slots trap, no arena, elided; inline bytes kept.
    CxxColumn lengths;
    ASSERT_TRUE(build(c, &lengths, true).ok());
    const StringData* ld = strings_of(lengths);
    EXPECT_EQ(ld->payloads_elided, 1);
    EXPECT_EQ(ld->arena, nullptr);
    EXPECT_EQ(ld->arena_used, 0u);
    for (size_t i = 0; i < strings.size(); ++i) {
      EXPECT_EQ(ld->slots[i].length(), strings[i].size());
      if (strings[i].size() > 12) {
        EXPECT_EQ(ld->slots[i].offset(), StringSlot::kElidedOffset);
        EXPECT_EQ(ld->slots[i].lane[1], sd->slots[i].lane[1]);
      } else {
        EXPECT_EQ(0, std::memcmp(&ld->slots[i], &sd->slots[i], 16));
      }
    }
  }
}

TEST(BuildColumn, StringValidityAndElidedChunks) {
  TestColumn c = string_column(VARBINARY, {"x", "y", "z"});
  c.sections.push_back(section(kValid, {0b101}));
  CxxColumn out;
  ASSERT_TRUE(build(c, &out).ok());
  EXPECT_EQ(strings_of(out)->validity, out.vector.validity);
  EXPECT_NE(out.vector.validity, nullptr);

  // A chunk stored elided: long slots carry the trap and there is no arena.
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  add_string("long enough to elide", &slots, &arena);
  add_string("tiny", &slots, &arena);
  slots[0].lane[3] = StringSlot::kElidedOffset;
  TestColumn e = column(VARCHAR, SelectionKind::IDENTITY, 2, 2);
  for (int lane = 0; lane < 4; ++lane) e.sections.push_back(section(kLane0 + lane, lane_bytes(slots, lane)));
  e.head.slot_count = 2;
  e.head.payloads_elided = 1;
  for (bool length_only : {false, true}) {
    CxxColumn got;
    const Status s = build(e, &got, length_only);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(strings_of(got)->payloads_elided, 1);
    EXPECT_EQ(strings_of(got)->slots[0].offset(), StringSlot::kElidedOffset);
    EXPECT_EQ(string_at(strings_of(got), 1), "tiny");
  }

  // Zero slots: a block with one zeroed slot and no arena.
  TestColumn z = string_column(VARCHAR, {});
  CxxColumn empty;
  ASSERT_TRUE(build(z, &empty).ok());
  const StringData* zd = strings_of(empty);
  EXPECT_EQ(zd->slot_count, 0u);
  EXPECT_EQ(zd->arena, nullptr);
  StringSlot zero{};
  EXPECT_EQ(0, std::memcmp(zd->slots, &zero, sizeof zero));
}

// ---------------------------------------------------------------------------
// build_column: refusals

struct Refusal {
  const char* note;
  std::function<TestColumn()> make;
  int32_t code;
  std::string message;
  bool length_only = false;
};

TestColumn int64_identity(uint32_t rows) {
  TestColumn c = column(INT64, SelectionKind::IDENTITY, rows, rows);
  std::vector<int64_t> v(rows);
  for (uint32_t i = 0; i < rows; ++i) v[i] = i * 3;
  c.sections.push_back(section(kData, bytes_of(v)));
  return c;
}

TestColumn array_over(std::vector<int32_t> offsets, uint32_t child_rows) {
  TestColumn child = column(INT8, SelectionKind::IDENTITY, child_rows, child_rows);
  child.name = "c.element";
  child.sections.push_back(section(kData, std::vector<uint8_t>(child_rows, 1)));
  const uint32_t rows = static_cast<uint32_t>(offsets.size() - 1);
  TestColumn c = column(ARRAY, SelectionKind::IDENTITY, rows, rows);
  c.sections.push_back(section(kData, bytes_of(offsets)));
  c.children.push_back(child);
  return c;
}

// The column read through a stored selection of `codes` over `data_length`
// values.
TestColumn restored(TestColumn c, uint32_t data_length, const std::vector<uint32_t>& codes) {
  c.head.selection_kind = static_cast<uint8_t>(SelectionKind::STORED);
  c.head.vector_flags = 0;
  c.head.data_length = data_length;
  c.sections.push_back(section(kSel, bytes_of(codes)));
  return c;
}

// A zstd frame header declaring `declared` content bytes, with no block.
std::vector<uint8_t> zstd_header_declaring(uint64_t declared) {
  std::vector<uint8_t> h = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // magic; descriptor: 8-byte size, single segment
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(declared >> (8 * i)));
  return h;
}

// A FIXED2N column of `rows` whose one data section is a zstd frame header
// that claims the whole declared size.
TestColumn wide_fixed2n(uint32_t rows, uint32_t dimension, uint64_t frame_declares) {
  TestColumn c = column(FIXED2N_T102, SelectionKind::IDENTITY, rows, rows);
  c.head.has_logical = 1;
  c.logical.dimension = dimension;
  SectionSpec s;
  s.kind = kData;
  s.codec = static_cast<uint8_t>(Codec::kZstd);
  s.stored = zstd_header_declaring(frame_declares);
  s.encoded = s.plain = uint64_t{rows} * 2 * dimension;
  c.sections.push_back(s);
  return c;
}

TEST(BuildColumn, RefusalsGiveExactCodeAndMessage) {
  const uint64_t big = uint64_t{0xFFFFFFFF} * 2;
  const std::vector<Refusal> cases = {
      {"length-only on a non-VARCHAR string type", [] { return string_column(STRING_T63, {"a"}); }, 10,
       "column 'c': length-only decode was requested but physical type 63 is not VARCHAR or VARBINARY \xE2\x80\x94 "
       "only those answer every read from the stored length",
       true},
      {"length-only on INT64", [] { return int64_identity(2); }, 10,
       "column 'c': length-only decode was requested but physical type 4 is not VARCHAR or VARBINARY \xE2\x80\x94 "
       "only those answer every read from the stored length",
       true},
      {"head inconsistency comes before sections",
       [] {
         TestColumn c = int64_identity(2);
         c.head.data_length = 1;
         return c;
       },
       7, "column 'c': selection_kind is IDENTITY but data_length (1) != length (2)"},
      {"a constant column of 3e9 rows",
       [] {
         TestColumn c = column(INT64, SelectionKind::CONSTANT, 3000000000u, 1);
         c.sections.push_back(section(kData, bytes_of(std::vector<int64_t>{5})));
         return c;
       },
       7, "column 'c': length 3000000000 passes the limit of 2147483648 rows per vector"},
      {"a stored selection over 2^31 + 1 values",
       [] {
         TestColumn c = column(INT8, SelectionKind::STORED, 1, 0x80000001u);
         return c;
       },
       7, "column 'c': data_length 2147483649 passes the limit of 2147483648 values per vector"},
      {"unknown required kind",
       [] {
         TestColumn c = int64_identity(1);
         c.sections.push_back(section(12, {1}));
         return c;
       },
       8,
       "column 'c' carries required section kind 12, which this build does not implement; the column cannot be "
       "reconstructed without it"},
      {"validity of the wrong size",
       [] {
         TestColumn c = int64_identity(9);
         c.sections.push_back(section(kValid, {0xFF}));
         return c;
       },
       7, "column 'c': validity is 1 bytes but 9 rows require 2"},
      {"no data section", [] { return column(INT64, SelectionKind::IDENTITY, 2, 2); }, 7,
       "column 'c' has no data section"},
      {"INT64 data one byte short",
       [] {
         TestColumn c = column(INT64, SelectionKind::IDENTITY, 3, 3);
         c.sections.push_back(section(kData, std::vector<uint8_t>(23)));
         return c;
       },
       7, "column 'c': data section decodes to 23 bytes but the declared shape requires 24"},
      {"BOOL of 10 values with 1 byte",
       [] {
         TestColumn c = column(BOOL, SelectionKind::IDENTITY, 10, 10);
         c.sections.push_back(section(kData, {0}));
         return c;
       },
       7, "column 'c': data section decodes to 1 bytes but the declared shape requires 2"},
      {"FIXED2N without descriptor",
       [] {
         TestColumn c = column(FIXED2N_T102, SelectionKind::IDENTITY, 1, 1);
         c.sections.push_back(section(kData, {0, 0}));
         return c;
       },
       10, "column 'c': no fixed item width for physical type 102"},
      {"FIXED2N of dimension 0",
       [] {
         TestColumn c = column(FIXED2N_T102, SelectionKind::IDENTITY, 1, 1);
         c.head.has_logical = 1;
         c.sections.push_back(section(kData, {0, 0}));
         return c;
       },
       10, "column 'c': no fixed item width for physical type 102"},
      {"an unassigned type", [] { return column(77, SelectionKind::IDENTITY, 1, 1); }, 10,
       "column 'c': no fixed item width for physical type 77"},
      {"FIXED2N of dimension 0xFFFFFFFF whose zstd frame does not back the size",
       [] { return wide_fixed2n(1, 0xFFFFFFFF, 16); }, 7,
       "zstd section's frame declares 16 plain bytes but the directory declares 8589934590"},
      {"FIXED2N of dimension 0xFFFFFFFF behind an unreadable zstd header",
       [] {
         TestColumn c = wide_fixed2n(1, 0xFFFFFFFF, 0);
         c.sections[0].stored = {1, 2, 3};
         return c;
       },
       7, "zstd section failed to decode: Unknown frame descriptor"},
      {"FIXED2N of dimension 0xFFFFFFFF as a bit-packed section",
       [] {
         TestColumn c = wide_fixed2n(1, 0xFFFFFFFF, 0);
         c.sections[0].codec = 0;
         c.sections[0].encoding = 1;
         c.sections[0].stored = {1, 0, 0, 0, 0, 0, 0, 0};
         c.sections[0].encoded = 8;
         return c;
       },
       7, test::printed("column 'c': bit-packed section declares %llu plain bytes but 1 values decode to 4", (ull)big)},
      {"empty FIXED2N constant of dimension 0xFFFFFFFF",
       [] {
         TestColumn c = column(FIXED2N_T102, SelectionKind::CONSTANT, 0, 0);
         c.head.has_logical = 1;
         c.logical.dimension = 0xFFFFFFFF;
         c.sections.push_back(section(kData, {}));
         return c;
       },
       7,
       test::printed(
           "column 'c': CONSTANT chunk holds no value, and a zeroed value of %llu bytes passes the 16777216-byte "
           "limit for one",
           (ull)big)},
      {"STORED without selection",
       [] {
         TestColumn c = column(INT8, SelectionKind::STORED, 2, 2);
         c.sections.push_back(section(kData, {1, 2}));
         return c;
       },
       7, "column 'c': selection_kind is STORED but there is no selection section"},
      {"selection of the wrong size",
       [] {
         TestColumn c = column(INT8, SelectionKind::STORED, 2, 2);
         c.sections.push_back(section(kData, {1, 2}));
         c.sections.push_back(section(kSel, bytes_of(std::vector<uint32_t>{0})));
         return c;
       },
       7, "column 'c': selection decodes to 4 bytes but 2 rows require 8"},
      {"selection code out of range",
       [] {
         TestColumn c = column(INT8, SelectionKind::STORED, 9, 7);
         c.sections.push_back(section(kData, {1, 2, 3, 4, 5, 6, 7}));
         c.sections.push_back(section(kSel, bytes_of(std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0})));
         return c;
       },
       7, "column 'c': selection[7] == 7 is out of range for data_length 7"},
      {"bit-packed selection code out of range",
       [] {
         TestColumn c = column(INT8, SelectionKind::STORED, 64, 2);
         c.sections.push_back(section(kData, {1, 2}));
         std::vector<uint32_t> codes(64, 1);
         codes[40] = 3;
         c.sections.push_back(test::encoded_section(kSel, bytes_of(codes), Encoding::BITPACK));
         EXPECT_EQ(c.sections.back().encoding, 1);
         return c;
       },
       7, "column 'c': selection[40] == 3 is out of range for data_length 2"},
      {"selection present for IDENTITY",
       [] {
         TestColumn c = int64_identity(1);
         c.sections.push_back(section(kSel, bytes_of(std::vector<uint32_t>{0})));
         return c;
       },
       7, "column 'c': selection_kind is 1, which stores no selection section, but one is present"},
      {"ARRAY offsets not monotonic",
       [] {
         return array_over({0, 2, 1, 5}, 5);
       },
       7, "column 'c': array offsets are not monotonic (offset[2] == 1 follows 2)"},
      {"ARRAY offset past the child",
       [] {
         return array_over({0, 2, 2, 6}, 5);
       },
       7, "column 'c': array offset[3] == 6 addresses past the 5 child elements"},
      {"ARRAY offsets not monotonic past the first eight",
       [] { return array_over({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 13, 14, 15, 16, 17, 18}, 20); }, 7,
       "column 'c': array offsets are not monotonic (offset[13] == 11 follows 12)"},
      {"ARRAY offset negative",
       [] {
         return array_over({-1, 2, 2, 5}, 5);
       },
       7, "column 'c': array offset[0] is negative (-1)"},
      {"ARRAY offset that is negative only as signed",
       [] {
         return array_over({0, 2, static_cast<int32_t>(0x80000000u), 5}, 5);
       },
       7, "column 'c': array offset[2] is negative (-2147483648)"},
      {"ARRAY whose selection addresses values past its offsets",
       [] {
         return restored(array_over({0, 1, 2}, 2), 3, {2, 0});
       },
       7, "column 'c': ARRAY selection addresses 3 values but offsets are stored for 2 rows"},
      {"ARRAY without child",
       [] {
         TestColumn c = array_over({0, 1}, 1);
         c.children.clear();
         return c;
       },
       7, "column 'c': ARRAY with 0 children"},
      {"ARRAY element chunk with rows its offsets do not address",
       [] {
         return array_over({0, 2, 2, 4}, 5);
       },
       7, "column 'c': element chunk declares 5 rows but the array offsets address 4"},
      // Checked before the element chunk is built: its 2^31 declared rows
      // never size anything, and its missing data section is never looked at.
      {"ARRAY element chunk declaring the whole row limit",
       [] {
         TestColumn c = array_over({0, 1}, 1);
         c.children[0].head.length = 0x80000000u;
         c.children[0].head.data_length = 1;
         c.children[0].head.selection_kind = static_cast<uint8_t>(SelectionKind::CONSTANT);
         c.children[0].head.vector_flags = 0;
         c.children[0].sections.clear();
         return c;
       },
       7, "column 'c': element chunk declares 2147483648 rows but the array offsets address 1"},
      {"ARRAY child's own refusal",
       [] {
         TestColumn c = array_over({0, 1}, 1);
         c.children[0].sections.clear();
         return c;
       },
       7, "column 'c.element' has no data section"},
  };
  for (const Refusal& k : cases) {
    CxxColumn out;
    out.vector.length = 12345;
    const Status s = build(k.make(), &out, k.length_only);
    EXPECT_EQ(s.code, k.code) << k.note << ": " << s.message;
    EXPECT_EQ(s.message, k.message) << k.note;
    EXPECT_EQ(out.vector.length, 12345u) << k.note << ": out must stay untouched";
    EXPECT_EQ(out.owner, nullptr) << k.note;
  }
}

TEST(BuildColumn, ArrayOfNoRowsExposesAnEmptyValue) {
  // A constant view of no rows still exposes value 0: [offset[0], offset[1])
  // must be an empty span at the one stored offset, not run backwards.
  for (uint32_t data_length : {0u, 4u}) {
    TestColumn c = array_over({3}, 3);
    c.head.selection_kind = static_cast<uint8_t>(SelectionKind::CONSTANT);
    c.head.vector_flags = 0;
    c.head.data_length = data_length;
    CxxColumn out;
    const Status s = build(c, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(out.vector.length, 0u);
    EXPECT_EQ(out.vector.data_length, 1u);
    const int32_t* offsets = static_cast<const int32_t*>(out.vector.data);
    EXPECT_EQ(offsets[0], 3);
    EXPECT_EQ(offsets[1], 3) << data_length;
  }
}

// The string column read holds the slots and payloads of `strings`, as
// they were written.
void expect_strings(const CxxColumn& out, const std::vector<std::string>& strings) {
  const StringData* sd = strings_of(out);
  std::vector<StringSlot> expected;
  std::vector<uint8_t> arena;
  for (const std::string& text : strings) add_string(text, &expected, &arena);
  ASSERT_EQ(sd->slot_count, expected.size());
  EXPECT_EQ(0, std::memcmp(sd->slots, expected.data(), expected.size() * sizeof(StringSlot)));
  ASSERT_EQ(sd->arena_used, arena.size());
  EXPECT_EQ(0, std::memcmp(sd->arena, arena.data(), arena.size()));
}

TEST(BuildColumn, LargeSectionsAreCheckedAsTheyAreCopied) {
  // Sections past 64 KiB are hashed block by block while copied: a damaged
  // byte anywhere still fails the read with code 6, and fails it before
  // any refusal of the entry that would otherwise come first.
  constexpr uint32_t kRows = 40000;  // 320,000 data bytes: several blocks and a partial last one
  const uint64_t data_bytes = uint64_t{kRows} * 8;
  struct Case {
    const char* note;
    std::function<TestColumn()> make;
    size_t section;  // the entry damaged
    uint64_t at;     // its byte
    // Read over bytes that may change too: the refusals whose order then
    // takes another path (a bit-pack header opened from a copy).
    bool copied_too = false;
  };
  auto duplicated = [] {
    TestColumn c = int64_identity(kRows);
    c.sections.push_back(c.sections.back());
    return c;
  };
  auto short_head = [] {
    TestColumn c = int64_identity(kRows);
    c.head.length = c.head.data_length = kRows - 1;
    return c;
  };
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < 20000; ++i) strings.push_back("string number " + std::to_string(i));
  auto strings_column = [strings] { return string_column(VARCHAR, strings); };
  // Lanes 1 and 2 bit-packed without codec: lane 1 at 31 bits, past 64 KiB,
  // so hashed run by run while it is unpacked; lane 2 (0xC0FFEE in every
  // slot) at 24 bits, below it, so checked where it is found.
  auto packed_strings = [strings_column] {
    TestColumn c = strings_column();
    for (int lane : {1, 2}) {
      SectionSpec& lane_section = c.sections[static_cast<size_t>(lane)];
      lane_section = test::encoded_section(kLane0 + lane, lane_section.stored, Encoding::BITPACK, Codec::kNone);
    }
    return c;
  };
  // Lane 0 under zstd: the lanes are then read one at a time, and lane 1 is
  // hashed run by run as it is unpacked into its plane.
  auto mixed_strings = [packed_strings] {
    TestColumn c = packed_strings();
    c.sections[0] = test::encoded_section(kLane0, c.sections[0].stored, Encoding::PLAIN, Codec::kZstd);
    return c;
  };
  // Lane 3 under zstd: lanes 0 to 2, found and checked for one pass, are
  // then read one at a time as they were found.
  auto late_compressed_strings = [packed_strings] {
    TestColumn c = packed_strings();
    c.sections[3] = test::encoded_section(kLane0 + 3, c.sections[3].stored, Encoding::PLAIN, Codec::kZstd);
    return c;
  };
  // A string column of `make` whose lane 2 is missing.
  auto without_lane_2 = [](auto make) {
    return [make] {
      TestColumn c = make();
      c.sections.erase(c.sections.begin() + 2);
      return c;
    };
  };
  const uint64_t packed_lane_bytes = packed_strings().sections[1].stored.size();
  ASSERT_GT(packed_lane_bytes, uint64_t{1} << 16);
  ASSERT_EQ(packed_strings().sections[1].encoding, static_cast<uint8_t>(Encoding::BITPACK));
  const std::vector<Case> cases = {
      {"first byte", [] { return int64_identity(kRows); }, 0, 0},
      {"last byte of the first block", [] { return int64_identity(kRows); }, 0, 32767},
      {"middle", [] { return int64_identity(kRows); }, 0, data_bytes / 2 + 3},
      {"last byte", [] { return int64_identity(kRows); }, 0, data_bytes - 1},
      {"damage comes before a second data section", duplicated, 0, 100},
      {"damage comes before a size the head refuses", short_head, 0, 100},
      {"string lane 0", strings_column, 0, 70000},
      {"string lane 3", strings_column, 3, 79999},
      {"bit-packed string lane 1, header", packed_strings, 1, 0, true},
      {"bit-packed string lane 1, last byte", packed_strings, 1, packed_lane_bytes - 1},
      {"bit-packed string lane 2, checked where it is found", packed_strings, 2, 40000},
      {"bit-packed string lane 1 read on its own", mixed_strings, 1, 70000, true},
      {"bit-packed string lane 1 found for one pass, then read on its own", late_compressed_strings, 1, 70000},
      {"damaged lane 1 comes before a missing lane 2", without_lane_2(packed_strings), 1, 5, true},
      // Lane 0, found and opened first, is told damaged before a later
      // lane is refused, whether it is missing or its header refuses it.
      {"damaged lane 0 comes before a missing lane 2", without_lane_2(strings_column), 0, 70000, true},
      {"damaged lane 0 comes before a bit-packed lane 1 whose header miscounts its values",
       [packed_strings] {
         TestColumn c = packed_strings();
         c.sections[1].stored[0] ^= 1;
         return c;
       },
       0, 70000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.note);
    for (bool may_change : {false, true}) {
      if (may_change && !k.copied_too) continue;
      SCOPED_TRACE(may_change ? "bytes may change" : "bytes used in place");
      Laid laid(k.make(), may_change);
      laid.flip_byte(k.section, k.at);
      CxxColumn out;
      const Status s = build_column(laid.node, false, &out);
      EXPECT_EQ(s.code, 6) << s.message;
      // The damaged section is the one named.
      EXPECT_NE(s.message.find(test::printed("section kind %u fails its checksum", laid.entries()[k.section].kind)),
                std::string::npos)
          << s.message;
    }
  }
  {
    // Two damaged lanes: lane 1, whose check is pending, is still reported
    // before lane 2, whose check fails where it is found.
    Laid laid(packed_strings());
    laid.flip_byte(2, 9);
    laid.flip_byte(1, packed_lane_bytes - 1);
    CxxColumn out;
    const Status s = build_column(laid.node, false, &out);
    EXPECT_EQ(s.code, 6) << s.message;
    EXPECT_NE(s.message.find(test::printed("section kind %u fails", kLane0 + 1)), std::string::npos) << s.message;
  }
  // Undamaged, the copy is the values written, whether the bytes are used
  // in place or may change (then nothing is hashed where it lies).
  for (bool may_change : {false, true}) {
    SCOPED_TRACE(may_change ? "bytes may change" : "bytes used in place");
    {
      Laid laid(int64_identity(kRows), may_change);
      test::BufferChanger watch(laid.bytes()->data(), laid.bytes()->size());
      CxxColumn out;
      const Status s = build_column(laid.node, false, &out);
      ASSERT_TRUE(s.ok()) << s.message;
      if (may_change) {
        EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
      }
      const auto* values = static_cast<const int64_t*>(out.vector.data);
      for (uint32_t i = 0; i < kRows; ++i) ASSERT_EQ(values[i], int64_t{i} * 3) << i;
    }
    for (const std::function<TestColumn()>& make :
         {std::function<TestColumn()>(strings_column), std::function<TestColumn()>(packed_strings),
          std::function<TestColumn()>(mixed_strings), std::function<TestColumn()>(late_compressed_strings)}) {
      Laid laid(make(), may_change);
      test::BufferChanger watch(laid.bytes()->data(), laid.bytes()->size());
      CxxColumn out;
      const Status s = build_column(laid.node, false, &out);
      ASSERT_TRUE(s.ok()) << s.message;
      if (may_change) {
        EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
      }
      expect_strings(out, strings);
    }
  }
}

// ---------------------------------------------------------------------------
// Bytes that may change during the read

// What a read built, byte for byte: the values (a string block's slots and
// arena), the selection and the validity of the column and its children.
std::string column_image(const ZarnelVector& v, const VectorOwner* owner) {
  std::string out;
  auto add = [&out](const void* p, size_t n) {
    out += std::to_string(n) + ":";
    if (p != nullptr && n != 0) out.append(static_cast<const char*>(p), n);
  };
  if (is_string_type(v.type)) {
    const auto* sd = static_cast<const StringData*>(v.data);
    add(sd->slots, sd->slot_count * sizeof(StringSlot));
    add(sd->arena, sd->arena_used);
  } else if (v.type == ARRAY) {
    add(v.data, (size_t{v.data_length} + 1) * 4);
  } else {
    add(v.data, size_t{v.data_length} * fixed_item_width(v.type));
  }
  add(v.selection, size_t{v.length} * 4);
  add(v.validity, v.validity != nullptr ? (size_t{v.length} + 7) / 8 : 0);
  if (owner != nullptr && owner->child) out += "[" + column_image(owner->child->vector, owner->child.get()) + "]";
  return out;
}

// The strings of the large string columns below: every fourth one long, so
// that the arena passes 64 KiB with the lanes.
std::vector<std::string> numbered_strings(uint32_t count) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(i % 4 == 0 ? "long string number " + std::to_string(i) : "s" + std::to_string(i));
  return out;
}

TestColumn with_section(TestColumn c, size_t i, Encoding encoding, Codec codec, size_t item_width = 4) {
  c.sections[i] = test::encoded_section(c.sections[i].kind, c.sections[i].stored, encoding, codec, item_width);
  return c;
}

TEST(BuildColumn, BytesThatMayChangeAreUsedOnlyFromTheCopyThatWasHashed) {
  // Over bytes that may change, every checksum is taken over a private copy
  // and the values come from that copy: with one stored byte flipped between
  // any two checksums and flipped back, a read returns the undisturbed
  // values or fails with code 6, never anything else. The same flips reach
  // the values of a read allowed to use its bytes in place, except where
  // that read copies before it hashes too (a large uncompressed PLAIN
  // section, always copied into place block by block).
  constexpr uint32_t kLarge = 17000;  // 68,000 bytes a lane, 136,000 of INT64: past 64 KiB
  const std::vector<std::string> strings = numbered_strings(kLarge);
  std::vector<int32_t> wide(kLarge);
  // Values of 31 bits: packed, still past 64 KiB.
  for (uint32_t i = 0; i < kLarge; ++i) wide[i] = static_cast<int32_t>(uint64_t{i} * 2654435761u % (1u << 31));
  std::vector<uint32_t> codes(kLarge);
  for (uint32_t i = 0; i < kLarge; ++i) codes[i] = i * 7919 % 20000;
  auto wide_int32 = [&wide] {
    TestColumn c = column(INT32, SelectionKind::IDENTITY, kLarge, kLarge);
    c.sections.push_back(section(kData, bytes_of(wide)));
    return c;
  };
  auto with_validity = [](TestColumn c) {
    std::vector<uint8_t> bits((c.head.length + 7) / 8, 0xB7);
    c.sections.push_back(section(kValid, bits));
    return c;
  };
  struct Case {
    const char* note;
    std::function<TestColumn()> make;
    bool length_only;
    bool copied_in_place_too;  // a read of unchanging bytes is as safe
  };
  const std::vector<Case> cases = {
      {"small INT64, no codec, with validity", [&] { return with_validity(int64_identity(500)); }, false, false},
      {"INT64 past 64 KiB, no codec", [] { return int64_identity(kLarge); }, false, true},
      {"INT64 under LZ4", [] { return with_section(int64_identity(kLarge), 0, Encoding::PLAIN, Codec::kLz4); }, false,
       false},
      {"INT64 under zstd", [] { return with_section(int64_identity(kLarge), 0, Encoding::PLAIN, Codec::kZstd); }, false,
       false},
      {"INT64 delta-packed",
       [] { return with_section(int64_identity(kLarge), 0, Encoding::DELTA_BITPACK, Codec::kNone, 8); }, false, false},
      {"INT32 bit-packed past 64 KiB", [&] { return with_section(wide_int32(), 0, Encoding::BITPACK, Codec::kNone); },
       false, false},
      {"INT64 through a bit-packed stored selection",
       [&] {
         TestColumn c = int64_identity(20000);
         c.head.length = kLarge;
         return with_section(restored(c, 20000, codes), 1, Encoding::BITPACK, Codec::kNone);
       },
       false, false},
      {"a few strings",
       [] {
         return string_column(VARCHAR, {"a", "a string past twelve", "", "and one more long one"});
       },
       false, false},
      {"strings, plain lanes streamed", [&] { return string_column(VARCHAR, strings); }, false, false},
      {"strings, bit-packed lane 1 streamed",
       [&] { return with_section(string_column(VARCHAR, strings), 1, Encoding::BITPACK, Codec::kNone); }, false, false},
      {"strings, lane 0 under zstd: lanes read one at a time",
       [&] {
         TestColumn c = with_section(string_column(VARCHAR, strings), 1, Encoding::BITPACK, Codec::kNone);
         return with_section(c, 0, Encoding::PLAIN, Codec::kZstd);
       },
       false, false},
      {"strings, lane 3 under LZ4: lanes found for one pass, then read one at a time",
       [&] { return with_section(string_column(VARCHAR, strings), 3, Encoding::PLAIN, Codec::kLz4); }, false, false},
      {"strings, arena under LZ4 (checked before the lanes), bit-packed lane 1 streamed",
       [&] {
         TestColumn c = with_section(string_column(VARCHAR, strings), 1, Encoding::BITPACK, Codec::kNone);
         return with_section(c, c.sections.size() - 1, Encoding::PLAIN, Codec::kLz4);
       },
       false, false},
      {"strings, lengths only", [&] { return string_column(VARCHAR, strings); }, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.note);
    const TestColumn c = k.make();
    for (bool may_change : {true, false}) {
      SCOPED_TRACE(may_change ? "bytes may change" : "bytes hashed in place");
      Laid laid(c, may_change);
      auto read = [&](std::string* image) {
        CxxColumn out;
        const Status s = build_column(laid.node, k.length_only, &out);
        if (s.ok()) *image = column_image(out.vector, out.owner.get());
        return s;
      };
      // The last byte of every section (its last run) and the first of a
      // bit-packed one (its header).
      std::vector<size_t> targets;
      for (const SectionEntry& e : laid.entries()) {
        targets.push_back(e.offset + e.stored - 1);
        if (e.encoding == static_cast<uint8_t>(Encoding::BITPACK)) targets.push_back(e.offset);
      }
      // A read in place need only show one changed value, in one of its
      // first two sections.
      if (!may_change && !k.copied_in_place_too) targets.resize(std::min<size_t>(targets.size(), 2));
      if (may_change) {
        test::BufferChanger watch(laid.bytes()->data(), laid.bytes()->size());
        std::string image;
        ASSERT_TRUE(read(&image).ok());
        EXPECT_EQ(watch.in_place(), 0u) << "of " << watch.hashes() << " checksums";
      }
      const test::ChangeOutcomes seen = test::read_while_changing(laid.bytes(), targets, read);
      if (may_change || k.copied_in_place_too) {
        EXPECT_EQ(seen.other, 0) << seen.first_other;
        EXPECT_GT(seen.same, 0);
      } else {
        EXPECT_GT(seen.other, 0);
      }
    }
  }
}

TEST(BuildColumn, BytesChangedAsTheyAreCopiedNeverReachTheValues) {
  // A section past 64 KiB whose bytes may change is copied out a run at a
  // time, and the copy is hashed and used. A stored byte changed just after
  // its run was copied must not matter: the read returns the values
  // written. A byte changed before the copy and changed back just after it
  // must fail the read with code 6, since the copy held the changed byte,
  // whatever the source holds by the time it is hashed.
  constexpr uint32_t kRows = 17000;  // 68,000 bytes a lane, 136,000 of INT64
  const std::vector<std::string> strings = numbered_strings(kRows);
  std::vector<int32_t> wide(kRows);
  for (uint32_t i = 0; i < kRows; ++i) wide[i] = static_cast<int32_t>(uint64_t{i} * 2654435761u % (1u << 31));
  // A bit-packed section (31 bits a value: past 64 KiB) with bytes past
  // its codes, which are hashed in copies too.
  auto packed_with_tail = [](TestColumn c, size_t i) {
    c = with_section(std::move(c), i, Encoding::BITPACK, Codec::kNone);
    c.sections[i].stored.insert(c.sections[i].stored.end(), 37, 0x5A);
    return c;
  };
  auto expect_int64 = [](const CxxColumn& out) {
    const auto* values = static_cast<const int64_t*>(out.vector.data);
    for (uint32_t i = 0; i < kRows; ++i) ASSERT_EQ(values[i], int64_t{i} * 3) << i;
  };
  auto expect_wide = [&wide](const CxxColumn& out) {
    ASSERT_EQ(0, std::memcmp(out.vector.data, wide.data(), wide.size() * 4));
  };
  auto expect_written_strings = [&strings](const CxxColumn& out) { expect_strings(out, strings); };
  struct Case {
    const char* note;
    TestColumn column;
    std::function<void(const CxxColumn&)> expect_written;
  };
  TestColumn wide_int32 = column(INT32, SelectionKind::IDENTITY, kRows, kRows);
  wide_int32.sections.push_back(section(kData, bytes_of(wide)));
  const std::vector<Case> cases = {
      {"INT64, plain", int64_identity(kRows), expect_int64},
      {"INT32, bit-packed", packed_with_tail(wide_int32, 0), expect_wide},
      {"strings, lane 1 bit-packed, lanes read in one pass", packed_with_tail(string_column(VARCHAR, strings), 1),
       expect_written_strings},
      {"strings, lane 0 under zstd, lanes read one at a time",
       with_section(packed_with_tail(string_column(VARCHAR, strings), 1), 0, Encoding::PLAIN, Codec::kZstd),
       expect_written_strings},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.note);
    Laid laid(k.column, true);
    {
      CxxColumn out;
      const Status s = build_column(laid.node, false, &out);
      ASSERT_TRUE(s.ok()) << s.message;
      k.expect_written(out);
    }
    // The first, a middle and the last byte of every section copied in runs.
    std::vector<size_t> targets;
    for (const SectionEntry& e : laid.entries()) {
      if (e.codec != 0 || e.stored < (uint64_t{1} << 16)) continue;
      for (uint64_t at : {uint64_t{0}, e.stored / 2, e.stored - 1}) targets.push_back(e.offset + at);
    }
    ASSERT_FALSE(targets.empty());
    for (size_t at : targets) {
      for (bool flipped_before : {false, true}) {
        SCOPED_TRACE(
            test::printed("byte %zu, %s", at, flipped_before ? "changed back once copied" : "changed once copied"));
        CxxColumn out;
        Status s;
        {
          test::CopyChanger change(laid.bytes()->data() + at, flipped_before);
          s = build_column(laid.node, false, &out);
          EXPECT_TRUE(change.changed());
        }
        if (flipped_before) {
          EXPECT_EQ(s.code, 6) << s.message;
        } else {
          EXPECT_TRUE(s.ok()) << s.message;
          if (s.ok()) k.expect_written(out);
        }
      }
    }
  }
}

TEST(BuildStringData, LengthOnlyChecksumsTheArenaButNeverDecodesIt) {
  // An arena whose zstd payload cannot be decoded: a normal read fails in
  // the codec, a length-only read never reaches it.
  TestColumn c = string_column(VARCHAR, {"a string past the inline limit", "tiny"});
  SectionSpec& arena = c.sections.back();
  ASSERT_EQ(arena.kind, kArena);
  const uint64_t arena_bytes = arena.stored.size();
  arena.codec = static_cast<uint8_t>(Codec::kZstd);
  arena.stored = zstd_header_declaring(arena_bytes);
  arena.encoded = arena.plain = arena_bytes;
  {
    Laid laid(c);
    CxxColumn out;
    EXPECT_EQ(build_column(laid.node, false, &out).code, 7);
    const Status s = build_column(laid.node, true, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    const StringData* sd = strings_of(out);
    EXPECT_EQ(sd->payloads_elided, 1);
    EXPECT_EQ(sd->arena, nullptr);
    EXPECT_EQ(sd->slots[0].length(), 30u);
    EXPECT_EQ(sd->slots[0].offset(), StringSlot::kElidedOffset);
  }
  {
    // Its stored bytes are still checksummed.
    Laid laid(c);
    laid.flip_first_byte(laid.node.head.required_first + laid.node.head.required_count - 1);
    CxxColumn out;
    const Status s = build_column(laid.node, true, &out);
    EXPECT_EQ(s.code, 6) << s.message;
    EXPECT_NE(s.message.find("section kind 5 fails its checksum"), std::string::npos) << s.message;
  }
}

TEST(BuildStringData, RefusalsGiveExactCodeAndMessage) {
  auto elided_long = [] {
    std::vector<StringSlot> slots;
    std::vector<uint8_t> arena;
    add_string("tiny", &slots, &arena);
    add_string("this one is long", &slots, &arena);
    TestColumn c = column(VARCHAR, SelectionKind::IDENTITY, 2, 2);
    for (int lane = 0; lane < 4; ++lane) c.sections.push_back(section(kLane0 + lane, lane_bytes(slots, lane)));
    c.head.slot_count = 2;
    c.head.payloads_elided = 1;
    return c;
  };
  const std::vector<Refusal> cases = {
      {"slot count past 32 bits",
       [] {
         TestColumn c = string_column(VARCHAR, {"a"});
         c.head.slot_count = 0x100000000ull;
         return c;
       },
       7, "column 'c': 4294967296 slots exceed the 32-bit code space that addresses them"},
      {"a lane missing",
       [] {
         TestColumn c = string_column(VARCHAR, {"a"});
         c.sections.erase(c.sections.begin() + 2);
         return c;
       },
       7, "column 'c' is string-typed but has no slot lane 2 section"},
      {"a lane of the wrong size",
       [] {
         TestColumn c = string_column(VARCHAR, {"a", "b"});
         c.head.slot_count = 3;
         return c;
       },
       7, "column 'c': slot lane 0 decodes to 8 bytes but 3 slots require 12"},
      {"data_length past the slots",
       [] {
         return restored(string_column(VARCHAR, {"a", "b"}), 3, {0, 0});
       },
       7, "column 'c': data_length 3 exceeds slot count 2"},
      {"arena of the wrong size",
       [] {
         TestColumn c = string_column(VARCHAR, {"a string of some length"});
         c.head.arena_used = 22;
         return c;
       },
       7, "column 'c': arena section is 23 bytes but arena_used is 22"},
      {"arena present while elided, even empty",
       [&] {
         TestColumn c = elided_long();
         c.sections.push_back(section(kArena, {}));
         return c;
       },
       7, "column 'c': payloads_elided is set but the file carries 0 arena bytes"},
      {"arena_used without arena",
       [] {
         TestColumn c = string_column(VARCHAR, {"a"});
         c.head.arena_used = 5;
         return c;
       },
       7, "column 'c': arena_used is 5 but there is no arena section"},
      {"elided chunk whose long slot has an offset", [&] { return elided_long(); }, 7,
       "column 'c': payloads_elided is set but slot 1 carries arena offset 0 instead of the elided trap value"},
      {"slot past the arena",
       [] {
         TestColumn c = string_column(VARCHAR, {"0123456789abcdef", "0123456789abcdefXY"});
         c.sections.pop_back();
         c.sections.push_back(section(kArena, std::vector<uint8_t>(33, 'x')));
         c.head.arena_used = 33;
         return c;
       },
       7, "column 'c': slot 1 spans arena bytes [16, 34) but only 33 are present"},
      // A slot that ends exactly where the arena does fits: the slot after
      // it is the one named.
      {"slot past the arena after one that ends at its last byte",
       [] {
         TestColumn c = string_column(VARCHAR, {"0123456789abcdef", "0123456789abcdef"});
         c.sections.pop_back();
         c.sections.push_back(section(kArena, std::vector<uint8_t>(16, 'x')));
         c.head.arena_used = 16;
         return c;
       },
       7, "column 'c': slot 1 spans arena bytes [16, 32) but only 16 are present"},
      {"slot whose end wraps 32 bits, inside the eight-slot step",
       [] {
         TestColumn c = string_column(VARCHAR, std::vector<std::string>(9, "0123456789abcdef"));
         const uint32_t offset = 0xFFFFFFF0u;  // offset + 16 is 0 in 32 bits
         std::memcpy(c.sections[3].stored.data() + 3 * 4, &offset, 4);
         return c;
       },
       7, "column 'c': slot 3 spans arena bytes [4294967280, 4294967296) but only 144 are present"},
      // A length above the arena's whole size: the room left after it wraps
      // in 32 bits, so the offset alone would seem to fit.
      {"slot longer than the whole arena, inside the eight-slot step",
       [] {
         TestColumn c = string_column(VARCHAR, {"a", "b", "0123456789abcdef", "c", "d", "e", "f", "g", "h"});
         const uint32_t length = 40;  // the arena holds 16
         std::memcpy(c.sections[0].stored.data() + 2 * 4, &length, 4);
         return c;
       },
       7, "column 'c': slot 2 spans arena bytes [0, 40) but only 16 are present"},
      {"slot of nearly 2^32 bytes past a short offset, inside the eight-slot step",
       [] {
         TestColumn c = string_column(VARCHAR, {"a", "0123456789abcdef", "0123456789abcdef", "b", "c", "d", "e", "f"});
         const uint32_t length = 0xFFFFFFF0u;  // 32 - length is 48 in 32 bits
         std::memcpy(c.sections[0].stored.data() + 1 * 4, &length, 4);
         return c;
       },
       7, "column 'c': slot 1 spans arena bytes [0, 4294967280) but only 32 are present"},
      // Slots are assembled 2,048 at a time: a bad span in the first run
      // must not be forgotten once the later runs fit.
      {"slot past the arena in the first of three runs, the later runs inside it",
       [] {
         std::vector<std::string> strings(5000, "s");
         for (uint32_t j = 3; j < strings.size(); j += 1000) strings[j] = "0123456789abcdef";
         TestColumn c = string_column(VARCHAR, strings);
         const uint32_t offset = 70;  // of 80 arena bytes
         std::memcpy(c.sections[3].stored.data() + 3 * 4, &offset, 4);
         return c;
       },
       7, "column 'c': slot 3 spans arena bytes [70, 86) but only 80 are present"},
      {"slot past the arena as the last slot of the first run, the later runs inside it",
       [] {
         std::vector<std::string> strings(4100, "s");
         for (uint32_t j = 2047; j < strings.size(); j += 1000) strings[j] = "0123456789abcdef";
         TestColumn c = string_column(VARCHAR, strings);
         const uint32_t offset = 60;  // of 48 arena bytes
         std::memcpy(c.sections[3].stored.data() + 2047 * 4, &offset, 4);
         return c;
       },
       7, "column 'c': slot 2047 spans arena bytes [60, 76) but only 48 are present"},
      {"long slot without any arena",
       [] {
         TestColumn c = string_column(VARCHAR, {"0123456789abcdef"});
         c.sections.pop_back();
         c.head.arena_used = 0;
         return c;
       },
       7, "column 'c': slot 0 spans arena bytes [0, 16) but only 0 are present"},
  };
  for (const Refusal& k : cases) {
    CxxColumn out;
    const Status s = build(k.make(), &out, k.length_only);
    EXPECT_EQ(s.code, k.code) << k.note << ": " << s.message;
    EXPECT_EQ(s.message, k.message) << k.note;
  }
}

TEST(BuildStringData, ArenaSizesNearTwoToTheSixtyFourAreRefusedBeforeAllocation) {
  // A zstd frame may declare up to 2^64 - 3 bytes; with the slots the block
  // size would wrap. Arenas declaring more than their bytes can hold never
  // size a block, compressed or not.
  struct Case {
    uint8_t codec;
    uint64_t declared;
    std::string message;
  };
  const uint64_t huge = ~uint64_t{0} - 20;
  const Case cases[] = {
      {static_cast<uint8_t>(Codec::kZstd), huge,
       test::printed("zstd section declares %llu plain bytes, more than 13 stored bytes can expand to", (ull)huge)},
      {static_cast<uint8_t>(Codec::kLz4), huge,
       test::printed("lz4 section declares 13 stored / %llu plain bytes, past the codec's 2GB block ceiling",
                     (ull)huge)},
      {0, huge,
       test::printed("column 'c': section kind 5 has no codec but declares 13 stored bytes and %llu encoded bytes",
                     (ull)huge)},
  };
  for (const Case& k : cases) {
    TestColumn c = string_column(VARCHAR, {"a"});
    SectionSpec s;
    s.kind = kArena;
    s.codec = k.codec;
    s.stored = zstd_header_declaring(k.declared);
    s.encoded = s.plain = k.declared;
    c.sections.push_back(s);
    c.head.arena_used = k.declared;
    CxxColumn out;
    const Status st = build(c, &out);
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, k.message);
  }
}

TEST(BuildStringData, EverySlotWordLandsInItsSlotAcrossTheEightSlotStep) {
  // Every word of every slot must arrive, for counts on and off the
  // eight-slot step, with lanes stored plain, bit-packed, and bit-packed
  // under zstd (spread into the block one plane at a time, lane 0 from
  // inside the block itself).
  std::mt19937 rng(11);
  // Lanes stored without codec are read a run of 2,048 slots at a time:
  // 5000 slots end in a partial run.
  enum class Stored { kPlain, kPacked, kPackedZstd };
  for (uint32_t count : {1u, 7u, 8u, 9u, 16u, 17u, 100u, 1001u, 2048u, 5000u}) {
    for (Stored stored : {Stored::kPlain, Stored::kPacked, Stored::kPackedZstd}) {
      const bool packed = stored != Stored::kPlain;
      const Codec codec = stored == Stored::kPackedZstd ? Codec::kZstd : Codec::kNone;
      std::vector<std::string> strings;
      std::vector<StringSlot> expected;
      std::vector<uint8_t> arena;
      for (uint32_t j = 0; j < count; ++j) {
        std::string text(rng() % 20, ' ');
        for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
        add_string(text, &expected, &arena);
        // Long slots' lane 2 differs per slot too.
        if (text.size() > StringSlot::kInlineMax) expected.back().lane[2] ^= j;
        strings.push_back(text);
      }
      TestColumn c = string_column(VARCHAR, strings);
      c.sections.clear();
      for (int lane = 0; lane < 4; ++lane) {
        c.sections.push_back(
            packed ? test::encoded_section(kLane0 + lane, lane_bytes(expected, lane), Encoding::BITPACK, codec)
                   : section(kLane0 + lane, lane_bytes(expected, lane)));
      }
      if (!arena.empty()) c.sections.push_back(section(kArena, arena));
      // One arena byte short: the last long slot overruns it by one.
      uint32_t last_long = count;
      for (uint32_t j = 0; j < count; ++j) {
        if (expected[j].lane[0] > StringSlot::kInlineMax) last_long = j;
      }
      if (last_long < count) {
        TestColumn shorter = c;
        shorter.sections.back() = section(kArena, std::vector<uint8_t>(arena.begin(), arena.end() - 1));
        shorter.head.arena_used = shorter.head.arena_bytes = arena.size() - 1;
        CxxColumn refused;
        const Status st = build(shorter, &refused);
        EXPECT_EQ(st.code, 7) << count;
        EXPECT_EQ(st.message.rfind(test::printed("column 'c': slot %u spans", last_long), 0), 0u) << st.message;
      }
      for (bool length_only : {false, true}) {
        CxxColumn out;
        const Status st = build(c, &out, length_only);
        ASSERT_TRUE(st.ok()) << st.message;
        const StringData* sd = strings_of(out);
        ASSERT_EQ(sd->slot_count, count);
        for (uint32_t j = 0; j < count; ++j) {
          StringSlot want = expected[j];
          if (length_only && want.lane[0] > StringSlot::kInlineMax) want.lane[3] = StringSlot::kElidedOffset;
          EXPECT_EQ(0, std::memcmp(&sd->slots[j], &want, sizeof want))
              << count << " slots, slot " << j << " stored as " << static_cast<int>(stored)
              << (length_only ? " lengths" : "");
          if (!length_only) {
            EXPECT_EQ(string_at(sd, j), strings[j]);
          }
        }
      }
    }
  }
}

TEST(BuildStringData, TwelveByteStringsStayInlineWhenLanesAreReadOneAtATime) {
  // Twelve bytes is the longest inline string: its last four bytes live in
  // lane 3, where a length-only read elides a long slot's offset. With a
  // lane under a codec the lanes are read one at a time, and the slots past
  // the last whole eight are spread one by one. Twelve- and 13-byte strings
  // alternate, so that the tail holds both.
  std::mt19937 rng(12);
  enum class Stored { kLane0Zstd, kAllZstd };
  // 20,003 slots: lane 3 passes 64 KiB, and without codec is checked while
  // it is read; 11 slots: it is checked where it is found.
  for (uint32_t count : {11u, 20003u}) {
    std::vector<std::string> strings;
    std::vector<StringSlot> expected;
    std::vector<uint8_t> arena;
    for (uint32_t j = 0; j < count; ++j) {
      std::string text(j % 3 == 0 ? 13 : 12, ' ');
      for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
      add_string(text, &expected, &arena);
      strings.push_back(text);
    }
    for (Stored stored : {Stored::kLane0Zstd, Stored::kAllZstd}) {
      TestColumn c = string_column(VARCHAR, strings);
      for (int lane = 0; lane < 4; ++lane) {
        if (lane == 0 || stored == Stored::kAllZstd) {
          c.sections[lane] =
              test::encoded_section(kLane0 + lane, lane_bytes(expected, lane), Encoding::PLAIN, Codec::kZstd);
        }
      }
      // Lane 0 under zstd is what sends the read lane by lane.
      ASSERT_EQ(c.sections[0].codec, static_cast<uint8_t>(Codec::kZstd));
      for (bool length_only : {true, false}) {
        CxxColumn out;
        const Status st = build(c, &out, length_only);
        ASSERT_TRUE(st.ok()) << st.message;
        const StringData* sd = strings_of(out);
        ASSERT_EQ(sd->slot_count, count);
        for (uint32_t j = 0; j < count; ++j) {
          StringSlot want = expected[j];
          if (length_only && want.lane[0] > StringSlot::kInlineMax) want.lane[3] = StringSlot::kElidedOffset;
          ASSERT_EQ(0, std::memcmp(&sd->slots[j], &want, sizeof want))
              << count << " slots, slot " << j << " stored as " << static_cast<int>(stored)
              << (length_only ? " lengths" : "");
          if (!length_only) {
            ASSERT_EQ(string_at(sd, j), strings[j]);
          }
        }
      }
    }
  }
}

TEST(BuildStringData, SlotAssemblyMatchesScalarReference) {
  std::mt19937 rng(7);
  for (uint64_t count : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
    std::vector<uint32_t> planes[4];
    for (auto& p : planes) {
      p.resize(count);
      for (auto& w : p) w = rng();
    }
    // Lengths around the inline limit, and some past 2^31 for the unsigned compare.
    for (uint64_t j = 0; j < count; ++j) {
      const uint32_t pick = rng() % 4;
      planes[0][j] = pick == 0 ? 12 : pick == 1 ? 13 : pick == 2 ? (rng() % 30) : (0x80000000u + rng() % 5);
    }
    const uint32_t* const lanes[4] = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
    for (bool elide : {false, true}) {
      std::vector<StringSlot> fast(count + 1), slow(count + 1);
      std::memset(fast.data(), 0x5A, fast.size() * 16);
      std::memset(slow.data(), 0x5A, slow.size() * 16);
      assemble_string_slots(lanes, count, elide, fast.data());
      assemble_string_slots_scalar(lanes, count, elide, slow.data());
      EXPECT_EQ(0, std::memcmp(fast.data(), slow.data(), fast.size() * 16)) << count << " " << elide;
      for (uint64_t j = 0; j < count; ++j) {
        EXPECT_EQ(slow[j].lane[1], planes[1][j]);
        EXPECT_EQ(slow[j].lane[3], elide && planes[0][j] > 12 ? 0xFFFFFFFFu : planes[3][j]);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// build_row_group

class RowGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = int64_identity(3);
    a_.name = "a";
    b_ = string_column(VARCHAR, {"x", "a rather long value", "z"});
    b_.name = "b";
    laid_a_ = std::make_unique<Laid>(a_);
    laid_b_ = std::make_unique<Laid>(b_);
    nodes_ = {laid_a_->node, laid_b_->node};
  }
  Status read(std::vector<std::string> columns, std::vector<uint8_t> length_only, CxxMorsel* out, uint64_t rows = 3) {
    ReadOptions o;
    o.columns = std::move(columns);
    o.length_only = std::move(length_only);
    ColumnPlan plan;
    TOVIK_RETURN_IF_ERROR(plan_columns(nodes_, o, &plan));
    return build_row_group(plan, rows, out);
  }

  TestColumn a_, b_;
  std::unique_ptr<Laid> laid_a_, laid_b_;
  std::vector<ChunkNode> nodes_;
};

TEST_F(RowGroupTest, SelectsByNameInRequestOrder) {
  CxxMorsel m;
  ASSERT_TRUE(read({}, {}, &m).ok());
  EXPECT_EQ(m.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.row_count, 0u);  // a batch with columns counts by its first column
  EXPECT_EQ(m.columns[0].vector.length, 3u);

  ASSERT_TRUE(read({"b", "a", "b"}, {1, 0, 0}, &m).ok());
  EXPECT_EQ(m.names, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(m.columns[0].vector.type, VARCHAR);
  EXPECT_EQ(strings_of(m.columns[0])->payloads_elided, 1);
  EXPECT_EQ(strings_of(m.columns[2])->payloads_elided, 0);
  EXPECT_NE(m.columns[0].owner, m.columns[2].owner);

  CxxMorsel none;
  ASSERT_TRUE(build_row_group(ColumnPlan(), 17, &none).ok());
  EXPECT_TRUE(none.columns.empty());
  EXPECT_EQ(none.row_count, 17u);
}

TEST_F(RowGroupTest, Refusals) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<uint8_t> length_only;
    uint64_t rows;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {{}, {1}, 3, 7, "read_morsel: length_only was given without an explicit column list to index"},
      {{"a", "b"},
       {0},
       3,
       7,
       "read_morsel: length_only has 1 entries but 2 columns were requested \xE2\x80\x94 the two are positional"},
      {{"a", "c"}, {}, 3, 7, "requested column 'c' is not in this file"},
      {{"A"}, {}, 3, 7, "requested column 'A' is not in this file"},
      {{"a"},
       {1},
       3,
       10,
       "column 'a': length-only decode was requested but physical type 4 is not VARCHAR or VARBINARY \xE2\x80\x94 "
       "only those answer every read from the stored length"},
      {{"b"}, {}, 4, 7, "column 'b' has 3 rows but the file declares 4"},
      {{}, {}, 0x80000001ull, 7, "row group of 2147483649 rows passes the limit of 2147483648 rows per vector"},
  };
  for (const Case& k : cases) {
    CxxMorsel m;
    m.row_count = 99;
    m.names = {"kept"};
    const Status s = read(k.columns, k.length_only, &m, k.rows);
    EXPECT_EQ(s.code, k.code) << k.message;
    EXPECT_EQ(s.message, k.message);
    EXPECT_EQ(m.row_count, 99u);
    EXPECT_EQ(m.names, std::vector<std::string>{"kept"});
  }
}

}  // namespace
}  // namespace tovik::chunk
