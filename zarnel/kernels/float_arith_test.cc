/*
 * Checks the floating-point kernels through the kernel table and directly, comparing the exact bit
 * patterns written against a hand reference that canonicalises NaN and -0 itself. Operand<U>
 * stores raw bit patterns, so that signalling NaNs, payloads and -0 reach the kernels unchanged.
 * It builds dense or constant views over those bits. The tests cover per-row values, errno from
 * the remainder, the length-mismatch error, result shape and validity rules, a shape sweep over
 * generated layouts with a reference validity built from the header's rule, and behaviour under
 * allocation failure and oversized inputs.
 */
#include "zarnel/kernels/float_arith.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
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
#include "zarnel/kernels/physical.h"
#include "zarnel/tables.h"

namespace float_arith_test {
namespace {

namespace zt = zarnel::testing;

// The enumerator order must match kNames in op_name, which indexes by the enumerator's value.
enum class Op : uint8_t { kAdd, kSub, kMul, kDiv, kMod, kNeg };
constexpr Op kBinaryOps[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kMod};
const char* op_name(Op op) {
  static const char* const kNames[] = {"float_add", "float_sub", "float_mul", "float_div", "float_mod", "float_neg"};
  return kNames[static_cast<int>(op)];
}

// Through the kernel table, as callers reach the kernels; `r` is ignored
// for negation.
KernelResult call(ZarnelType type, Op op, const ZarnelVector& l, const ZarnelVector& r) {
  const zarnel::TypeKernels& k = zarnel::kernel_table()[type];
  switch (op) {
    case Op::kAdd: return k.add(l, r);
    case Op::kSub: return k.sub(l, r);
    case Op::kMul: return k.mul(l, r);
    case Op::kDiv: return k.div(l, r);
    case Op::kMod: return k.mod(l, r);
    case Op::kNeg: return k.neg(l);
  }
  return KernelResult();
}

// The naive answer in C's precision, with NaN and -0 written out by hand.
template <class C>
C reference(Op op, C a, C b) {
  // The NaN test comes first because NaN == 0 is false. The r == 0 test is true for -0 as well, so
  // both zeros return +0.
  C r = 0;
  switch (op) {
    case Op::kAdd: r = a + b; break;
    case Op::kSub: r = a - b; break;
    case Op::kMul: r = a * b; break;
    case Op::kDiv: r = a / b; break;
    case Op::kMod: r = std::fmod(a, b); break;
    case Op::kNeg: r = -a; break;
  }
  if (std::isnan(r)) return std::numeric_limits<C>::quiet_NaN();  // 0x7FC00000 / 0x7FF8000000000000
  if (r == 0) return C(0);
  return r;
}

// An owned operand of bit patterns: uint32_t for FLOAT32, uint64_t for
// FLOAT64.
template <class U>
struct Operand {
  std::vector<U> data;
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;  // empty: none
  uint32_t length = 0;
  uint8_t flags = 0;

