#include "zarnel/kernel_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using zarnel::kKernelSlotCount;
using zarnel::kKernelTableSize;

// Who provides a kernel family: one entry per family as it is built.
enum class Provider : uint8_t {
  kHashAggregate,    // row hashes and integer aggregates
  kCompareNarrow,    // compares of the narrow integers, BOOL and UINT64
  kArithNarrow,      // add .. mod, scalars and negation of the narrow integers
  kBetween,          // between for every integer type and INTERVAL
  kArithWide,        // 64-bit, float and INTERVAL arithmetic
  kCompareWide,      // INT64 and INTERVAL compares
  kString,           // string compares and between
  kFloat,            // float aggregates, scalar arithmetic, compares, between
  kGatherFixed,      // take, slice, materialize, dictionary encode of fixed-width types
  kGatherString,     // take, slice, materialize, dictionary encode of strings
  kSetOrderBitwise,  // isin, bitwise, order keys
};

struct Family {
  uint32_t first_slot, last_slot;
  Provider by;
};

struct Contents {
  std::vector<ZarnelType> types;
  std::vector<Family> families;
};

using P = Provider;

// Which slots each type fills, and who provides them; every other slot of
// every type value is null.
const std::vector<Contents> kContents = {
    {{INT8, INT16, INT32},
     {{0, 3, P::kHashAggregate},
      {4, 14, P::kArithNarrow},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareNarrow},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {35, 41, P::kSetOrderBitwise}}},
    {{INT64},
     {{0, 3, P::kHashAggregate},
      {4, 14, P::kArithWide},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareWide},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {35, 41, P::kSetOrderBitwise}}},
    {{INT64_T5},
     {{0, 3, P::kHashAggregate},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareWide},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {41, 41, P::kSetOrderBitwise}}},
    {{INT64_T40, INT64_T42},
     {{0, 3, P::kHashAggregate},
      {4, 14, P::kArithWide},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareWide},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {41, 41, P::kSetOrderBitwise}}},
    {{INT32_T30, INT32_T41},
     {{0, 3, P::kHashAggregate},
      {4, 14, P::kArithNarrow},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareNarrow},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {41, 41, P::kSetOrderBitwise}}},
    {{UINT8, UINT16, UINT32},
     {{0, 3, P::kHashAggregate},
      {4, 13, P::kArithNarrow},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareNarrow},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {41, 41, P::kSetOrderBitwise}}},
    {{UINT64},
     {{0, 3, P::kHashAggregate},
      {4, 13, P::kArithWide},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareNarrow},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {41, 41, P::kSetOrderBitwise}}},
    {{FLOAT32, FLOAT64},
     {{0, 0, P::kHashAggregate},
      {4, 8, P::kArithWide},
      {14, 14, P::kArithWide},
      {15, 18, P::kGatherFixed},
      {20, 20, P::kFloat},
      {22, 22, P::kSetOrderBitwise},
      {25, 34, P::kFloat},
      {41, 41, P::kSetOrderBitwise}}},
    {{INTERVAL},
     {{0, 0, P::kHashAggregate},
      {4, 5, P::kArithWide},
      {14, 14, P::kArithWide},
      {15, 18, P::kGatherFixed},
      {19, 20, P::kCompareWide},
      {21, 21, P::kBetween},
      {22, 22, P::kSetOrderBitwise},
      {41, 41, P::kSetOrderBitwise}}},
    {{BOOL}, {{0, 0, P::kHashAggregate}, {19, 19, P::kCompareNarrow}, {41, 41, P::kSetOrderBitwise}}},
    {{VARCHAR, STRING_T63},
     {{0, 0, P::kHashAggregate},
      {15, 18, P::kGatherString},
      {20, 20, P::kString},
      {22, 22, P::kSetOrderBitwise},
      {23, 24, P::kString},
      {41, 41, P::kSetOrderBitwise}}},
    {{VARBINARY, STRING_T65},
     {{0, 0, P::kHashAggregate},
      {15, 18, P::kGatherString},
      {20, 20, P::kString},
      {22, 22, P::kSetOrderBitwise},
      {23, 23, P::kString},
      {41, 41, P::kSetOrderBitwise}}},
    {{NULL_T101}, {{41, 41, P::kSetOrderBitwise}}},
    {{INT128_T103}, {{0, 0, P::kHashAggregate}, {15, 18, P::kGatherFixed}}},
};

