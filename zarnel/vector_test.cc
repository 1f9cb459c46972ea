#include "zarnel/vector.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

TEST(FixedItemWidth, OutOfRangeIsZero) {
  EXPECT_EQ(fixed_item_width(0), 0u);
  EXPECT_EQ(fixed_item_width(108), 0u);
  EXPECT_EQ(fixed_item_width(0xFFFFFFFFu), 0u);
  EXPECT_EQ(fixed_item_width(INT64), 8u);
}

namespace {

using namespace std::string_literals;

// A slot for `s` as every producer lays it out: inline with zero fill up to
// 12 bytes, else the big-endian 4-byte prefix, a carried lane (deliberately
// noisy: the order must not read it) and the payload's arena offset.
StringSlot make_slot(const std::string& s, std::vector<uint8_t>* arena) {
  StringSlot slot;
  std::memset(&slot, 0, sizeof slot);
  slot.lane[0] = static_cast<uint32_t>(s.size());
  if (s.size() <= 12) {
    std::memcpy(slot.inline_bytes(), s.data(), s.size());
    return slot;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  slot.lane[1] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
  slot.lane[2] = 0xA5A5A5A5u ^ static_cast<uint32_t>(arena->size());
  slot.lane[3] = static_cast<uint32_t>(arena->size());
  arena->insert(arena->end(), b, b + s.size());
  return slot;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Strings in ascending order. They cross the 4-byte prefix (equal prefixes
// settled by the payload, shorter strings padded with zeros in the key) and
// the 12-byte inline limit (inline against arena), and hold bytes above 0x7F.
const std::vector<std::string>& ordered_strings() {
  static const std::vector<std::string> v = {
      ""s,
      "\0"s,
      "\0\0\0\0\0"s,
      "a"s,
      "ab"s,
      "ab\0"s,
      "ab\0\0\0\0\0\0\0\0\0\0\0"s,  // 13 bytes, same key as "ab\0"
      "ab\x01"s,
      "abc"s,
      "abcd"s,
      "abcd\0"s,
      "abcdefghijk"s,
      "abcdefghijkl"s,    // 12 bytes, inline
      "abcdefghijkl\0"s,  // 13 bytes, in the arena
      "abcdefghijklm"s,
      "abcdefghijklmn"s,
      "abcdefghijklz"s,
      "abcdz"s,
      "abce"s,
      "abce and then some more"s,
      "b"s,
      "z"s,
      "z\x7f"s,
      "z\x80"s,
      "z\x80 long enough to be stored"s,
      "\x7f"s,
      "\x80"s,
      "\x80\0"s,
      "\xff"s,
      "\xff\xff\xff\xff"s,
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s,
  };
  return v;
}

TEST(StrSlotCompare, OrdersLikeUnsignedBytes) {
  const std::vector<std::string>& strings = ordered_strings();
  // Two blocks with the same strings at different arena offsets, so that each
  // side's payload must be found through its own arena.
  std::vector<uint8_t> arena_a, arena_b(7, 0xEE);
  std::vector<StringSlot> a, b;
  for (const std::string& s : strings) a.push_back(make_slot(s, &arena_a));
  for (auto it = strings.rbegin(); it != strings.rend(); ++it) b.push_back(make_slot(*it, &arena_b));
  const size_t n = strings.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const StringSlot& sa = a[i];
      const StringSlot& sb = b[n - 1 - j];
      const int expected = sign(static_cast<int>(i) - static_cast<int>(j));
      // The table itself is in std::string order, which compares bytes as
      // unsigned characters.
      ASSERT_EQ(sign(strings[i].compare(strings[j])), expected) << i << " " << j;
      EXPECT_EQ(sign(str_slot_compare(sa, arena_a.data(), sb, arena_b.data())), expected)
          << "entries " << i << " and " << j;
    }
  }
}

TEST(StrSlotCompare, NamedEdges) {
  std::vector<uint8_t> arena;
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"ab"s, "ab\0"s, -1},                     // equal key and common bytes: the shorter first
      {"abcdefghijkl"s, "abcdefghijklm"s, -1},  // inline against arena, same first 12 bytes
      {"abcdefghijklm"s, "abcdefghijkl"s, 1},
      {"z"s, "\x80"s, -1},  // bytes above 0x7F sort after "z"
      {"zzzzzzzzzzzzzzzzz"s, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"s, -1},
      {""s, "\0"s, -1},  // the empty string before everything
      {""s, ""s, 0},     // and equal only to itself
      {"same long payload text"s, "same long payload text"s, 0},
  };
  std::vector<std::pair<StringSlot, StringSlot>> slots;
  for (const Case& c : cases) slots.emplace_back(make_slot(c.a, &arena), make_slot(c.b, &arena));
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(sign(str_slot_compare(slots[i].first, arena.data(), slots[i].second, arena.data())), cases[i].sign) << i;
  }
}

TEST(FixedItemWidth, TableForEveryTypeValue) {
  struct Width {
    uint32_t type, width;
  } const widths[] = {{INT8, 1},      {UINT8, 1},     {INT16, 2},  {UINT16, 2},    {INT32, 4},       {FLOAT32, 4},
                      {INT32_T30, 4}, {INT32_T41, 4}, {UINT32, 4}, {INT64, 8},     {INT64_T5, 8},    {FLOAT64, 8},
                      {INT64_T40, 8}, {INT64_T42, 8}, {UINT64, 8}, {INTERVAL, 16}, {INT128_T103, 16}};
  for (uint32_t t = 0; t <= 300; ++t) {
    uint32_t expected = 0;  // BOOL, strings, ARRAY, NULL_T101, FIXED2N_T102, unassigned, out of range
    for (const Width& w : widths)
      if (w.type == t) expected = w.width;
    EXPECT_EQ(fixed_item_width(t), expected) << t;
  }
  EXPECT_EQ(fixed_item_width(0x80000000u), 0u);
}

