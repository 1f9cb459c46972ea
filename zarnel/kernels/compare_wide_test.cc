/*
 * Checks the INT64-group and INTERVAL compare kernels against plain reference loops, over
 * hand-made examples and over every operand shape the test support produces. Operand holds data, a
 * selection, an optional validity bitmap and a row count; view turns it into a ZarnelVector, and
 * dense and constant build the two common shapes. Each test computes the expected bits from the
 * logical rows, then checks the kernel's data and validity through check_bool_result or bit by
 * bit. The error tests also check that a thrown kernel leaves no live allocator blocks. The sweep
 * test runs each kernel path under forced allocation failures.
 */
#include "zarnel/kernels/compare_wide.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/tables.h"

namespace compare_wide_test {
namespace {

namespace zt = zarnel::testing;
using zarnel::IntervalValue;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Reference for the operator codes: 0 to 4 as listed, and every other code, including 5 and 9, as
// <=, the same rule the INT64 kernels follow.
bool holds(uint32_t op, int64_t a, int64_t b) {
  switch (op) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a > b;
    case 3: return a >= b;
    case 4: return a < b;
    default: return a <= b;
  }
}

// Code 5 is LE and 9 is an unknown code: INT64 reads it as LE, INTERVAL refuses it.
constexpr uint32_t kOpCodes[] = {0, 1, 2, 3, 4, 5, 9};

template <class C>
struct Operand {
  std::vector<C> data;
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;
  uint32_t length = 0;
  ZarnelVector view(ZarnelType type) const {
    // The identity and permutation flags are set only when the data holds exactly one entry per
    // row. So dense operands read in place, and constants with n other than 1 do not.
    const uint8_t flags = data.size() == length ? SEL_IDENTITY | SEL_PERMUTATION : 0;
    return zt::view_of(data.data(), static_cast<uint32_t>(data.size()), selection, length, validity, type, flags);
  }
};

template <class C>
Operand<C> dense(std::vector<C> values, std::vector<bool> valid = {}) {
  Operand<C> o;
  o.length = static_cast<uint32_t>(values.size());
  o.selection = zt::identity_selection(o.length);
  o.data = std::move(values);
  if (!valid.empty()) o.validity = zt::bitmap(valid);
  return o;
}

template <class C>
Operand<C> constant(C value, uint32_t n, std::vector<bool> valid = {}) {
  Operand<C> o;
  o.data = {value};
  // Every row points at entry 0. The selection keeps at least one entry even for n = 0, so its
  // storage is never empty.
  o.selection.assign(n == 0 ? 1 : n, 0);
  o.length = n;
  if (!valid.empty()) o.validity = zt::bitmap(valid);
  return o;
}

TEST(CompareWide, Int64Examples) {
  const zarnel::TypeKernels& k = zarnel::kernel_table()[INT64];
  // Two constants, LT, n = 10.
  const auto three = constant<int64_t>(3, 10), seven = constant<int64_t>(7, 10);
  const KernelResult c = k.compare_vector(three.view(INT64), seven.view(INT64), CompareOp::LT);
  // 3 < 7 holds for all ten rows: bits 0 to 7 give 0xFF and bits 8 and 9 give 0x03. Neither side
  // has validity, so none is expected.
  EXPECT_EQ(zt::check_bool_result(c, 10, {0xFF, 0x03, 0, 0, 0, 0, 0, 0}, nullptr), "");
  std::vector<bool> first_five(10, false);
  for (int i = 0; i < 5; ++i) first_five[i] = true;
  // Only rows 0 to 4 are valid, so both the data and the validity are 0x1F.
  const auto three_masked = constant<int64_t>(3, 10, first_five);
  const std::vector<uint8_t> v1f = {0x1F, 0, 0, 0, 0, 0, 0, 0};
  const KernelResult cm = k.compare_vector(three_masked.view(INT64), seven.view(INT64), CompareOp::LT);
  EXPECT_EQ(zt::check_bool_result(cm, 10, v1f, &v1f), "");

  // Left constant 5 without validity, LE: right >= 5.
  const auto five = constant<int64_t>(5, 4);
  const auto right = dense<int64_t>({4, 5, 6, kMin});
  const KernelResult l = k.compare_vector(five.view(INT64), right.view(INT64), CompareOp::LE);
  // 5 <= 4 fails, 5 <= 5 and 5 <= 6 hold, and 5 <= kMin fails, so bits 1 and 2 give 0x06.
  EXPECT_EQ(zt::check_bool_result(l, 4, {0x06, 0, 0, 0, 0, 0, 0, 0}, nullptr), "");

  // n = 0: no validity, or 8 zero bytes when one side has one.
  const auto empty = dense<int64_t>({});
  auto empty_masked = dense<int64_t>({});
  // The 0xFF sets bits past the zero rows. The expected result validity is all zero, so those bits
  // must not reach the output.
  empty_masked.validity = {0xFF};
  const std::vector<uint8_t> zeros(8, 0);
  EXPECT_EQ(
      zt::check_bool_result(k.compare_vector(empty.view(INT64), empty.view(INT64), CompareOp::EQ), 0, zeros, nullptr),
      "");
  EXPECT_EQ(zt::check_bool_result(k.compare_vector(empty_masked.view(INT64), empty.view(INT64), CompareOp::EQ), 0,
                                  zeros, &zeros),
            "");

  // Signed order; code 9 acts as LE.
  const auto a = dense<int64_t>({-1, kMin, 0}), b = dense<int64_t>({0, kMin + 1, 0});
  // -1 < 0 and kMin < kMin + 1 hold, but 0 < 0 does not, so 0x03. A compare that ignored the sign
  // would fail the first two rows.
  EXPECT_EQ(zt::check_bool_result(k.compare_vector(a.view(INT64), b.view(INT64), CompareOp::LT), 3,
                                  {0x03, 0, 0, 0, 0, 0, 0, 0}, nullptr),
            "");
  // As LE, all three rows hold (0 <= 0 included), so 0x07.
  EXPECT_EQ(zt::check_bool_result(k.compare_vector(a.view(INT64), b.view(INT64), static_cast<CompareOp>(9)), 3,
                                  {0x07, 0, 0, 0, 0, 0, 0, 0}, nullptr),
            "");
  // The scalar path reads code 9 as LE too: -1, kMin and 0 are all <= 0.
  EXPECT_EQ(zt::check_bool_result(k.compare_scalar(a.view(INT64), 0, static_cast<CompareOp>(9)), 3,
                                  {0x07, 0, 0, 0, 0, 0, 0, 0}, nullptr),
            "");

  // Each type of the group must refuse a 5-row vs 6-row compare before returning anything, so
  // reaching ADD_FAILURE means the check was skipped.
  for (ZarnelType t : {INT64, INT64_T5, INT64_T40, INT64_T42}) {
    const auto x = dense<int64_t>({1, 2, 3, 4, 5}), y = dense<int64_t>({1, 2, 3, 4, 5, 6});
    try {
      const KernelResult r = zarnel::kernel_table()[t].compare_vector(x.view(t), y.view(t), CompareOp::EQ);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "compare_vector: operand lengths must match");
    }
  }
}