using Slots = std::array<uintptr_t, kKernelSlotCount>;

Slots slots_of(const zarnel::TypeKernels& k) {
  Slots s;
  std::memcpy(s.data(), &k, sizeof(s));
  return s;
}

// The provider of each slot of each type value, or none.
struct Expected {
  bool listed[kKernelTableSize][kKernelSlotCount] = {};
  Provider by[kKernelTableSize][kKernelSlotCount] = {};
};

Expected expected_contents() {
  Expected e;
  for (const Contents& c : kContents) {
    for (ZarnelType type : c.types) {
      for (const Family& f : c.families) {
        for (uint32_t slot = f.first_slot; slot <= f.last_slot; ++slot) {
          EXPECT_FALSE(e.listed[type][slot]) << "type " << type << " slot " << slot << " listed twice";
          e.listed[type][slot] = true;
          e.by[type][slot] = f.by;
        }
      }
    }
  }
  return e;
}

TEST(KernelTable, ContentsListFillsFourHundredTwentyNineSlots) {
  const Expected e = expected_contents();
  uint32_t filled = 0;
  for (const auto& type : e.listed) {
    for (bool listed : type) filled += listed ? 1 : 0;
  }
  EXPECT_EQ(filled, 429u);
  for (uint32_t t = 0; t < kKernelTableSize; ++t) {
    bool any = false;
    for (bool listed : e.listed[t]) any = any || listed;
    EXPECT_EQ(any, is_assigned_type(t) && t != ARRAY && t != FIXED2N_T102) << "type " << t;
  }
}

// Every listed slot is filled; everything else is null: unsupported
// operations and unassigned type values.
TEST(KernelTable, FilledExactlyAsListed) {
  const Expected e = expected_contents();
  const zarnel::KernelTable& table = zarnel::kernel_table();
  for (uint32_t t = 0; t < kKernelTableSize; ++t) {
    const Slots slots = slots_of(table[t]);
    for (uint32_t slot = 0; slot < kKernelSlotCount; ++slot) {
      EXPECT_EQ(slots[slot] != 0, e.listed[t][slot]) << "type " << t << " slot " << slot;
    }
  }
}

// The alias types run the very functions of INT32 and INT64, slot for slot,
// except where the list leaves them out.
TEST(KernelTable, AliasesShareFunctionPointers) {
  const zarnel::KernelTable& table = zarnel::kernel_table();
  const auto is_bitwise = [](uint32_t slot) { return slot >= 35 && slot <= 40; };
  const auto is_arithmetic = [](uint32_t slot) { return slot >= 4 && slot <= 14; };
  struct Alias {
    ZarnelType alias, base;
    bool without_arithmetic;
  };
  const Alias aliases[] = {{INT32_T30, INT32, false},
                           {INT32_T41, INT32, false},
                           {INT64_T40, INT64, false},
                           {INT64_T42, INT64, false},
                           {INT64_T5, INT64, true}};
  for (const Alias& a : aliases) {
    const Slots alias = slots_of(table[a.alias]);
    const Slots base = slots_of(table[a.base]);
    for (uint32_t slot = 0; slot < kKernelSlotCount; ++slot) {
      if (is_bitwise(slot) || (a.without_arithmetic && is_arithmetic(slot))) {
        EXPECT_EQ(alias[slot], 0u) << "type " << a.alias << " slot " << slot;
      } else {
        EXPECT_EQ(alias[slot], base[slot]) << "type " << a.alias << " slot " << slot;
      }
    }
  }
  EXPECT_NE(table[INT32].hash_rows, nullptr);
  EXPECT_NE(table[INT64].sum, nullptr);
}

// Concurrent first callers all see one complete table.
TEST(KernelTable, BuiltOnceForEveryThread) {
  constexpr int kThreads = 8;
  const zarnel::KernelTable* seen[kThreads] = {};
  zarnel::HashRowsKernel hash[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &zarnel::kernel_table();
      hash[i] = (*seen[i])[UINT64].hash_rows;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], &zarnel::kernel_table());
    EXPECT_NE(hash[i], nullptr);
  }
}

}  // namespace