  // An empty input still gets one stored element, so the view has a real buffer while reporting
  // data_length 0.
  static Operand dense(std::vector<U> values, std::vector<bool> valid = {}) {
    Operand o;
    o.length = static_cast<uint32_t>(values.size());
    o.selection = zt::identity_selection(o.length);
    o.data = std::move(values);
    if (o.data.empty()) o.data.push_back(0);
    if (!valid.empty()) o.validity = zt::bitmap(valid);
    // Only dense operands carry the identity and permutation flags; constants leave flags at 0.
    o.flags = SEL_IDENTITY | SEL_PERMUTATION;
    return o;
  }
  static Operand constant(U value, uint32_t n) {
    Operand o;
    o.data = {value};
    // Every row reads index 0. With n = 0 the selection still holds one entry, so its buffer is
    // never empty.
    o.selection.assign(n == 0 ? 1 : n, 0);
    o.length = n;
    return o;
  }
  ZarnelVector view() const {
    // Reports data_length 0 for an empty operand even though one element is stored. The width
    // picks the type: 4-byte patterns give FLOAT32, 8-byte ones FLOAT64.
    const uint32_t data_length = length == 0 ? 0 : static_cast<uint32_t>(data.size());
    return zt::view_of(data.data(), data_length, selection, length, validity, sizeof(U) == 4 ? FLOAT32 : FLOAT64,
                       flags);
  }
};
using Op32 = Operand<uint32_t>;
using Op64 = Operand<uint64_t>;

template <class U>
U bits_at(const KernelResult& r, uint32_t i) {
  U v;
  // Reads raw bits, so the checks tell -0 from +0 and one NaN pattern from another.
  std::memcpy(&v, static_cast<const uint8_t*>(r.data) + uint64_t{i} * sizeof(U), sizeof(U));
  return v;
}

uint32_t f32(float x) { return std::bit_cast<uint32_t>(x); }
uint64_t f64(double x) { return std::bit_cast<uint64_t>(x); }

// These are the NaN patterns the header says every written NaN takes.
constexpr uint32_t kNan32 = 0x7FC00000u;
constexpr uint64_t kNan64 = 0x7FF8000000000000u;
const double kInf = std::numeric_limits<double>::infinity();
const float kInf32 = std::numeric_limits<float>::infinity();

// One row, valid, through both widths' kernels: the exact bits written.
TEST(FloatArith, RowValues) {
  struct Case {
    ZarnelType type;
    Op op;
    uint64_t a, b;  // bit patterns (low 32 bits for FLOAT32)
    uint64_t want;
  };
  // -1 times 0 gives -0, written as 0. The product -1e-300 times 1e-300 underflows to -0 and is
  // also written as 0. 2^24 + 1 rounds back to 2^24 in single precision. 2^100 squared overflows
  // float to infinity, showing no widening to double.
  const Case cases[] = {
      {FLOAT64, Op::kDiv, f64(1.0), f64(0.0), f64(kInf)},
      {FLOAT64, Op::kDiv, f64(1.0), f64(-0.0), f64(-kInf)},
      {FLOAT64, Op::kDiv, f64(0.0), f64(0.0), kNan64},
      {FLOAT32, Op::kDiv, f32(-2.0f), f32(0.0f), f32(-kInf32)},
      {FLOAT32, Op::kMul, f32(-1.0f), f32(0.0f), 0},
      {FLOAT64, Op::kMul, f64(-1.0), f64(0.0), 0},
      {FLOAT64, Op::kAdd, f64(-0.0), f64(-0.0), 0},
      {FLOAT32, Op::kAdd, f32(-0.0f), f32(-0.0f), 0},
      {FLOAT64, Op::kMul, f64(-1e-300), f64(1e-300), 0},  // underflow to -0
      {FLOAT64, Op::kSub, f64(kInf), f64(kInf), kNan64},
      {FLOAT64, Op::kMul, f64(0.0), f64(-kInf), kNan64},
      {FLOAT32, Op::kMul, f32(0.0f), f32(kInf32), kNan32},
      // NaN operands of either sign, with payloads, quiet or signalling.
      {FLOAT32, Op::kAdd, 0xFFC00001u, f32(1.0f), kNan32},
      {FLOAT32, Op::kSub, f32(1.0f), 0x7F800001u, kNan32},
      {FLOAT64, Op::kMul, 0xFFF8000000000123u, f64(2.0), kNan64},
      {FLOAT64, Op::kDiv, f64(2.0), 0x7FF0000000000001u, kNan64},
      // Single precision, never widened.
      {FLOAT32, Op::kAdd, f32(16777216.0f), f32(1.0f), f32(16777216.0f)},
      {FLOAT32, Op::kMul, f32(0x1p100f), f32(0x1p100f), f32(kInf32)},
      {FLOAT32, Op::kDiv, f32(1.0f), f32(3.0f), f32(1.0f / 3.0f)},
      {FLOAT64, Op::kSub, f64(0.3), f64(0.1), f64(0.3 - 0.1)},
      // Modulo: the sign of the dividend, |r| < |b|.
      {FLOAT64, Op::kMod, f64(5.5), f64(2.0), f64(1.5)},
      {FLOAT64, Op::kMod, f64(-5.5), f64(2.0), f64(-1.5)},
      {FLOAT64, Op::kMod, f64(-4.0), f64(2.0), 0},
      {FLOAT64, Op::kMod, f64(3.0), f64(kInf), f64(3.0)},
      {FLOAT64, Op::kMod, f64(3.0), f64(0.0), kNan64},
      {FLOAT64, Op::kMod, f64(kInf), f64(3.0), kNan64},
      {FLOAT64, Op::kMod, f64(7.0), f64(-3.0), f64(1.0)},
      {FLOAT32, Op::kMod, f32(-5.5f), f32(2.0f), f32(-1.5f)},
      {FLOAT32, Op::kMod, f32(-4.0f), f32(2.0f), 0},
      {FLOAT32, Op::kMod, f32(3.0f), f32(0.0f), kNan32},
      // Negation.
      {FLOAT64, Op::kNeg, f64(0.0), 0, 0},
      {FLOAT64, Op::kNeg, f64(-0.0), 0, 0},
      {FLOAT64, Op::kNeg, f64(kInf), 0, f64(-kInf)},
      {FLOAT64, Op::kNeg, f64(-1.5), 0, f64(1.5)},
      {FLOAT64, Op::kNeg, 0x7FF8000000000001u, 0, kNan64},
      {FLOAT64, Op::kNeg, kNan64, 0, kNan64},
      {FLOAT32, Op::kNeg, f32(-0.0f), 0, 0},
      {FLOAT32, Op::kNeg, f32(-kInf32), 0, f32(kInf32)},
      {FLOAT32, Op::kNeg, kNan32, 0, kNan32},
      {FLOAT32, Op::kNeg, 0xFF800001u, 0, kNan32},
  };
  // Each case runs as two rows, with only row 0 checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(op_name(c.op)) + " type " + std::to_string(c.type) + " of " + std::to_string(c.a) + ", " +
                 std::to_string(c.b));
    // Two rows, so that neither operand is a constant.
    if (c.type == FLOAT32) {
      const Op32 l = Op32::dense({static_cast<uint32_t>(c.a), 0}), r = Op32::dense({static_cast<uint32_t>(c.b), 1});
      const KernelResult res = call(FLOAT32, c.op, l.view(), r.view());
      EXPECT_EQ(res.type, FLOAT32);
      EXPECT_EQ(bits_at<uint32_t>(res, 0), static_cast<uint32_t>(c.want));
    } else {
      const Op64 l = Op64::dense({c.a, 0}), r = Op64::dense({c.b, 1});
      const KernelResult res = call(FLOAT64, c.op, l.view(), r.view());
      EXPECT_EQ(res.type, FLOAT64);
      EXPECT_EQ(bits_at<uint64_t>(res, 0), c.want);
    }
  }
}

