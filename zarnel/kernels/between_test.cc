/*
 * Checks the range-test kernels of the integer types and INTERVAL as the kernel table hands them
 * out, so UINT64 is tested through its int64-to-unsigned entry. The shape tests build every
 * presentation of the same logical rows, compute each row's expected bit on their own with
 * in_range over the key type, and compare each kernel result's bits and validity with that answer.
 * Further tests pin known answers, check that alias types share their kernel, and check selections
 * that point past the values. They also check that failed allocations leave nothing allocated and
 * that oversized vectors are refused before any allocation.
 */
#include "zarnel/kernels/between.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/tables.h"

namespace between_test {
namespace {

namespace zt = zarnel::testing;
using zt::check_bool_result;
using zt::clean_block;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// One call's pair of flags; kArms lists all four in the order of the header's table.
struct Arm {
  bool lo_inclusive, hi_inclusive;
};
constexpr Arm kArms[] = {{true, true}, {true, false}, {false, true}, {false, false}};

// Goes through the table slot of v.type, so each test checks what is registered there rather than
// one kernel function.
KernelResult call(const ZarnelVector& v, int64_t lo, int64_t hi, Arm arm) {
  return zarnel::kernel_table()[v.type].between(v, lo, hi, arm.lo_inclusive, arm.hi_inclusive);
}

// The range test written out on its own: K is the type in which the value and
// the bounds meet (int64 for every type but UINT64).
template <class K>
bool in_range(K x, K lo, K hi, Arm arm) {
  // Uses only operator<, so K may be int64 or uint64: with x = 5 and lo = 5, the inclusive arm
  // gives !(5 < 5), which is true, and the exclusive arm gives 5 < 5, which is false.
  const bool above = arm.lo_inclusive ? !(x < lo) : lo < x;
  const bool below = arm.hi_inclusive ? !(hi < x) : x < hi;
  return above && below;
}

// Interesting values of C: both ends, their neighbours, around zero.
template <class C>
std::vector<C> pool_of() {
  using L = std::numeric_limits<C>;
  // For unsigned C some entries repeat (-1 casts to max, and min + 1 is 1); repeated pool values
  // are harmless.
  return {L::min(),
          static_cast<C>(L::min() + 1),
          static_cast<C>(-1),
          0,
          1,
          2,
          7,
          static_cast<C>(L::max() / 2),
          static_cast<C>(L::max() / 2 + 1),
          static_cast<C>(L::max() - 1),
          L::max()};
}

// Bounds: the int64 ends and each edge of C's range, one either side.
template <class C>
std::vector<int64_t> bounds_of() {
  using L = std::numeric_limits<C>;
  // The int64 ends make sure no bound is ever narrowed to C's range; for INT8 the edges add -129,
  // -128, -127, 126, 127 and 128, fourteen bounds in all.
  std::vector<int64_t> b = {kMin64, kMin64 + 1, -1, 0, 1, 7, kMax64 - 1, kMax64};
  for (int64_t edge : {static_cast<int64_t>(L::min()), static_cast<int64_t>(L::max())}) {
    for (int64_t d : {-1, 0, 1}) {
      // Skips only the neighbours that would overflow int64, which happens only when C is int64
      // itself.
      if ((d < 0 && edge == kMin64) || (d > 0 && edge == kMax64)) continue;
      b.push_back(edge + d);
    }
  }
  return b;
}

// Every presentation the harness builds, plus the dense rows flagged as the
// identity over more values than rows.
std::vector<zt::Layout> layouts_with_spare_values(const zt::OperandCase& operand, uint32_t pool_size,
                                                  std::mt19937_64& rng) {
  std::vector<zt::Layout> layouts = operand.layouts;
  // Relies on the harness listing the dense layout first.
  zt::Layout spare = layouts.front();  // the dense layout
  // Three more pool indices make data_length exceed length while the rows stay the same, reaching
  // the in-place path with spare values.
  for (int i = 0; i < 3; ++i) spare.physical.push_back(static_cast<uint32_t>(rng() % pool_size));
  layouts.push_back(spare);
  return layouts;
}

using zt::kept_validity;

using zt::ptr;

// Each presentation of the same logical rows, under each pair of bounds and
// each arm, against the row-by-row answer. `key` turns a pool value into the
// value the bounds meet (K); `bounds` are the slot's int64 arguments.
template <class C, class K, class Key>
void shapes_match_rows(ZarnelType type, const std::vector<C>& pool, const std::vector<int64_t>& bounds,
                       bool none_for_no_rows, const Key& key) {
  // Seeding by type makes each type's random cases repeat from run to run.
  std::mt19937_64 rng(type);
  const auto pool_size = static_cast<uint32_t>(pool.size());
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, pool_size, rng)) {
      const std::vector<zt::Layout> layouts = layouts_with_spare_values(operand, pool_size, rng);
      std::vector<std::vector<C>> data;
      // Materializes each layout's physical values from the pool once, outside the bound loops.
      for (const zt::Layout& layout : layouts) data.push_back(zt::layout_values(layout, pool));
      for (size_t a = 0; a < bounds.size(); ++a) {
        for (size_t b = 0; b < bounds.size(); ++b) {
          // Every pair on short vectors; a spread of pairs on the long ones.
          if (n > 129 && (a + b) % 5 != 0) continue;
          const int64_t lo = bounds[a];
          const int64_t hi = bounds[b];
          for (const Arm arm : kArms) {
            std::vector<bool> bits(n);
            for (uint32_t r = 0; r < n; ++r) {
              // A null row expects 0 whatever value it holds.
              bits[r] = operand.rows.valid[r] &&
                        in_range<K>(key(pool[operand.rows.value[r]]), static_cast<K>(lo), static_cast<K>(hi), arm);
            }
            const Bytes want = clean_block(bits);
            for (size_t i = 0; i < layouts.size(); ++i) {
              const ZarnelVector v = layouts[i].view(data[i].data(), type);
              const KernelResult r = call(v, lo, hi, arm);
              // The expected validity is the vector's own, or none for zero rows when
              // none_for_no_rows is set; ASSERT stops the whole sweep at the first mismatch.
              ASSERT_EQ(check_bool_result(r, n, want, ptr(kept_validity(v, none_for_no_rows))), "")
                  << "type " << type << ", " << operand.name() << ", " << layouts[i].name() << ", lo " << lo << ", hi "
                  << hi << ", arm " << arm.lo_inclusive << arm.hi_inclusive;
            }
          }
        }
      }
    }
  }
}

