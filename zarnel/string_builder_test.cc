/*
 * Checks the layout string_data_from produces: slots directly after the header, the arena directly
 * after the slots (or null when no value is long), long values placed end to end in value order,
 * elided long values keeping only length and prefix, and a refused allocation giving null.
 */
#include "zarnel/string_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zarnel/alloc_testing.h"

namespace {

// Reads a value back through its slot and the block's arena, for inline and long slots alike.
std::string value_at(const StringData& block, size_t i) {
  const StringSlot& slot = block.slots[i];
  return std::string(reinterpret_cast<const char*>(slot.payload(block.arena)), slot.length());
}

struct BuildCase {
  const char* name;
  std::vector<std::string> values;
  ZarnelType type;
  // The sum of the lengths of values over kInlineMax; for example 13 + 14 = 27 in the third case.
  uint64_t arena;  // bytes the long values take
};

TEST(StringDataFrom, HoldsTheValuesInOrder) {
  // The expected arenas show that twelve bytes stay inline and thirteen go to the arena.
  const std::string twelve(12, 'a');
  const std::string thirteen = "bcdefghijklmn";
  const BuildCase cases[] = {
      {"no values", {}, VARCHAR, 0},
      {"inline only, the empty string too", {"", "x", twelve}, VARCHAR, 0},
      {"the first long value starts the arena", {thirteen, "y", thirteen + "o"}, VARBINARY, 27},
      {"long values between inline ones", {"p", std::string(300, 'q'), twelve, std::string(40, 'r')}, STRING_T63, 340},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnelBlock owned = string_data_from(c.values, c.type);
    ASSERT_NE(owned, nullptr);
    const auto& block = *static_cast<const StringData*>(owned.get());
    const auto* base = static_cast<const uint8_t*>(owned.get());
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(block.slots), base + kStringDataHeader);
    EXPECT_EQ(block.slot_count, c.values.size());
    EXPECT_EQ(block.arena_used, c.arena);
    EXPECT_EQ(block.arena_length, c.arena);
    EXPECT_EQ(block.type, c.type);
    EXPECT_EQ(block.payloads_elided, 0);
    EXPECT_EQ(block.validity, nullptr);
    if (c.arena == 0) {
      EXPECT_EQ(block.arena, nullptr);
    } else {
      const size_t slots = c.values.empty() ? 1 : c.values.size();
      // Each slot takes 16 bytes, so the arena starts after 16 bytes per slot.
      EXPECT_EQ(block.arena, base + kStringDataHeader + 16 * slots);
    }
    // Mirrors the builder's running offset: each long value starts where the previous long one
    // ended.
    uint32_t offset = 0;
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(value_at(block, i), c.values[i]) << i;
      if (c.values[i].size() > StringSlot::kInlineMax) {
        EXPECT_EQ(block.slots[i].offset(), offset) << i;
        offset += static_cast<uint32_t>(c.values[i].size());
      }
    }
  }
}

TEST(StringDataFrom, ElidedPayloadsKeepLengthAndPrefixOnly) {
  const std::vector<std::string> values = {"short", "wxyz--------------------"};
  ZarnelBlock owned = string_data_from(values, VARCHAR, true);
  ASSERT_NE(owned, nullptr);
  const auto& block = *static_cast<const StringData*>(owned.get());
  EXPECT_EQ(block.payloads_elided, 1);
  EXPECT_EQ(block.arena, nullptr);
  EXPECT_EQ(block.arena_used, 0u);
  EXPECT_EQ(value_at(block, 0), "short");
  EXPECT_EQ(block.slots[1].length(), 24u);
  EXPECT_EQ(block.slots[1].offset(), StringSlot::kElidedOffset);
  EXPECT_EQ(block.slots[1].prefix(), 0x7778797Au);  // "wxyz" big-endian
}

TEST(StringDataFrom, RefusedAllocationGivesNull) {
  // Disarmed before the check, so a failed expectation cannot leave later allocations refused.
  zarnel::alloc_testing::fail_after(0);
  ZarnelBlock owned = string_data_from(std::vector<std::string>{"a"});
  zarnel::alloc_testing::disarm();
  EXPECT_EQ(owned, nullptr);
}

}  // namespace
