/*
 * Tests the FLOAT32 and FLOAT64 kernels as reached through kernel_table(), together with the total
 * order and scalar preparation of float_order.h. Expected answers come from two sources:
 * hand-traced known values, and the reference functions ref_rank, ref_holds and ref_between. These
 * functions are written apart from float_order.h and are applied to the logical rows. Property
 * tests present the same rows as dense, reversed-selection, dictionary and constant vectors, with
 * and without validity, and require every presentation to give the reference bits. Predicate
 * results are checked by check_bool_result, which also takes the validity the result should keep.
 * The last tests cover the 2^31 row limit and a failure at every allocation.
 */
#include "zarnel/kernels/float_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/float_order.h"
#include "zarnel/tables.h"

namespace float_kernels_test {
namespace {

namespace zt = zarnel::testing;
using zt::check_bool_result;
using zt::clean_block;
using Bytes = std::vector<uint8_t>;

// Used for both widths: narrowed to float, an infinity stays an infinity, so one constant serves
// FLOAT32 and FLOAT64 rows and scalars.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The six named codes plus 6 and 0xFFFFFFFF, which float_kernels.h says act as LE. Tables indexed
// by position in this array, such as want[8] in the vector test, follow this order.
constexpr uint32_t kOpCodes[] = {0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF};

// Bit patterns are built with bit_cast so that NaNs with a chosen sign and payload reach the
// kernels exactly, which no arithmetic expression guarantees.
float f32(uint32_t bits) { return std::bit_cast<float>(bits); }
double f64(uint64_t bits) { return std::bit_cast<double>(bits); }

// The table is indexed by element type. Most tests go through it rather than the templates, so
// they also check that each slot is wired to the right kernel.
const zarnel::TypeKernels& kernels(ZarnelType type) { return zarnel::kernel_table()[type]; }

// The order written independently of float_order.h: the C library's NaN
// test, then IEEE comparison.
template <class C>
int ref_rank(C a, C b) {  // -1, 0, 1
  // Any NaN ranks above every number and equal to every other NaN, whatever its sign or payload.
  // Between numbers, IEEE comparison decides, so -0 and +0 tie. Example: ref_rank(NaN, +inf) has
  // an true and bn false, giving 1.
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (a == b ? 0 : 1);
}

template <class C>
bool ref_holds(uint32_t code, C a, C b) {
  // The default branch takes every code from 5 upward as LE, matching the kernels' rule for
  // unknown codes.
  const int r = ref_rank(a, b);
  switch (code) {
    case 0: return r == 0;
    case 1: return r != 0;
    case 2: return r > 0;
    case 3: return r >= 0;
    case 4: return r < 0;
    default: return r <= 0;
  }
}

template <class C>
bool ref_between(C x, C lo, C hi, bool lo_inc, bool hi_inc) {
  // l ranks lo against x, so "lo <= x" is l <= 0; h ranks x against hi. With lo 3 and hi 1 no x
  // passes both tests, which the "hi below lo" case relies on.
  const int l = ref_rank(lo, x), h = ref_rank(x, hi);
  return (lo_inc ? l <= 0 : l < 0) && (hi_inc ? h <= 0 : h < 0);
}

// Values where engines disagree: NaNs of both signs and several payloads
// (quiet and signalling), both zeros, both infinities, subnormals, extremes.
template <class C>
std::vector<C> special_pool() {
  using L = std::numeric_limits<C>;
  // The five NaNs go in first: the fold test draws NaN-only rows with specials[rng() % 5] and the
  // word test picks NaNs by index, both relying on this order.
  std::vector<C> pool;
  if constexpr (sizeof(C) == 4) {
    // The float NaN patterns are taken from this list as they stand; only their NaN-ness matters
    // to the reference.
    for (uint32_t b : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800123u, 0x7FFFFFFFu}) pool.push_back(f32(b));
  } else {
    for (uint64_t b :
         {0x7FF8000000000000u, 0xFFF8000000000000u, 0x7FF0000000000001u, 0xFFF0000000abcdefu, 0x7FFFFFFFFFFFFFFFu})
      pool.push_back(f64(b));
  }
  // Then fifteen non-NaN values in ascending order from -inf to +inf, with both zeros, the
  // smallest subnormal and normal, and the extremes. The pool has twenty entries in all.
  for (C x : {-L::infinity(), -L::max(), C(-2), C(-1), -L::denorm_min(), C(-0.0), C(0.0), L::denorm_min(), L::min(),
              C(0.5), C(1), C(1.5), C(2), L::max(), L::infinity()})
    pool.push_back(x);
  return pool;
}

// The raw code is cast to CompareOp unchecked, so out-of-range codes such as 0xFFFFFFFF reach the
// kernel as they are.
KernelResult call_compare(const ZarnelVector& v, double s, uint32_t code) {
  return kernels(v.type).float_compare_scalar(v, s, static_cast<CompareOp>(code));
}

using zt::kept_validity;
using zt::ptr;

// The low byte of a result's data, for short known answers.
uint8_t bits0(const KernelResult& r) { return static_cast<const uint8_t*>(r.data)[0]; }

// ---------------------------------------------------------------------------

TEST(FloatOrder, CanonicalFormAndPreparation) {
  using zarnel::fp_bits;
  // Canonicalisation maps -0 to +0 bits and every NaN, of either width, to the one canonical NaN
  // pattern.
  EXPECT_EQ(fp_bits(zarnel::fp_canonicalize(-0.0f)), 0u);
  EXPECT_EQ(fp_bits(zarnel::fp_canonicalize(f32(0x7F800001u))), 0x7FC00000u);
  EXPECT_EQ(fp_bits(zarnel::fp_canonicalize(f64(0xFFF00000DEADBEEFu))), 0x7FF8000000000000u);
  // These patterns are already canonical and must come back bit for bit.
  for (uint32_t b : {0xFF800000u, 0x7F800000u, 0u, 0x80000001u, 0x3F800000u})
    EXPECT_EQ(fp_bits(zarnel::fp_canonicalize(f32(b))), b) << std::hex << b;
  // Preparation for float narrows first: doubles beyond float range go to the infinities, a tiny
  // negative goes to -0 and then to canonical +0, and a NaN with any payload goes to the canonical
  // NaN.
  EXPECT_EQ(fp_bits(zarnel::fp_prepare_scalar<float>(1e300)), 0x7F800000u);
  EXPECT_EQ(fp_bits(zarnel::fp_prepare_scalar<float>(-1e300)), 0xFF800000u);
  EXPECT_EQ(fp_bits(zarnel::fp_prepare_scalar<float>(-1e-300)), 0u);
  EXPECT_EQ(fp_bits(zarnel::fp_prepare_scalar<float>(f64(0xFFF0000000000123u))), 0x7FC00000u);
  // 1 - 2^-30 lies nearer 1.0f than the float just below 1 (1 - 2^-24), so narrowing rounds it up
  // to exactly 1.0f.
  EXPECT_EQ(zarnel::fp_prepare_scalar<float>(1.0 - std::ldexp(1.0, -30)), 1.0f);
  // For double, preparation only canonicalises: -0 becomes +0, and a large finite value is kept.
  EXPECT_EQ(fp_bits(zarnel::fp_prepare_scalar<double>(-0.0)), 0u);
  EXPECT_EQ(zarnel::fp_prepare_scalar<double>(1e300), 1e300);
}

TEST(FloatOrder, LessAndEqual) {
  // The cases pin the order: NaN lies above +inf, NaNs of any sign or payload are equal, -0 equals
  // +0. {neg_nan, -inf} is not less because a negative NaN still ranks above everything.
  const float nan = f32(0x7FC00000u), neg_nan = f32(0xFFC00001u), snan = f32(0x7F800001u);
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    float a, b;
    bool less, equal;
  } const cases[] = {
      {inf, nan, true, false},      {nan, inf, false, false},      {nan, neg_nan, false, true},
      {neg_nan, snan, false, true}, {-0.0f, 0.0f, false, true},    {0.0f, -0.0f, false, true},
      {-inf, -1.0f, true, false},   {neg_nan, -inf, false, false}, {1.0f, 2.0f, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarnel::fp_total_less(c.a, c.b), c.less) << c.a << " " << c.b;
    EXPECT_EQ(zarnel::fp_total_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
  // All 400 pairs of double specials are cross-checked against ref_rank.
  for (double a : special_pool<double>()) {
    for (double b : special_pool<double>()) {
      EXPECT_EQ(zarnel::fp_total_less(a, b), ref_rank(a, b) < 0);
      EXPECT_EQ(zarnel::fp_total_equal(a, b), ref_rank(a, b) == 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Aggregates through the table.

struct AggCase {
  const char* name;
  ZarnelType type;
  std::vector<double> rows;  // narrowed to float for FLOAT32
  std::optional<Bytes> validity;
  int slot;       // 0 sum, 1 min, 2 max
  // Bits are compared, not values, so +0 versus -0 and NaN payloads are told apart; the kernels
  // must write canonical bits.
  uint64_t bits;  // expected bits of the written double
  uint32_t count;
};

// The float copy is always built but used only for FLOAT32. A missing validity means every row is
// valid.
uint32_t run_aggregate(const AggCase& c, double* out) {
  std::vector<float> narrow(c.rows.begin(), c.rows.end());
  const void* data = c.type == FLOAT32 ? static_cast<const void*>(narrow.data()) : c.rows.data();
  const ZarnelVector v = zarnel_vector_from_dense(data, static_cast<uint32_t>(c.rows.size()), c.type,
                                                  c.validity ? c.validity->data() : nullptr);
  const zarnel::TypeKernels& k = kernels(c.type);
  // slot picks the table entry: 0 sum, 1 min, anything else max.
  return (c.slot == 0 ? k.float_sum : c.slot == 1 ? k.float_min : k.float_max)(v, out);
}

TEST(FloatAggregates, KnownAnswers) {
  // A payload-carrying negative NaN, so any NaN written must have been canonicalised to kNan.
  const double nan = f64(0xFFF0000000000042u);  // negative, with a payload
  const uint64_t kNan = 0x7FF8000000000000u;
  const uint64_t kNegInf = std::bit_cast<uint64_t>(-kInf);
  const auto b = [](double x) { return std::bit_cast<uint64_t>(x); };
  // Worked traces. 1e308 + 1e308 overflows to inf, and inf - 1e308 stays inf. In the other order
  // 1e308 - 1e308 = 0, then 1e308. 16777216 + 1 + 1 is exact in double (16777218), though float
  // addition would stay at 16777216. Validity 0x05 keeps rows 0 and 2: 1 + 2 = 3 with count 2.
  // Sums start at +0, so -0 gives +0. Empty mins write the canonical NaN; empty maxes write -inf.
  const AggCase cases[] = {
      {"f64 sum overflows first", FLOAT64, {1e308, 1e308, -1e308}, {}, 0, b(kInf), 3},
      {"f64 sum in another order", FLOAT64, {1e308, -1e308, 1e308}, {}, 0, b(1e308), 3},
      {"f32 sum in double", FLOAT32, {16777216, 1, 1}, {}, 0, b(16777218.0), 3},
      {"sum of both infinities", FLOAT64, {kInf, -kInf}, {}, 0, kNan, 2},
      {"sum of -0", FLOAT64, {-0.0}, {}, 0, 0, 1},
      {"sum, rows 0 and 2 valid", FLOAT64, {1, 100, 2}, Bytes{0x05}, 0, b(3.0), 2},
      {"sum, every row null", FLOAT64, {1, 2}, Bytes{0x00}, 0, 0, 0},
      {"sum of nothing", FLOAT32, {}, {}, 0, 0, 0},
      {"min skips NaN", FLOAT64, {nan, 3, nan}, {}, 1, b(3.0), 3},
      {"min of NaNs", FLOAT32, {nan, nan}, {}, 1, kNan, 2},
      {"min of nothing", FLOAT64, {}, {}, 1, kNan, 0},
      {"min, every row null", FLOAT32, {1}, Bytes{0x00}, 1, kNan, 0},
      {"min -0, +0", FLOAT64, {-0.0, 0.0}, {}, 1, 0, 2},
      {"min +0, -0", FLOAT32, {0.0, -0.0}, {}, 1, 0, 2},
      {"min below -1", FLOAT64, {2, -kInf, -1}, {}, 1, kNegInf, 3},
      {"max keeps NaN", FLOAT64, {1, nan, 5}, {}, 2, kNan, 3},
      {"max f32 NaN", FLOAT32, {1, f64(0x7FF4000000000000u)}, {}, 2, kNan, 2},
      {"max -0, +0", FLOAT64, {-0.0, 0.0}, {}, 2, 0, 2},
      {"max +0, -0", FLOAT32, {0.0, -0.0}, {}, 2, 0, 2},
      {"max of nothing", FLOAT32, {}, {}, 2, kNegInf, 0},
      {"max, null NaN ignored", FLOAT64, {1, nan, 5}, Bytes{0x05}, 2, b(5.0), 2},
  };
  for (const AggCase& c : cases) {
    // out starts at a value no case expects, so a kernel that skipped the write would show up.
    double out = 12345;
    const uint32_t count = run_aggregate(c, &out);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(std::bit_cast<uint64_t>(out), c.bits) << c.name << ": " << out;
  }
}

// Constant and permuted vectors are read row by row through the selection,
// in row order, repeats included; a stale identity flag is not trusted.
TEST(FloatAggregates, ReadThroughSelection) {
  const double tenth = 0.1;
  double out = 0;
  // A constant is summed row by row: the running sums 0.1, 0.2, 0.30000000000000004 and 0.4 give
  // the two expected answers.
  EXPECT_EQ(kernels(FLOAT64).float_sum(zarnel_vector_from_constant(&tenth, 4, FLOAT64, nullptr), &out), 4u);
  EXPECT_EQ(out, 0.4);
  EXPECT_EQ(kernels(FLOAT64).float_sum(zarnel_vector_from_constant(&tenth, 3, FLOAT64, nullptr), &out), 3u);
  EXPECT_EQ(out, 0.30000000000000004);
  const double values[3] = {1e308, -1e308, 1e308};
  // Through these codes the rows are 1e308, 1e308, -1e308, so the row-order sum overflows to inf.
  // Summing the stored order instead would give 1e308.
  const uint32_t codes[3] = {0, 2, 1};  // 1e308, 1e308, -1e308
  ZarnelVector v = zarnel_vector_from_dict(values, 3, codes, 3, FLOAT64, nullptr);
  EXPECT_EQ(kernels(FLOAT64).float_sum(v, &out), 3u);
  EXPECT_EQ(out, kInf);
  // The identity flag is set but data_length 2 is below length 3, so the contiguous path must not
  // be taken. Every selection entry is 1, making all three rows -1e308 for both max and min.
  v.flags = SEL_IDENTITY;  // but two values for three rows: the selection decides
  const uint32_t codes2[3] = {1, 1, 1};
  v.selection = codes2;
  v.data_length = 2;
  EXPECT_EQ(kernels(FLOAT64).float_max(v, &out), 3u);
  EXPECT_EQ(out, -1e308);
  EXPECT_EQ(kernels(FLOAT64).float_min(v, &out), 3u);
  EXPECT_EQ(out, -1e308);
}

// The canonical bits of a double, written out for the tests.
uint64_t canonical_bits(double x) {
  // The reference's view of canonical bits: every NaN becomes the pattern fp_canonicalize
  // produces, and both zeros become +0 bits.
  if (std::isnan(x)) return 0x7FF8000000000000u;
  return x == 0 ? 0 : std::bit_cast<uint64_t>(x);
}

// Dense vectors without nulls fold in lanes; every other layout row by row.
// Both must give the row-order answer on vectors full of NaNs, zeros and
// infinities, at lengths around the lane blocks.
template <ZarnelType T>
void folds_match_row_order() {
  using C = zarnel::physical_t<T>;
  const std::vector<C> specials = special_pool<C>();
  // Seeded by type so runs repeat and the two widths get different rows.
  std::mt19937_64 rng(T + 5);
  // Row counts straddle the 16-, 32- and 64-row blocks, plus 0 and 1.
  for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 200u, 1000u}) {
    for (int trial = 0; trial < 12; ++trial) {
      // One spare element past the rows keeps data() pointing at storage when n is 0.
      std::vector<C> values(n + 1);
      for (C& x : values) x = specials[rng() % specials.size()];
      // Trials 8 to 11 use only NaNs, or NaNs mixed with +inf, where the least number does not
      // settle the answer. Trial 10 puts -1 at the last row and trial 11 puts 2 at the first.
      if (trial >= 8) {
        // Only NaNs (the first five specials), or NaNs and +inf, where the
        // least number alone does not decide: with one number at the first
        // or the last row, or none.
        const C inf = std::numeric_limits<C>::infinity();
        for (C& x : values) x = trial > 8 && rng() % 2 ? inf : specials[rng() % 5];
        if (trial == 10 && n > 0) values[n - 1] = C(-1);
        if (trial == 11 && n > 0) values[0] = C(2);
      } else if (trial % 4 == 0) {
        for (C& x : values) x = rng() % 2 ? C(0.0) : C(-0.0);  // only zeros
      } else if (trial % 4 == 1) {
        for (C& x : values) x = rng() % 3 ? x : C(-0.0);
      }
      // stored holds the values reversed and reversed[i] = n - 1 - i, so stored[reversed[i]] is
      // values[i]. The selected vector has the same logical rows but must be read through its
      // selection.
      std::vector<uint32_t> reversed(n);
      std::vector<C> stored(n + 1);
      for (uint32_t i = 0; i < n; ++i) {
        reversed[i] = n - 1 - i;
        stored[n - 1 - i] = values[i];
      }
      // Start values as documented: +0 for sum, the canonical NaN for min, -inf for max.
      const double start[3] = {0.0, f64(0x7FF8000000000000u), -kInf};
      for (int slot = 0; slot < 3; ++slot) {
        double want = start[slot];
        if (slot == 0) {
          // Reference sum: widened to double and added in row order to one accumulator.
          for (uint32_t i = 0; i < n; ++i) want += static_cast<double>(values[i]);
        } else {
          // The reference replaces the accumulator only on a strictly lower or higher rank, so
          // ties between NaNs or zeros keep the earlier one. Comparing canonical bits makes that
          // choice irrelevant. For min, C(want) narrows the double NaN start.
          C acc = slot == 1 ? C(want) : -std::numeric_limits<C>::infinity();
          for (uint32_t i = 0; i < n; ++i) {
            const int r = ref_rank(values[i], acc);
            if (slot == 1 ? r < 0 : r > 0) acc = values[i];
          }
          want = acc;
        }
        const zarnel::TypeKernels& k = kernels(T);
        const zarnel::FloatAggregateKernel fn = slot == 0 ? k.float_sum : slot == 1 ? k.float_min : k.float_max;
        const ZarnelVector dense = zarnel_vector_from_dense(values.data(), n, T, nullptr);
        ZarnelVector selected = zarnel_vector_from_dense(stored.data(), n, T, nullptr);
        selected.selection = reversed.data();
        // Clearing the flags forces the selection path even though data_length equals length.
        selected.flags = 0;
        for (const ZarnelVector& v : {dense, selected}) {
          double out = 1;
          EXPECT_EQ(fn(v, &out), n);
          // Both the dense lane fold and the selection fold must give the row-order answer,
          // counting every row since there is no validity.
          EXPECT_EQ(std::bit_cast<uint64_t>(out), canonical_bits(want))
              << "type " << T << " n " << n << " trial " << trial << " slot " << slot << " flags " << int{v.flags};
        }
      }
    }
  }
}

TEST(FloatAggregates, LanesMatchRowOrder) {
  folds_match_row_order<FLOAT32>();
  folds_match_row_order<FLOAT64>();
}

// ---------------------------------------------------------------------------
// Arithmetic with a scalar.

struct ArithCase {
  const char* name;
  ZarnelType type;
  // Index into fns: 0 add, 1 sub, 2 mul, 3 div, 4 mod.
  int slot;  // 0 add .. 4 mod
  double value, scalar;
  uint64_t bits;  // expected element bits
};

TEST(FloatScalarArith, KnownAnswers) {
  const uint64_t kNan64 = 0x7FF8000000000000u, kNan32 = 0x7FC00000u;
  const auto b64 = [](double x) { return std::bit_cast<uint64_t>(x); };
  const auto b32 = [](float x) { return uint64_t{std::bit_cast<uint32_t>(x)}; };
  // Traces. 16777216f + 1f rounds back to 16777216f in single. 1e-8 narrows before adding, so 1 +
  // 1e-8f is 1.0f. 1e300 narrows to inf, and 0 * inf is NaN. A -0 scalar is prepared to +0, so -3
  // / -0 gives -inf and 3 / -0 gives +inf. -5 * 0, -0 + -0 and fmod(-4, 2) give -0, written as +0
  // bits. fmod(3, inf) is 3, while fmod by 0 and fmod of inf are NaN.
  const ArithCase cases[] = {
      {"f32 add rounds in single", FLOAT32, 0, 16777216, 1.0, b32(16777216.0f)},
      {"f32 scalar narrows first", FLOAT32, 0, 1.0, 1e-8, b32(1.0f)},
      {"f32 mul in single", FLOAT32, 2, 0.1, 3.0, b32(0.1f * 3.0f)},
      {"f64 mul", FLOAT64, 2, 0.1, 3.0, b64(0.30000000000000004)},
      {"f32 huge scalar is inf", FLOAT32, 0, 5, 1e300, b32(std::numeric_limits<float>::infinity())},
      {"f32 zero times inf", FLOAT32, 2, 0, 1e300, kNan32},
      {"div by -0 scalar, negative", FLOAT64, 3, -3, -0.0, b64(-kInf)},
      {"div by -0 scalar, positive", FLOAT64, 3, 3, -0.0, b64(kInf)},
      {"div 0 by 0", FLOAT32, 3, 0, -0.0, kNan32},
      {"mul to -0", FLOAT64, 2, -5, 0, 0},
      {"-0 plus -0", FLOAT32, 0, -0.0, -0.0, 0},
      {"sub", FLOAT64, 1, 5, 7, b64(-2.0)},
      {"mod 5.5 by 2", FLOAT64, 4, 5.5, 2, b64(1.5)},
      {"mod -5.5 by 2", FLOAT64, 4, -5.5, 2, b64(-1.5)},
      {"mod -4 by 2", FLOAT64, 4, -4, 2, 0},
      {"f32 mod -4 by 2", FLOAT32, 4, -4, 2, 0},
      {"mod 3 by inf", FLOAT64, 4, 3, kInf, b64(3.0)},
      {"mod by 0", FLOAT64, 4, 3, 0, kNan64},
      {"mod of inf", FLOAT32, 4, kInf, 2, kNan32},
      {"NaN scalar with payload", FLOAT64, 0, 1, f64(0xFFF0000000000001u), kNan64},
      {"f32 NaN scalar", FLOAT32, 2, 1, f64(0xFFF8000000000000u), kNan32},
  };
  for (const ArithCase& c : cases) {
    const float fv = static_cast<float>(c.value);
    // FLOAT32 rows read the float copy, so the row value is narrowed just as stored data would be.
    const void* data = c.type == FLOAT32 ? static_cast<const void*>(&fv) : &c.value;
    const ZarnelVector v = zarnel_vector_from_dense(data, 1, c.type, nullptr);
    const zarnel::TypeKernels& k = kernels(c.type);
    const zarnel::FloatScalarArithKernel fns[] = {k.float_add_scalar, k.float_sub_scalar, k.float_mul_scalar,
                                                  k.float_div_scalar, k.float_mod_scalar};
    const KernelResult r = fns[c.slot](v, c.scalar);
    uint64_t got = 0;
    // Only four bytes are copied for FLOAT32, so got's upper bytes stay 0, matching b32's
    // zero-extended bits.
    std::memcpy(&got, r.data, c.type == FLOAT32 ? 4 : 8);
    EXPECT_EQ(got, c.bits) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
  }
}

// The result layout: dense, one element per row through the selection, null
// rows computed too, the validity an unmasked byte copy.
TEST(FloatScalarArith, ResultLayout) {
  const double values[3] = {1.5, f64(0xFFF0000000000007u), -2};
  const uint32_t codes[10] = {0, 1, 2, 0, 0, 1, 2, 2, 1, 0};
  // Bit 1 of the first byte is clear, so row 1 is null; the bytes are expected back unchanged,
  // bits past the ten rows included.
  const Bytes validity = {0xFD, 0xF1};  // row 1 (a NaN) null; bits past row 9 set
  const ZarnelVector v = zarnel_vector_from_dict(values, 3, codes, 10, FLOAT64, validity.data());
  // A dictionary input must come back dense: ten values, identity selection, one per row.
  const KernelResult r = kernels(FLOAT64).float_mul_scalar(v, 2.0);
  ASSERT_EQ(r.length, 10u);
  EXPECT_EQ(r.data_length, 10u);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.selection, zarnel_identity_sel(10));
  const auto* out = static_cast<const double*>(r.data);
  for (uint32_t i = 0; i < 10; ++i) {
    // Rows with code 1 hold a NaN with payload, so they expect the canonical NaN, computed even
    // for null row 1. Every other row is its stored value times 2.
    const double want = codes[i] == 1 ? f64(0x7FF8000000000000u) : values[codes[i]] * 2;
    EXPECT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(want)) << i;
  }
  ASSERT_NE(r.validity, nullptr);
  EXPECT_EQ(r.validity[0], 0xFD);
  EXPECT_EQ(r.validity[1], 0xF1);

  // A constant of 1 over five rows expands to five values of 2, and since there is no validity
  // none is produced.
  const float one = 1;
  const KernelResult constant =
      kernels(FLOAT32).float_add_scalar(zarnel_vector_from_constant(&one, 5, FLOAT32, nullptr), 1);
  EXPECT_EQ(constant.data_length, 5u);
  EXPECT_EQ(constant.validity, nullptr);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(static_cast<const float*>(constant.data)[i], 2.0f);

  // With zero rows a validity byte still exists, but it is expected to be 0 rather than a copy of
  // the input's first byte 0xFD.
  const KernelResult empty =
      kernels(FLOAT32).float_div_scalar(zarnel_vector_from_dense(&one, 0, FLOAT32, validity.data()), 1);
  EXPECT_EQ(empty.length, 0u);
  ASSERT_NE(empty.validity, nullptr);
  EXPECT_EQ(empty.validity[0], 0);
}

// ---------------------------------------------------------------------------
// Compare with a scalar and the range test: known answers.

TEST(FloatCompareScalar, KnownAnswers) {
  const float inf = std::numeric_limits<float>::infinity();
  // Rows: +inf, float max, -inf, NaN, 1, -0.
  const float f[6] = {inf, std::numeric_limits<float>::max(), -inf, f32(0x7FC00000u), 1, -0.0f};
  const ZarnelVector v32 = zarnel_vector_from_dense(f, 6, FLOAT32, nullptr);
  // 1e39 exceeds float max and narrows to +inf, so only row 0 matches.
  EXPECT_EQ(bits0(call_compare(v32, 1e39, 0)), 0x01) << "1e39 narrows to +inf";
  EXPECT_EQ(bits0(call_compare(v32, 0.0, 0)), 0x20) << "-0 row equals +0";
  // GE -0, with the scalar prepared to +0: +inf, max, NaN, 1 and -0 pass, -inf fails, giving bits
  // 0, 1, 3, 4, 5 = 0x3B.
  EXPECT_EQ(bits0(call_compare(v32, -0.0, 3)), 0x3B);
  // A NaN scalar equals only the NaN row (bit 3). Nothing exceeds a NaN, and every row is LE a NaN
  // (0x3F).
  EXPECT_EQ(bits0(call_compare(v32, f64(0xFFF0000000000001u), 0)), 0x08) << "a NaN scalar";
  EXPECT_EQ(bits0(call_compare(v32, f64(0xFFF0000000000001u), 2)), 0x00);
  EXPECT_EQ(bits0(call_compare(v32, f64(0xFFF0000000000001u), 5)), 0x3F);
  // Against +inf: GT leaves only the NaN row; GE adds row 0 (0x09). Against -inf: every row is GE,
  // none is LT, and only row 2 is LE.
  EXPECT_EQ(bits0(call_compare(v32, kInf, 2)), 0x08) << "only NaN above +inf";
  EXPECT_EQ(bits0(call_compare(v32, kInf, 3)), 0x09);
  EXPECT_EQ(bits0(call_compare(v32, -kInf, 3)), 0x3F);
  EXPECT_EQ(bits0(call_compare(v32, -kInf, 4)), 0x00);
  EXPECT_EQ(bits0(call_compare(v32, -kInf, 5)), 0x04);
  // LE 1 for codes 5, 6 and 0xFFFFFFFF: -inf, 1 and -0 pass, giving bits 2, 4, 5 = 0x34.
  for (uint32_t code : {5u, 6u, 0xFFFFFFFFu}) EXPECT_EQ(bits0(call_compare(v32, 1.0, code)), 0x34) << code;
  const float tenth = 0.1f;
  // The double 0.1 is narrowed to 0.1f before comparing, so it equals the stored 0.1f.
  EXPECT_EQ(bits0(call_compare(zarnel_vector_from_dense(&tenth, 1, FLOAT32, nullptr), 0.1, 0)), 0x01);

  // A constant NaN over 5 rows, rows 1, 2 and 4 valid.
  const Bytes validity = {0x16};
  const double nan = f64(0x7FF8000000000000u);
  // A constant takes the one-outcome path. NaN exceeds 1, so GT and GE set every valid row (0x16),
  // and LT and LE set none. The kept validity is still a copy, 0x16.
  const ZarnelVector c = zarnel_vector_from_constant(&nan, 5, FLOAT64, validity.data());
  for (uint32_t code : {2u, 3u}) EXPECT_EQ(bits0(call_compare(c, 1.0, code)), 0x16) << code;
  for (uint32_t code : {4u, 5u}) EXPECT_EQ(bits0(call_compare(c, 1.0, code)), 0x00) << code;
  EXPECT_EQ(bits0(call_compare(c, f64(0xFFF0000000000001u), 0)), 0x16);
  EXPECT_EQ(bits0(call_compare(c, nan, 1)), 0x00);
  EXPECT_EQ(call_compare(c, nan, 1).validity[0], 0x16);

  // A dictionary over NaN, 1 and -inf, with a NaN scalar.
  const double dict[3] = {nan, 1, -kInf};
  const uint32_t codes[10] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0};  // rows 0, 3, 6, 9 hold NaN
  const ZarnelVector d = zarnel_vector_from_dict(dict, 3, codes, 10, FLOAT64, nullptr);
  // NaN sits in rows 0, 3, 6, 9 (0x249). EQ and GE pick them; NE and LT pick the other six
  // (0x1B6); GT picks none; LE picks all ten (0x3FF).
  const std::pair<uint32_t, uint16_t> want[] = {{0, 0x249}, {1, 0x1B6}, {2, 0}, {3, 0x249}, {4, 0x1B6}, {5, 0x3FF}};
  for (const auto& [code, bits] : want) {
    const KernelResult r = call_compare(d, nan, code);
    const auto* data = static_cast<const uint8_t*>(r.data);
    EXPECT_EQ(data[0] | data[1] << 8, bits) << code;
  }

  // A constant of 10 rows without validity whose outcome is true.
  const double two = 2;
  const KernelResult t = call_compare(zarnel_vector_from_constant(&two, 10, FLOAT64, nullptr), 1, 2);
  // 2 GT 1 holds for all ten rows. The expected block is eight bytes, with the bits past row 9
  // clear.
  EXPECT_EQ(check_bool_result(t, 10, Bytes{0xFF, 0x03, 0, 0, 0, 0, 0, 0}, nullptr), "");
}

// The bodies take the scalar as stored: any NaN acts as the canonical NaN,
// -0 as +0, for a value of either width.
TEST(FloatCompareScalar, BodiesTakeNonCanonicalScalars) {
  // Rows: a negative NaN, +0, -0, 1. Each body must give the same bits for a raw non-canonical
  // scalar as for its canonical form.
  const float f[4] = {f32(0xFFC00001u), 0.0f, -0.0f, 1};
  const ZarnelVector v = zarnel_vector_from_dense(f, 4, FLOAT32, nullptr);
  using Body = KernelResult (*)(const ZarnelVector&, float);
  const Body bodies[6] = {zarnel::fp_compare_scalar_eq<FLOAT32>, zarnel::fp_compare_scalar_ne<FLOAT32>,
                          zarnel::fp_compare_scalar_gt<FLOAT32>, zarnel::fp_compare_scalar_ge<FLOAT32>,
                          zarnel::fp_compare_scalar_lt<FLOAT32>, zarnel::fp_compare_scalar_le<FLOAT32>};
  for (uint32_t code = 0; code < 6; ++code) {
    for (uint32_t raw : {0x7F800001u, 0xFFFFFFFFu, 0x80000000u}) {
      const float canonical = zarnel::fp_canonicalize(f32(raw));
      EXPECT_EQ(bits0(bodies[code](v, f32(raw))), bits0(bodies[code](v, canonical))) << code << " " << raw;
    }
  }
  // GE -0: NaN ranks above, both zeros tie and 1 is above, so all four rows pass (0x0F). GT drops
  // the zeros, giving rows 0 and 3 (0x09).
  EXPECT_EQ(bits0(zarnel::fp_compare_scalar_ge<FLOAT32>(v, -0.0f)), 0x0F);
  EXPECT_EQ(bits0(zarnel::fp_compare_scalar_gt<FLOAT32>(v, -0.0f)), 0x09);
}

struct RangeCase {
  const char* name;
  ZarnelType type;
  std::vector<double> values;
  double lo, hi;
  bool lo_inc, hi_inc;
  uint8_t bits;
};

TEST(FloatBetween, KnownAnswers) {
  const double nan = f64(0x7FF8000000000000u), neg_nan = f64(0xFFF0000000000009u);
  // Traces. [1, 3) keeps 1 and 2.5 (0x03). A lower bound of 1 - 2^-30 becomes 1.0f, and exclusive,
  // admits only 1.5. 1e-50 becomes +0, so both zeros pass. 3.5e38 becomes +inf, admitting +inf and
  // 1. An inclusive NaN upper bound admits everything at or above lo; exclusive, it drops the
  // NaNs. A NaN lower bound admits only NaNs when inclusive and nothing when exclusive.
  const RangeCase cases[] = {
      {"[1, 3)", FLOAT64, {1, 2.5, 3, nan, kInf, -0.0, 0.5}, 1, 3, true, false, 0x03},
      {"f32 lo rounds up to 1", FLOAT32, {1, 1.5, 0.9999999}, 1 - std::ldexp(1.0, -30), 2, false, true, 0x02},
      {"f32 tiny lo rounds to 0", FLOAT32, {0, -0.0, -1e-45, 1}, 1e-50, 1, true, false, 0x03},
      {"f32 hi rounds to inf", FLOAT32, {kInf, 1, nan}, 0, 3.5e38, true, true, 0x03},
      {"f32 lo rounds to -inf", FLOAT32, {-kInf, 0}, -1e300, 0, true, true, 0x03},
      {"hi NaN inclusive", FLOAT64, {nan, 1, kInf, neg_nan}, 0, neg_nan, true, true, 0x0F},
      {"hi NaN exclusive", FLOAT64, {nan, 1, kInf, -1}, 0, nan, true, false, 0x06},
      {"lo NaN inclusive", FLOAT64, {nan, 1, kInf, neg_nan}, neg_nan, nan, true, true, 0x09},
      {"lo NaN inclusive, hi number", FLOAT64, {nan, 1, kInf}, nan, 5, true, true, 0x00},
      {"lo NaN exclusive", FLOAT64, {nan, 1, kInf}, nan, nan, false, true, 0x00},
      {"-0 against +0 inclusive", FLOAT64, {-0.0, 0.0, -1}, 0, 1, true, true, 0x03},
      {"-0 against +0 exclusive", FLOAT64, {-0.0, 0.0, 1}, 0, 1, false, true, 0x04},
      {"-0 bound", FLOAT64, {-0.0, 0.0}, -0.0, -0.0, true, true, 0x03},
      {"lo -inf exclusive", FLOAT64, {-kInf, -1, nan}, -kInf, nan, false, true, 0x06},
      {"hi +inf exclusive", FLOAT64, {kInf, 1, nan}, 0, kInf, true, false, 0x02},
      {"hi below lo", FLOAT64, {1, 2, 3}, 3, 1, true, true, 0x00},
  };
  for (const RangeCase& c : cases) {
    std::vector<float> narrow(c.values.begin(), c.values.end());
    const void* data = c.type == FLOAT32 ? static_cast<const void*>(narrow.data()) : c.values.data();
    const ZarnelVector v = zarnel_vector_from_dense(data, static_cast<uint32_t>(c.values.size()), c.type, nullptr);
    const KernelResult r = kernels(c.type).float_between(v, c.lo, c.hi, c.lo_inc, c.hi_inc);
    EXPECT_EQ(bits0(r), c.bits) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Compare of two vectors.

TEST(FloatCompareVector, KnownAnswers) {
  // Two NaNs with different sign and payload, which must still compare equal.
  const double nan_a = f64(0x7FF8000000000001u), nan_b = f64(0xFFF0000000000002u);
  // Rows: NaN vs NaN, NaN vs +inf, +inf vs NaN, -0 vs +0, 1 vs 2.
  const double l[5] = {nan_a, nan_b, kInf, -0.0, 1};
  const double r[5] = {nan_b, kInf, nan_a, 0.0, 2};
  const ZarnelVector lv = zarnel_vector_from_dense(l, 5, FLOAT64, nullptr);
  const ZarnelVector rv = zarnel_vector_from_dense(r, 5, FLOAT64, nullptr);
  //                         EQ    NE    GT    GE    LT    LE    6     ~0
  const uint8_t want[8] = {0x09, 0x16, 0x02, 0x0B, 0x14, 0x1D, 0x1D, 0x1D};
  for (size_t i = 0; i < 8; ++i) {
    const KernelResult res = kernels(FLOAT64).compare_vector(lv, rv, static_cast<CompareOp>(kOpCodes[i]));
    EXPECT_EQ(bits0(res), want[i]) << kOpCodes[i];
    // Neither operand has validity, so neither does the result.
    EXPECT_EQ(res.validity, nullptr);
  }
  EXPECT_EQ(bits0(zarnel::fp_compare_vector_eq<FLOAT64>(lv, rv)), 0x09);
  EXPECT_EQ(bits0(zarnel::fp_compare_vector_ne<FLOAT64>(lv, rv)), 0x16);

  // A bare constant 2.0 against [1, NaN, 3].
  const float two = 2, rows[3] = {1, f32(0x7FC00000u), 3};
  const ZarnelVector c = zarnel_vector_from_constant(&two, 3, FLOAT32, nullptr);
  const ZarnelVector w = zarnel_vector_from_dense(rows, 3, FLOAT32, nullptr);
  // w GT 2 holds for the NaN and 3 (0x06). With the constant on the left, 2 GT w means w LT 2,
  // true only for row 0. Code 9 acts as LE: 2 LE w holds for rows 1 and 2.
  EXPECT_EQ(bits0(kernels(FLOAT32).compare_vector(w, c, CompareOp::GT)), 0x06);
  EXPECT_EQ(bits0(kernels(FLOAT32).compare_vector(c, w, CompareOp::GT)), 0x01);
  EXPECT_EQ(bits0(kernels(FLOAT32).compare_vector(c, w, static_cast<CompareOp>(9))), 0x06) << "2 LE [1, NaN, 3]";
  // A constant NaN on the left under GT: the rows holding no NaN.
  const float nan = f32(0xFFC00000u);
  const ZarnelVector cn = zarnel_vector_from_constant(&nan, 3, FLOAT32, nullptr);
  // NaN GT x holds for every x that is not a NaN: rows 0 and 2 (0x05). The constant's NaN sign
  // differs from w's NaN, yet they still tie.
  EXPECT_EQ(bits0(kernels(FLOAT32).compare_vector(cn, w, CompareOp::GT)), 0x05);

  // A constant that carries a validity takes the row path; a row null in
  // either operand is 0, and one all-valid validity is kept as a copy.
  const Bytes all = {0x07}, some = {0x05};
  // A constant with validity skips the scalar dispatch. NE holds for rows 0 and 2, and row 1 is
  // null in the constant, so bits and validity are both rows 0 and 2.
  const ZarnelVector cv = zarnel_vector_from_constant(&two, 3, FLOAT32, some.data());
  const KernelResult k = kernels(FLOAT32).compare_vector(w, cv, CompareOp::NE);
  const Bytes rows_0_and_2 = clean_block({true, false, true});
  EXPECT_EQ(check_bool_result(k, 3, rows_0_and_2, &rows_0_and_2), "");
  const ZarnelVector wa = zarnel_vector_from_dense(rows, 3, FLOAT32, all.data());
  const ZarnelVector wb = zarnel_vector_from_dense(rows, 3, FLOAT32, nullptr);
  // Only wa has a validity, so the result keeps a copy of it (0x07). EQ of identical rows holds on
  // every row, the NaN row included.
  const KernelResult kept = kernels(FLOAT32).compare_vector(wa, wb, CompareOp::EQ);
  ASSERT_NE(kept.validity, nullptr);
  EXPECT_EQ(kept.validity[0], 0x07);
  EXPECT_EQ(bits0(kept), 0x07);

  const KernelResult empty =
      kernels(FLOAT64).compare_vector(zarnel_vector_from_dense(l, 0, FLOAT64, nullptr),
                                      zarnel_vector_from_dense(r, 0, FLOAT64, nullptr), CompareOp::EQ);
  // Zero rows: eight zero bytes and no validity.
  EXPECT_EQ(check_bool_result(empty, 0, Bytes(8, 0), nullptr), "");
}

TEST(FloatCompareVector, LengthMismatch) {
  const double values[5] = {1, 2, 3, 4, 5};
  const ZarnelVector four = zarnel_vector_from_dense(values, 4, FLOAT64, nullptr);
  const ZarnelVector five = zarnel_vector_from_dense(values, 5, FLOAT64, nullptr);
  const ZarnelVector constant = zarnel_vector_from_constant(values, 5, FLOAT64, nullptr);
  for (uint32_t code : kOpCodes) {
    // Each mismatch, including a constant on either side, must be refused before the constant
    // dispatch, under every code.
    for (const auto& [l, r] : {std::pair{four, five}, std::pair{four, constant}, std::pair{constant, four}}) {
      try {
        (void)kernels(FLOAT64).compare_vector(l, r, static_cast<CompareOp>(code));
        ADD_FAILURE() << "accepted, code " << code;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "fp_compare_vector: operand lengths must match");
      }
    }
  }
}

// Two dense vectors compare a register at a time: every pair of special
// values, under every code, with and without a validity on either side
// (stray bits past the rows included), at lengths around the 64-row words.
template <ZarnelType T>
void dense_pairs_match_reference() {
  using C = zarnel::physical_t<T>;
  const std::vector<C> pool = special_pool<C>();
  std::mt19937_64 rng(T + 9);
  for (uint32_t n : zt::kShapeRowCounts) {
    std::vector<C> left(n + 1), right(n + 1);
    for (uint32_t i = 0; i < n; ++i) {
      left[i] = pool[rng() % pool.size()];
      right[i] = pool[rng() % pool.size()];
    }
    std::vector<bool> lvalid = zt::some_nulls(n), rvalid(n);
    for (uint32_t i = 0; i < n; ++i) rvalid[i] = i % 5 != 2;
    Bytes lbits = zt::bitmap(lvalid), rbits = zt::bitmap(rvalid);
    // The bits past n in each last byte are set, so a result that let them through would not
    // match.
    if (n % 8 != 0) {
      lbits.back() |= static_cast<uint8_t>(~0u << (n % 8));
      rbits.back() |= static_cast<uint8_t>(~0u << (n % 8));
    }
    // Bit 0 of with gives the left operand a validity, bit 1 the right.
    for (int with = 0; with < 4; ++with) {
      const ZarnelVector a = zarnel_vector_from_dense(left.data(), n, T, with & 1 ? lbits.data() : nullptr);
      const ZarnelVector b = zarnel_vector_from_dense(right.data(), n, T, with & 2 ? rbits.data() : nullptr);
      for (uint32_t code : kOpCodes) {
        std::vector<bool> bits(n);
        for (uint32_t i = 0; i < n; ++i) {
          // A row is expected to be set only if it is valid on each side that has a validity and
          // the reference relation holds.
          bits[i] = (!(with & 1) || lvalid[i]) && (!(with & 2) || rvalid[i]) && ref_holds(code, left[i], right[i]);
        }
        const KernelResult r = kernels(T).compare_vector(a, b, static_cast<CompareOp>(code));
        ASSERT_EQ(check_bool_result(r, n, clean_block(bits), ptr(zt::expected_validity_and(a, b, false))), "")
            << "type " << T << " n " << n << " validity " << with << " code " << code;
      }
    }
  }
}

TEST(FloatCompareVector, DensePairsMatchReference) {
  dense_pairs_match_reference<FLOAT32>();
  dense_pairs_match_reference<FLOAT64>();
}

// ---------------------------------------------------------------------------
// Shape equivalence: every presentation of the same logical rows gives the
// reference answer, for every operator and a spread of scalars and bounds.

template <ZarnelType T>
void shapes_match_reference() {
  using C = zarnel::physical_t<T>;
  const std::vector<C> pool = special_pool<C>();
  // The scalars include a NaN with payload and 1e300, which narrows to +inf for FLOAT32. The
  // bounds include NaN bounds, infinities and a reversed pair {2, -1}.
  const double scalars[] = {f64(0xFFF8000000000001u), -kInf, -1, -0.0, 0.0, 1.5, kInf, 1e300};
  const std::pair<double, double> bounds[] = {{-1, 1.5},
                                              {0, kInf},
                                              {-kInf, f64(0x7FF8000000000000u)},
                                              {f64(0xFFF0000000000001u), f64(0x7FF8000000000000u)},
                                              {2, -1}};
  std::mt19937_64 rng(T);
  for (uint32_t n : zt::kShapeRowCounts) {
    // Each operand case carries its logical rows (pool indices plus validity) and several layouts
    // presenting them. layout_values builds the physical values for each layout.
    for (const zt::OperandCase& operand : zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng)) {
      std::vector<std::vector<C>> data;
      for (const zt::Layout& layout : operand.layouts) data.push_back(zt::layout_values(layout, pool));
      const auto check = [&](const std::function<bool(C)>& holds,
                             const std::function<KernelResult(const ZarnelVector&)>& run, const std::string& what) {
        std::vector<bool> bits(n);
        // Expected bits come from the logical rows alone, so every layout must agree with them.
        for (uint32_t r = 0; r < n; ++r) bits[r] = operand.rows.valid[r] && holds(pool[operand.rows.value[r]]);
        const Bytes want = clean_block(bits);
        for (size_t i = 0; i < operand.layouts.size(); ++i) {
          const ZarnelVector v = operand.layouts[i].view(data[i].data(), T);
          const KernelResult r = run(v);
          ASSERT_EQ(check_bool_result(r, n, want, ptr(kept_validity(v))), "")
              << "type " << T << ", " << operand.name() << ", " << operand.layouts[i].name() << ", " << what;
        }
      };
      for (double scalar : scalars) {
        // The reference uses the prepared scalar, so narrowing and canonicalisation are left to
        // the kernel under test.
        const C s = zarnel::fp_prepare_scalar<C>(scalar);
        for (uint32_t code : kOpCodes) {
          check([&](C x) { return ref_holds(code, x, s); },
                [&](const ZarnelVector& v) { return call_compare(v, scalar, code); },
                "scalar " + std::to_string(scalar) + " code " + std::to_string(code));
        }
      }
      for (const std::pair<double, double>& bound : bounds) {
        const double lo = bound.first, hi = bound.second;
        const C l = zarnel::fp_prepare_scalar<C>(lo), h = zarnel::fp_prepare_scalar<C>(hi);
        // Bit 0 of inc makes the lower test inclusive, bit 1 the upper.
        for (int inc = 0; inc < 4; ++inc) {
          const bool li = inc & 1, hi_inc = inc & 2;
          check([&](C x) { return ref_between(x, l, h, li, hi_inc); },
                [&](const ZarnelVector& v) { return kernels(T).float_between(v, lo, hi, li, hi_inc); },
                "range " + std::to_string(lo) + " " + std::to_string(hi) + " " + std::to_string(inc));
        }
      }
    }
  }
}

TEST(FloatPredicates, ShapesMatchReference) {
  shapes_match_reference<FLOAT32>();
  shapes_match_reference<FLOAT64>();
}

// The property test over the dictionary sizes around the AVX2 blocks and
// tails: random physical values seeded with the special ones, random codes
// and validity; the dictionary result must equal the result on the same rows
// stored densely, and both the reference. The bodies are also called
// directly with the raw (non-canonical) scalar, and through the compare of
// two vectors with the scalar as a bare constant on either side.
template <ZarnelType T>
void dictionary_blocks_match_dense() {
  using C = zarnel::physical_t<T>;
  const std::vector<C> specials = special_pool<C>();
  std::mt19937_64 rng(T * 31);
  using Body = KernelResult (*)(const ZarnelVector&, C);
  const Body bodies[6] = {zarnel::fp_compare_scalar_eq<T>, zarnel::fp_compare_scalar_ne<T>,
                          zarnel::fp_compare_scalar_gt<T>, zarnel::fp_compare_scalar_ge<T>,
                          zarnel::fp_compare_scalar_lt<T>, zarnel::fp_compare_scalar_le<T>};
  // mirror swaps GT with LT and GE with LE, and keeps EQ and NE, so "c mirror[op] x" means the
  // same as "x op c".
  const uint32_t mirror[6] = {0, 1, 4, 5, 2, 3};
  for (uint32_t m : {15u, 16u, 31u, 32u, 33u, 48u, 49u}) {
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<C> values(m);
      for (C& x : values) {
        // Half the values are specials, half small integers from -3 to 3, so the dictionary holds
        // repeats and NaNs.
        x = rng() % 2 == 0 ? specials[rng() % specials.size()] : static_cast<C>(static_cast<int>(rng() % 7) - 3);
      }
      // n is at least 3m, so 1 < m < n and the dictionary takes the byte-map path, while flat
      // holds the same rows densely.
      const uint32_t n = 3 * m + static_cast<uint32_t>(rng() % 9);
      std::vector<uint32_t> codes(n);
      std::vector<C> dense(n + 1);
      std::vector<bool> valid(n);
      for (uint32_t r = 0; r < n; ++r) {
        codes[r] = static_cast<uint32_t>(rng() % m);
        dense[r] = values[codes[r]];
        // Even trials have all rows valid and pass no validity. Odd trials null about a quarter of
        // the rows.
        valid[r] = trial % 2 == 0 || rng() % 4 != 0;
      }
      const Bytes validity = zt::bitmap(valid);
      const uint8_t* vp = trial % 2 == 0 ? nullptr : validity.data();
      const ZarnelVector dict = zarnel_vector_from_dict(values.data(), m, codes.data(), n, T, vp);
      const ZarnelVector flat = zarnel_vector_from_dense(dense.data(), n, T, vp);
      const auto expect = [&](const KernelResult& a, const KernelResult& b, const std::function<bool(C)>& holds,
                              const std::string& what) {
        std::vector<bool> bits(n);
        for (uint32_t r = 0; r < n; ++r) bits[r] = valid[r] && holds(dense[r]);
        const Bytes want = clean_block(bits);
        // Both vectors share vp, so the kept validity of dict serves for flat as well.
        const std::optional<Bytes> kept = kept_validity(dict);
        EXPECT_EQ(check_bool_result(a, n, want, ptr(kept)), "") << "m " << m << " dictionary, " << what;
        EXPECT_EQ(check_bool_result(b, n, want, ptr(kept)), "") << "m " << m << " dense, " << what;
      };
      std::vector<C> scalars = specials;
      // One extra scalar equal to a stored value makes EQ and GE hit real rows.
      scalars.push_back(values[rng() % m]);
      for (C s : scalars) {
        const std::string name = "scalar bits " + std::to_string(zarnel::fp_bits(s));
        for (uint32_t code = 0; code < 6; ++code) {
          const auto holds = [&](C x) { return ref_holds(code, x, s); };
          expect(bodies[code](dict, s), bodies[code](flat, s), holds, name + " body " + std::to_string(code));
          // s widens to double exactly, and the slot prepares it back to the same element value.
          expect(call_compare(dict, static_cast<double>(s), code), call_compare(flat, static_cast<double>(s), code),
                 holds, name + " slot " + std::to_string(code));
          // A bare constant of n rows on the right, then on the left with the mirrored code, must
          // give the same bits as the scalar forms.
          const ZarnelVector c = zarnel_vector_from_constant(&s, n, T, nullptr);
          const auto op = static_cast<CompareOp>(code);
          expect(kernels(T).compare_vector(dict, c, op), kernels(T).compare_vector(flat, c, op), holds,
                 name + " right constant " + std::to_string(code));
          const auto mirrored = static_cast<CompareOp>(mirror[code]);
          expect(kernels(T).compare_vector(c, dict, mirrored), kernels(T).compare_vector(c, flat, mirrored), holds,
                 name + " left constant " + std::to_string(code));
        }
        for (int inc = 0; inc < 4; ++inc) {
          const bool li = inc & 1, hi_inc = inc & 2;
          const C other = scalars[rng() % scalars.size()];
          const double lo = static_cast<double>(s), hi = static_cast<double>(other);
          // The bounds are already element values, so canonicalising them gives what preparation
          // would.
          const C l = zarnel::fp_canonicalize(s), h = zarnel::fp_canonicalize(other);
          expect(
              kernels(T).float_between(dict, lo, hi, li, hi_inc), kernels(T).float_between(flat, lo, hi, li, hi_inc),
              [&](C x) { return ref_between(x, l, h, li, hi_inc); }, name + " range " + std::to_string(inc));
        }
      }
      // Two dictionaries compared row by row.
      for (uint32_t code : kOpCodes) {
        const auto op = static_cast<CompareOp>(code);
        // dict and flat hold the same rows, so each row is compared with its own value. Under the
        // total order, EQ, GE and LE hold on every valid row, NaNs included; NE, GT and LT hold on
        // none.
        const KernelResult a = kernels(T).compare_vector(dict, flat, op);
        std::vector<bool> bits(n);
        for (uint32_t r = 0; r < n; ++r) bits[r] = valid[r] && ref_holds(code, dense[r], dense[r]);
        EXPECT_EQ(check_bool_result(a, n, clean_block(bits), ptr(kept_validity(dict))), "") << "rows, code " << code;
      }
    }
  }
}