// Two operands in every shape, every operator: the same bits as a plain loop.
TEST(CompareWide, Int64ShapeEquivalence) {
  // The pool includes both ends of int64, so signed order is checked at the extremes; the operand
  // cases pick rows as indices into it.
  const std::vector<int64_t> pool = {kMin, -5, -1, 0, 1, 2, 3, 7, 100, kMax - 1, kMax};
  std::mt19937_64 rng(7102);
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto lefts = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    const auto rights = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    for (size_t c = 0; c < lefts.size(); ++c) {
      const zt::OperandCase& lc = lefts[c];
      // Each left case is paired with a right case at (c * 3 + 1) mod the count. For example, c =
      // 0 takes right 1 and c = 1 takes right 4, so the two sides differ in shape.
      const zt::OperandCase& rc = rights[(c * 3 + 1) % rights.size()];
      for (const zt::Layout& ll : lc.layouts) {
        // The reference reads lc.rows, which is independent of the layout, so every layout of the
        // same case must give the same bits.
        const auto ld = zt::layout_values(ll, pool);
        const ZarnelVector lv = ll.view(ld.data(), INT64);
        for (const zt::Layout& rl : rc.layouts) {
          const auto rd = zt::layout_values(rl, pool);
          const ZarnelVector rv = rl.view(rd.data(), INT64);
          for (uint32_t op : kOpCodes) {
            std::vector<bool> bits(n);
            for (uint32_t i = 0; i < n; ++i) {
              bits[i] =
                  lc.rows.valid[i] && rc.rows.valid[i] && holds(op, pool[lc.rows.value[i]], pool[rc.rows.value[i]]);
            }
            const KernelResult r = zarnel::compare_vector(lv, rv, static_cast<CompareOp>(op));
            const std::string err = zt::check_bool_result(r, n, zt::clean_block(bits), nullptr);
            // The validity form differs with the path (the body's masked copy
            // for a bare constant), so the row bits of the validity are
            // checked, not its padding.
            ASSERT_EQ(err.find("data "), std::string::npos) << err << " op " << op << " " << lc.name() << " "
                                                            << ll.name() << " / " << rc.name() << " " << rl.name();
            // A null result validity means every row is valid. Otherwise bit i must equal the AND
            // of both operands' row validity.
            for (uint32_t i = 0; i < n; ++i) {
              const bool valid = r.validity == nullptr || zarnel::bit_at(r.validity, i);
              ASSERT_EQ(valid, lc.rows.valid[i] && rc.rows.valid[i]) << "row " << i;
            }
            // The scalar form is checked on the data bits only: a row is set when it is valid and
            // its value compares true against 2.
            const KernelResult s = zarnel::compare_scalar(lv, 2, static_cast<CompareOp>(op));
            for (uint32_t i = 0; i < n; ++i) {
              const bool want = lc.rows.valid[i] && holds(op, pool[lc.rows.value[i]], 2);
              ASSERT_EQ(zarnel::bit_at(static_cast<const uint8_t*>(s.data), i), want) << "scalar row " << i;
            }
          }
        }
      }
    }
  }
}