// A domain error of the remainder sets errno as the math library does.
TEST(FloatArith, ModuloSetsErrno) {
  // Row 0 has a zero divisor and is the domain error. Row 1 is an ordinary remainder, and C
  // library functions never reset errno to zero, so EDOM is still there after the whole vector.
  const Op64 l = Op64::dense({f64(3.0), f64(1.0)}), r = Op64::dense({f64(0.0), f64(1.0)});
  errno = 0;
  const KernelResult d = zarnel::float_mod<FLOAT64>(l.view(), r.view());
  EXPECT_EQ(errno, EDOM);
  // An infinite dividend is also a domain error, and the written value is still the canonical NaN.
  const Op32 l32 = Op32::dense({f32(kInf32), f32(1.0f)}), r32 = Op32::dense({f32(2.0f), f32(1.0f)});
  errno = 0;
  const KernelResult s = zarnel::float_mod<FLOAT32>(l32.view(), r32.view());
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(bits_at<uint32_t>(s, 0), kNan32);
}

TEST(FloatArith, LengthMismatch) {
  const Op32 three32 = Op32::dense({1, 2, 3}), four32 = Op32::dense({1, 2, 3, 4});
  const Op64 three64 = Op64::dense({1, 2, 3}), four64 = Op64::dense({1, 2, 3, 4});
  for (ZarnelType type : {FLOAT32, FLOAT64}) {
    const ZarnelVector three = type == FLOAT32 ? three32.view() : three64.view();
    const ZarnelVector four = type == FLOAT32 ? four32.view() : four64.view();
    for (Op op : kBinaryOps) {
      const std::string want = std::string(op_name(op)) + ": length mismatch";
      // With fail_after(0) armed, refused() staying at 0 is the test's evidence that the mismatch
      // is raised before any allocation is attempted.
      zarnel::alloc_testing::fail_after(0);
      try {
        const KernelResult r = call(type, op, four, three);
        ADD_FAILURE() << want;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(want, e.what());
      }
      EXPECT_EQ(zarnel::alloc_testing::refused(), 0);
      zarnel::alloc_testing::disarm();
    }
  }
}