TEST(FloatPredicates, DictionaryBlocksMatchDense) {
  dictionary_blocks_match_dense<FLOAT32>();
  dictionary_blocks_match_dense<FLOAT64>();
}

// Dense rows read in place are tested a register and a bitmap word at a
// time: NaNs of either sign at lane, register and word edges, and row counts
// around the word, with and without nulls, give the reference bits.
template <ZarnelType T>
void dense_words_match_reference() {
  using C = zarnel::physical_t<T>;
  const std::vector<C> specials = special_pool<C>();
  // NaNs of both signs, taken from the front of the special pool.
  const C nans[] = {specials[0], specials[1], specials[3]};
  std::mt19937_64 rng(T * 7);
  for (uint32_t n : {63u, 64u, 65u, 128u, 129u, 200u}) {
    for (bool with_nulls : {false, true}) {
      std::vector<C> values(n);
      for (C& x : values) x = static_cast<C>(static_cast<int>(rng() % 7) - 3);
      uint32_t k = 0;
      // NaNs go at lane, register and 64-row word edges, and at the last row, n - 1. The at < n
      // guard drops positions past the short lengths.
      for (uint32_t at : {0u, 3u, 4u, 7u, 31u, 32u, 63u, 64u, n - 1}) {
        if (at < n) values[at] = nans[k++ % 3];
      }
      std::vector<bool> valid(n, true);
      if (with_nulls) {
        for (uint32_t r = 0; r < n; ++r) valid[r] = rng() % 3 != 0;
      }
      const Bytes validity = zt::bitmap(valid);
      const ZarnelVector v = zarnel_vector_from_dense(values.data(), n, T, with_nulls ? validity.data() : nullptr);
      const auto expect = [&](const KernelResult& r, const std::function<bool(C)>& holds, const std::string& what) {
        std::vector<bool> bits(n);
        for (uint32_t i = 0; i < n; ++i) bits[i] = valid[i] && holds(values[i]);
        EXPECT_EQ(check_bool_result(r, n, clean_block(bits), ptr(kept_validity(v))), "")
            << "n " << n << (with_nulls ? " with nulls, " : ", ") << what;
      };
      for (double scalar : {-1.0, 0.0, 2.0, static_cast<double>(nans[1])}) {
        const C s = zarnel::fp_prepare_scalar<C>(scalar);
        for (uint32_t code = 0; code < 6; ++code) {
          expect(
              call_compare(v, scalar, code), [&](C x) { return ref_holds(code, x, s); },
              "scalar " + std::to_string(scalar) + " code " + std::to_string(code));
        }
        for (int inc = 0; inc < 4; ++inc) {
          const bool li = inc & 1, hi_inc = inc & 2;
          // The upper bound stays at 2 while the lower bound takes each scalar in turn, NaN
          // included.
          const C h = zarnel::fp_prepare_scalar<C>(2.0);
          expect(
              kernels(T).float_between(v, scalar, 2.0, li, hi_inc),
              [&](C x) { return ref_between(x, s, h, li, hi_inc); },
              "range from " + std::to_string(scalar) + " " + std::to_string(inc));
        }
      }
    }
  }
}