// Each side holds two distinct values read through a selection. na * nb = 4 is <= n only for n =
// 4, so n = 3 takes the row loop and both must agree.
TEST(CompareWide, PairTableThreshold) {
  // na = nb = 2: n = 4 takes the table, n = 3 the row loop; same bits.
  for (uint32_t n : {3u, 4u}) {
    Operand<int64_t> l, r;
    l.data = {1, 5};
    r.data = {5, 1};
    l.length = r.length = n;
    // Both selections have four entries even for n = 3; the fourth is simply not read.
    l.selection = {0, 1, 0, 1};
    r.selection = {0, 0, 1, 1};
    // 0x0B sets bits 0, 1 and 3, leaving row 2 null.
    l.validity = {0x0B};  // row 2 null
    const KernelResult res = zarnel::compare_vector(l.view(INT64), r.view(INT64), CompareOp::GE);
    // rows: 1>=5 no, 5>=5 yes, (null), 5>=1 yes
    const uint8_t want = n == 4 ? 0x0A : 0x02;
    EXPECT_EQ(static_cast<const uint8_t*>(res.data)[0], want) << n;
  }
}

IntervalValue iv(int64_t months, int64_t micros) { return {months, micros}; }

TEST(CompareWide, Interval) {
  const zarnel::TypeKernels& k = zarnel::kernel_table()[INTERVAL];
  // One month equals 30 days of microseconds; keys wrap.
  const auto l = dense<IntervalValue>({iv(1, 0), iv(0, 1), iv(kMax, 0), iv(0, -1)}, {true, true, true, false});
  // Row 0 compares one month with 2592000000000 micros, the same key, so EQ holds only there. Row
  // 3 of the left is null.
  const auto r = dense<IntervalValue>({iv(0, 2592000000000), iv(0, 2), iv(0, 0), iv(5, 5)});
  const KernelResult eq = k.compare_vector(l.view(INTERVAL), r.view(INTERVAL), CompareOp::EQ);
  const std::vector<uint8_t> valid = {0x07, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zt::check_bool_result(eq, 4, {0x01, 0, 0, 0, 0, 0, 0, 0}, &valid), "");
  // The product is formed in unsigned arithmetic to get the wrapping key without signed overflow.
  // Because the factor is even, kMax months wraps to -2592000000000.
  const int64_t wrapped = static_cast<int64_t>(static_cast<uint64_t>(kMax) * 2592000000000ull);
  const KernelResult lt = k.compare_vector(l.view(INTERVAL), r.view(INTERVAL), CompareOp::LT);
  // Row 1 holds (1 < 2). Row 2 holds when the wrapped key is below 0.
  EXPECT_EQ(static_cast<const uint8_t*>(lt.data)[0], 0x02 | (wrapped < 0 ? 0x04 : 0));
  // Against scalar 1: row 0's key of 2592000000000 fails, row 1 (1 <= 1) holds, and row 2 holds
  // when wrapped <= 1. Row 3 is null, so the validity stays 0x07.
  const KernelResult s = k.compare_scalar(l.view(INTERVAL), 1, CompareOp::LE);
  EXPECT_EQ(zt::check_bool_result(s, 4, {static_cast<uint8_t>(0x02 | (wrapped <= 1 ? 0x04 : 0)), 0, 0, 0, 0, 0, 0, 0},
                                  &valid),
            "");
  // All valid in both: the validity stays; no validity anywhere: none.
  const KernelResult all = k.compare_vector(
      r.view(INTERVAL),
      dense<IntervalValue>({iv(0, 0), iv(0, 0), iv(0, 0), iv(0, 0)}, {true, true, true, true}).view(INTERVAL),
      CompareOp::GT);
  // Row 2 of r is (0, 0), not above 0.
  const std::vector<uint8_t> full = {0x0F, 0, 0, 0, 0, 0, 0, 0};
  // r's keys are 2592000000000, 2, 0 and 5 * 2592000000000 + 5, so rows 0, 1 and 3 are above 0,
  // giving 0x0B. The right operand's all-set validity is kept as 0x0F.
  const std::vector<uint8_t> above = {0x0B, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zt::check_bool_result(all, 4, above, &full), "");
  // r has no validity and neither does the scalar form's input, so no validity is expected.
  EXPECT_EQ(zt::check_bool_result(k.compare_scalar(r.view(INTERVAL), 0, CompareOp::GT), 4, above, nullptr), "");

  // Pairs a call that must throw std::invalid_argument with the exact message it must carry.
  struct Error {
    std::function<KernelResult()> run;
    const char* message;
  };
  // A single row that is null; used below to show an unknown code is never reached.
  const auto null_only = dense<IntervalValue>({iv(1, 1)}, {false});
  const auto three = dense<IntervalValue>({iv(1, 1), iv(1, 1), iv(1, 1)});
  const auto four = dense<IntervalValue>({iv(1, 1), iv(1, 1), iv(1, 1), iv(1, 1)});
  const Error errors[] = {
      {[&] { return k.compare_scalar(l.view(INTERVAL), 0, static_cast<CompareOp>(6)); },
       "interval_compare_scalar: unknown op code"},
      {[&] { return k.compare_vector(l.view(INTERVAL), r.view(INTERVAL), static_cast<CompareOp>(6)); },
       "interval_compare_vector: unknown op code"},
      {[&] { return k.compare_vector(three.view(INTERVAL), four.view(INTERVAL), CompareOp::EQ); },
       "interval_compare_vector: length mismatch"},
  };
  for (const Error& e : errors) {
    // The live block count after the throw must equal the count before, so nothing allocated by
    // the kernel is left behind.
    const int64_t live = zarnel::alloc_testing::live_blocks();
    try {
      const KernelResult res = e.run();
      ADD_FAILURE() << e.message;
    } catch (const std::invalid_argument& ex) {
      EXPECT_STREQ(ex.what(), e.message);
    }
    EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live);
  }
  // Every row null: an unknown code is never reached.
  const KernelResult none = k.compare_scalar(null_only.view(INTERVAL), 0, static_cast<CompareOp>(6));
  const std::vector<uint8_t> zeros(8, 0);
  // The one null row gives a zero data bit and a zero validity bit, with no exception.
  EXPECT_EQ(zt::check_bool_result(none, 1, zeros, &zeros), "");
}

