/*
 * Tests the exact 64-bit arithmetic kernels of arith_wide.h, both through the kernel table and by
 * direct call. Operand builds owned dense and constant inputs, and dictionary() builds a shaped
 * one; each Operand hands out views over its buffers. reference computes every expected answer in
 * 128-bit arithmetic, and value_at reads one physical value of a result. The tests cover per-row
 * values and reports, which failing row reports, overflow at 64-row block edges, the length check
 * before allocation, broadcast and fallback shapes, scalar kernels, randomized shape equivalence
 * and allocation failure.
 */
#include "zarnel/kernels/arith_wide.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/tables.h"

namespace arith_wide_test {
namespace {

namespace zt = zarnel::testing;
using i128 = __int128;

// Range ends that reference compares its exact 128-bit results against.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

// The order of the enumerators indexes kNames in op_name and picks the kernel in call.
enum class Op : uint8_t { kAdd, kSub, kMul, kDiv, kMod };
// All five operations, for loops that sweep every two-vector slot.
constexpr Op kOps[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kMod};
const char* op_name(Op op) {
  static const char* const kNames[] = {"add", "sub", "mul", "div", "mod"};
  // Indexes by the enum value, so kDiv, which is 3, gives "div".
  return kNames[static_cast<int>(op)];
}

// Two vectors through the kernel table; `type` picks the entry.
KernelResult call(ZarnelType type, Op op, const ZarnelVector& l, const ZarnelVector& r) {
  // Indexing by type means INT64_T40 reaches the type 40 entry, whose results are still typed
  // INT64.
  const zarnel::TypeKernels& k = zarnel::kernel_table()[type];
  switch (op) {
    case Op::kAdd: return k.add(l, r);
    case Op::kSub: return k.sub(l, r);
    case Op::kMul: return k.mul(l, r);
    case Op::kDiv: return k.div(l, r);
    case Op::kMod: return k.mod(l, r);
  }
  // Reached only for a value outside the five enumerators, since the switch returns for each of
  // them.
  return KernelResult();
}

// The exact answer of l OP r: the stored value and whether the row fails.
struct Expect {
  // Low 64 bits of the exact result, which a failing row stores when it is null.
  uint64_t bits;
  // True when the exact result leaves the type's range or the divisor is zero.
  bool fails;
};

// lb and rb are bit patterns, and is_signed reinterprets them as int64_t; 128-bit arithmetic holds
// every 64-bit sum, difference and product exactly.
Expect reference(bool is_signed, Op op, uint64_t lb, uint64_t rb) {
  if (is_signed) {
    const i128 l = static_cast<int64_t>(lb), r = static_cast<int64_t>(rb);
    i128 exact = 0;
    switch (op) {
      case Op::kAdd: exact = l + r; break;
      case Op::kSub: exact = l - r; break;
      case Op::kMul: exact = l * r; break;
      case Op::kDiv:
        if (r == 0) return {0, true};
        // kMin / -1 is 2^63 here, which exceeds kMax, so it fails and its low bits give kMin; C++
        // division truncates toward zero, so -7 / 2 is -3.
        exact = l / r;
        break;
      case Op::kMod:
        if (r == 0) return {0, true};
        // The remainder takes the dividend's sign: -7 % 2 is -1 and 7 % -2 is 1, while kMin % -1
        // is 0 and does not fail.
        exact = l % r;
        break;
    }
    // Casting to uint64_t keeps the low 64 bits: 2^32 * 2^31 = 2^63 fails and stores the bits of
    // kMin.
    return {static_cast<uint64_t>(exact), exact < kMin || exact > kMax};
  }
  using u128 = unsigned __int128;
  // Unsigned operands widen to 128 bits, so sums and products can be compared against kUMax
  // without wrapping.
  const u128 l = lb, r = rb;
  switch (op) {
    case Op::kAdd: return {static_cast<uint64_t>(l + r), l + r > kUMax};
    // Subtraction fails exactly when l < r; 3 - 5 wraps modulo 2^128, and its low bits are 2^64 -
    // 2.
    case Op::kSub: return {static_cast<uint64_t>(l - r), l < r};
    case Op::kMul: return {static_cast<uint64_t>(l * r), l * r > kUMax};
    case Op::kDiv: return r == 0 ? Expect{0, true} : Expect{static_cast<uint64_t>(l / r), false};
    case Op::kMod: return r == 0 ? Expect{0, true} : Expect{static_cast<uint64_t>(l % r), false};
  }
  // Unreachable for the five enumerators.
  return {0, false};
}

// An owned 64-bit operand.
struct Operand {
  // Physical values; a constant has exactly one.
  std::vector<uint64_t> data;
  // One entry per row, indexing data.
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;  // empty: none
  uint32_t length = 0;
  // Selection flags given to the view; constant() and dictionary() leave no identity bit.
  uint8_t flags = 0;

