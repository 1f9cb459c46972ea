/*
 * Checks the INTERVAL add, subtract and negate kernels against hand-worked rows and against a
 * plain reference loop. Operand builds a dense identity-selection input from a row list and an
 * optional validity byte list, value_at reads result rows as raw 16-byte pairs, and expect_dense
 * checks the dense result shape every kernel must give. The tests cover lane independence and
 * wrapping, rebuilt versus copied validity, empty input, errors raised before any allocation,
 * agreement across operand layouts, and behaviour when allocations fail.
 */
#include "zarnel/kernels/interval_arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/tables.h"

namespace interval_arith_test {
namespace {

using zarnel::IntervalValue;
namespace zt = zarnel::testing;

// Extremes of a lane, used to push additions, subtractions and negations across the
// two's-complement boundary.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A dense INTERVAL operand; validity empty means none.
struct Operand {
  // The row values in order; after construction it is never empty, so the data pointer handed to
  // the kernel is never null.
  std::vector<IntervalValue> values;
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;

  // The selection is taken from the caller's row count before the placeholder is added, so an
  // empty Operand views 0 rows over one stored (0, 0) value.
  Operand(std::vector<IntervalValue> v, std::vector<uint8_t> bits = {})
      : values(std::move(v)), validity(std::move(bits)) {
    selection = zt::identity_selection(static_cast<uint32_t>(values.size()));
    if (values.empty()) values.push_back({0, 0});
  }
  // The view's length equals both its row count and its data length, so the rows it presents are
  // values[0..n) in order.
  ZarnelVector view(uint32_t n) const {
    return zt::view_of(values.data(), n, selection, n, validity, INTERVAL, SEL_IDENTITY | SEL_PERMUTATION);
  }
  ZarnelVector view() const { return view(static_cast<uint32_t>(selection.size())); }
};

IntervalValue value_at(const KernelResult& r, uint32_t i) {
  IntervalValue v;
  // Row i starts i * 16 bytes into the result data, one int64 for months then one for micros;
  // memcpy reads it without depending on the buffer's alignment.
  std::memcpy(&v, static_cast<const uint8_t*>(r.data) + uint64_t{i} * 16, 16);
  return v;
}

void expect_dense(const KernelResult& r, uint32_t n) {
  EXPECT_EQ(r.type, INTERVAL);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.length, n);
  EXPECT_EQ(r.data_length, n);
  // A dense result points at the shared identity selection for n and does not own it, so
  // owns_selection must be 0.
  EXPECT_EQ(r.selection, zarnel_identity_sel(n));
  EXPECT_EQ(r.owns_selection, 0);
  EXPECT_NE(r.data, nullptr);
}

void expect_values(const KernelResult& r, const std::vector<IntervalValue>& want) {
  for (uint32_t i = 0; i < want.size(); ++i) {
    const IntervalValue got = value_at(r, i);
    EXPECT_EQ(got.months, want[i].months) << "row " << i;
    EXPECT_EQ(got.micros, want[i].micros) << "row " << i;
  }
}

TEST(IntervalArith, LanesStayApartAndWrap) {
  struct Case {
    const char* name;
    bool sub;
    IntervalValue l, r, want;
  };
  // Each case is one row: 5 + -7 gives -2 in micros with no borrow into months, kMax + 1 wraps to
  // kMin, kMax + 2 wraps to kMin + 1, and kMin - 1 wraps to kMax while 1 - 1... rather 0 - 1 gives
  // -1 in micros.
  const Case cases[] = {
      {"add keeps micros apart", false, {1, 5}, {2, -7}, {3, -2}},
      {"add wraps months", false, {kMax, 0}, {1, 0}, {kMin, 0}},
      {"add wraps micros", false, {0, kMax}, {0, 2}, {0, kMin + 1}},
      {"sub left minus right", true, {1, 5}, {2, -7}, {-1, 12}},
      {"sub wraps", true, {kMin, 0}, {1, 1}, {kMax, -1}},
  };
  for (const Case& c : cases) {
    const Operand l({c.l}), r({c.r});
    const KernelResult res =
        c.sub ? zarnel::interval_sub(l.view(), r.view()) : zarnel::interval_add(l.view(), r.view());
    SCOPED_TRACE(c.name);
    expect_dense(res, 1);
    expect_values(res, {c.want});
    // Neither single-row operand has a validity, so the result must have none.
    EXPECT_EQ(res.validity, nullptr);
  }
}

TEST(IntervalArith, TwoVectorValidityIsRebuilt) {
  // Left: rows 0..9, all valid, stray bits past n. Right: row 3 null.
  std::vector<IntervalValue> lv, rv;
  for (int64_t i = 0; i < 10; ++i) {
    lv.push_back({i, 10 * i});
    rv.push_back({100, 1});
  }
  std::vector<bool> right_valid(10, true);
  right_valid[3] = false;
  // Two validity bytes for ten rows: bits 10 to 15 are stray set bits that the rebuilt result must
  // clear.
  const Operand all_valid(lv, {0xFF, 0xFF});
  const Operand one_null(rv, zt::bitmap(right_valid));
  const Operand plain(rv);

  const KernelResult a = zarnel::interval_add(all_valid.view(), one_null.view());
  expect_dense(a, 10);
  ASSERT_NE(a.validity, nullptr);
  // Byte 0 is 0xFF AND right's byte with bit 3 clear, giving 0xF7.
  EXPECT_EQ(a.validity[0], 0xF7);
  EXPECT_EQ(a.validity[1], 0x03);  // bits past n cleared
  EXPECT_EQ(value_at(a, 3).months, 0);
  EXPECT_EQ(value_at(a, 3).micros, 0);
  // Row 4 is {4, 40} + {100, 1}, so months is 104; row 9 micros is 90 + 1 = 91.
  EXPECT_EQ(value_at(a, 4).months, 104);
  EXPECT_EQ(value_at(a, 9).micros, 91);

  // Every row valid in both: the bitmap stays, all n bits set.
  const KernelResult b = zarnel::interval_sub(all_valid.view(), plain.view());
  ASSERT_NE(b.validity, nullptr);
  // Subtracting an operand with no validity still keeps a bitmap, because the left one has a
  // validity; all ten bits are set and the stray bits are cleared.
  EXPECT_EQ(b.validity[0], 0xFF);
  EXPECT_EQ(b.validity[1], 0x03);
  EXPECT_EQ(value_at(b, 9).months, 9 - 100);

  // Neither has a validity: none.
  const KernelResult c = zarnel::interval_add(plain.view(), plain.view());
  EXPECT_EQ(c.validity, nullptr);
  EXPECT_EQ(value_at(c, 0).months, 200);
}

TEST(IntervalArith, EmptyOperands) {
  // Validity bytes are given, but with n = 0 neither kernel may produce a bitmap.
  const Operand l({}, {0xFF}), r({}, {0xFF});
  for (const KernelResult& res : {zarnel::interval_add(l.view(0), r.view(0)), zarnel::interval_neg(l.view(0))}) {
    expect_dense(res, 0);
    EXPECT_EQ(res.validity, nullptr);
  }
}

TEST(IntervalArith, NegationCopiesValidity) {
  std::vector<IntervalValue> v = {{kMin, 0}, {3, -4}, {7, 7}, {0, kMin}};
  // 0xFB clears bit 2 only; negation copies the byte as it is, stray bits 4 to 7 included, unlike
  // the two-vector kernels.
  const Operand with_bits(v, {0xFB});  // row 2 null; stray bits 4..7 set
  const KernelResult r = zarnel::interval_neg(with_bits.view());
  expect_dense(r, 4);
  ASSERT_NE(r.validity, nullptr);
  EXPECT_EQ(r.validity[0], 0xFB);
  // Negating kMin wraps back to kMin, and 0 stays 0, so row 0 and row 3 come out unchanged; row 2
  // is null and holds (0, 0).
  expect_values(r, {{kMin, 0}, {-3, 4}, {0, 0}, {0, kMin}});

  const Operand plain(v);
  const KernelResult p = zarnel::interval_neg(plain.view());
  EXPECT_EQ(p.validity, nullptr);
  expect_values(p, {{kMin, 0}, {-3, 4}, {-7, -7}, {0, kMin}});
}

TEST(IntervalArith, Errors) {
  const Operand three({{1, 1}, {2, 2}, {3, 3}}), four({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
  struct Case {
    bool sub;
    const char* message;
  };
  for (const Case c : {Case{false, "interval_add: length mismatch"}, Case{true, "interval_sub: length mismatch"}}) {
    // Arming the allocator to refuse from the first request, then expecting no refusals, shows
    // that the length mismatch is thrown before anything is allocated.
    zarnel::alloc_testing::fail_after(0);
    try {
      const KernelResult r =
          c.sub ? zarnel::interval_sub(three.view(), four.view()) : zarnel::interval_add(three.view(), four.view());
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(zarnel::alloc_testing::refused(), 0);
    zarnel::alloc_testing::disarm();
  }
  const IntervalValue one{1, 1};
  const ZarnelVector big = zt::oversized_constant(&one, INTERVAL);
  EXPECT_EQ(zt::check_refuses_before_allocating([&] { return zarnel::interval_add(big, big); },
                                                "interval_add: row count above 2147483648"),
            "");
  EXPECT_EQ(zt::check_refuses_before_allocating([&] { return zarnel::interval_neg(big); },
                                                "interval_neg: row count above 2147483648"),
            "");
}

// Dense, dictionary and constant presentations of the same rows give the
// same dense result as a plain row loop.
TEST(IntervalArith, ShapeEquivalence) {
  std::vector<IntervalValue> pool;
  // Row 5 carries kMax months and row 9 kMin micros, so random pairings hit wrapping in both
  // lanes.
  for (int64_t k = 0; k < 12; ++k) pool.push_back({k == 5 ? kMax : k * 7 - 30, k == 9 ? kMin : -k * 1000});
  // A fixed seed makes the generated operand cases the same on every run.
  std::mt19937_64 rng(21);
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto lefts = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    const auto rights = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    for (size_t c = 0; c < lefts.size(); ++c) {
      const zt::OperandCase& lc = lefts[c];
      // Stepping by three through the right cases pairs each left case with a different right case
      // rather than its counterpart.
      const zt::OperandCase& rc = rights[(c * 3 + 1) % rights.size()];
      for (const zt::Layout& ll : lc.layouts) {
        const auto ldata = zt::layout_values(ll, pool);
        const ZarnelVector lv = ll.view(ldata.data(), INTERVAL);
        // Negation.
        {
          const KernelResult r = zarnel::interval_neg(lv);
          SCOPED_TRACE("neg " + lc.name() + " " + ll.name());
          expect_dense(r, n);
          for (uint32_t i = 0; i < n; ++i) {
            const IntervalValue x = pool[lc.rows.value[i]];
            // The reference negates through uint64_t, matching the kernel's wrapping; a null row
            // must read (0, 0).
            const IntervalValue want = lc.rows.valid[i]
                                           ? IntervalValue{static_cast<int64_t>(0 - static_cast<uint64_t>(x.months)),
                                                           static_cast<int64_t>(0 - static_cast<uint64_t>(x.micros))}
                                           : IntervalValue{0, 0};
            const IntervalValue got = value_at(r, i);
            ASSERT_TRUE(got.months == want.months && got.micros == want.micros) << "row " << i;
          }
          if (lv.validity == nullptr || n == 0) {
            EXPECT_EQ(r.validity, nullptr);
          } else {
            ASSERT_NE(r.validity, nullptr);
            // Only the first (n + 7) / 8 bytes are compared, the span that negation copies.
            EXPECT_EQ(std::memcmp(r.validity, lv.validity, (n + 7) / 8), 0);
          }
        }
        for (const zt::Layout& rl : rc.layouts) {
          const auto rdata = zt::layout_values(rl, pool);
          const ZarnelVector rv = rl.view(rdata.data(), INTERVAL);
          SCOPED_TRACE(lc.name() + " " + ll.name() + " / " + rc.name() + " " + rl.name());
          for (bool sub : {false, true}) {
            const KernelResult r = sub ? zarnel::interval_sub(lv, rv) : zarnel::interval_add(lv, rv);
            expect_dense(r, n);
            // A bitmap is expected exactly when n is nonzero and at least one operand has a
            // validity, even when every row turns out valid.
            const bool has_validity = n != 0 && (lv.validity != nullptr || rv.validity != nullptr);
            ASSERT_EQ(r.validity != nullptr, has_validity);
            for (uint32_t i = 0; i < n; ++i) {
              const bool valid = lc.rows.valid[i] && rc.rows.valid[i];
              const IntervalValue a = pool[lc.rows.value[i]], b = pool[rc.rows.value[i]];
              IntervalValue want{0, 0};
              if (valid) {
                const uint64_t m = sub ? static_cast<uint64_t>(a.months) - static_cast<uint64_t>(b.months)
                                       : static_cast<uint64_t>(a.months) + static_cast<uint64_t>(b.months);
                const uint64_t u = sub ? static_cast<uint64_t>(a.micros) - static_cast<uint64_t>(b.micros)
                                       : static_cast<uint64_t>(a.micros) + static_cast<uint64_t>(b.micros);
                want = {static_cast<int64_t>(m), static_cast<int64_t>(u)};
              }
              const IntervalValue got = value_at(r, i);
              ASSERT_TRUE(got.months == want.months && got.micros == want.micros) << "row " << i;
              if (has_validity) {
                ASSERT_EQ(zarnel::bit_at(r.validity, i), valid) << "row " << i;
              }
            }
            if (has_validity && n % 8 != 0) {
              // Shifting out the n % 8 used bits of the last byte must leave 0, so no set bit
              // remains past row n - 1.
              EXPECT_EQ(r.validity[n / 8] >> (n % 8), 0) << "bits past n";
            }
          }
        }
      }
    }
  }
}

TEST(IntervalArith, AllocationFailureSweep) {
  std::vector<IntervalValue> v;
  for (int64_t i = 0; i < 20; ++i) v.push_back({i, -i});
  std::vector<bool> valid(20, true);
  valid[7] = false;
  // Operand a has a validity with row 7 null, so each of the three runs yields a result with both
  // a values buffer and a validity buffer.
  const Operand a(v, zt::bitmap(valid)), b(v);
  for (const auto& run : {std::function<KernelResult()>([&] { return zarnel::interval_add(a.view(), b.view()); }),
                          std::function<KernelResult()>([&] { return zarnel::interval_sub(b.view(), a.view()); }),
                          std::function<KernelResult()>([&] { return zarnel::interval_neg(a.view()); })}) {
    const zt::SweepReport report = zt::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "");
    // Each run makes exactly two allocations, consistent with one for the values and one for the
    // validity.
    EXPECT_EQ(report.allocations, 2);
  }
}

}  // namespace
}  // namespace interval_arith_test
