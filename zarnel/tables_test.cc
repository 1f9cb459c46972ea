/*
 * Tests the shared tables and the vector constructors. Covered are the static block for a count of
 * 0, contents covering each request, validity sizes in whole words, the row limit, growth by
 * doubling with old tables kept intact, concurrent growers agreeing on one table, failed
 * allocation leaving a table as it was, and the fields each constructor sets. The process-wide
 * tables keep whatever earlier tests grew, so checks on them assert only what holds for any
 * capacity. Private SharedTable instances are used where exact capacities are asserted.
 */
#include "zarnel/tables.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"

namespace {

using zarnel::SharedTable;

// A scalar reference for the identity fill, reading exactly n entries.
bool is_identity(const uint32_t* table, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (table[i] != i) return false;
  }
  return true;
}

// A byte-by-byte reference for the zero fills.
bool is_zero(const void* table, uint64_t bytes) {
  const auto* p = static_cast<const uint8_t*>(table);
  for (uint64_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(SharedTables, CountZeroGivesOneStaticEmptyBlock) {
  const uint32_t* identity = zarnel_identity_sel(0);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(static_cast<const void*>(zarnel_zero_sel(0)), identity);
  EXPECT_EQ(static_cast<const void*>(zarnel_zero_validity(0)), identity);
  // kEmptyTable is four zero 32-bit words, so 16 bytes are readable.
  EXPECT_TRUE(is_zero(identity, 16));
  // Growing a table never replaces the empty block.
  zarnel_identity_sel(3000);
  EXPECT_EQ(zarnel_identity_sel(0), identity);

  // The constructors reach the same block through zarnel_identity_sel(0) and zarnel_zero_sel(0).
  EXPECT_EQ(zarnel_vector_from_dense(nullptr, 0, INT64, nullptr).selection, identity);
  const ZarnelVector constant = zarnel_vector_from_constant(nullptr, 0, INT64, nullptr);
  EXPECT_EQ(constant.selection, identity);
  EXPECT_EQ(constant.data_length, 1u);
  EXPECT_EQ(constant.length, 0u);
}

TEST(SharedTables, ContentsCoverTheRequest) {
  // 1024 and 1025 straddle the first capacity, and the larger counts force further doublings.
  for (uint32_t n : {1u, 7u, 1024u, 1025u, 4097u, 100000u}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(is_identity(zarnel_identity_sel(n), n));
    // The byte count is computed in 64 bits, so n * 4 cannot wrap.
    EXPECT_TRUE(is_zero(zarnel_zero_sel(n), uint64_t{n} * 4));
    EXPECT_TRUE(is_zero(zarnel_zero_validity(n), zarnel::validity_table_bytes(n)));
  }
}

TEST(SharedTables, ValidityIsWholeWords) {
  struct Case {
    uint32_t rows;
    uint64_t bytes;
  };
  // For example, 65 rows need 9 bytes, rounded up to 16; 8193 rows need 1025 bytes, rounded up to
  // 1032; 2^31 rows need 2^28 bytes.
  const Case cases[] = {{1, 8}, {64, 8}, {65, 16}, {8192, 1024}, {8193, 1032}, {0x80000000u, 0x10000000u}};
  for (const Case& c : cases) EXPECT_EQ(zarnel::validity_table_bytes(c.rows), c.bytes) << c.rows;
}

TEST(SharedTables, MoreThanTheRowLimitThrows) {
  const std::function<void(uint32_t)> calls[] = {
      [](uint32_t n) { zarnel_identity_sel(n); },
      [](uint32_t n) { zarnel_zero_sel(n); },
      [](uint32_t n) { zarnel_zero_validity(n); },
      [](uint32_t n) { zarnel_vector_from_dense(nullptr, n, INT32, nullptr); },
      [](uint32_t n) { zarnel_vector_from_constant(nullptr, n, INT32, nullptr); },
  };
  for (const auto& call : calls) {
    // 0x80000001 is one past kMaxVectorRows, the smallest count that must throw.
    for (uint32_t n : {0x80000001u, 0xFFFFFFFFu}) EXPECT_THROW(call(n), std::length_error) << n;
  }
  SharedTable table(4, SharedTable::Fill::kZero);
  EXPECT_THROW(table.get(zarnel::kMaxVectorRows + 1), std::length_error);
  EXPECT_THROW(table.get(UINT64_MAX), std::length_error);
  // The limit is checked before the lock and the allocation, so nothing grew.
  EXPECT_EQ(table.capacity(), 0u);
}

TEST(SharedTables, GrowthDoublesFrom1024AndKeepsOldTables) {
  SharedTable table(4, SharedTable::Fill::kIdentity);
  EXPECT_EQ(table.capacity(), 0u);

  // The first growth is always to 1024 entries, even for a need of 1.
  const auto* first = static_cast<const uint32_t*>(table.get(1));
  EXPECT_EQ(table.capacity(), 1024u);
  EXPECT_EQ(table.get(1024), first);
  EXPECT_TRUE(is_identity(first, 1024));

  const auto* second = static_cast<const uint32_t*>(table.get(1025));
  EXPECT_NE(second, first);
  EXPECT_EQ(table.capacity(), 2048u);
  // Doubling continues until the request fits: 4096 is too small for 5000.
  const auto* third = static_cast<const uint32_t*>(table.get(5000));
  EXPECT_EQ(table.capacity(), 8192u);
  // The lock-free path returns the current table, not the first one, even for a small need.
  EXPECT_EQ(table.get(1), third);

  // Retired tables still hold their full contents after later growth.
  EXPECT_TRUE(is_identity(first, 1024));
  EXPECT_TRUE(is_identity(second, 2048));
  EXPECT_TRUE(is_identity(third, 8192));

  SharedTable validity(1, SharedTable::Fill::kZero);
  // One row needs 8 bytes of 1-byte entries, so the first table has 1024 entries; 8193 rows need
  // 1032 bytes, which doubles the table to 2048.
  validity.get(zarnel::validity_table_bytes(1));
  EXPECT_EQ(validity.capacity(), 1024u);
  validity.get(zarnel::validity_table_bytes(8193));
  EXPECT_EQ(validity.capacity(), 2048u);
}

TEST(SharedTables, PointersHandedOutSurviveGrowth) {
  const uint32_t* identity = zarnel_identity_sel(100);
  const uint32_t* zeros = zarnel_zero_sel(100);
  const uint8_t* validity = zarnel_zero_validity(100);
  // These growths replace each table; validity for 2^24 rows takes 2^21 bytes.
  zarnel_identity_sel(1u << 20);
  zarnel_zero_sel(1u << 20);
  zarnel_zero_validity(1u << 24);
  EXPECT_TRUE(is_identity(identity, 100));
  EXPECT_TRUE(is_zero(zeros, 400));
  EXPECT_TRUE(is_zero(validity, zarnel::validity_table_bytes(100)));
}

// Threads ask for the same size at once, round after round: only one of them
// grows, so every thread of a round gets the same table, and every table seen
// earlier is still intact at the end.
void race_growth(const std::function<const uint32_t*(uint32_t)>& get, bool identity) {
  // On the private table the needs grow it through 1024, 2048, 4096, 131072 and 524288. The
  // repeated 1500 and the 70001 need are served without growth.
  constexpr int kThreads = 8;
  const uint32_t needs[] = {1, 1500, 1500, 3000, 70000, 70001, 300000};
  constexpr size_t kRounds = std::size(needs);
  std::vector<std::vector<const uint32_t*>> seen(kThreads, std::vector<const uint32_t*>(kRounds));
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t r = 0; r < kRounds; ++r) {
        // The barrier releases every thread together, so all of them may see a too-small capacity
        // and race into grow.
        sync.arrive_and_wait();
        seen[t][r] = get(needs[r]);
      }
    });
  }
  for (auto& th : threads) th.join();

  for (size_t r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(needs[r]);
    // grow rechecks the capacity under the lock, so late arrivals return the table the first
    // grower made.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][r], seen[0][r]);
    const uint32_t* table = seen[0][r];
    EXPECT_TRUE(identity ? is_identity(table, needs[r]) : is_zero(table, uint64_t{needs[r]} * 4));
  }
}