TEST(FloatPredicates, DenseWordsMatchReference) {
  dense_words_match_reference<FLOAT32>();
  dense_words_match_reference<FLOAT64>();
}

// ---------------------------------------------------------------------------
// Limits and allocation failures.

TEST(FloatKernels, RowCountLimit) {
  const double value = 1;
  const float value32 = 1;
  // The oversized vectors come from the test support. Each kernel must throw its named message
  // before any allocation.
  const ZarnelVector v = zt::oversized_constant(&value, FLOAT64);
  const ZarnelVector v32 = zt::oversized_constant(&value32, FLOAT32);
  const zarnel::TypeKernels& k = kernels(FLOAT64);
  struct Case {
    std::string kernel;
    std::function<KernelResult()> run;
  };
  const Case cases[] = {
      {"float_add_scalar", [&] { return k.float_add_scalar(v, 1); }},
      {"float_sub_scalar", [&] { return k.float_sub_scalar(v, 1); }},
      {"float_mul_scalar", [&] { return kernels(FLOAT32).float_mul_scalar(v32, 1); }},
      {"float_div_scalar", [&] { return k.float_div_scalar(v, 1); }},
      {"float_mod_scalar", [&] { return k.float_mod_scalar(v, 1); }},
      {"fp_compare_scalar", [&] { return k.float_compare_scalar(v, 1, CompareOp::LT); }},
      {"fp_compare_scalar_gt", [&] { return zarnel::fp_compare_scalar_gt<FLOAT64>(v, f64(0x7FF8000000000000u)); }},
      {"fp_compare_scalar_eq", [&] { return zarnel::fp_compare_scalar_eq<FLOAT32>(v32, 1); }},
      {"float_between", [&] { return k.float_between(v, 0, 1, true, false); }},
      {"fp_compare_vector", [&] { return k.compare_vector(v, v, CompareOp::EQ); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zt::check_refuses_before_allocating(c.run, c.kernel + ": row count above 2147483648"), "") << c.kernel;
  }
}

// The aggregates refuse one row past the limit before reading any: the
// vector's single selection entry would otherwise be read far past its end.
TEST(FloatKernels, AggregatesRefuseOneRowPastTheLimit) {
  const double value = 1;
  const float value32 = 1;
  const uint32_t zero = 0;
  for (ZarnelType type : {FLOAT32, FLOAT64}) {
    ZarnelVector v =
        zarnel_vector_from_constant(type == FLOAT32 ? static_cast<const void*>(&value32) : &value, 1, type, nullptr);
    // A single selection entry with 2^31 + 1 rows: reading any row before the check would run past
    // that entry.
    v.selection = &zero;
    v.length = (uint32_t{1} << 31) + 1;
    const zarnel::TypeKernels& k = kernels(type);
    const struct {
      std::string kernel;
      uint32_t (*run)(const ZarnelVector&, double*);
    } cases[] = {{"float_sum", k.float_sum}, {"float_min", k.float_min}, {"float_max", k.float_max}};
    for (const auto& c : cases) {
      double out = 7;
      EXPECT_EQ(zt::check_refuses_before_allocating(
                    [&] {
                      c.run(v, &out);
                      return KernelResult();
                    },
                    c.kernel + ": row count above 2147483648"),
                "")
          << c.kernel << " " << type;
      // out must keep its preset value, so the refusal comes before the write.
      EXPECT_EQ(out, 7) << c.kernel << ": wrote before refusing";
    }
  }
}

TEST(FloatKernels, AllocationFailures) {
  const double values[8] = {1, f64(0x7FF8000000000000u), 3, -0.0, 5, kInf, 7, 9};
  const uint32_t codes[12] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  // The second byte is past the eight dense rows but covers rows 8 to 11 of the 12-row dictionary
  // and constant.
  const Bytes validity = {0xF7, 0x0B};
  const ZarnelVector dense = zarnel_vector_from_dense(values, 8, FLOAT64, validity.data());
  const ZarnelVector bare = zarnel_vector_from_dense(values, 8, FLOAT64, nullptr);
  const ZarnelVector dict = zarnel_vector_from_dict(values, 2, codes, 12, FLOAT64, validity.data());
  const ZarnelVector constant = zarnel_vector_from_constant(values, 12, FLOAT64, validity.data());
  const ZarnelVector bare_constant = zarnel_vector_from_constant(values, 8, FLOAT64, nullptr);
  const double nan = values[1];
  const zarnel::TypeKernels& k = kernels(FLOAT64);
  struct Case {
    const char* name;
    std::function<KernelResult()> run;
    int64_t allocations;
  };
  // Expected allocation counts per case. Arithmetic needs one more when there is a validity to
  // copy. The dictionary cases need one more than the dense ones, matching the m-byte map built on
  // the 1 < m < n path.
  const Case cases[] = {
      {"arith", [&] { return k.float_mul_scalar(dense, 2); }, 2},
      {"arith, no validity", [&] { return k.float_mod_scalar(bare, 2); }, 1},
      {"compare, constant", [&] { return k.float_compare_scalar(constant, 1, CompareOp::EQ); }, 2},
      {"compare, dictionary", [&] { return k.float_compare_scalar(dict, 1, CompareOp::NE); }, 3},
      {"compare, dictionary, NaN scalar", [&] { return k.float_compare_scalar(dict, nan, CompareOp::GE); }, 3},
      {"compare, dense", [&] { return k.float_compare_scalar(dense, 1, CompareOp::LT); }, 2},
      {"compare, NaN scalar settles", [&] { return k.float_compare_scalar(dense, nan, CompareOp::LE); }, 2},
      {"between, dictionary", [&] { return k.float_between(dict, 0, 5, false, true); }, 3},
      {"between, dense", [&] { return k.float_between(dense, 0, 5, true, true); }, 2},
      {"vector rows", [&] { return k.compare_vector(dense, bare, CompareOp::GE); }, 2},
      {"vector, bare constant", [&] { return k.compare_vector(bare_constant, dense, CompareOp::GT); }, 2},
  };
  for (const Case& c : cases) {
    // The sweep fails each allocation in turn. report.error must stay empty at every failure
    // point, and allocations must match the count above.
    const zt::SweepReport report = zt::sweep_allocation_failures(c.run);
    EXPECT_EQ(report.error, "") << c.name;
    EXPECT_EQ(report.allocations, c.allocations) << c.name;
  }
}

}  // namespace
}  // namespace float_kernels_test