template <ZarnelType T>
void fixed_int_shapes() {
  using C = zarnel::physical_t<T>;
  // Widening each value exactly to int64 is the key, and validity is kept even with zero rows.
  shapes_match_rows<C, int64_t>(T, pool_of<C>(), bounds_of<C>(), false, [](C x) { return static_cast<int64_t>(x); });
}

// The aliases of INT32 are covered by AliasRowsShareTheirKernel rather than by shapes of their
// own.
TEST(Between, NarrowShapesMatchRowLoop) {
  fixed_int_shapes<INT8>();
  fixed_int_shapes<INT16>();
  fixed_int_shapes<INT32>();
  fixed_int_shapes<UINT8>();
  fixed_int_shapes<UINT16>();
  fixed_int_shapes<UINT32>();
}

TEST(Between, Int64ShapesMatchRowLoop) { fixed_int_shapes<INT64>(); }

TEST(Between, U64ShapesMatchRowLoop) {
  // The pool straddles 2^63, where the signed and unsigned orders disagree.
  const std::vector<uint64_t> pool = {0,           1, 2, 7, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, ~uint64_t{1},
                                      ~uint64_t{0}};
  // The slot's int64 bounds, read as their unsigned bits.
  const std::vector<int64_t> bounds = {0, 1, 7, kMax64, kMin64, -2, -1};
  shapes_match_rows<uint64_t, uint64_t>(UINT64, pool, bounds, false, [](uint64_t x) { return x; });
}

struct Interval {
  int64_t months, micros;
};

