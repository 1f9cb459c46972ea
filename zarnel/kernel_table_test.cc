#include "zarnel/kernel_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using zarnel::kKernelSlotCount;
using zarnel::kKernelTableSize;

// Who provides a kernel family.
enum class Provider : uint8_t {
  kHashAggregate,     // row hashes and integer aggregates
  kArithmetic,        // add .. mod, with scalars, negation
  kComparison,        // compare with a scalar, compare two vectors
  kBetweenNarrow,     // between for INT8, INT16, INT32
  kBetweenWide,       // between for INT64, INTERVAL, UINT64
  kBetweenUnsigned,   // between for UINT8, UINT16, UINT32
  kString,            // string compare and between with strings
  kFloat,             // floating-point aggregates, scalar arithmetic, compare, between
  kGatherSetBitwise,  // take .. dictionary encode, isin, bitwise, order keys
};

// The families registered so far. A family's slots are expected filled once
// its provider is listed here, and null until then.
const std::set<Provider> kBuilt = {Provider::kHashAggregate};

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
     {{0, 3, P::kHashAggregate}, {4, 14, P::kArithmetic}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison},
      {21, 21, P::kBetweenNarrow}, {22, 22, P::kGatherSetBitwise}, {35, 41, P::kGatherSetBitwise}}},
    {{INT64},
     {{0, 3, P::kHashAggregate}, {4, 14, P::kArithmetic}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison},
      {21, 21, P::kBetweenWide}, {22, 22, P::kGatherSetBitwise}, {35, 41, P::kGatherSetBitwise}}},
    {{INT64_T5},
     {{0, 3, P::kHashAggregate}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison}, {21, 21, P::kBetweenWide},
      {22, 22, P::kGatherSetBitwise}, {41, 41, P::kGatherSetBitwise}}},
    {{INT64_T40, INT64_T42},
     {{0, 3, P::kHashAggregate}, {4, 14, P::kArithmetic}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison},
      {21, 21, P::kBetweenWide}, {22, 22, P::kGatherSetBitwise}, {41, 41, P::kGatherSetBitwise}}},
    {{INT32_T30, INT32_T41},
     {{0, 3, P::kHashAggregate}, {4, 14, P::kArithmetic}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison},
      {21, 21, P::kBetweenNarrow}, {22, 22, P::kGatherSetBitwise}, {41, 41, P::kGatherSetBitwise}}},
    {{UINT8, UINT16, UINT32},
     {{0, 3, P::kHashAggregate}, {4, 13, P::kArithmetic}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison},
      {21, 21, P::kBetweenUnsigned}, {22, 22, P::kGatherSetBitwise}, {41, 41, P::kGatherSetBitwise}}},
    {{UINT64},
     {{0, 3, P::kHashAggregate}, {4, 13, P::kArithmetic}, {15, 18, P::kGatherSetBitwise}, {19, 20, P::kComparison},
      {21, 21, P::kBetweenWide}, {22, 22, P::kGatherSetBitwise}, {41, 41, P::kGatherSetBitwise}}},
    {{FLOAT32, FLOAT64},
     {{0, 0, P::kHashAggregate}, {4, 8, P::kArithmetic}, {14, 14, P::kArithmetic}, {15, 18, P::kGatherSetBitwise},
      {20, 20, P::kComparison}, {22, 22, P::kGatherSetBitwise}, {25, 34, P::kFloat}, {41, 41, P::kGatherSetBitwise}}},
    {{INTERVAL},
     {{0, 0, P::kHashAggregate}, {4, 5, P::kArithmetic}, {14, 14, P::kArithmetic}, {15, 18, P::kGatherSetBitwise},
      {19, 20, P::kComparison}, {21, 21, P::kBetweenWide}, {22, 22, P::kGatherSetBitwise},
      {41, 41, P::kGatherSetBitwise}}},
    {{BOOL}, {{0, 0, P::kHashAggregate}, {19, 19, P::kComparison}, {41, 41, P::kGatherSetBitwise}}},
    {{VARCHAR, STRING_T63},
     {{0, 0, P::kHashAggregate}, {15, 18, P::kGatherSetBitwise}, {20, 20, P::kComparison},
      {22, 22, P::kGatherSetBitwise}, {23, 24, P::kString}, {41, 41, P::kGatherSetBitwise}}},
    {{VARBINARY, STRING_T65},
     {{0, 0, P::kHashAggregate}, {15, 18, P::kGatherSetBitwise}, {20, 20, P::kComparison},
      {22, 22, P::kGatherSetBitwise}, {23, 23, P::kString}, {41, 41, P::kGatherSetBitwise}}},
    {{NULL_T101}, {{41, 41, P::kGatherSetBitwise}}},
    {{INT128_T103}, {{0, 0, P::kHashAggregate}, {15, 18, P::kGatherSetBitwise}}},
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

// Built families fill exactly their listed slots; everything else is null:
// families not built yet, unsupported operations, unassigned type values.
TEST(KernelTable, FilledExactlyAsListed) {
  const Expected e = expected_contents();
  const zarnel::KernelTable& table = zarnel::kernel_table();
  for (uint32_t t = 0; t < kKernelTableSize; ++t) {
    const Slots slots = slots_of(table[t]);
    for (uint32_t slot = 0; slot < kKernelSlotCount; ++slot) {
      const bool filled = e.listed[t][slot] && kBuilt.count(e.by[t][slot]) != 0;
      EXPECT_EQ(slots[slot] != 0, filled) << "type " << t << " slot " << slot;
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