// Interval compares over every presentation of the same rows, against a
// reference that forms each key with a 128-bit product and compares row by
// row. The validity is the rows valid in both operands, masked, kept even
// when every row is valid; none for no rows or when no operand has one.
TEST(CompareWide, IntervalShapeEquivalence) {
  constexpr int64_t kMonth = 2592000000000;
  const std::vector<IntervalValue> pool = {iv(0, 0),        iv(1, 0),    iv(0, kMonth),    iv(1, -1),
                                           iv(-1, 0),       iv(0, kMin), iv(0, kMax),      iv(1, kMax),
                                           iv(kMax / 2, 0), iv(-3, 5),   iv(0, kMonth - 1)};
  // Forms months * kMonth + micros in 128 bits and keeps the low 64, which reproduces the kernel's
  // wrapping key without signed overflow.
  const auto key = [](IntervalValue v) {
    const __int128 wide = static_cast<__int128>(v.months) * kMonth + v.micros;
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(wide)));
  };
  // The scalars include both int64 ends and the values on either side of one month's key.
  const int64_t scalars[] = {kMin, 0, kMonth - 1, kMonth, kMax};
  // The expected validity is none when there are no rows or no operand has a validity. Otherwise
  // it is the given row bits as a clean block, even when all are set.
  const auto validity_of = [](uint32_t n, const std::vector<bool>& valid,
                              bool any) -> std::optional<std::vector<uint8_t>> {
    if (n == 0 || !any) return std::nullopt;
    return zt::clean_block(valid);
  };
  std::mt19937_64 rng(7103);
  const auto size = static_cast<uint32_t>(pool.size());
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto lefts = zt::operand_cases(n, size, rng);
    const auto rights = zt::operand_cases(n, size, rng);
    for (size_t c = 0; c < lefts.size(); ++c) {
      const zt::OperandCase& lc = lefts[c];
      const zt::OperandCase& rc = rights[(c * 3 + 1) % rights.size()];
      for (const zt::Layout& ll : lc.layouts) {
        const auto ld = zt::layout_values(ll, pool);
        const ZarnelVector lv = ll.view(ld.data(), INTERVAL);
        for (uint32_t op : kOpCodes) {
          // Only codes up to 5 are compared here, so a valid row never meets a refused code.
          if (op > 5) continue;  // an unknown code raises: the Interval test covers it
          for (const int64_t s : scalars) {
            std::vector<bool> bits(n);
            for (uint32_t i = 0; i < n; ++i) bits[i] = lc.rows.valid[i] && holds(op, key(pool[lc.rows.value[i]]), s);
            // The scalar form has a single operand, so its validity decides alone whether one is
            // expected.
            const auto want_valid = validity_of(n, lc.rows.valid, lv.validity != nullptr);
            const KernelResult r = zarnel::interval_compare_scalar(lv, s, static_cast<CompareOp>(op));
            ASSERT_EQ(zt::check_bool_result(r, n, zt::clean_block(bits), want_valid ? &*want_valid : nullptr), "")
                << "scalar " << s << " op " << op << " " << lc.name() << " " << ll.name();
          }
          for (const zt::Layout& rl : rc.layouts) {
            const auto rd = zt::layout_values(rl, pool);
            const ZarnelVector rv = rl.view(rd.data(), INTERVAL);
            std::vector<bool> bits(n), valid(n);
            for (uint32_t i = 0; i < n; ++i) {
              valid[i] = lc.rows.valid[i] && rc.rows.valid[i];
              bits[i] = valid[i] && holds(op, key(pool[lc.rows.value[i]]), key(pool[rc.rows.value[i]]));
            }
            // A validity is expected when either side has one; its bits are the rows valid in
            // both.
            const auto want_valid = validity_of(n, valid, lv.validity != nullptr || rv.validity != nullptr);
            const KernelResult r = zarnel::interval_compare_vector(lv, rv, static_cast<CompareOp>(op));
            ASSERT_EQ(zt::check_bool_result(r, n, zt::clean_block(bits), want_valid ? &*want_valid : nullptr), "")
                << "op " << op << " " << lc.name() << " " << ll.name() << " / " << rc.name() << " " << rl.name();
          }
        }
      }
    }
  }
}