// The result record: shape, validity and the values of null rows.
TEST(FloatArith, ResultRecord) {
  // A constant left (data_length 1) over a dense right: every row uses the
  // constant; the result is dense.
  const Op64 ten = Op64::constant(f64(10.0), 3);
  const Op64 right = Op64::dense({f64(1.0), f64(2.0), f64(4.0)});
  const KernelResult c = zarnel::float_div<FLOAT64>(ten.view(), right.view());
  EXPECT_EQ(c.data_length, 3u);
  EXPECT_EQ(c.length, 3u);
  EXPECT_EQ(c.selection, zarnel_identity_sel(3));
  EXPECT_EQ(c.owns_selection, 0);
  EXPECT_EQ(c.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(c.validity, nullptr);
  EXPECT_EQ(c.trailer_1, 0xFF);
  EXPECT_EQ(bits_at<uint64_t>(c, 0), f64(10.0));
  EXPECT_EQ(bits_at<uint64_t>(c, 1), f64(5.0));
  EXPECT_EQ(bits_at<uint64_t>(c, 2), f64(2.5));

  // A row null in one operand is null in the result and holds the canonical
  // result of the stored values.
  const Op32 l = Op32::dense({f32(-0.0f), f32(1.0f), f32(2.0f)}, {false, true, true});
  // Row 0 is null on the left yet still computed: -0 times 0 is -0, which is written as 0. The
  // result validity is the left's bits {0,1,1}, that is 6.
  const Op32 r = Op32::dense({f32(0.0f), f32(3.0f), f32(-5.0f)});
  const KernelResult m = zarnel::float_mul<FLOAT32>(l.view(), r.view());
  ASSERT_NE(m.validity, nullptr);
  EXPECT_EQ(m.validity[0] & 7, 6);
  EXPECT_EQ(bits_at<uint32_t>(m, 0), 0u);
  EXPECT_EQ(bits_at<uint32_t>(m, 2), f32(-10.0f));

  // Both validities present, every row valid: none. The AND otherwise.
  const Op32 all = Op32::dense({1, 2, 3}, {true, true, true});
  EXPECT_EQ(zarnel::float_add<FLOAT32>(all.view(), all.view()).validity, nullptr);
  // Validities 101 and 011 give the AND 001, which is 1; the all-valid pair before it is dropped
  // entirely.
  const Op32 a = Op32::dense({1, 2, 3}, {true, false, true}), b = Op32::dense({1, 2, 3}, {true, true, false});
  const KernelResult ab = zarnel::float_add<FLOAT32>(a.view(), b.view());
  ASSERT_NE(ab.validity, nullptr);
  EXPECT_EQ(ab.validity[0] & 7, 1);

  // n = 0 with validities: length 0, a one-value buffer, no validity.
  Op64 empty = Op64::dense({});
  // A validity on zero rows is dropped, while the result still carries a non-null data buffer of
  // length 0.
  empty.validity = {0xFF};
  const KernelResult z = zarnel::float_sub<FLOAT64>(empty.view(), empty.view());
  EXPECT_EQ(z.length, 0u);
  EXPECT_EQ(z.data_length, 0u);
  EXPECT_NE(z.data, nullptr);
  EXPECT_EQ(z.validity, nullptr);

  // Negation copies the validity byte for byte, even when every row is
  // valid, and keeps the stray bits; without one there is none.
  Op64 v = Op64::dense({f64(1.0), f64(-2.0)});
  // 0xFF over two rows is copied with its six stray bits, unlike the two-vector rule, which drops
  // an all-valid validity.
  v.validity = {0xFF};
  const KernelResult n = zarnel::float_neg<FLOAT64>(v.view());
  ASSERT_NE(n.validity, nullptr);
  EXPECT_EQ(n.validity[0], 0xFF);
  EXPECT_EQ(bits_at<uint64_t>(n, 1), f64(2.0));
  v.validity.clear();
  EXPECT_EQ(zarnel::float_neg<FLOAT64>(v.view()).validity, nullptr);
  // Even at n = 0 negation still returns a validity, the one byte minimum from the header.
  const KernelResult ne = zarnel::float_neg<FLOAT64>(empty.view());
  ASSERT_NE(ne.validity, nullptr);
  EXPECT_EQ(ne.length, 0u);
}

// The validity of a two-vector result written out from the rule: the AND of
// the first ceil(n / 8) bytes (or the copy of the one present), dropped when
// n is 0 or when the bytes say exactly "every row valid". Empty: none.
std::vector<uint8_t> expected_and(const ZarnelVector& l, const ZarnelVector& r) {
  const uint32_t n = l.length;
  // Both absent, or n = 0, means no validity.
  if ((l.validity == nullptr && r.validity == nullptr) || n == 0) return {};
  std::vector<uint8_t> out((n + 7) / 8);
  bool all_valid = true;
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<uint8_t>((l.validity ? l.validity[k] : 0xFF) & (r.validity ? r.validity[k] : 0xFF));
    const bool last = k + 1 == out.size();
    // The expected all-valid mask sets only the bits of real rows in the last byte: n = 3 gives (1
    // << 3) - 1 = 7, and n = 8 gives 0xFF. A stray bit, as in 0x0F for n = 3, fails the exact
    // match, so the validity is kept.
    const uint8_t full = last && n % 8 != 0 ? static_cast<uint8_t>((1u << (n % 8)) - 1) : 0xFF;
    all_valid = all_valid && out[k] == full;
  }
  if (all_valid) return {};
  return out;
}

