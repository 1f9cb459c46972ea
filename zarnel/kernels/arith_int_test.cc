/*
 * Exercises the narrow-integer arithmetic kernels only through the kernel table, by operand type
 * and slot, so the table's wiring is tested along with the arithmetic. Operands are owned buffers
 * (Operand) lent to the kernels as ZarnelVector views, and run() makes each call, captures any
 * exception and checks that a raising kernel kept no allocation block. Fixed cases pin exact
 * values, report texts and what failing null rows keep. Randomized sweeps compare every type,
 * slot, operand shape and validity mode with a row-by-row 128-bit reference, and an allocation
 * sweep refuses each allocation in turn. Stored values are always compared as the low bits of the
 * exact result at the result type's width.
 */
#include "zarnel/kernels/arith_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/errors.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace arith_int_test {
namespace {

using i128 = __int128;

// The extremes of the scalar argument; they push scalar results past the result type (INT32 0 -
// kI64Min needs 2^63) and divide narrow values down to 0.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The eleven arithmetic slots, reached through the kernel table.
enum class Op : uint8_t { kAdd, kSub, kMul, kDiv, kMod, kAddS, kSubS, kMulS, kDivS, kModS, kNeg };

// The five two-vector slots, the only ones for which a length mismatch can arise.
constexpr Op kBinaryOps[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kMod};
constexpr Op kScalarOps[] = {Op::kAddS, Op::kSubS, Op::kMulS, Op::kDivS, Op::kModS};

// Relies on the enumerator order: kAdd through kMod come first, so op <= kMod picks exactly the
// two-vector slots, and is_scalar takes the next five; reordering Op breaks both predicates and
// op_name.
bool is_binary(Op op) { return op <= Op::kMod; }
bool is_scalar(Op op) { return op >= Op::kAddS && op <= Op::kModS; }

// Indexed by the enumerator's value, so kNames must follow Op's order; the names also build the
// expected "fixed_int_<name>: ..." texts of the length-mismatch and row-limit reports.
const char* op_name(Op op) {
  static const char* const kNames[] = {"add",        "sub",        "mul",        "div",        "mod", "add_scalar",
                                       "sub_scalar", "mul_scalar", "div_scalar", "mod_scalar", "neg"};
  return kNames[static_cast<int>(op)];
}

// Each vector slot and its scalar form share one ArithOp word, because a report names only the
// result type and the operation, never whether a scalar was used. The return after the switch is
// reached only for a value outside Op.
zarnel::ArithOp word_of(Op op) {
  switch (op) {
    case Op::kAdd:
    case Op::kAddS: return zarnel::ArithOp::kAddition;
    case Op::kSub:
    case Op::kSubS: return zarnel::ArithOp::kSubtraction;
    case Op::kMul:
    case Op::kMulS: return zarnel::ArithOp::kMultiplication;
    case Op::kDiv:
    case Op::kDivS: return zarnel::ArithOp::kDivision;
    case Op::kMod:
    case Op::kModS: return zarnel::ArithOp::kModulo;
    case Op::kNeg: return zarnel::ArithOp::kNegation;
  }
  return zarnel::ArithOp::kNegation;
}

// Dispatches through the table entry of the operand type. Two-vector slots ignore s, scalar slots
// ignore right, and negation uses only left, so callers may pass any view or scalar in the unused
// place.
KernelResult call(Op op, ZarnelType type, const ZarnelVector& left, const ZarnelVector& right, int64_t s) {
  const zarnel::TypeKernels& k = zarnel::kernel_table()[type];
  switch (op) {
    case Op::kAdd: return k.add(left, right);
    case Op::kSub: return k.sub(left, right);
    case Op::kMul: return k.mul(left, right);
    case Op::kDiv: return k.div(left, right);
    case Op::kMod: return k.mod(left, right);
    case Op::kAddS: return k.add_scalar(left, s);
    case Op::kSubS: return k.sub_scalar(left, s);
    case Op::kMulS: return k.mul_scalar(left, s);
    case Op::kDivS: return k.div_scalar(left, s);
    case Op::kModS: return k.mod_scalar(left, s);
    case Op::kNeg: return k.neg(left);
  }
  return KernelResult();
}

// Takes both operand and result types: INT64 and the two INT32 aliases count as signed, which lets
// in_range pick the signed range for an INT64 result and lets the tests skip negation for unsigned
// operands.
bool is_signed_type(uint32_t t) {
  return t == INT8 || t == INT16 || t == INT32 || t == INT64 || t == INT32_T30 || t == INT32_T41;
}

// The test's own copy of the widening rule; INT32, INT32_T30 and INT32_T41 all fall to the default
// and widen to INT64, as the header's arith_result_type does for INT32.
ZarnelType result_type_of(ZarnelType t) {
  switch (t) {
    case INT8: return INT16;
    case INT16: return INT32;
    case UINT8: return UINT16;
    case UINT16: return UINT32;
    case UINT32: return UINT64;
    default: return INT64;  // the INT32 group
  }
}

// For example UINT16 has an item width of 2 bytes, so 16 bits.
uint32_t width_bits(uint32_t t) { return fixed_item_width(t) * 8; }

// The cast keeps the two's-complement low 64 bits of a negative value, and the mask then cuts them
// to the width: -2 at 16 bits gives 0xFFFE = 65534, the value a null UINT8 3 - 5 keeps. Width 64
// skips the mask because shifting a 64-bit one by 64 is undefined.
uint64_t low_bits(i128 v, uint32_t bits) {
  const uint64_t u = static_cast<uint64_t>(v);
  return bits == 64 ? u : u & ((uint64_t{1} << bits) - 1);
}

// Builds decimal text for failure messages, since standard streams have no operator for __int128.
// The magnitude is taken by negating in the unsigned type, so even the smallest __int128 converts
// without signed overflow.
std::string str128(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (m != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + s : s;
}

// Bits of stored value i of a result.
uint64_t stored_bits(const KernelResult& r, uint32_t i) {
  const uint32_t w = fixed_item_width(r.type);
  uint64_t bits = 0;
  std::memcpy(&bits, static_cast<const uint8_t*>(r.data) + uint64_t{i} * w, w);
  return bits;
}

// An owned operand: physical values, selection, optional validity bytes.
struct Operand {
  // The physical type; it sets the item width of every stored value.
  ZarnelType type = INT8;
  // Values at item width, followed by padding bytes.
  std::vector<uint8_t> data;
  // Row i reads data[selection[i]]; every builder here adds one entry past the last row.
  std::vector<uint32_t> selection;
  // Always allocated with padding; has_validity alone decides whether view() passes it, so
  // validity bytes may be set before the flag.
  std::vector<uint8_t> validity;  // empty: none
  bool has_validity = false;
  // The number of stored values; a constant holds one however many rows it has.
  uint32_t data_length = 0;
  // The logical row count that kernels see as the vector's length.
  uint32_t length = 0;
  uint8_t flags = 0;

  // Borrows the buffers without copying, so the Operand must outlive the call and must not be
  // resized while a view is in use.
  ZarnelVector view() const {
    return ZarnelVector{
        data.data(), selection.data(), data_length, length, has_validity ? validity.data() : nullptr, type, flags};
  }
};

// Copies the low w bytes of each int64, so -128 stored as INT8 becomes 0x80 and 4294967295 stored
// as UINT32 becomes 0xFFFFFFFF. Eight zero bytes follow the values, and data_length counts values,
// not bytes.
void put_values(Operand& o, const std::vector<int64_t>& physical) {
  const uint32_t w = fixed_item_width(o.type);
  o.data.assign(physical.size() * w + 8, 0);
  for (size_t i = 0; i < physical.size(); ++i) std::memcpy(o.data.data() + i * w, &physical[i], w);
  o.data_length = static_cast<uint32_t>(physical.size());
}

// Validity from "1"/"0" per row ("" for none), padded with zero bytes.
std::vector<uint8_t> bits_of(const std::string& flags) {
  // Row i sets bit i % 8 of byte i / 8, lowest bit first: "101" gives byte 0x05. Any character
  // other than '1' counts as null, and eight zero bytes are added past the last byte the rows
  // need.
  std::vector<uint8_t> bytes((flags.size() + 7) / 8 + 8, 0);
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

// Row i reads value i; with valid left empty the operand has no validity at all, which differs
// from an all-'1' string.
Operand dense(ZarnelType type, const std::vector<int64_t>& values, const std::string& valid = "") {
  Operand o;
  o.type = type;
  put_values(o, values);
  o.length = static_cast<uint32_t>(values.size());
  for (uint32_t i = 0; i < o.length; ++i) o.selection.push_back(i);
  o.selection.push_back(0);
  // Identity and permutation flags mark the selection as the plain row order.
  o.flags = SEL_IDENTITY | SEL_PERMUTATION;
  o.has_validity = !valid.empty();
  o.validity = bits_of(valid);
  return o;
}

// One stored value read by every row through an all-zero selection; flags stay 0, so a kernel must
// follow the selection rather than assume identity. With length 0 the single value is still
// stored.
Operand constant(ZarnelType type, int64_t value, uint32_t length, const std::string& valid = "") {
  Operand o;
  o.type = type;
  put_values(o, {value});
  o.length = length;
  o.selection.assign(length + 1, 0);
  o.has_validity = !valid.empty();
  o.validity = bits_of(valid);
  return o;
}

// What the exception of a case is.
struct Raised {
  const std::type_info* type;  // null: none expected
  std::string text;
};

// Runs one call and returns the exception it raised, checking that a
// raising kernel left no block behind.
Raised run(Op op, ZarnelType type, const ZarnelVector& l, const ZarnelVector& r, int64_t s, KernelResult& out) {
  // Counted before the call; on success the result's own blocks are live, so only the raising path
  // compares the count.
  const int64_t live = zarnel::alloc_testing::live_blocks();
  try {
    out = call(op, type, l, r, s);
    return {nullptr, ""};
  } catch (const std::exception& e) {
    EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live) << "a raising kernel kept a block";
    return {&typeid(e), e.what()};
  }
}

// Expected exception types are compared as type_info objects, by dereferencing both pointers.
const std::type_info& kOverflow = typeid(std::overflow_error);
const std::type_info& kDomain = typeid(std::domain_error);

// One fixed case; a null error means the call must succeed and its rows must match expect after
// truncation to the result width.
struct ValueCase {
  const char* what;
  ZarnelType type;
  Op op;
  std::vector<int64_t> left;
  std::vector<int64_t> right;  // the second operand, or {s} for the scalar kernels
  std::string left_valid;      // "" = no validity
  std::string right_valid;
  const std::type_info* error;  // null: the values below
  const char* text;
  // Held as __int128 so both a negative exact result and UINT64's largest value fit before
  // low_bits cuts them.
  std::vector<i128> expect;
};

// Values, exact reports and what failing null rows keep.
TEST(ArithNarrow, ValuesAndReports) {
  // Null rows keep truncated exact results: in "INT8 0 + 40000 null" the exact 40000 exceeds INT16
  // and is kept as 40000 - 65536 = -25536; in "failing rows all null keep truncated values" 100 +
  // 32700 = 32800 becomes -32736 and 127 + 32700 = 32827 becomes -32709; in "UINT8 7 / -2 null"
  // the quotient -3 is kept as 65533, written 0xFFFD. The report texts are matched character for
  // character.
  const ValueCase cases[] = {
      // Two vectors: the wider type holds every exact signed result.
      {"INT8 add", INT8, Op::kAdd, {127, -128}, {127, -127}, "", "", nullptr, "", {254, -255}},
      {"INT8 sub", INT8, Op::kSub, {-128, 5}, {127, 7}, "", "", nullptr, "", {-255, -2}},
      {"INT8 mul", INT8, Op::kMul, {-128, -128}, {-128, 127}, "", "", nullptr, "", {16384, -16256}},
      {"INT32 mul", INT32, Op::kMul, {-2147483648}, {-2147483648}, "", "", nullptr, "", {4611686018427387904}},
      {"INT32 add", INT32, Op::kAdd, {2147483647}, {2147483647}, "", "", nullptr, "", {4294967294}},
      {"UINT8 mul", UINT8, Op::kMul, {255}, {255}, "", "", nullptr, "", {65025}},
      {"UINT16 mul", UINT16, Op::kMul, {65535}, {65535}, "", "", nullptr, "", {4294836225}},
      {"UINT32 mul", UINT32, Op::kMul, {4294967295}, {4294967295}, "", "", nullptr, "", {18446744065119617025ull}},
      {"UINT32 add", UINT32, Op::kAdd, {4294967295}, {4294967295}, "", "", nullptr, "", {8589934590}},
      {"UINT16 5 - 5", UINT16, Op::kSub, {5}, {5}, "", "", nullptr, "", {0}},
      {"UINT8 3 - 5 valid",
       UINT8,
       Op::kSub,
       {3},
       {5},
       "1",
       "1",
       &kOverflow,
       "UINT16 subtraction overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},
      {"UINT8 3 - 5 null on the left", UINT8, Op::kSub, {3}, {5}, "0", "", nullptr, "", {65534}},
      {"UINT8 3 - 5 null on the right", UINT8, Op::kSub, {3}, {5}, "", "0", nullptr, "", {65534}},
      {"UINT16 4 - 5",
       UINT16,
       Op::kSub,
       {4},
       {5},
       "",
       "",
       &kOverflow,
       "UINT32 subtraction overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer",
       {}},
      {"UINT32 0 - 1 null", UINT32, Op::kSub, {0}, {1}, "0", "", nullptr, "", {18446744073709551615ull}},
      {"UINT32 0 - 1 valid",
       UINT32,
       Op::kSub,
       {0},
       {1},
       "",
       "",
       &kOverflow,
       "UINT64 subtraction overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       {}},
      {"two failing rows, the first null, the second valid",
       UINT8,
       Op::kSub,
       {9, 0, 1},
       {3, 1, 2},
       "101",
       "111",
       &kOverflow,
       "UINT16 subtraction overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},
      {"failing rows all null", UINT8, Op::kSub, {0, 1, 9}, {1, 2, 3}, "001", "101", nullptr, "", {65535, 65535, 6}},
      {"failing row past a passing one",
       UINT8,
       Op::kSub,
       {9, 1},
       {3, 2},
       "",
       "",
       &kOverflow,
       "UINT16 subtraction overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},

      // Division and modulo of two vectors.
      {"INT8 div", INT8, Op::kDiv, {-7, 7, -128}, {2, -2, -1}, "", "", nullptr, "", {-3, -3, 128}},
      {"INT8 mod", INT8, Op::kMod, {-7, 7, -7, -128}, {2, -2, -2, -1}, "", "", nullptr, "", {-1, 1, -1, 0}},
      {"INT32 MIN / -1", INT32, Op::kDiv, {-2147483648}, {-1}, "", "", nullptr, "", {2147483648}},
      {"UINT8 255 / 2, mod 2", UINT8, Op::kDiv, {255}, {2}, "", "", nullptr, "", {127}},
      {"UINT8 255 mod 2", UINT8, Op::kMod, {255}, {2}, "", "", nullptr, "", {1}},
      {"UINT32 mod 10", UINT32, Op::kMod, {4294967295}, {10}, "", "", nullptr, "", {5}},
      {"INT8 mod by zero",
       INT8,
       Op::kMod,
       {5},
       {0},
       "",
       "",
       &kDomain,
       "INT16 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"INT16 div by zero",
       INT16,
       Op::kDiv,
       {5},
       {0},
       "1",
       "1",
       &kDomain,
       "INT32 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"INT16 div by zero, left null", INT16, Op::kDiv, {5, 6}, {0, 3}, "01", "", nullptr, "", {0, 2}},
      {"INT32 div by zero",
       INT32,
       Op::kDiv,
       {5},
       {0},
       "",
       "",
       &kDomain,
       "INT64 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"INT32 mod by zero",
       INT32,
       Op::kMod,
       {5},
       {0},
       "",
       "",
       &kDomain,
       "INT64 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT8 div by zero",
       UINT8,
       Op::kDiv,
       {5},
       {0},
       "",
       "",
       &kDomain,
       "UINT16 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT16 mod by zero",
       UINT16,
       Op::kMod,
       {5},
       {0},
       "",
       "",
       &kDomain,
       "UINT32 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT32 mod by zero",
       UINT32,
       Op::kMod,
       {9},
       {0},
       "",
       "",
       &kDomain,
       "UINT64 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"zero divisors on rows 1 and 4, row 1 null",
       INT8,
       Op::kDiv,
       {1, 2, 3, 4, 5},
       {1, 0, 1, 1, 0},
       "10111",
       "",
       &kDomain,
       "INT16 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"a null dividend is still divided", INT8, Op::kDiv, {-9, 8}, {2, 2}, "01", "", nullptr, "", {-4, 4}},

      // Negation.
      {"INT8 neg", INT8, Op::kNeg, {-128, 0, 127}, {}, "", "", nullptr, "", {128, 0, -127}},
      {"INT32 neg", INT32, Op::kNeg, {-2147483648}, {}, "", "", nullptr, "", {2147483648}},

      // Signed with a scalar.
      {"INT8 127 + 32640", INT8, Op::kAddS, {127}, {32640}, "", "", nullptr, "", {32767}},
      {"INT8 127 + 32641",
       INT8,
       Op::kAddS,
       {127},
       {32641},
       "1",
       "",
       &kOverflow,
       "INT16 addition overflow: exact integer result exceeds INT16 — fail loud, never a wrapped answer",
       {}},
      {"INT8 0 + 40000 null", INT8, Op::kAddS, {0}, {40000}, "0", "", nullptr, "", {-25536}},
      {"INT8 -128 * 256", INT8, Op::kMulS, {-128}, {256}, "", "", nullptr, "", {-32768}},
      {"INT8 -128 * -256",
       INT8,
       Op::kMulS,
       {-128},
       {-256},
       "",
       "",
       &kOverflow,
       "INT16 multiplication overflow: exact integer result exceeds INT16 — fail loud, never a wrapped answer",
       {}},
      {"INT8 5 - 7", INT8, Op::kSubS, {5}, {7}, "", "", nullptr, "", {-2}},
      {"INT8 5 - 40000",
       INT8,
       Op::kSubS,
       {5},
       {40000},
       "",
       "",
       &kOverflow,
       "INT16 subtraction overflow: exact integer result exceeds INT16 — fail loud, never a wrapped answer",
       {}},
      {"INT16 -32768 - 2147450880", INT16, Op::kSubS, {-32768}, {2147450880}, "", "", nullptr, "", {-2147483648}},
      {"INT16 -32768 - 2147450881",
       INT16,
       Op::kSubS,
       {-32768},
       {2147450881},
       "",
       "",
       &kOverflow,
       "INT32 subtraction overflow: exact integer result exceeds INT32 — fail loud, never a wrapped answer",
       {}},
      {"INT16 add",
       INT16,
       Op::kAddS,
       {32767},
       {2147450881},
       "",
       "",
       &kOverflow,
       "INT32 addition overflow: exact integer result exceeds INT32 — fail loud, never a wrapped answer",
       {}},
      {"INT16 mul",
       INT16,
       Op::kMulS,
       {-32768},
       {65537},
       "",
       "",
       &kOverflow,
       "INT32 multiplication overflow: exact integer result exceeds INT32 — fail loud, never a wrapped answer",
       {}},
      {"INT32 0 + MAX", INT32, Op::kAddS, {0}, {kI64Max}, "", "", nullptr, "", {kI64Max}},
      {"INT32 1 + MAX",
       INT32,
       Op::kAddS,
       {1},
       {kI64Max},
       "",
       "",
       &kOverflow,
       "INT64 addition overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer",
       {}},
      {"INT32 -1 - MIN", INT32, Op::kSubS, {-1}, {kI64Min}, "", "", nullptr, "", {kI64Max}},
      {"INT32 0 - MIN",
       INT32,
       Op::kSubS,
       {0},
       {kI64Min},
       "",
       "",
       &kOverflow,
       "INT64 subtraction overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer",
       {}},
      {"INT32 -2 * 2^62", INT32, Op::kMulS, {-2}, {4611686018427387904}, "", "", nullptr, "", {kI64Min}},
      {"INT32 2 * 2^62",
       INT32,
       Op::kMulS,
       {2},
       {4611686018427387904},
       "",
       "",
       &kOverflow,
       "INT64 multiplication overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer",
       {}},
      {"only the last failing row valid",
       INT8,
       Op::kAddS,
       {100, 120, 127},
       {32700},
       "001",
       "",
       &kOverflow,
       "INT16 addition overflow: exact integer result exceeds INT16 — fail loud, never a wrapped answer",
       {}},
      {"failing rows all null keep truncated values",
       INT8,
       Op::kAddS,
       {100, 0, 127},
       {32700},
       "010",
       "",
       nullptr,
       "",
       {-32736, 32700, -32709}},
      {"INT8 -7 / 2", INT8, Op::kDivS, {-7, 7}, {2}, "", "", nullptr, "", {-3, 3}},
      {"INT8 7 / -2", INT8, Op::kDivS, {7}, {-2}, "", "", nullptr, "", {-3}},
      {"INT8 mod 2", INT8, Op::kModS, {-7}, {2}, "", "", nullptr, "", {-1}},
      {"INT8 mod -2", INT8, Op::kModS, {7}, {-2}, "", "", nullptr, "", {1}},
      {"INT8 -128 / -1", INT8, Op::kDivS, {-128, 5}, {-1}, "", "", nullptr, "", {128, -5}},
      {"INT32 MIN / -1 scalar", INT32, Op::kDivS, {-2147483648}, {-1}, "", "", nullptr, "", {2147483648}},
      {"INT8 mod -1", INT8, Op::kModS, {-128, 9}, {-1}, "", "", nullptr, "", {0, 0}},
      {"INT8 100 / 1000", INT8, Op::kDivS, {100}, {1000}, "", "", nullptr, "", {0}},
      {"INT8 100 mod 1000", INT8, Op::kModS, {100}, {1000}, "", "", nullptr, "", {100}},
      {"INT8 100 / MIN", INT8, Op::kDivS, {100}, {kI64Min}, "", "", nullptr, "", {0}},
      {"INT8 100 mod MIN", INT8, Op::kModS, {100}, {kI64Min}, "", "", nullptr, "", {100}},
      {"INT8 div by scalar 0",
       INT8,
       Op::kDivS,
       {1},
       {0},
       "",
       "",
       &kDomain,
       "INT16 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"INT8 mod by scalar 0",
       INT8,
       Op::kModS,
       {1},
       {0},
       "",
       "",
       &kDomain,
       "INT16 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"INT16 mod by scalar 0",
       INT16,
       Op::kModS,
       {1, 2},
       {0},
       "01",
       "",
       &kDomain,
       "INT32 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"scalar 0, every row null", INT16, Op::kDivS, {1, 2, 3}, {0}, "000", "", nullptr, "", {0, 0, 0}},

      // Unsigned with a scalar.
      {"UINT8 0 + -1 valid",
       UINT8,
       Op::kAddS,
       {0},
       {-1},
       "",
       "",
       &kOverflow,
       "UINT16 addition overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},
      {"UINT8 0 + -1 null", UINT8, Op::kAddS, {0}, {-1}, "0", "", nullptr, "", {0xFFFF}},
      {"UINT8 255 + 65280", UINT8, Op::kAddS, {255}, {65280}, "", "", nullptr, "", {65535}},
      {"UINT8 255 + 65281",
       UINT8,
       Op::kAddS,
       {255},
       {65281},
       "",
       "",
       &kOverflow,
       "UINT16 addition overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},
      {"UINT8 3 - -65532", UINT8, Op::kSubS, {3}, {-65532}, "", "", nullptr, "", {65535}},
      {"UINT8 0 - 1",
       UINT8,
       Op::kSubS,
       {0},
       {1},
       "",
       "",
       &kOverflow,
       "UINT16 subtraction overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},
      {"UINT32 0 - MIN", UINT32, Op::kSubS, {0}, {kI64Min}, "", "", nullptr, "", {9223372036854775808ull}},
      {"UINT32 0 + MIN",
       UINT32,
       Op::kAddS,
       {0},
       {kI64Min},
       "",
       "",
       &kOverflow,
       "UINT64 addition overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       {}},
      {"UINT32 max * (2^32 + 1)",
       UINT32,
       Op::kMulS,
       {4294967295},
       {4294967297},
       "",
       "",
       nullptr,
       "",
       {18446744073709551615ull}},
      {"UINT32 max * (2^32 + 2)",
       UINT32,
       Op::kMulS,
       {4294967295},
       {4294967298},
       "",
       "",
       &kOverflow,
       "UINT64 multiplication overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       {}},
      {"UINT16 1 * -1",
       UINT16,
       Op::kMulS,
       {1},
       {-1},
       "",
       "",
       &kOverflow,
       "UINT32 multiplication overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer",
       {}},
      {"UINT16 0 * MIN", UINT16, Op::kMulS, {0}, {kI64Min}, "", "", nullptr, "", {0}},
      {"UINT16 sub",
       UINT16,
       Op::kSubS,
       {0},
       {1},
       "",
       "",
       &kOverflow,
       "UINT32 subtraction overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer",
       {}},
      {"UINT16 add",
       UINT16,
       Op::kAddS,
       {65535},
       {4294901761},
       "",
       "",
       &kOverflow,
       "UINT32 addition overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer",
       {}},
      {"UINT32 sub",
       UINT32,
       Op::kSubS,
       {0},
       {1},
       "",
       "",
       &kOverflow,
       "UINT64 subtraction overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       {}},
      {"UINT8 7 / 2", UINT8, Op::kDivS, {7}, {2}, "", "", nullptr, "", {3}},
      {"UINT8 7 / -2 valid",
       UINT8,
       Op::kDivS,
       {7},
       {-2},
       "",
       "",
       &kOverflow,
       "UINT16 division overflow: exact integer result is outside UINT16 — fail loud, never a wrapped answer",
       {}},
      {"UINT8 7 / -2 null", UINT8, Op::kDivS, {7}, {-2}, "0", "", nullptr, "", {0xFFFD}},
      {"UINT16 / -1",
       UINT16,
       Op::kDivS,
       {0, 1},
       {-1},
       "",
       "",
       &kOverflow,
       "UINT32 division overflow: exact integer result is outside UINT32 — fail loud, never a wrapped answer",
       {}},
      {"UINT32 / -1",
       UINT32,
       Op::kDivS,
       {0, 1},
       {-1},
       "",
       "",
       &kOverflow,
       "UINT64 division overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       {}},
      {"UINT8 / -256", UINT8, Op::kDivS, {0, 255}, {-256}, "", "", nullptr, "", {0, 0}},
      {"UINT32 / MIN", UINT32, Op::kDivS, {4294967295}, {kI64Min}, "", "", nullptr, "", {0}},
      // A divisor of magnitude exactly UINT32_MAX still divides.
      {"UINT32 / max", UINT32, Op::kDivS, {4294967295, 4294967294}, {4294967295}, "", "", nullptr, "", {1, 0}},
      {"UINT32 mod max",
       UINT32,
       Op::kModS,
       {4294967295, 4294967294},
       {4294967295},
       "",
       "",
       nullptr,
       "",
       {0, 4294967294}},
      {"UINT32 / -max",
       UINT32,
       Op::kDivS,
       {4294967294, 4294967295},
       {-4294967295},
       "",
       "",
       &kOverflow,
       "UINT64 division overflow: exact integer result is outside UINT64 — fail loud, never a wrapped answer",
       {}},
      {"UINT32 / -max, under it", UINT32, Op::kDivS, {4294967294}, {-4294967295}, "", "", nullptr, "", {0}},
      {"UINT32 mod -max", UINT32, Op::kModS, {4294967295, 7}, {-4294967295}, "", "", nullptr, "", {0, 7}},
      {"UINT8 mod 2 and -2", UINT8, Op::kModS, {7, 6}, {-2}, "", "", nullptr, "", {1, 0}},
      {"UINT32 mod -1", UINT32, Op::kModS, {4294967295}, {-1}, "", "", nullptr, "", {0}},
      {"UINT32 mod MIN", UINT32, Op::kModS, {4294967295}, {kI64Min}, "", "", nullptr, "", {4294967295}},
      {"UINT8 div by scalar 0, last row valid",
       UINT8,
       Op::kDivS,
       {1, 2, 3},
       {0},
       "001",
       "",
       &kDomain,
       "UINT16 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT16 mod by scalar 0",
       UINT16,
       Op::kModS,
       {1},
       {0},
       "",
       "",
       &kDomain,
       "UINT32 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT32 div by scalar 0",
       UINT32,
       Op::kDivS,
       {1},
       {0},
       "",
       "",
       &kDomain,
       "UINT64 division by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT32 mod by scalar 0",
       UINT32,
       Op::kModS,
       {1},
       {0},
       "1",
       "",
       &kDomain,
       "UINT64 modulo by zero: the divisor is 0 — fail loud, never a silent 0",
       {}},
      {"UINT8 mod by scalar 0, every row null", UINT8, Op::kModS, {1, 2, 3}, {0}, "000", "", nullptr, "", {0, 0, 0}},
      {"UINT8 mod by scalar 0, only a stray bit set",
       UINT8,
       Op::kModS,
       {1, 2, 3},
       {0},
       "0001",
       "",
       nullptr,
       "",
       {0, 0, 0}},
  };
  // SCOPED_TRACE labels every failure inside the loop with the case's name.
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Operand left = dense(c.type, c.left, c.left_valid);
    // Non-binary slots get a default Operand whose view holds null data and selection; the scalar
    // and negation kernels never read the right operand.
    const Operand right = is_binary(c.op) ? dense(c.type, c.right, c.right_valid) : Operand();
    // The scalar travels as right[0]; at() throws if a scalar case has an empty right list rather
    // than reading past it.
    const int64_t s = is_scalar(c.op) ? c.right.at(0) : 0;
    KernelResult out;
    const Raised raised = run(c.op, c.type, left.view(), right.view(), s, out);
    // On a raise the case checks the type, the exact text, and that out, never assigned, still has
    // null data.
    if (c.error != nullptr) {
      ASSERT_NE(raised.type, nullptr) << "no exception";
      EXPECT_EQ(*raised.type, *c.error) << raised.type->name();
      EXPECT_EQ(raised.text, c.text);
      EXPECT_EQ(out.data, nullptr);
      continue;
    }
    // On success the result type is stamped and each row, null rows included, matches the
    // truncated exact value.
    ASSERT_EQ(raised.type, nullptr) << raised.text;
    const ZarnelType result = result_type_of(c.type);
    EXPECT_EQ(out.type, result);
    ASSERT_EQ(out.length, c.expect.size());
    for (uint32_t i = 0; i < out.length; ++i) {
      EXPECT_EQ(stored_bits(out, i), low_bits(c.expect[i], width_bits(result)))
          << "row " << i << " expect " << str128(c.expect[i]);
    }
  }
}

// Equal lengths are all that is compared; a mismatch is refused before any
// allocation.
TEST(ArithNarrow, LengthMismatch) {
  // Three rows against four: each two-vector slot must refuse with invalid_argument naming its own
  // slot, and run() confirms no block survived.
  const Operand three = dense(INT16, {1, 2, 3});
  const Operand four = dense(INT16, {1, 2, 3, 4});
  for (Op op : kBinaryOps) {
    KernelResult out;
    const Raised raised = run(op, INT16, three.view(), four.view(), 0, out);
    ASSERT_NE(raised.type, nullptr);
    EXPECT_EQ(*raised.type, typeid(std::invalid_argument));
    EXPECT_EQ(raised.text, std::string("fixed_int_") + op_name(op) + ": length mismatch");
  }
  // A constant of 3 rows against a dense operand of 3 rows.
  const Operand c = constant(INT16, 7, 3);
  KernelResult out = zarnel::kernel_table()[INT16].mul(c.view(), three.view());
  ASSERT_EQ(out.length, 3u);
  EXPECT_EQ(stored_bits(out, 2), 21u);
}

// More than 2^31 rows is refused before anything is read or allocated.
TEST(ArithNarrow, RowLimit) {
  // 2^31 + 1 rows, one past the limit. The view's data and selection are null, so the kernel must
  // refuse before reading either.
  const uint32_t kTooMany = 0x80000001u;
  const ZarnelVector v{nullptr, nullptr, 1, kTooMany, nullptr, INT8, 0};
  const int64_t live = zarnel::alloc_testing::live_blocks();
  // The same view is both operands, so lengths agree and the row limit, not a mismatch, is what a
  // two-vector slot reports.
  for (Op op : {Op::kAdd, Op::kMod, Op::kMulS, Op::kDivS, Op::kModS, Op::kNeg}) {
    KernelResult out;
    const Raised raised = run(op, INT8, v, v, 3, out);
    ASSERT_NE(raised.type, nullptr);
    EXPECT_EQ(*raised.type, typeid(std::length_error));
    EXPECT_EQ(raised.text, std::string("fixed_int_") + op_name(op) + ": row count above 2147483648");
  }
  // Checked once more after all slots, on top of the per-call check inside run().
  EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live);
}

// The shared shape of every result: identity selection, flags 3, the result
// type stamped (the alias types included), one value when n is 0.
TEST(ArithNarrow, ResultRecord) {
  // Each operand type with the type its results must carry, the two INT32 aliases included.
  struct TypeCase {
    ZarnelType operand, result;
  };
  const TypeCase types[] = {{INT8, INT16},      {INT16, INT32},  {INT32, INT64},   {INT32_T30, INT64},
                            {INT32_T41, INT64}, {UINT8, UINT16}, {UINT16, UINT32}, {UINT32, UINT64}};
  for (const TypeCase& t : types) {
    for (Op op : {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kMod, Op::kAddS, Op::kSubS, Op::kMulS, Op::kDivS,
                  Op::kModS, Op::kNeg}) {
      // Unsigned types have no negation kernel: their table entry must be null rather than a
      // callable.
      if (op == Op::kNeg && !is_signed_type(t.operand)) {
        EXPECT_EQ(zarnel::kernel_table()[t.operand].neg, nullptr);
        continue;
      }
      SCOPED_TRACE(std::string(op_name(op)) + " of type " + std::to_string(t.operand));
      for (uint32_t n : {0u, 5u}) {
        // Every row is 3 and s is 2, so no slot divides by zero or leaves the result range, and n
        // of 0 and 5 both take the success path.
        const Operand v = constant(t.operand, 3, n);
        KernelResult out = call(op, t.operand, v.view(), v.view(), 2);
        EXPECT_NE(out.data, nullptr);
        EXPECT_EQ(out.validity, nullptr);
        // The result borrows the shared identity selection for n rows and does not own it; data is
        // non-null even when n is 0.
        EXPECT_EQ(out.selection, zarnel_identity_sel(n));
        EXPECT_EQ(out.owns_selection, 0);
        EXPECT_EQ(out.data_length, n);
        EXPECT_EQ(out.length, n);
        EXPECT_EQ(out.type, t.result);
        EXPECT_EQ(out.flags, SEL_IDENTITY | SEL_PERMUTATION);
        EXPECT_EQ(out.trailer_1, 0xFF);
      }
    }
  }
}

// The validity of a two-vector result: AND (or copy) over whole bytes,
// dropped when n is 0 or when every row is valid and the last byte is
// exactly the mask of its rows. One-vector results copy and never drop.
TEST(ArithNarrow, ValidityRules) {
  // One two-vector validity case; an empty byte list means that operand has no validity.
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<uint8_t> left, right;  // empty: none
    bool kept;
    std::vector<uint8_t> expect;
  };
  // "AND to 0x07 over 3 rows" drops validity because 0x07 & 0xFF equals the mask of rows 0 to 2;
  // in the next case 0x0F & 0x3F = 0x0F keeps bit 3, past row 2, so the bytes are kept as they
  // are; with one side absent the other is copied, bits past row 10 included.
  const Case cases[] = {
      {"neither", 3, {}, {}, false, {}},
      {"0xFF over 8 rows, the other absent", 8, {0xFF}, {}, false, {}},
      {"0xFF over 8 rows on the right", 8, {}, {0xFF}, false, {}},
      {"AND to 0x07 over 3 rows", 3, {0x07}, {0xFF}, false, {}},
      {"AND to 0x0F over 3 rows: a stray bit keeps it", 3, {0x0F}, {0x3F}, true, {0x0F}},
      {"one null row", 3, {0x05}, {0x07}, true, {0x05}},
      {"copy of the one present, not masked", 10, {0xFF, 0xF3}, {}, true, {0xFF, 0xF3}},
      {"every row valid over two bytes", 10, {0xFF, 0x03}, {0xFF, 0xFF}, false, {}},
      {"a null in the first byte of two", 10, {0xFE, 0x03}, {0xFF, 0x03}, true, {0xFE, 0x03}},
      {"n = 0 with validities", 0, {0xFF}, {0x00}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Constant operands make the values irrelevant (1 + 1 always fits), so only validity is under
    // test.
    Operand left = constant(INT8, 1, c.n);
    Operand right = constant(INT8, 1, c.n);
    // has_validity is taken before the resize, which only pads the bytes the kernel may read as
    // whole bytes.
    left.has_validity = !c.left.empty();
    left.validity = c.left;
    left.validity.resize(8, 0);
    right.has_validity = !c.right.empty();
    right.validity = c.right;
    right.validity.resize(8, 0);
    KernelResult out = zarnel::kernel_table()[INT8].add(left.view(), right.view());
    ASSERT_EQ(out.validity != nullptr, c.kept);
    for (size_t k = 0; k < c.expect.size(); ++k) EXPECT_EQ(out.validity[k], c.expect[k]) << "byte " << k;
  }

  // One vector: a plain copy, stray bits and all; present when every row is
  // valid; one byte when n is 0.
  for (Op op : {Op::kAddS, Op::kDivS, Op::kModS, Op::kNeg}) {
    SCOPED_TRACE(op_name(op));
    // Three rows over the byte 0xFF: bits 3 to 7 are stray, and the copy must keep them and must
    // not drop the buffer though every row is valid.
    Operand v = constant(INT16, 4, 3);
    v.has_validity = true;
    v.validity = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    KernelResult out = call(op, INT16, v.view(), v.view(), 2);
    ASSERT_NE(out.validity, nullptr);
    EXPECT_EQ(out.validity[0], 0xFF);
    // With no rows a present validity still yields a validity buffer.
    Operand empty = constant(INT16, 4, 0);
    empty.has_validity = true;
    KernelResult none = call(op, INT16, empty.view(), empty.view(), 0);
    EXPECT_NE(none.validity, nullptr);
    EXPECT_EQ(none.length, 0u);
  }
}

// Every allocation along each path may fail: the kernel raises
// std::bad_alloc and keeps no block.
TEST(ArithNarrow, AllocationFailureSweep) {
  zarnel_identity_sel(5);  // the shared table grows outside the sweep
  constexpr Op kAll[] = {Op::kAdd,  Op::kSub,  Op::kMul,  Op::kDiv,  Op::kMod, Op::kAddS,
                         Op::kSubS, Op::kMulS, Op::kDivS, Op::kModS, Op::kNeg};
  for (ZarnelType type : {UINT16, INT16}) {
    // The two validities AND to "10011", not all valid, so two-vector slots also allocate a
    // validity buffer and that allocation is swept too.
    const Operand left = dense(type, {5, 6, 7, 8, 9}, "11011");
    const Operand right = dense(type, {1, 2, 3, 4, 5}, "10111");
    for (Op op : kAll) {
      if (op == Op::kNeg && !is_signed_type(type)) continue;
      // s = 0 makes scalar division and modulo raise domain_error on a valid row, and s = -1 makes
      // unsigned scalar division raise overflow; two-vector slots ignore s and repeat the same
      // run.
      for (int64_t s : {int64_t{3}, int64_t{0}, int64_t{-1}}) {
        SCOPED_TRACE(std::string(op_name(op)) + " type " + std::to_string(type) + " s " + std::to_string(s));
        const int64_t live = zarnel::alloc_testing::live_blocks();
        bool completed = false;
        // k moves the refused allocation one step later per attempt until a call completes; eight
        // attempts bound how many allocations one path may make.
        for (int64_t k = 0; k < 8 && !completed; ++k) {
          zarnel::alloc_testing::fail_after(k);
          try {
            KernelResult out = call(op, type, left.view(), right.view(), s);
            completed = true;
            // A call that completes while the counter shows a refusal would have absorbed a
            // bad_alloc.
            EXPECT_EQ(zarnel::alloc_testing::refused(), 0) << "completed despite a refusal at " << k;
          } catch (const std::bad_alloc&) {
            EXPECT_GT(zarnel::alloc_testing::refused(), 0);
          } catch (const std::exception&) {
            completed = true;  // a report for a valid row, raised after the values allocation
            // With k = 0 the very first allocation is refused, so a report at that step would have
            // been raised before any allocation.
            EXPECT_GE(k, 1);
          }
          // Disarmed after each attempt so the next fail_after starts from a clean state.
          zarnel::alloc_testing::disarm();
          // out lives inside the try, so a completed result is already gone here, and every path
          // must leave the count where it started.
          EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live) << "after failing allocation " << k;
        }
        EXPECT_TRUE(completed);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Shape equivalence against a naive reference.

struct TypeInfo {
  // The logical range of an operand type, used both to draw values and to skip negation when min
  // is 0.
  ZarnelType type;
  int64_t min, max;
};

constexpr TypeInfo kTypes[] = {{INT8, -128, 127}, {INT16, -32768, 32767}, {INT32, -2147483648LL, 2147483647},
                               {UINT8, 0, 255},   {UINT16, 0, 65535},     {UINT32, 0, 4294967295LL}};

// A sixth of the draws each give min, max, 0 and -1 (1 for unsigned types), and the remaining
// third is uniform over the range, so boundary values appear far more often than chance would
// give.
int64_t draw(const TypeInfo& t, std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return t.min;
    case 1: return t.max;
    case 2: return 0;
    case 3: return t.min < 0 ? -1 : 1;
    default: {
      // The subtraction fits in int64 for every narrow type: INT32 and UINT32 both span 4294967296
      // values.
      const uint64_t span = static_cast<uint64_t>(t.max - t.min) + 1;
      return t.min + static_cast<int64_t>(rng() % span);
    }
  }
}

// One row's exact outcome: the exact value, or a zero divisor.
struct Exact {
  // Zero when zero_divisor is set, which is also what a null row with a zero divisor must store.
  i128 value;
  bool zero_divisor;
};

// Every exact result fits in 128 bits: operands are at most 2^32 in magnitude and scalars at most
// 2^63, so a product stays below 2^96. __int128 division truncates toward zero and its remainder
// takes the dividend's sign, the rules the kernels follow.
Exact exact(Op op, i128 l, i128 r) {
  switch (op) {
    case Op::kAdd:
    case Op::kAddS: return {l + r, false};
    case Op::kSub:
    case Op::kSubS: return {l - r, false};
    case Op::kMul:
    case Op::kMulS: return {l * r, false};
    case Op::kDiv:
    case Op::kDivS: return r == 0 ? Exact{0, true} : Exact{l / r, false};  // truncates
    case Op::kMod:
    case Op::kModS: return r == 0 ? Exact{0, true} : Exact{l % r, false};  // sign of l
    case Op::kNeg: return {-l, false};
  }
  return {0, false};
}

// Signed types accept [-2^(b-1), 2^(b-1)) and unsigned types [0, 2^b): INT16 takes -32768 to 32767
// and UINT64 up to 2^64 - 1, whose bound 1 << 64 still fits in __int128.
bool in_range(i128 v, ZarnelType result) {
  const uint32_t bits = width_bits(result);
  if (is_signed_type(result)) {
    const i128 half = i128{1} << (bits - 1);
    return v >= -half && v < half;
  }
  return v >= 0 && v < (i128{1} << bits);
}

// The three operand shapes the sweep feeds the kernels: identity-selected values, values reached
// by codes, and one value for every row.
enum class Presentation : uint8_t { kDense, kDictionary, kConstant };

// The logical rows of one operand and how they are presented.
struct Rows {
  // The logical value of each row, whatever shape later stores it.
  std::vector<int64_t> values;
  // Read only when has_validity is set; rows without validity are valid.
  std::vector<bool> valid;
  bool has_validity = false;
  bool stray = false;  // set the bits past the last row
};

// Dense stores the rows in order; constant stores one value and an all-zero selection; dictionary
// stores each distinct value once in shuffled order and points each row at it. The validity bytes
// are built from the rows in every shape.
Operand present(ZarnelType type, const Rows& rows, Presentation p, std::mt19937_64& rng) {
  const uint32_t n = static_cast<uint32_t>(rows.values.size());
  Operand o;
  o.type = type;
  o.length = n;
  if (p == Presentation::kDense) {
    put_values(o, rows.values);
    for (uint32_t i = 0; i < n; ++i) o.selection.push_back(i);
    o.flags = SEL_IDENTITY | SEL_PERMUTATION;
  } else if (p == Presentation::kConstant) {
    // With no rows a single filler value is still stored, so the constant always has one value to
    // point at.
    put_values(o, {n == 0 ? 0x55 : rows.values[0]});
    o.selection.assign(n, 0);
    // An identity flag on fewer values than rows is not to be trusted.
    o.flags = SEL_IDENTITY | SEL_PERMUTATION;
  } else {
    // Distinct values in a shuffled dictionary, plus one value no row uses.
    std::vector<int64_t> dict;
    // Keeps the first occurrence of each value; duplicates among the rows share one code.
    for (int64_t v : rows.values) {
      bool seen = false;
      for (int64_t d : dict) seen = seen || d == v;
      if (!seen) dict.push_back(v);
    }
    // Shuffling makes codes differ from row order, so a kernel cannot pass by treating the
    // selection as identity.
    std::shuffle(dict.begin(), dict.end(), rng);
    dict.push_back(0x55);
    put_values(o, dict);
    for (int64_t v : rows.values) {
      uint32_t code = 0;
      while (dict[code] != v) ++code;
      o.selection.push_back(code);
    }
  }
  o.selection.push_back(0);
  o.has_validity = rows.has_validity;
  std::vector<bool> bits = rows.valid;
  // Sets every bit past the last row up to a byte boundary: with 3 valid rows the first byte
  // becomes 0xFF, which is not the mask of three rows, so a two-vector result must keep its
  // validity.
  if (rows.stray) bits.resize((n + 7) / 8 * 8, true);
  std::string flags;
  for (bool b : bits) flags += b ? '1' : '0';
  o.validity = bits_of(flags);
  return o;
}

// Validity modes of one operand: none, all valid with stray bits, all null,
// mixed, and mixed with every failing row made null ("tame").
enum class Mode : uint8_t { kNone, kAllValid, kAllNull, kMixed, kTame };

// Draws a pool and fills rows from it: one value for a constant, six draws (possibly repeated) for
// a dictionary, n + 1 for dense where row i takes pool[i]. kAllNull makes every row null, and
// kMixed and kTame leave each row valid with probability two thirds.
Rows make_rows(const TypeInfo& t, uint32_t n, Presentation p, Mode mode, std::mt19937_64& rng) {
  Rows rows;
  std::vector<int64_t> pool;
  const size_t pool_size = p == Presentation::kConstant ? 1 : p == Presentation::kDictionary ? 6 : n + 1;
  for (size_t k = 0; k < pool_size; ++k) pool.push_back(draw(t, rng));
  for (uint32_t i = 0; i < n; ++i) {
    rows.values.push_back(pool[p == Presentation::kDense ? i : rng() % pool.size()]);
    rows.valid.push_back(mode == Mode::kAllValid || mode == Mode::kNone ||
                         ((mode == Mode::kMixed || mode == Mode::kTame) && rng() % 3 != 0));
  }
  rows.has_validity = mode != Mode::kNone;
  // Stray bits appear always in kAllValid and in kMixed only when n is odd, so both kept and
  // dropped outcomes follow.
  rows.stray = mode == Mode::kAllValid || (mode == Mode::kMixed && n % 2 == 1);
  return rows;
}

// The expected outcome of one kernel call, computed row by row.
struct Reference {
  std::vector<uint64_t> bits;
  const std::type_info* error = nullptr;
  std::string text;
  bool has_validity = false;
  std::vector<uint8_t> validity;
};

// The first ceil(length / 8) bytes, stray bits in the last one included, which is what a kernel
// copies or ANDs.
std::vector<uint8_t> validity_bytes(const Operand& o) {
  return std::vector<uint8_t>(o.validity.begin(), o.validity.begin() + (o.length + 7) / 8);
}

// Walks the rows in order; the first row that is valid and fails decides the exception and its
// text, and each row's expected bits are its truncated exact value, or 0 for a zero divisor, null
// or not. Rows past n are never examined.
Reference reference(Op op, ZarnelType type, const Rows& l, const Rows& r, int64_t s, const Operand& lo,
                    const Operand& ro) {
  const ZarnelType result = result_type_of(type);
  const uint32_t n = static_cast<uint32_t>(l.values.size());
  Reference ref;
  for (uint32_t i = 0; i < n; ++i) {
    const i128 right = is_binary(op) ? i128{r.values[i]} : i128{s};
    const Exact e = exact(op, l.values[i], right);
    ref.bits.push_back(e.zero_divisor ? 0 : low_bits(e.value, width_bits(result)));
    // The right operand's validity counts only for two-vector slots; scalar and negation rows
    // depend on the left alone.
    const bool valid = (!l.has_validity || l.valid[i]) && (!is_binary(op) || !r.has_validity || r.valid[i]);
    if (ref.error == nullptr && valid) {
      if (e.zero_divisor) {
        ref.error = &kDomain;
        ref.text = zarnel::arith_zero_divisor_report(result, word_of(op));
      } else if (!in_range(e.value, result)) {
        ref.error = &kOverflow;
        ref.text = zarnel::arith_overflow_report(result, word_of(op));
      }
    }
  }
  // One-vector results copy the left bytes exactly and keep them whenever the left has validity,
  // even with no rows, where the copy is empty.
  if (!is_binary(op)) {
    ref.has_validity = l.has_validity;
    if (ref.has_validity) ref.validity = validity_bytes(lo);
    return ref;
  }
  if (!l.has_validity && !r.has_validity) return ref;
  // An absent side acts as all-0xFF bytes, so the AND reproduces the present side unmasked, stray
  // bits included.
  const std::vector<uint8_t> a = l.has_validity ? validity_bytes(lo) : std::vector<uint8_t>((n + 7) / 8, 0xFF);
  const std::vector<uint8_t> b = r.has_validity ? validity_bytes(ro) : std::vector<uint8_t>((n + 7) / 8, 0xFF);
  bool all_valid = true;
  for (size_t k = 0; k < a.size(); ++k) {
    ref.validity.push_back(a[k] & b[k]);
    // Every valid row means bits below n set and bits past n clear: with n = 10, {0xFF, 0x03}
    // counts as all valid and {0xFF, 0x07} does not.
    for (uint32_t bit = 0; bit < 8; ++bit) {
      const bool set = (ref.validity[k] >> bit) & 1;
      all_valid = all_valid && set == (k * 8 + bit < n);
    }
  }
  // With no rows the byte lists are empty and the validity is dropped.
  ref.has_validity = n != 0 && !all_valid;
  return ref;
}

// Makes every failing row null in the left operand (or, alternately, the
// right), so that failing values reach only null rows.
void tame(Op op, ZarnelType type, Rows& l, Rows& r, int64_t s) {
  // For two-vector slots an odd failing row is nulled on the right when the right has validity;
  // any other failing row is nulled on the left. A failing row whose chosen side has no validity
  // stays valid, so such a call still raises.
  const ZarnelType result = result_type_of(type);
  for (size_t i = 0; i < l.values.size(); ++i) {
    const Exact e = exact(op, l.values[i], is_binary(op) ? i128{r.values[i]} : i128{s});
    if (e.zero_divisor || !in_range(e.value, result)) {
      if (is_binary(op) && r.has_validity && i % 2 == 1) {
        r.valid[i] = false;
      } else if (l.has_validity) {
        l.valid[i] = false;
      }
    }
  }
}

TEST(ArithNarrow, ShapesMatchTheReference) {
  // Counts on either side of byte and 64-row boundaries, plus a long run.
  constexpr uint32_t kRowCounts[] = {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 1000};
  constexpr Presentation kPresentations[] = {Presentation::kDense, Presentation::kDictionary, Presentation::kConstant};
  constexpr Mode kModes[] = {Mode::kNone, Mode::kAllValid, Mode::kAllNull, Mode::kMixed, Mode::kTame};
  constexpr int64_t kScalars[] = {0, -1, 1, 7, -7, 255, -256, 40000, 2147483647, kI64Min, kI64Max};
  // The fixed seed makes each run draw the same cases, so a trace can be replayed.
  std::mt19937_64 rng(19);
  uint64_t runs = 0, raised = 0;
  for (const TypeInfo& t : kTypes) {
    for (Op op : {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kMod, Op::kAddS, Op::kSubS, Op::kMulS, Op::kDivS,
                  Op::kModS, Op::kNeg}) {
      if (op == Op::kNeg && t.min == 0) continue;
      for (uint32_t n : kRowCounts) {
        for (size_t pi = 0; pi < 3; ++pi) {
          for (size_t mi = 0; mi < 5; ++mi) {
            const Presentation lp = kPresentations[pi];
            // Rotating the right operand's shape and mode with the loop indices pairs every left
            // shape with every right shape, and the right mode never equals the left one.
            const Presentation rp = kPresentations[(pi + mi) % 3];
            const Mode lm = kModes[mi];
            const Mode rm = kModes[(mi + pi + 1) % 5];
            // Mixing n into the index lets each scalar meet many shapes and row counts.
            const int64_t s = kScalars[(n + pi * 5 + mi) % std::size(kScalars)];
            Rows l = make_rows(t, n, lp, lm, rng);
            Rows r = make_rows(t, n, rp, rm, rng);
            // Taming runs before the operands are built, so the nulled rows reach the validity
            // bytes.
            if (lm == Mode::kTame || rm == Mode::kTame) tame(op, t.type, l, r, s);
            const Operand lo = present(t.type, l, lp, rng);
            const Operand ro = present(t.type, r, rp, rng);
            // The reference reads the built operands' bytes, so stray bits count as they do in the
            // kernel.
            const Reference ref = reference(op, t.type, l, r, s, lo, ro);
            SCOPED_TRACE(std::string(op_name(op)) + " type " + std::to_string(t.type) + " n " + std::to_string(n) +
                         " shapes " + std::to_string(pi) + " mode " + std::to_string(mi) + " s " + std::to_string(s));
            KernelResult out;
            const Raised got = run(op, t.type, lo.view(), ro.view(), s, out);
            ++runs;
            if (ref.error != nullptr) {
              ++raised;
              ASSERT_NE(got.type, nullptr) << "no exception";
              EXPECT_EQ(*got.type, *ref.error);
              EXPECT_EQ(got.text, ref.text);
              continue;
            }
            ASSERT_EQ(got.type, nullptr) << got.text;
            ASSERT_EQ(out.length, n);
            ASSERT_EQ(out.data_length, n);
            EXPECT_EQ(out.flags, SEL_IDENTITY | SEL_PERMUTATION);
            // Every row is compared, null rows included, since a null failing row must still hold
            // its truncated value.
            for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(stored_bits(out, i), ref.bits[i]) << "row " << i;
            ASSERT_EQ(out.validity != nullptr, ref.has_validity);
            for (size_t k = 0; k < ref.validity.size() && out.validity != nullptr; ++k) {
              ASSERT_EQ(out.validity[k], ref.validity[k]) << "validity byte " << k;
            }
          }
        }
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(raised, runs / 20);
  // Raising calls compare no values, so the upper bound keeps most of the sweep on checked results
  // while the lower bound keeps reports exercised.
  EXPECT_LT(raised, runs * 9 / 10);
}

// A dictionary-shaped operand: the values `dict`, row i reading codes[i].
Operand coded(ZarnelType type, const std::vector<int64_t>& dict, const std::vector<uint32_t>& codes,
              const std::vector<bool>& valid) {
  // flags stay 0, so rows are read through the codes; length is the number of codes, and
  // data_length the number of dictionary values.
  Operand o;
  o.type = type;
  o.length = static_cast<uint32_t>(codes.size());
  put_values(o, dict);
  o.selection = codes;
  o.selection.push_back(0);
  o.has_validity = !valid.empty();
  std::string flags;
  for (bool b : valid) flags += b ? '1' : '0';
  o.validity = bits_of(flags);
  return o;
}

// A dictionary of at most eight 4-byte values is read eight rows at a time
// in registers, whatever the other operand is: dense, a dictionary of one,
// eight or nine values (the last too many for a register), over whole groups
// of eight and a tail. Each group's rows are distinct codes in a rotating
// order, so that every lane sees every code.
TEST(ArithNarrow, SmallDictionariesMeetEveryOtherShape) {
  // One group of eight, eight whole groups, and eight groups plus a tail of seven.
  constexpr uint32_t kRowCounts[] = {8, 64, 71};
  constexpr uint32_t kRightSizes[] = {0, 1, 8, 9};  // 0: dense
  std::mt19937_64 rng(23);
  // INT32 and UINT32, the two types whose items are 4 bytes wide.
  for (const TypeInfo& t : {kTypes[2], kTypes[5]}) {
    // Only slots without a divisor, so zero divisors never arise here.
    for (Op op : {Op::kAdd, Op::kSub, Op::kMul}) {
      for (uint32_t left_size : {1u, 8u}) {
        for (uint32_t right_size : kRightSizes) {
          for (uint32_t n : kRowCounts) {
            for (bool nulls : {false, true}) {
              SCOPED_TRACE(std::string(op_name(op)) + " type " + std::to_string(t.type) + " sizes " +
                           std::to_string(left_size) + "/" + std::to_string(right_size) + " n " + std::to_string(n) +
                           (nulls ? " with nulls" : ""));
              Rows l, r;
              std::vector<int64_t> ldict, rdict;
              for (uint32_t k = 0; k < left_size; ++k) ldict.push_back(draw(t, rng));
              for (uint32_t k = 0; k < right_size; ++k) rdict.push_back(draw(t, rng));
              std::vector<uint32_t> lcodes, rcodes;
              for (uint32_t i = 0; i < n; ++i) {
                // Row j of group g gets code (8g + j + g) mod size: with eight values that is (j +
                // g) mod 8, a rotation, so each group uses eight distinct codes and each lane
                // meets every code over eight groups; with one value every code is 0.
                lcodes.push_back((i + i / 8) % left_size);
                l.values.push_back(ldict[lcodes.back()]);
                if (right_size != 0) {
                  rcodes.push_back(static_cast<uint32_t>(rng() % right_size));
                  r.values.push_back(rdict[rcodes.back()]);
                } else {
                  // Dense right operand: row i reads value i of its own value list.
                  rcodes.push_back(i);
                  r.values.push_back(draw(t, rng));
                }
                // Every third left row and every fifth right row, offset by two, are null when
                // nulls is set, so both sides contribute nulls.
                l.valid.push_back(!nulls || i % 3 != 0);
                r.valid.push_back(!nulls || i % 5 != 2);
              }
              l.has_validity = r.has_validity = nulls;
              const Operand lo = coded(t.type, ldict, lcodes, nulls ? l.valid : std::vector<bool>{});
              Operand ro =
                  coded(t.type, right_size != 0 ? rdict : r.values, rcodes, nulls ? r.valid : std::vector<bool>{});
              // Only the dense right operand is marked identity; dictionary operands keep flags 0.
              if (right_size == 0) ro.flags = SEL_IDENTITY | SEL_PERMUTATION;
              const Reference ref = reference(op, t.type, l, r, 0, lo, ro);
              KernelResult out;
              const Raised got = run(op, t.type, lo.view(), ro.view(), 0, out);
              if (ref.error != nullptr) {
                ASSERT_NE(got.type, nullptr) << "no exception";
                EXPECT_EQ(*got.type, *ref.error);
                EXPECT_EQ(got.text, ref.text);
                continue;
              }
              ASSERT_EQ(got.type, nullptr) << got.text;
              ASSERT_EQ(out.length, n);
              for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(stored_bits(out, i), ref.bits[i]) << "row " << i;
              ASSERT_EQ(out.validity != nullptr, ref.has_validity);
              for (size_t k = 0; k < ref.validity.size() && out.validity != nullptr; ++k) {
                ASSERT_EQ(out.validity[k], ref.validity[k]) << "validity byte " << k;
              }
            }
          }
        }
      }
    }
  }
}

// An unsigned difference below zero in one row only, at each end of a group
// of eight and in the tail, is found whichever row it is; the same row
// made null raises nothing and keeps the wrapped difference.
TEST(ArithNarrow, OneFailingRowOfSmallDictionariesIsFound) {
  // Row counts in this test are fixed: eight groups plus a tail of seven.
  constexpr uint32_t n = 71;  // eight whole groups and a tail of seven
  // The first and last rows of the first group, the first row of the second, both ends of the last
  // whole group, and the first and last tail rows.
  for (uint32_t failing : {0u, 7u, 8u, 56u, 63u, 64u, 70u}) {
    for (bool null_there : {false, true}) {
      SCOPED_TRACE("row " + std::to_string(failing) + (null_there ? " null" : ""));
      // Left: eight values 100 .. 107; right: 1 .. 7, and 1000 for the failing row only.
      std::vector<uint32_t> lcodes, rcodes;
      std::vector<bool> valid;
      for (uint32_t i = 0; i < n; ++i) {
        lcodes.push_back(i % 8);
        // Code 7 (value 1000) is used only by the failing row; every other row subtracts 1 to 7
        // from 100 to 107, which stays positive.
        rcodes.push_back(i == failing ? 7 : i % 7);
        // Only the left operand has validity, and without null_there every row is valid, so the
        // failing row raises.
        valid.push_back(!(null_there && i == failing));
      }
      const Operand lo = coded(UINT32, {100, 101, 102, 103, 104, 105, 106, 107}, lcodes, valid);
      const Operand ro = coded(UINT32, {1, 2, 3, 4, 5, 6, 7, 1000}, rcodes, {});
      KernelResult out;
      const Raised got = run(Op::kSub, UINT32, lo.view(), ro.view(), 0, out);
      if (!null_there) {
        ASSERT_NE(got.type, nullptr) << "no exception";
        EXPECT_EQ(*got.type, kOverflow);
        // UINT32 results widen to UINT64, so the report names UINT64 subtraction.
        EXPECT_EQ(got.text, zarnel::arith_overflow_report(UINT64, word_of(Op::kSub)));
        continue;
      }
      ASSERT_EQ(got.type, nullptr) << got.text;
      for (uint32_t i = 0; i < n; ++i) {
        // uint64_t arithmetic wraps the failing difference: row 70 reads 106, and 106 - 1000 is
        // kept as 2^64 - 894; other rows get 100 + i % 8 - (1 + i % 7).
        const uint64_t expected = i == failing ? uint64_t{100 + i % 8} - 1000 : 100 + i % 8 - (1 + i % 7);
        ASSERT_EQ(stored_bits(out, i), expected) << "row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace arith_int_test