  // Builds a row-wise operand with an identity selection and the identity and permutation flags,
  // plus a bitmap only when valid is given.
  static Operand dense(std::vector<uint64_t> values, std::vector<bool> valid = {}) {
    Operand o;
    o.length = static_cast<uint32_t>(values.size());
    o.selection = zt::identity_selection(o.length);
    o.data = std::move(values);
    if (!valid.empty()) o.validity = zt::bitmap(valid);
    o.flags = SEL_IDENTITY | SEL_PERMUTATION;
    return o;
  }
  // A one-value operand whose n rows all select value 0, with no validity and flags 0, so the
  // kernels take it as a scalar.
  static Operand constant(uint64_t value, uint32_t n) {
    Operand o;
    o.data = {value};
    o.selection.assign(n, 0);
    o.length = n;
    o.pad();
    return o;
  }
  void pad() {
    // With n = 0 the selection would be empty, so one entry is added and the view always gets a
    // non-empty selection array.
    if (selection.empty()) selection.push_back(0);
  }
  // data.size() becomes the view's data_length; type defaults to INT64, and several tests keep
  // that default while calling UINT64 kernels.
  ZarnelVector view(ZarnelType type = INT64) const {
    return zt::view_of(data.data(), static_cast<uint32_t>(data.size()), selection, length, validity, type, flags);
  }
};

// Reinterprets a signed value as its two's complement bits, so u(-1) is 2^64 - 1.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Reads physical value j, not row j; for a shaped result a row's value is value_at(r,
// r.selection[row]).
uint64_t value_at(const KernelResult& r, uint32_t j) {
  uint64_t v;
  // memcpy makes no assumption about the alignment of r.data, and j is widened before it is
  // multiplied by 8.
  std::memcpy(&v, static_cast<const uint8_t*>(r.data) + uint64_t{j} * 8, 8);
  return v;
}

// Row-wise cases on one row, valid in both or null in one.
TEST(ArithWide, RowValuesAndReports) {
  // want is checked only when report is nullptr; an empty report checks the exception type but not
  // its text.
  struct Case {
    ZarnelType type;
    Op op;
    uint64_t l, r;
    uint64_t want;       // when no report
    const char* report;  // nullptr: no report on a valid row
    const std::type_info* kind;
    uint64_t null_value;  // stored when the row is null
  };
  // Subtracting kMin from 0 reports with the negation message, which names the operand.
  const char* const kNegation =
      "INT64 negation overflow: -(-9223372036854775808) does not fit INT64 — fail loud, never a wrapped answer";
  // null_value is the wrapped result: kMax + 1 wraps to kMin, and 1 - kMin wraps to kMin + 1.
  const Case cases[] = {
      {INT64, Op::kAdd, u(kMax), 1, 0, "", &typeid(std::overflow_error), u(kMin)},
      {INT64, Op::kSub, 0, u(kMin), 0, kNegation, &typeid(std::overflow_error), u(kMin)},
      {INT64, Op::kSub, 1, u(kMin), 0, "", &typeid(std::overflow_error), u(kMin) + 1},
      {INT64, Op::kMul, u(int64_t{1} << 32), u(int64_t{1} << 31), 0, "", &typeid(std::overflow_error), u(kMin)},
      {INT64, Op::kMul, u(-(int64_t{1} << 32)), u(int64_t{1} << 31), u(kMin), nullptr, nullptr, 0},
      {INT64, Op::kDiv, u(-7), 2, u(-3), nullptr, nullptr, 0},
      {INT64, Op::kDiv, u(kMin), u(-1), 0, "", &typeid(std::overflow_error), u(kMin)},
      {INT64, Op::kDiv, 5, 0, 0, "", &typeid(std::domain_error), 0},
      {INT64, Op::kMod, u(-7), 2, u(-1), nullptr, nullptr, 0},
      {INT64, Op::kMod, 7, u(-2), 1, nullptr, nullptr, 0},
      {INT64, Op::kMod, u(kMin), u(-1), 0, nullptr, nullptr, 0},
      {INT64, Op::kMod, 5, 0, 0, "", &typeid(std::domain_error), 0},
      {INT64_T40, Op::kAdd, 2, 3, 5, nullptr, nullptr, 0},
      {UINT64, Op::kAdd, kUMax, 1, 0, "", &typeid(std::overflow_error), 0},
      {UINT64, Op::kSub, 3, 5, 0,
       "UINT64 subtraction overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       &typeid(std::overflow_error), kUMax - 1},
      {UINT64, Op::kMul, uint64_t{1} << 32, uint64_t{1} << 32, 0, "", &typeid(std::overflow_error), 0},
      {UINT64, Op::kMul, uint64_t{1} << 32, (uint64_t{1} << 32) - 1, (uint64_t{0} - (uint64_t{1} << 32)), nullptr,
       nullptr, 0},
      {UINT64, Op::kDiv, kUMax, 2, (uint64_t{1} << 63) - 1, nullptr, nullptr, 0},
      {UINT64, Op::kMod, kUMax, 10, 5, nullptr, nullptr, 0},
      {UINT64, Op::kDiv, 5, 0, 0, "", &typeid(std::domain_error), 0},
      {UINT64, Op::kMod, 5, 0, 0, "", &typeid(std::domain_error), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(op_name(c.op)) + " type " + std::to_string(c.type) + " row " + std::to_string(c.l) + ", " +
                 std::to_string(c.r));
    // Two rows so that neither operand is a constant.
    const Operand l = Operand::dense({c.l, 1}), r = Operand::dense({c.r, 1});
    // A case without a report must return a value; results of type 40 are typed INT64.
    if (c.report == nullptr) {
      const KernelResult res = call(c.type, c.op, l.view(c.type), r.view(c.type));
      EXPECT_EQ(value_at(res, 0), c.want);
      EXPECT_EQ(res.type, c.type == UINT64 ? UINT64 : INT64);
      continue;
    }
    // Counts live allocation blocks before the failing call, so the check after the catch shows
    // that every buffer was released.
    const int64_t live = zarnel::alloc_testing::live_blocks();
    try {
      const KernelResult res = call(c.type, c.op, l.view(c.type), r.view(c.type));
      ADD_FAILURE() << "no report";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), *c.kind);
      // An empty report string skips the comparison of the message.
      if (*c.report != '\0') {
        EXPECT_STREQ(e.what(), c.report);
      }
    }
    EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live);
    // The same row null in either operand: no report, the stored value.
    for (bool null_left : {true, false}) {
      Operand ln = Operand::dense({c.l, 1}, {!null_left, true});
      Operand rn = Operand::dense({c.r, 1}, {null_left, true});
      // These views keep the INT64 default type; c.type alone picks the kernel.
      const KernelResult res = call(c.type, c.op, ln.view(), rn.view());
      EXPECT_EQ(value_at(res, 0), c.null_value);
      ASSERT_NE(res.validity, nullptr);
      // Bit 0 clear and bit 1 set: the result validity is the AND of the operands.
      EXPECT_EQ(res.validity[0] & 3, 2);
    }
  }
}