template <class C>
void check_shape_equivalence(ZarnelType type, const std::vector<C>& pool) {
  using U = typename zarnel::FloatBits<C>::U;
  // A fixed seed per width makes the generated cases repeatable.
  std::mt19937_64 rng(2109 + sizeof(C));
  const auto pool_size = static_cast<uint32_t>(pool.size());
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto lefts = zt::operand_cases(n, pool_size, rng);
    const auto rights = zt::operand_cases(n, pool_size, rng);
    for (size_t c = 0; c < lefts.size(); ++c) {
      const zt::OperandCase& lc = lefts[c];
      // Pairs left case c with right case (c * 5 + 2) mod count, so a left case does not always
      // meet the right case of the same index.
      const zt::OperandCase& rc = rights[(c * 5 + 2) % rights.size()];
      for (const zt::Layout& ll : lc.layouts) {
        const auto ldata = zt::layout_values(ll, pool);
        const ZarnelVector lv = ll.view(ldata.data(), type);
        // The stored value under logical row i, whether or not the row is null.
        const auto stored_l = [&](uint32_t i) { return ldata[ll.selection[i]]; };
        {
          SCOPED_TRACE(std::string("float_neg ") + lc.name() + " " + ll.name());
          // Negation is checked once per left layout, outside the right-layout loop; lv is passed
          // twice only to fill the unused argument.
          const KernelResult r = call(type, Op::kNeg, lv, lv);
          ASSERT_EQ(r.length, n);
          ASSERT_EQ(r.data_length, n);
          EXPECT_EQ(r.selection, zarnel_identity_sel(n));
          for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(bits_at<U>(r, i), std::bit_cast<U>(reference<C>(Op::kNeg, stored_l(i), 0))) << "row " << i;
          }
          if (lv.validity == nullptr) {
            EXPECT_EQ(r.validity, nullptr);
          } else {
            ASSERT_NE(r.validity, nullptr);
            EXPECT_EQ(std::memcmp(r.validity, lv.validity, (n + 7) / 8), 0);
          }
        }
        for (const zt::Layout& rl : rc.layouts) {
          const auto rdata = zt::layout_values(rl, pool);
          const ZarnelVector rv = rl.view(rdata.data(), type);
          // Depends only on the two layouts, so it is computed once and shared by all five
          // operations.
          const std::vector<uint8_t> validity = expected_and(lv, rv);
          for (Op op : kBinaryOps) {
            SCOPED_TRACE(std::string(op_name(op)) + " " + lc.name() + " " + ll.name() + " / " + rc.name() + " " +
                         rl.name());
            const KernelResult r = call(type, op, lv, rv);
            ASSERT_EQ(r.length, n);
            ASSERT_EQ(r.data_length, n);
            EXPECT_EQ(r.type, type);
            EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
            EXPECT_EQ(r.selection, zarnel_identity_sel(n));
            // Every row, null rows included, from the values stored under it.
            for (uint32_t i = 0; i < n; ++i) {
              const C want = reference<C>(op, stored_l(i), rdata[rl.selection[i]]);
              ASSERT_EQ(bits_at<U>(r, i), std::bit_cast<U>(want)) << "row " << i;
            }
            if (validity.empty()) {
              EXPECT_EQ(r.validity, nullptr);
            } else {
              ASSERT_NE(r.validity, nullptr);
              EXPECT_EQ(zt::hex(r.validity, validity.size()), zt::hex(validity.data(), validity.size()));
            }
          }
        }
      }
    }
  }
}