// An unknown code is reported only when a row valid in both operands would
// be compared, wherever that row lies in the bitmap.
TEST(CompareWide, IntervalUnknownCodeNeedsARowValidInBoth) {
  // left and right give per-row validity for the two operands; raises tells whether code 6 must
  // throw.
  struct Case {
    uint32_t n;
    std::vector<bool> left, right;  // empty: no validity
    bool raises;
  };
  const auto only = [](uint32_t n, uint32_t row) {
    std::vector<bool> v(n);
    v[row] = true;
    return v;
  };
  // Traced: n = 0 has no rows, so no throw. One row with no validity is valid in both, so it
  // throws. Left row 69 against a right with no validity shares row 69 in the second bitmap word,
  // so it throws. Left row 0 against right row 69 shares nothing, so no throw. Both at row 64
  // share the first bit of the second word, so it throws. Nine null rows never throw.
  const Case cases[] = {
      {0, {}, {}, false},
      {1, {}, {}, true},
      {70, only(70, 69), {}, true},
      {70, only(70, 0), only(70, 69), false},
      {70, only(70, 64), only(70, 64), true},
      {9, std::vector<bool>(9), {}, false},
  };
  for (const Case& c : cases) {
    const auto l = dense<IntervalValue>(std::vector<IntervalValue>(c.n, iv(1, 2)), c.left);
    const auto r = dense<IntervalValue>(std::vector<IntervalValue>(c.n, iv(1, 2)), c.right);
    bool raised = false;
    try {
      const KernelResult res =
          zarnel::interval_compare_vector(l.view(INTERVAL), r.view(INTERVAL), static_cast<CompareOp>(6));
      // Without a throw, no row is valid in both, so row 0's data bit is clear.
      EXPECT_EQ(zarnel::bit_at(static_cast<const uint8_t*>(res.data), 0), false);
    } catch (const std::invalid_argument& e) {
      raised = true;
      EXPECT_STREQ(e.what(), "interval_compare_vector: unknown op code");
    }
    EXPECT_EQ(raised, c.raises) << "n " << c.n;
  }
}