TEST(Between, IntervalShapesMatchRowLoop) {
  // Thirty days of microseconds, the same factor as in interval_order_key_of.
  constexpr int64_t kMonth = 2592000000000;
  // {1, 0} and {0, kMonth} share the key kMonth, {1, -1} falls just below it, and {1, kMax64} and
  // {kMax64 / 2, 0} wrap.
  const std::vector<Interval> pool = {{0, 0},      {1, 0},      {0, kMonth}, {1, -1},         {-1, 0},
                                      {0, kMin64}, {0, kMax64}, {1, kMax64}, {kMax64 / 2, 0}, {-3, 5}};
  const std::vector<int64_t> bounds = {kMin64, -kMonth, -1, 0, kMonth - 1, kMonth, kMax64};
  // The key from a 128-bit product, reduced to 64 bits.
  const auto key = [](Interval iv) {
    // The 128-bit product is exact; truncating it modulo 2^64 gives the wrapped key by a different
    // route than the kernel's unsigned arithmetic.
    const __int128 wide = static_cast<__int128>(iv.months) * kMonth + iv.micros;
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(wide)));
  };
  // True because interval_between gives no validity for zero rows.
  shapes_match_rows<Interval, int64_t>(INTERVAL, pool, bounds, true, key);
}

// Known answers through the table.
TEST(Between, KnownAnswers) {
  const auto dense = [](const void* data, uint32_t n, ZarnelType type) {
    // The fields here are data, selection, data_length, length, validity, type and flags, with no
    // validity, so every row is valid.
    return ZarnelVector{data, zarnel_identity_sel(n), n, n, nullptr, type, SEL_IDENTITY | SEL_PERMUTATION};
  };
  // Row r is bit r of the first byte, which is enough because every case below has at most eight
  // rows.
  const auto bits_of = [](const KernelResult& r) { return static_cast<const uint8_t*>(r.data)[0]; };

  const int8_t i8[] = {-128, 0, 127};
  EXPECT_EQ(bits_of(call(dense(i8, 3, INT8), -128, 127, {false, true})), 0b110);
  EXPECT_EQ(bits_of(call(dense(i8, 3, INT8), -128, 127, {true, false})), 0b011);
  // Bounds beyond int8's range still compare exactly, so every row passes.
  EXPECT_EQ(bits_of(call(dense(i8, 3, INT8), -200, 200, {false, false})), 0b111);
  EXPECT_EQ(bits_of(call(dense(i8, 3, INT8), -300, -129, {true, true})), 0);

  const uint16_t u16[] = {0, 65535};
  // 65535 is zero-extended, not read as -1, so only row 0 passes.
  EXPECT_EQ(bits_of(call(dense(u16, 2, UINT16), -1, 0, {true, true})), 0b01);
  EXPECT_EQ(bits_of(call(dense(u16, 2, UINT16), 32768, 65535, {true, true})), 0b10);
  EXPECT_EQ(bits_of(call(dense(u16, 2, UINT16), -32768, -1, {true, true})), 0);

  const uint8_t u8[] = {0, 128, 255, 1};
  EXPECT_EQ(bits_of(call(dense(u8, 4, UINT8), 256, 511, {true, true})), 0);
  EXPECT_EQ(bits_of(call(dense(u8, 4, UINT8), 128, 255, {true, true})), 0b0110);
  // The values 0 and 255 sit on the exclusive bounds, leaving rows 1 (128) and 3 (1): 0b1010.
  EXPECT_EQ(bits_of(call(dense(u8, 4, UINT8), 0, 255, {false, false})), 0b1010);

  const int16_t i16[] = {-1, 0};
  EXPECT_EQ(bits_of(call(dense(i16, 2, INT16), -1, 5, {true, true})), 0b11);
  EXPECT_EQ(bits_of(call(dense(i16, 2, INT16), 0, 5, {true, true})), 0b10);

  const uint32_t u32[] = {2147483647u, 2147483648u, 4294967295u};
  EXPECT_EQ(bits_of(call(dense(u32, 3, UINT32), 2147483648, 4294967295, {true, true})), 0b110);
  // A bound of 2^32, above uint32's range, keeps [4294967295, 2^32) to row 2 alone.
  EXPECT_EQ(bits_of(call(dense(u32, 3, UINT32), 4294967295, 4294967296, {true, false})), 0b100);

  const uint64_t u64[] = {0, uint64_t{1} << 63, ~uint64_t{0}};
  // -1 reads as 2^64 - 1, so [0, 2^64 - 1] takes every row.
  EXPECT_EQ(bits_of(call(dense(u64, 3, UINT64), 0, -1, {true, true})), 0b111);
  // kMin64 reads as 2^63, so only row 1 passes: row 0 is below 1 and row 2 is above 2^63.
  EXPECT_EQ(bits_of(call(dense(u64, 3, UINT64), 1, kMin64, {true, true})), 0b010);
  EXPECT_EQ(bits_of(call(dense(u64, 3, UINT64), -1, -1, {false, true})), 0);

  constexpr int64_t kMonth = 2592000000000;
  // Keys of the four rows: kMonth, kMonth, kMonth - 1, and a wrapped negative.
  const int64_t iv[] = {1, 0, 0, kMonth, 1, -1, kMax64 / kMonth + 1, 0};
  // Rows 0 and 1 reach the same key from different fields, so both pass.
  EXPECT_EQ(bits_of(call(dense(iv, 4, INTERVAL), kMonth, kMonth, {true, true})), 0b0011);
  EXPECT_EQ(bits_of(call(dense(iv, 4, INTERVAL), kMonth, kMonth, {true, false})), 0);
  // The last key wraps below zero.
  EXPECT_EQ(bits_of(call(dense(iv, 4, INTERVAL), kMin64, -1, {true, true})), 0b1000);
  // Checks the constexpr helper against the unsigned product read as int64.
  EXPECT_EQ(zarnel::interval_order_key_of(kMax64 / kMonth + 1, 0),
            static_cast<int64_t>(static_cast<uint64_t>(kMax64 / kMonth + 1) * kMonth));

  const int64_t i64[] = {kMin64, kMax64, 0};
  EXPECT_EQ(bits_of(call(dense(i64, 3, INT64), kMin64, kMax64, {true, true})), 0b111);
  // Both ends excluded leaves only the 0 in row 2.
  EXPECT_EQ(bits_of(call(dense(i64, 3, INT64), kMin64, kMax64, {false, false})), 0b100);
  EXPECT_EQ(bits_of(call(dense(i64, 3, INT64), kMax64, kMax64, {false, true})), 0);
}