TEST(SharedTables, ConcurrentGrowersShareOneTable) {
  SharedTable table(4, SharedTable::Fill::kIdentity);
  race_growth([&](uint32_t n) { return static_cast<const uint32_t*>(table.get(n)); }, true);
  // 300000 rounds up to 524288, which is 2^19.
  EXPECT_EQ(table.capacity(), 1u << 19);

  race_growth(zarnel_identity_sel, true);
  race_growth(zarnel_zero_sel, false);
  // With n * 32 rows the validity table holds at least n * 4 bytes, so the zero check over n * 4
  // bytes applies unchanged.
  race_growth([](uint32_t n) { return reinterpret_cast<const uint32_t*>(zarnel_zero_validity(n * 32)); }, false);
}

// Growth that cannot get its memory throws std::bad_alloc, leaves the table
// as it was, and works once memory is there again; the process-wide tables
// behave the same, so a row count read from a file can never end the process.
TEST(SharedTables, FailedGrowthThrowsAndKeepsTheTable) {
  namespace at = zarnel::alloc_testing;
  SharedTable table(4, SharedTable::Fill::kIdentity);
  const void* first = table.get(100);
  at::fail_after(0);
  // 5000 would need a new 8192-entry table; the refused allocation throws before anything is
  // published.
  EXPECT_THROW(table.get(5000), std::bad_alloc);
  at::disarm();
  EXPECT_EQ(table.capacity(), 1024u);
  // The table from before the failure is still the current one.
  EXPECT_EQ(table.get(1024), first);
  EXPECT_TRUE(is_identity(static_cast<const uint32_t*>(table.get(5000)), 5000));
  EXPECT_EQ(table.capacity(), 8192u);

  const std::function<const void*(uint32_t)> calls[] = {
      [](uint32_t n) -> const void* { return zarnel_identity_sel(n); },
      [](uint32_t n) -> const void* { return zarnel_zero_sel(n); },
      [](uint32_t n) -> const void* { return zarnel_zero_validity(n); },
      [](uint32_t n) -> const void* { return zarnel_vector_from_constant(nullptr, n, INT64, nullptr).selection; },
  };
  for (const auto& call : calls) {
    // The full row limit: at most 8 GiB asked for, every byte refused.
    at::fail_above(uint64_t{1} << 20);
    EXPECT_THROW(call(0x80000000u), std::bad_alloc);
    const int64_t refused = at::refused();
    at::disarm();
    // grow makes exactly one allocation per attempt, so one call is refused exactly once.
    EXPECT_EQ(refused, 1);
    // 100 rows fit a table that already exists, so the call succeeds without any growth.
    EXPECT_NE(call(100), nullptr);
  }
}