// The runs cover several compare paths. dl and dr read two values each through four-row
// selections, the pair-table shape; a is compared with itself in place under a validity; c is a
// constant with a validity. Intervals are run in both forms. Each sweep must report no error and
// at least one allocation.
TEST(CompareWide, AllocationFailureSweep) {
  Operand<int64_t> dl, dr;
  dl.data = {1, 5};
  dr.data = {5, 1};
  dl.length = dr.length = 4;
  dl.selection = {0, 1, 0, 1};
  dr.selection = {0, 0, 1, 1};
  dl.validity = {0x0B};
  const auto a = dense<int64_t>({1, 2, 3, 4}, {true, false, true, true});
  const auto c = constant<int64_t>(2, 4, {true, true, false, true});
  const auto iv_l = dense<IntervalValue>({iv(1, 0), iv(2, 0)}, {true, false});
  const std::function<KernelResult()> runs[] = {
      [&] { return zarnel::compare_vector(dl.view(INT64), dr.view(INT64), CompareOp::GT); },
      [&] { return zarnel::compare_vector(a.view(INT64), a.view(INT64), CompareOp::EQ); },
      [&] { return zarnel::compare_vector(c.view(INT64), c.view(INT64), CompareOp::EQ); },
      [&] { return zarnel::interval_compare_vector(iv_l.view(INTERVAL), iv_l.view(INTERVAL), CompareOp::EQ); },
      [&] { return zarnel::interval_compare_scalar(iv_l.view(INTERVAL), 0, CompareOp::EQ); },
  };
  for (const auto& run : runs) {
    const zt::SweepReport report = zt::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "");
    EXPECT_GE(report.allocations, 1);
  }
}

}  // namespace
}  // namespace compare_wide_test