TEST(TypePredicates, AssignedStringAndLogical) {
  const uint32_t assigned[] = {1,  2,  3,  4,  5,  20,  21,  30,  40,  41,  42,  43, 50,
                               60, 63, 64, 65, 80, 101, 102, 103, 104, 105, 106, 107};
  const uint32_t strings[] = {60, 63, 64, 65};
  const uint32_t logical[] = {5, 40, 41, 42, 102, 103};
  auto in = [](uint32_t t, const auto& list) {
    for (uint32_t x : list)
      if (x == t) return true;
    return false;
  };
  for (uint32_t t = 0; t <= 200; ++t) {
    EXPECT_EQ(is_assigned_type(t), in(t, assigned)) << t;
    EXPECT_EQ(is_string_type(t), in(t, strings)) << t;
    EXPECT_EQ(needs_logical_type(t), in(t, logical)) << t;
  }
}

TEST(StringData, HeaderLayout) {
  EXPECT_EQ(sizeof(StringData), 56u);
  EXPECT_EQ(offsetof(StringData, slots), 0u);
  EXPECT_EQ(offsetof(StringData, arena), 8u);
  EXPECT_EQ(offsetof(StringData, slot_count), 16u);
  EXPECT_EQ(offsetof(StringData, arena_used), 24u);
  EXPECT_EQ(offsetof(StringData, arena_length), 32u);
  EXPECT_EQ(offsetof(StringData, validity), 40u);
  EXPECT_EQ(offsetof(StringData, reserved), 48u);
  EXPECT_EQ(offsetof(StringData, payloads_elided), 49u);
  EXPECT_EQ(offsetof(StringData, type), 52u);
  EXPECT_EQ(sizeof(StringSlot), 16u);
  EXPECT_EQ(sizeof(LogicalType), 12u);
  EXPECT_EQ(offsetof(LogicalType, offset_minutes), 2u);
  EXPECT_EQ(offsetof(LogicalType, precision), 4u);
  EXPECT_EQ(offsetof(LogicalType, scale), 5u);
  EXPECT_EQ(offsetof(LogicalType, dimension), 8u);
}

TEST(StringData, BlockSize) {
  struct Case {
    uint64_t slots, arena, bytes;
  } cases[] = {
      {0, 0, 72},  // zero slots still reserve one
      {0, 5, 77},
      {1, 0, 72},
      {3, 10, 114},
      {1000, 123456, 56 + 16000 + 123456},
      {(UINT64_MAX - 56) / 16, 0, 56 + (UINT64_MAX - 56) / 16 * 16},  // largest that fits
      {(UINT64_MAX - 56) / 16 + 1, 0, 0},                             // header pushes it over
      {UINT64_MAX / 16 + 1, 0, 0},                                    // slot bytes overflow
      {1, UINT64_MAX - 72, UINT64_MAX},
      {1, UINT64_MAX - 71, 0},  // arena pushes it over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(string_data_block_size(c.slots, c.arena), c.bytes) << c.slots << " " << c.arena;
  }
}

// Each probe slot is placed at every position among slots that always lie
// inside (inline ones, their other lanes all ones, which only a long slot's
// reading would take for an offset), so that it is seen as the first and the
// second slot of a pair and as an odd slot at the end.
TEST(StringSlot, LongSlotsWithinArena) {
  constexpr uint32_t kAll = 0xFFFFFFFFu;
  constexpr uint64_t k4G = uint64_t{1} << 32;
  struct Case {
    uint32_t length, offset;
    uint64_t arena_used;
    bool within;
  } cases[] = {
      {12, kAll, 0, true},  // inline: its lanes are bytes, never an offset
      {13, 0, 13, true},    // exactly fills the arena
      {13, 0, 12, false},
      {13, 87, 100, true},
      {13, 88, 100, false},  // one byte past
      {100, 0, 99, false},
      {0x20, 0xFFFFFFF0u, 0x10, false},  // the sum wraps in 32 bits
      {20, kAll, 100, false},            // the elided offset
      {20, kAll, k4G + 19, true},        // ... which an arena past 4 GiB can hold
      {20, kAll, k4G + 18, false},
      {kAll, kAll, 2 * k4G - 2, true},  // the longest span there is
      {kAll, kAll, 2 * k4G - 3, false},
      {kAll, kAll, 2 * k4G, true},  // no span reaches 2^33
      {13, 5, 0, false},
  };
  StringSlot inside;
  inside.lane[0] = 12;
  inside.lane[1] = inside.lane[2] = inside.lane[3] = kAll;
  for (const Case& c : cases) {
    StringSlot probe;
    probe.lane[0] = c.length;
    probe.lane[1] = probe.lane[2] = kAll;
    probe.lane[3] = c.offset;
    for (uint64_t count : {1, 2, 5, 6}) {
      for (uint64_t at = 0; at < count; ++at) {
        std::vector<StringSlot> slots(count, inside);
        slots[at] = probe;
        EXPECT_EQ(long_slots_within_arena(slots.data(), count, c.arena_used), c.within)
            << c.length << " at " << c.offset << " in " << c.arena_used << ", slot " << at << " of " << count;
      }
    }
    EXPECT_TRUE(long_slots_within_arena(&probe, 0, c.arena_used));
  }
}

}  // namespace