// The same kernel answers for every row of a type group.
TEST(Between, AliasRowsShareTheirKernel) {
  const zarnel::KernelTable& t = zarnel::kernel_table();
  // Compares function pointers, so the aliases must hold the very same kernel.
  for (ZarnelType alias : {INT32_T30, INT32_T41}) EXPECT_EQ(t[alias].between, t[INT32].between);
  for (ZarnelType alias : {INT64_T5, INT64_T40, INT64_T42}) EXPECT_EQ(t[alias].between, t[INT64].between);
  EXPECT_EQ(t[INT64].between, &zarnel::i64_between);
  // UINT64 holds the adapter, not u64_between itself.
  EXPECT_EQ(t[UINT64].between, &zarnel::u64_between_entry);
  EXPECT_EQ(t[INTERVAL].between, &zarnel::interval_between);
}

// Selections that break the vector model read nothing outside the values:
// an entry past data_length gives its row a 0 bit, and rows over no values
// at all (even flagged as the identity) read none. The value buffers are
// exactly data_length long, so the sanitizers see any stray read.
TEST(Between, BrokenSelectionsReadNoStrayValues) {
  // Entries 19, 40 and 77 are at or past data_length 4, so rows 2, 4 and 9 must be 0; every other
  // row reads a value from 1 to 4, inside [0, 10].
  const std::vector<uint32_t> sel = {0, 1, 19, 2, 40, 3, 0, 1, 2, 77, 3};  // 11 rows
  const uint32_t n = static_cast<uint32_t>(sel.size());
  const std::vector<uint32_t> u32 = {1, 2, 3, 4};
  const std::vector<uint64_t> u64 = {1, 2, 3, 4};
  const std::vector<Interval> iv = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
  const std::vector<bool> want_bits = {true, true, false, true, false, true, true, true, true, false, true};
  const Bytes want = clean_block(want_bits);
  struct Case {
    const void* data;
    ZarnelType type;
  } const cases[] = {{u32.data(), UINT32}, {u64.data(), UINT64}, {iv.data(), INTERVAL}};
  for (const Case& c : cases) {
    // Four values under eleven rows: the dictionary path.
    const ZarnelVector dict{c.data, sel.data(), 4, n, nullptr, c.type, 0};
    EXPECT_EQ(check_bool_result(call(dict, 0, 10, {true, true}), n, want, nullptr), "") << c.type;
    // Eleven rows over no values, flagged and not.
    for (uint8_t flags : {uint8_t{0}, uint8_t{SEL_IDENTITY}}) {
      // With data_length 0, even the identity flag must not lead to a read, because data_length <
      // length; every row is 0, even under [kMin64, kMax64].
      const ZarnelVector empty{nullptr, sel.data(), 0, n, nullptr, c.type, flags};
      EXPECT_EQ(
          check_bool_result(call(empty, kMin64, kMax64, {true, true}), n, clean_block(std::vector<bool>(n)), nullptr),
          "")
          << c.type << " flags " << int{flags};
    }
  }
  // Eleven values under eleven rows: the dense path, read through the
  // selection.
  std::vector<uint32_t> eleven(n, 5);
  // Every in-range entry reads 5, which passes [5, 5]; the three entries at or past 11 still give
  // 0, so want is unchanged.
  const ZarnelVector dense{eleven.data(), sel.data(), n, n, nullptr, UINT32, 0};
  EXPECT_EQ(check_bool_result(call(dense, 5, 5, {true, true}), n, want, nullptr), "");
}