// The first failing valid row in row order decides the report.
TEST(ArithWide, FirstFailingValidRowReports) {
  // Row 2 divides by zero but is null, row 3 is 5 / 0 on a valid row, and row 5 is kMin / -1; row
  // 3 comes first, so a domain_error is expected.
  const Operand l = Operand::dense({1, 1, 1, 5, 1, u(kMin)}, {true, true, false, true, true, true});
  const Operand r = Operand::dense({1, 1, 0, 0, 1, u(-1)});
  EXPECT_THROW(zarnel::i64_div(l.view(), r.view()), std::domain_error);
  // With row 3 null instead, the first failing valid row is row 5, kMin / -1, so the report is an
  // overflow_error.
  const Operand l2 = Operand::dense({1, 1, 1, 5, 1, u(kMin)}, {true, true, true, false, true, true});
  const Operand r2 = Operand::dense({1, 1, 1, 0, 1, u(-1)});
  EXPECT_THROW(zarnel::i64_div(l2.view(), r2.view()), std::overflow_error);
}

// Add and subtract over vectors long enough for whole 64-row blocks: every
// pair of edge values, placed at a block edge among benign rows, stores the
// wrapped value and reports exactly when the exact result does not fit, and
// only when its row is valid.
TEST(ArithWide, AddSubOverflowAtBlockEdges) {
  // Signed and unsigned extremes and their neighbours; every value is paired with every other.
  const uint64_t edges[] = {0,
                            1,
                            2,
                            u(-1),
                            u(-2),
                            u(kMax),
                            u(kMax - 1),
                            u(kMin),
                            u(kMin + 1),
                            uint64_t{1} << 62,
                            u(-(int64_t{1} << 62)),
                            kUMax,
                            kUMax - 1};
  for (ZarnelType type : {INT64, UINT64}) {
    for (Op op : {Op::kAdd, Op::kSub}) {
      // 63, 64, 65 and 129 rows give a partial block, exactly one block, one block plus a row, and
      // two blocks plus a row.
      for (uint32_t n : {63u, 64u, 65u, 129u}) {
        // Positions on both sides of the 64-row boundary and the last row; with n = 63 the
        // positions 63 and 64 are skipped.
        for (uint32_t at : {0u, 62u, 63u, 64u, n - 1}) {
          if (at >= n) continue;
          for (uint64_t a : edges) {
            for (uint64_t b : edges) {
              SCOPED_TRACE(std::string(op_name(op)) + " type " + std::to_string(type) + " n " + std::to_string(n) +
                           " row " + std::to_string(at) + ": " + std::to_string(a) + ", " + std::to_string(b));
              // Benign rows hold 1 and never fail, since 1 + 1 = 2 and 1 - 1 = 0.
              std::vector<uint64_t> lv(n, 1), rv(n, 1);
              lv[at] = a;
              rv[at] = b;
              const Expect want = reference(type == INT64, op, a, b);
              const Operand l = Operand::dense(lv), r = Operand::dense(rv);
              if (want.fails) {
                EXPECT_THROW(call(type, op, l.view(type), r.view(type)), std::overflow_error);
              } else {
                const KernelResult res = call(type, op, l.view(type), r.view(type));
                EXPECT_EQ(value_at(res, at), want.bits);
              }
              // Nulling row at in the left operand only must silence the report, while the row
              // still stores the wrapped bits.
              std::vector<bool> valid(n, true);
              valid[at] = false;
              const Operand ln = Operand::dense(lv, valid);
              const KernelResult res = call(type, op, ln.view(type), r.view(type));
              EXPECT_EQ(value_at(res, at), want.bits);
              // Checks a benign row: the last one, or the one before it when at is the last row.
              EXPECT_EQ(value_at(res, n - 1 - (at == n - 1)), op == Op::kAdd ? 2u : 0u);
            }
          }
        }
      }
    }
  }
}