// Compares every field, so a constructor that leaves one unset fails.
void expect_view(const ZarnelVector& v, const ZarnelVector& want) {
  EXPECT_EQ(v.data, want.data);
  EXPECT_EQ(v.selection, want.selection);
  EXPECT_EQ(v.data_length, want.data_length);
  EXPECT_EQ(v.length, want.length);
  EXPECT_EQ(v.validity, want.validity);
  EXPECT_EQ(v.type, want.type);
  EXPECT_EQ(v.flags, want.flags);
}

TEST(VectorConstructors, ShapesAndBorrowedBuffers) {
  const int64_t values[3] = {5, 6, 7};
  const uint8_t validity[8] = {0x05};
  const uint32_t codes[4] = {2, 0, 1, 2};
  const uint8_t dense_flags = SEL_IDENTITY | SEL_PERMUTATION;

  expect_view(zarnel_vector_from_dense(values, 3, INT64, validity),
              {values, zarnel_identity_sel(3), 3, 3, validity, INT64, dense_flags});
  // A constant keeps one physical value however long the view is.
  expect_view(zarnel_vector_from_constant(values, 1000, INT64, nullptr),
              {values, zarnel_zero_sel(1000), 1, 1000, nullptr, INT64, 0});
  expect_view(zarnel_vector_from_dict(values, 3, codes, 4, UINT64, validity),
              {values, codes, 3, 4, validity, UINT64, 0});
}

}  // namespace