TEST(Between, AllocationFailuresLeaveNothing) {
  const std::vector<int32_t> values(100, 3);
  const std::vector<uint64_t> wide(100, 3);
  const Bytes validity = zt::bitmap(zt::some_nulls(100));
  const std::vector<uint32_t> codes(100, 1);
  const ZarnelVector constant{values.data(), zarnel_zero_sel(100), 1, 100, validity.data(), INT32, 0};
  const ZarnelVector dict{values.data(), codes.data(), 5, 100, validity.data(), INT32, 0};
  const ZarnelVector dense{values.data(), zarnel_identity_sel(100), 100, 100, validity.data(), INT32, 3};
  const ZarnelVector dense64{wide.data(), zarnel_identity_sel(100), 100, 100, validity.data(), INT64, 3};
  const ZarnelVector u64{wide.data(), zarnel_identity_sel(100), 100, 100, validity.data(), UINT64, 3};
  // The 100 uint64 words hold 50 intervals of 16 bytes.
  const ZarnelVector iv{wide.data(), zarnel_identity_sel(50), 50, 50, validity.data(), INTERVAL, 3};
  struct Case {
    const char* name;
    const ZarnelVector* v;
    int64_t allocations;
  } const cases[] = {{"constant", &constant, 2},   {"dictionary", &dict, 3}, {"dense", &dense, 2},
                     {"dense INT64", &dense64, 2}, {"UINT64", &u64, 2},      {"INTERVAL", &iv, 2}};
  for (const Case& c : cases) {
    for (const Arm arm : kArms) {
      // Runs the call once for each allocation it can fail; an empty error means the sweep found
      // nothing wrong.
      const auto report = zt::sweep_allocation_failures([&] { return call(*c.v, 0, 5, arm); });
      EXPECT_EQ(report.error, "") << c.name;
      EXPECT_EQ(report.allocations, c.allocations) << c.name;
    }
  }
}

TEST(Between, RefusesOversizedVectors) {
  const uint64_t value = 0;
  struct Case {
    ZarnelType type;
    const char* message;
  } const cases[] = {
      {INT8, "fixed_int_between: row count above 2147483648"},
      {UINT32, "fixed_int_between: row count above 2147483648"},
      {INT64, "i64_between: row count above 2147483648"},
      {INT64_T42, "i64_between: row count above 2147483648"},
      {UINT64, "u64_between: row count above 2147483648"},
      {INTERVAL, "interval_between: row count above 2147483648"},
  };
  // An INTERVAL constant's one value needs 16 bytes; the 8 bytes of value are enough for the other
  // types.
  const uint64_t interval[2] = {0, 0};
  for (const Case& c : cases) {
    const ZarnelVector v =
        zt::oversized_constant(c.type == INTERVAL ? static_cast<const void*>(interval) : &value, c.type);
    EXPECT_EQ(zt::check_refuses_before_allocating(
                  [&] {
                    return call(v, 0, 1, {true, true});
                  },
                  c.message),
              "")
        << c.type;
  }
}

}  // namespace
}  // namespace between_test