TEST(FloatArith, ShapeEquivalence) {
  // A negative signalling NaN with a payload, which must come out as the canonical quiet NaN.
  const double nan_payload = std::bit_cast<double>(uint64_t{0xFFF0000000000042});  // negative signalling NaN
  // The pool mixes signed zeros, NaNs, infinities, a subnormal and values near the overflow limit,
  // so that sums, products and quotients across rows reach NaN, infinity, underflow and -0.
  const std::vector<double> pool64 = {0.0,  -0.0,  1.0,    -1.5,        3.0,          2.0,  0.1,  1e308, -1e308,
                                      kInf, -kInf, 5e-324, nan_payload, std::nan(""), 7.25, -4.0, 1e-300};
  check_shape_equivalence<double>(FLOAT64, pool64);
  const float nan32 = std::bit_cast<float>(uint32_t{0xFFC01234});
  // 16777216 is 2^24, where adding 1.0f gets rounded away in single precision.
  const std::vector<float> pool32 = {0.0f,   -0.0f,   1.0f,   -1.5f, 3.0f,        2.0f,  0.1f,  3e38f, -3e38f,
                                     kInf32, -kInf32, 1e-45f, nan32, 16777216.0f, 7.25f, -4.0f, 1e-30f};
  check_shape_equivalence<float>(FLOAT32, pool32);
}

TEST(FloatArith, AllocationFailureSweep) {
  const Op64 l = Op64::dense({f64(1.0), f64(2.0), f64(3.0)}, {true, false, true});
  const Op64 r = Op64::dense({f64(4.0), f64(5.0), f64(6.0)}, {true, true, false});
  const Op32 c = Op32::constant(f32(2.0f), 3);
  const Op32 d = Op32::dense({f32(1.0f), f32(2.0f), f32(3.0f)}, {false, true, true});
  // Each run's result carries a validity: 101 AND 110 leaves row 0 only, d's {0,1,1} is kept
  // through the AND with the constant, and negation copies d's byte. Every run therefore allocates
  // a value buffer and a validity, which the check of at least two allocations relies on.
  const std::function<KernelResult()> runs[] = {
      [&] { return zarnel::float_add<FLOAT64>(l.view(), r.view()); },
      [&] { return zarnel::float_mod<FLOAT64>(r.view(), l.view()); },
      [&] { return zarnel::float_div<FLOAT32>(c.view(), d.view()); },
      [&] { return zarnel::float_neg<FLOAT32>(d.view()); },
  };
  for (const auto& run : runs) {
    const zt::SweepReport report = zt::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "");
    EXPECT_GE(report.allocations, 2);
  }
  const double one = 1.0;
  // A single stored 1.0 viewed as too many rows, passed as both operands, so the lengths match and
  // the row-count limit is the error raised.
  const ZarnelVector big = zt::oversized_constant(&one, FLOAT64);
  EXPECT_EQ(zt::check_refuses_before_allocating([&] { return zarnel::float_mul<FLOAT64>(big, big); },
                                                "float_mul: row count above 2147483648"),
            "");
  EXPECT_EQ(zt::check_refuses_before_allocating([&] { return zarnel::float_neg<FLOAT64>(big); },
                                                "float_neg: row count above 2147483648"),
            "");
}

}  // namespace
}  // namespace float_arith_test