TEST(ArithWide, LengthMismatch) {
  const Operand three = Operand::dense({1, 2, 3}), four = Operand::dense({1, 2, 3, 4});
  for (ZarnelType type : {INT64, UINT64}) {
    for (Op op : kOps) {
      const std::string want = std::string(type == INT64 ? "i64_" : "u64_") + op_name(op) + ": length mismatch";
      // Arms the allocator to refuse from the first allocation, so refused() staying 0 shows that
      // the length check runs before anything is allocated.
      zarnel::alloc_testing::fail_after(0);
      try {
        const KernelResult r = call(type, op, three.view(), four.view());
        ADD_FAILURE() << want;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(want, e.what());
      }
      EXPECT_EQ(zarnel::alloc_testing::refused(), 0);
      // Disarmed on each pass, so the next call allocates normally.
      zarnel::alloc_testing::disarm();
    }
  }
}

// A dictionary-shaped operand of 3 values and 10 rows; value 2 is referenced
// by no row.
Operand dictionary(uint64_t unreferenced) {
  // The third value is chosen by the caller, and the rows select only values 0 and 1.
  Operand o;
  o.data = {10, 20, unreferenced};
  o.selection = {0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
  o.length = 10;
  // Bit 1 of byte 0 is clear, so row 1 is null; byte 1 covers rows 8 and 9.
  o.validity = {0xFD, 0x03};  // row 1 null
  // 0x3C & 0x0b is 0x08, the flags an INT64 shape-keeping result over this operand keeps.
  o.flags = 0x3C;             // no identity
  return o;
}

TEST(ArithWide, Broadcast) {
  // Right a constant without validity: the result keeps left's shape.
  const Operand dict = dictionary(30);
  const Operand five = Operand::constant(5, 10);
  // The right operand is a constant without validity, so 5 is added to each of dict's three
  // values, even the unreferenced 30.
  const KernelResult r = zarnel::i64_add(dict.view(), five.view());
  EXPECT_EQ(r.data_length, 3u);
  EXPECT_EQ(r.length, 10u);
  EXPECT_EQ(value_at(r, 0), 15u);
  EXPECT_EQ(value_at(r, 2), 35u);
  ASSERT_EQ(r.owns_selection, 1);
  // The selection is an owned copy, not dict's buffer; the 40 bytes are its ten four-byte entries.
  EXPECT_NE(r.selection, dict.selection.data());
  EXPECT_EQ(std::memcmp(r.selection, dict.selection.data(), 40), 0);
  ASSERT_NE(r.validity, nullptr);
  EXPECT_EQ(r.validity[0], 0xFD);
  EXPECT_EQ(r.validity[1], 0x03);
  EXPECT_EQ(r.flags, 0x3C & 0x0b);
  EXPECT_EQ(r.type, INT64);

  // Left the scalar: computed on its own side.
  const KernelResult s = zarnel::i64_sub(five.view(), dict.view());
  EXPECT_EQ(s.data_length, 3u);
  // Value 1 is 5 - 20 = -15, because the scalar stays on the left of the subtraction.
  EXPECT_EQ(value_at(s, 1), u(-15));

  // An unreferenced value that fails: the row-wise result, no report.
  const Operand big = dictionary(u(kMax));
  const Operand one = Operand::constant(1, 10);
  // kMax + 1 fails only on the unreferenced value, yet it forces the row-wise fallback: ten dense
  // values, identity flags, the shared identity table and no report.
  const KernelResult f = zarnel::i64_add(big.view(), one.view());
  EXPECT_EQ(f.data_length, 10u);
  EXPECT_EQ(f.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(f.selection, zarnel_identity_sel(10));
  // Row 1 selects 20 and is null, yet its sum 21 is still stored.
  EXPECT_EQ(value_at(f, 1), 21u);

  // A constant with a validity is no scalar.
  Operand masked = Operand::constant(5, 10);
  masked.validity = {0xFF, 0xFF};
  // Only a constant without validity counts as a scalar, so this result is row-wise with ten
  // values.
  const KernelResult d = zarnel::i64_add(dict.view(), masked.view());
  EXPECT_EQ(d.data_length, 10u);

  // Both constants: right over left, left's shape.
  const Operand seven = Operand::constant(7, 4), three = Operand::constant(3, 4);
  // Both operands are constants, so the right one is the scalar and the result keeps the left's
  // single value and its shared zero selection, which it does not own.
  const KernelResult c = zarnel::i64_sub(seven.view(), three.view());
  EXPECT_EQ(c.data_length, 1u);
  EXPECT_EQ(c.length, 4u);
  EXPECT_EQ(value_at(c, 0), 4u);
  EXPECT_EQ(c.selection, zarnel_zero_sel(4));
  EXPECT_EQ(c.owns_selection, 0);

  // UINT64: 10 - [3, 20] with row 1 null falls back; dense [7, 2^64 - 10].
  const Operand ten = Operand::constant(10, 2);
  const Operand right = Operand::dense({3, 20}, {true, false});
  // 10 - 20 fails on row 1 and forces the fallback; row 1 is null, so nothing is reported, and it
  // stores the wrapped 2^64 - 10.
  const KernelResult w = zarnel::u64_sub(ten.view(UINT64), right.view(UINT64));
  EXPECT_EQ(w.type, UINT64);
  EXPECT_EQ(w.data_length, 2u);
  EXPECT_EQ(w.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(value_at(w, 0), 7u);
  EXPECT_EQ(value_at(w, 1), kUMax - 9);
  ASSERT_NE(w.validity, nullptr);
  // Row 0 is valid and row 1 is null.
  EXPECT_EQ(w.validity[0] & 3, 1);

  // A constant zero divisor with valid rows: the row-wise path reports.
  const Operand zero = Operand::constant(0, 10);
  // Dividing by a constant zero fails on every value, so the row-wise path runs, and it reports
  // because dict has valid rows.
  EXPECT_THROW(zarnel::i64_div(dict.view(), zero.view()), std::domain_error);
  Operand all_null = dictionary(1);
  all_null.validity = {0, 0};
  // With every row null the same fallback reports nothing and stores 0 for each row.
  const KernelResult z = zarnel::i64_div(all_null.view(), zero.view());
  EXPECT_EQ(z.data_length, 10u);
  EXPECT_EQ(value_at(z, 9), 0u);
}

TEST(ArithWide, ScalarKeepsShape) {
  Operand v = Operand::dense({1, 2, 3});
  // 0x37 holds the identity and permutation bits (3) plus others; UINT64 keeps all eight bits, and
  // INT64 keeps 0x37 & 0x0b = 0x03.
  v.flags = 0x37;
  // Through the table the scalar is an int64_t, which reaches the UINT64 kernel as its bit
  // pattern.
  const KernelResult a = zarnel::kernel_table()[UINT64].add_scalar(v.view(UINT64), 1);
  EXPECT_EQ(a.flags, 0x37);
  EXPECT_EQ(a.type, UINT64);
  EXPECT_EQ(a.selection, zarnel_identity_sel(3));
  const KernelResult b = zarnel::i64_add_scalar(v.view(), 1);
  EXPECT_EQ(b.flags, 0x03);
  EXPECT_EQ(value_at(b, 2), 4u);

  const Operand c = Operand::constant(5, 4);
  // A constant keeps its one value, the shared zero selection and its flags, here 0.
  const KernelResult k = zarnel::i64_add_scalar(c.view(), 1);
  EXPECT_EQ(k.data_length, 1u);
  EXPECT_EQ(k.length, 4u);
  EXPECT_EQ(value_at(k, 0), 6u);
  EXPECT_EQ(k.selection, zarnel_zero_sel(4));
  EXPECT_EQ(k.flags, 0);

  // An unreferenced failing value stays wrapped; a valid row on it reports;
  // a null row on it does not.
  Operand d = dictionary(u(kMax));
  // kMax + 1 on the unreferenced value 2 stores the wrapped kMin without a report.
  const KernelResult w = zarnel::i64_add_scalar(d.view(), 1);
  EXPECT_EQ(value_at(w, 2), u(kMin));
  EXPECT_EQ(w.owns_selection, 1);
  EXPECT_EQ(w.validity[0], 0xFD);
  // Row 4 is valid, so pointing it at value 2 makes the failure reported.
  d.selection[4] = 2;
  EXPECT_THROW(zarnel::i64_add_scalar(d.view(), 1), std::overflow_error);
  d.selection[4] = 0;
  // Row 1 is null, so referencing value 2 from it reports nothing.
  d.selection[1] = 2;
  EXPECT_NO_THROW(zarnel::i64_add_scalar(d.view(), 1));

  // The bit pattern of -1 is 2^64 - 1 for UINT64.
  const Operand zero_one = Operand::dense({0, 1}, {true, false});
  // -1 becomes 2^64 - 1, so 0 + (2^64 - 1) fits, while row 1, 1 + (2^64 - 1), overflows but is
  // null.
  const KernelResult m = zarnel::kernel_table()[UINT64].add_scalar(zero_one.view(UINT64), -1);
  EXPECT_EQ(value_at(m, 0), kUMax);
  const Operand one = Operand::dense({0, 1});
  // The same add with row 1 valid must report.
  EXPECT_THROW(zarnel::kernel_table()[UINT64].add_scalar(one.view(UINT64), -1), std::overflow_error);
}

TEST(ArithWide, ScalarReports) {
  const Operand valid = Operand::dense({0, 7, u(kMin)});
  const Operand last_null = Operand::dense({0, 7, u(kMin)}, {true, true, false});
  const Operand all_null = Operand::dense({1, 2, 3}, {false, false, false});
  const Operand empty = Operand::dense({});
  try {
    // 0 - kMin is the first failure, and its message is the negation form naming kMin.
    const KernelResult r = zarnel::i64_sub_scalar(valid.view(), kMin);
    ADD_FAILURE();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(
        e.what(),
        "INT64 negation overflow: -(-9223372036854775808) does not fit INT64 — fail loud, never a wrapped answer");
  }
  try {
    // Negating kMin reports with another message, which does not name the value.
    const KernelResult r = zarnel::i64_neg(valid.view());
    ADD_FAILURE();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(),
                 "INT64 negation overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer");
  }
  // Row 2 is null, so -kMin stays kMin, and row 1 holds -7.
  const KernelResult n = zarnel::i64_neg(last_null.view());
  EXPECT_EQ(value_at(n, 1), u(-7));
  EXPECT_EQ(value_at(n, 2), u(kMin));
  EXPECT_THROW(zarnel::i64_div_scalar(valid.view(), -1), std::overflow_error);
  const KernelResult d = zarnel::i64_div_scalar(last_null.view(), -1);
  EXPECT_EQ(value_at(d, 1), u(-7));
  EXPECT_EQ(value_at(d, 2), u(kMin));
  // kMin mod -1 is 0 and never reports.
  EXPECT_EQ(value_at(zarnel::i64_mod_scalar(valid.view(), -1), 2), 0u);
  // 2^62 * 2 = 2^63 overflows, while -2^62 * 2 = -2^63 is exactly kMin and fits.
  EXPECT_THROW(zarnel::i64_mul_scalar(Operand::dense({u(int64_t{1} << 62)}).view(), 2), std::overflow_error);
  EXPECT_EQ(value_at(zarnel::i64_mul_scalar(Operand::dense({u(-(int64_t{1} << 62))}).view(), 2), 0), u(kMin));
  // A zero divisor reports when some row is valid and the vector has a value; all-null rows store
  // 0, and an empty vector has no value to divide.
  for (auto* kernel : {&zarnel::i64_div_scalar, &zarnel::i64_mod_scalar}) {
    EXPECT_THROW(kernel(valid.view(), 0), std::domain_error);
    const KernelResult z = kernel(all_null.view(), 0);
    EXPECT_EQ(value_at(z, 0) | value_at(z, 1) | value_at(z, 2), 0u);
    EXPECT_NO_THROW(kernel(empty.view(), 0));
  }
  // The unsigned scalar kernels follow the same zero-divisor rule.
  EXPECT_THROW(zarnel::u64_div_scalar(valid.view(), 0), std::domain_error);
  EXPECT_THROW(zarnel::u64_mod_scalar(valid.view(), 0), std::domain_error);
  EXPECT_NO_THROW(zarnel::u64_div_scalar(all_null.view(), 0));
  EXPECT_THROW(zarnel::u64_sub_scalar(Operand::dense({3}).view(), 5), std::overflow_error);
  // A null row keeps the wrapped 3 - 5, which is 2^64 - 2.
  EXPECT_EQ(value_at(zarnel::u64_sub_scalar(Operand::dense({3}, {false}).view(), 5), 0), kUMax - 1);
  // Stray validity bits are copied; an all-valid validity stays.
  Operand stray = Operand::dense({1, 2});
  // 0xFF also marks rows past the two real rows; the shape-keeping result copies the byte and,
  // unlike the row-wise form, keeps a validity in which every row is valid.
  stray.validity = {0xFF};
  const KernelResult s = zarnel::i64_add_scalar(stray.view(), 1);
  ASSERT_NE(s.validity, nullptr);
  EXPECT_EQ(s.validity[0], 0xFF);
}

// The same logical rows in every shape: every valid row holds the exact
// answer, or the kernel reports because some row valid in both fails.
TEST(ArithWide, ShapeEquivalence) {
  // Ordinary values mixed with values whose pairs overflow or divide by zero in one type or the
  // other.
  const std::vector<uint64_t> pool = {0,
                                      1,
                                      2,
                                      3,
                                      u(-1),
                                      u(-2),
                                      7,
                                      u(-7),
                                      u(kMax),
                                      u(kMin),
                                      u(kMax - 1),
                                      uint64_t{1} << 32,
                                      u(int64_t{1} << 31),
                                      1000003,
                                      kUMax - 5};
  // A fixed seed makes every run generate the same cases.
  std::mt19937_64 rng(2106);
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto lefts = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    const auto rights = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    for (size_t c = 0; c < lefts.size(); ++c) {
      const zt::OperandCase& lc = lefts[c];
      // Each left case is paired with the right case at (c * 5 + 2) mod size.
      const zt::OperandCase& rc = rights[(c * 5 + 2) % rights.size()];
      // Each layout stores the same logical rows in another shape, so every layout pair must give
      // the same rows.
      for (const zt::Layout& ll : lc.layouts) {
        const auto ldata = zt::layout_values(ll, pool);
        const ZarnelVector lv = ll.view(ldata.data(), INT64);
        for (const zt::Layout& rl : rc.layouts) {
          const auto rdata = zt::layout_values(rl, pool);
          const ZarnelVector rv = rl.view(rdata.data(), INT64);
          for (ZarnelType type : {INT64, UINT64}) {
            for (Op op : kOps) {
              SCOPED_TRACE(std::string(op_name(op)) + (type == INT64 ? " signed " : " unsigned ") + lc.name() + " " +
                           ll.name() + " / " + rc.name() + " " + rl.name());
              // The kernel must report exactly when some row valid in both operands fails in the
              // reference.
              bool reports = false;
              for (uint32_t i = 0; i < n; ++i) {
                const bool valid = lc.rows.valid[i] && rc.rows.valid[i];
                reports = reports ||
                          (valid && reference(type == INT64, op, pool[lc.rows.value[i]], pool[rc.rows.value[i]]).fails);
              }
              std::optional<KernelResult> got;
              try {
                got.emplace(call(type, op, lv, rv));
              } catch (const std::exception& e) {
                ASSERT_TRUE(reports) << "unexpected " << e.what();
                continue;
              }
              ASSERT_FALSE(reports) << "no report";
              const KernelResult& r = *got;
              ASSERT_EQ(r.length, n);
              EXPECT_EQ(r.type, type);
              for (uint32_t i = 0; i < n; ++i) {
                const bool valid = lc.rows.valid[i] && rc.rows.valid[i];
                // A null validity means every row is valid.
                const bool rvalid = r.validity == nullptr || zarnel::bit_at(r.validity, i);
                ASSERT_EQ(rvalid, valid) << "row " << i;
                if (!valid) continue;
                const Expect want = reference(type == INT64, op, pool[lc.rows.value[i]], pool[rc.rows.value[i]]);
                // Values are read through the result's selection, so shaped and row-wise results
                // are compared alike.
                ASSERT_EQ(value_at(r, r.selection[i]), want.bits) << "row " << i;
              }
              // An operand with one value and no validity is taken as a scalar.
              const bool broadcast =
                  (lv.data_length == 1 && lv.validity == nullptr) || (rv.data_length == 1 && rv.validity == nullptr);
              if (!broadcast) {
                EXPECT_EQ(r.data_length, n);
                EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
              } else if (r.flags != (SEL_IDENTITY | SEL_PERMUTATION) || r.data_length != n) {
                const bool right_is_scalar = rv.data_length == 1 && rv.validity == nullptr;
                // When both operands are scalars the right one is the scalar, so the left gives
                // the shape.
                const ZarnelVector& shape = right_is_scalar ? lv : rv;
                EXPECT_EQ(r.data_length, shape.data_length);
                // INT64 keeps the flags AND 0x0b, and UINT64 keeps all eight bits.
                EXPECT_EQ(r.flags, type == INT64 ? (shape.flags & 0x0b) : shape.flags);
              }
            }
          }
        }
      }
    }
  }
}

TEST(ArithWide, AllocationFailureSweep) {
  const Operand dict = dictionary(30);
  const Operand five = Operand::constant(5, 10);
  const Operand dense =
      Operand::dense({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {true, false, true, true, true, true, true, true, true, true});
  const Operand ten = Operand::constant(10, 2);
  const Operand twenty = Operand::dense({3, 20}, {true, false});
  // The runs cover the broadcast, row-wise, fallback, scalar and negation paths.
  const std::function<KernelResult()> runs[] = {
      [&] { return zarnel::i64_add(dict.view(), five.view()); },
      [&] { return zarnel::i64_mul(dict.view(), dense.view()); },
      [&] { return zarnel::u64_sub(ten.view(), twenty.view()); },  // falls back
      [&] { return zarnel::i64_add_scalar(dict.view(), 3); },
      [&] { return zarnel::u64_mod_scalar(dense.view(), 3); },
      [&] { return zarnel::i64_neg(dict.view()); },
  };
  for (const auto& run : runs) {
    const zt::SweepReport report = zt::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "");
    // Each run must allocate at least twice.
    EXPECT_GE(report.allocations, 2);
  }
  const int64_t one = 1;
  // A constant whose row count exceeds 2^31.
  const ZarnelVector big = zt::oversized_constant(&one, INT64);
  // Both kernels must refuse with this message before any allocation; the checker returns an empty
  // string when that holds.
  EXPECT_EQ(zt::check_refuses_before_allocating([&] { return zarnel::i64_add(big, big); },
                                                "i64_add: row count above 2147483648"),
            "");
  EXPECT_EQ(zt::check_refuses_before_allocating([&] { return zarnel::u64_mul_scalar(big, 2); },
                                                "u64_mul_scalar: row count above 2147483648"),
            "");
}

}  // namespace
}  // namespace arith_wide_test
