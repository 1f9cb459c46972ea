/*
 * Tests the six bitwise kernels (and, or, xor, not, shift left, shift right) for the four signed
 * integer widths, reached through the kernel table by the left operand's type. Each test writes
 * operands as int64 lists, packs them to the type's width with pack and wraps them in dense views.
 * check_result then compares the whole result record (values, validity and selection) with
 * expectations taken from a per-row reference. Known cases, error cases, every operand shape from
 * the shared test support, allocation failures and the table's slots are covered in turn. A
 * mismatch comes back as a non-empty string naming each part that differs.
 */
#include "zarnel/kernels/bitwise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace bitwise_test {
namespace {

namespace zt = zarnel::testing;
using Bytes = std::vector<uint8_t>;

// Op lists the kernels under test; kOps fixes the order in which loops visit every kernel.
enum class Op : uint8_t { kAnd, kOr, kXor, kNot, kShl, kShr };
constexpr Op kOps[] = {Op::kAnd, Op::kOr, Op::kXor, Op::kNot, Op::kShl, Op::kShr};

const char* op_name(Op op) {
  switch (op) {
    case Op::kAnd: return "and";
    case Op::kOr: return "or";
    case Op::kXor: return "xor";
    case Op::kNot: return "not";
    case Op::kShl: return "shl";
    case Op::kShr: return "shr";
  }
  return "?";
}

KernelResult call(Op op, const ZarnelVector& left, const ZarnelVector& right) {
  // The kernel set is chosen by the left operand's type field alone; the right operand's type is
  // never consulted here.
  const zarnel::TypeKernels& k = zarnel::kernel_table()[left.type];
  switch (op) {
    case Op::kAnd: return k.bit_and(left, right);
    case Op::kOr: return k.bit_or(left, right);
    case Op::kXor: return k.bit_xor(left, right);
    // not is unary: right is accepted only so that every op shares one signature, and it is not
    // passed on.
    case Op::kNot: return k.bit_not(left);
    case Op::kShl: return k.shl(left, right);
    case Op::kShr: return k.shr(left, right);
  }
  throw std::logic_error("op");
}

uint32_t width_of(ZarnelType t) { return fixed_item_width(t); }

// Values of one type held as int64 and stored at the type's width.
Bytes pack(ZarnelType t, const std::vector<int64_t>& values) {
  const uint32_t w = width_of(t);
  // One spare slot beyond the values keeps the buffer non-empty, so data() gives a usable pointer
  // even for zero values, as in the "no rows" cases.
  Bytes out((values.size() + 1) * w, 0);
  // Copies the first w bytes of each int64. On a little-endian host these are its low bytes, so an
  // out-of-range value is truncated the way a store at that width would truncate it.
  for (size_t i = 0; i < values.size(); ++i) std::memcpy(&out[i * w], &values[i], w);
  return out;
}

// Sign-extends one stored element back to int64; any type other than the three narrow ones is read
// as a full int64.
int64_t unpack(ZarnelType t, const void* data, uint64_t i) {
  switch (t) {
    case INT8: return static_cast<const int8_t*>(data)[i];
    case INT16: return static_cast<const int16_t*>(data)[i];
    case INT32: return static_cast<const int32_t*>(data)[i];
    default: return static_cast<const int64_t*>(data)[i];
  }
}

// The element of a row written out on its own, in the width's arithmetic:
// shifts on int64 and then wrapped to the width by truncation.
int64_t wrap(ZarnelType t, int64_t x) {
  switch (t) {
    case INT8: return static_cast<int8_t>(x);
    case INT16: return static_cast<int16_t>(x);
    case INT32: return static_cast<int32_t>(x);
    default: return x;
  }
}

int64_t reference(ZarnelType t, Op op, int64_t l, int64_t r) {
  switch (op) {
    case Op::kAnd: return l & r;
    case Op::kOr: return l | r;
    case Op::kXor: return l ^ r;
    case Op::kNot: return ~l;
    // The shift runs on uint64 so that moving a set bit into or past the sign bit is defined, and
    // the result is then truncated. Example: INT8 64 << 1 gives 128, which wraps to -128.
    case Op::kShl: return wrap(t, static_cast<int64_t>(static_cast<uint64_t>(l) << r));
    case Op::kShr: return l >> r;  // l is already sign-extended from its width
  }
  return 0;
}

// The whole result record for n rows: values, validity bytes (or none),
// identity selection, flags 3, the width's type.
std::string check_result(const KernelResult& r, ZarnelType type, const std::vector<int64_t>& values,
                         const std::optional<Bytes>& validity) {
  // Each failing part is appended with a trailing "; ", so an empty string means the whole record
  // matched.
  std::string err;
  const auto n = static_cast<uint32_t>(values.size());
  if (r.type != type) err += "type " + std::to_string(r.type) + "; ";
  if (r.length != n || r.data_length != n) err += "length; ";
  // The result must be dense: flags for an identity permutation, no owned selection, and the
  // shared identity selection for n rows.
  if (r.flags != (SEL_IDENTITY | SEL_PERMUTATION) || r.owns_selection != 0 || r.selection != zarnel_identity_sel(n))
    err += "selection; ";
  if (r.trailer_1 != 0xFF) err += "trailer; ";
  // Without data the rows cannot be read, so the checks stop here.
  if (r.data == nullptr) return err + "no data";
  for (uint32_t i = 0; i < n; ++i) {
    if (unpack(type, r.data, i) != values[i]) {
      err += "row " + std::to_string(i) + ": " + std::to_string(unpack(type, r.data, i)) + " expected " +
             std::to_string(values[i]) + "; ";
      // Only the first differing row is reported.
      break;
    }
  }
  if (!validity.has_value()) {
    if (r.validity != nullptr) err += "unexpected validity; ";
  } else if (r.validity == nullptr) {
    err += "no validity; ";
  } else if (std::memcmp(r.validity, validity->data(), validity->size()) != 0) {
    err += "validity " + zt::hex(r.validity, validity->size()) + " expected " +
           zt::hex(validity->data(), validity->size());
  }
  return err;
}

struct Operand {
  std::vector<int64_t> values;
  Bytes validity;  // empty: none
};

ZarnelVector dense_view(ZarnelType t, const Bytes& data, const Operand& o) {
  // An operand with no validity bytes passes a null pointer and so adds no nulls. In "right
  // validity copied", only the right side's 0x05 reaches the result.
  return zarnel_vector_from_dense(data.data(), static_cast<uint32_t>(o.values.size()), t,
                                  o.validity.empty() ? nullptr : o.validity.data());
}

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

TEST(Bitwise, KnownResults) {
  struct Case {
    const char* name;
    ZarnelType type;
    Op op;
    Operand left, right;
    std::vector<int64_t> want;
    // nullopt expects no validity at all; a byte list expects the result's validity to begin with
    // those bytes.
    std::optional<Bytes> validity;
  } const cases[] = {
      {"shl INT64 1 by 63", INT64, Op::kShl, {{1, 5}, {}}, {{63, 0}, {}}, {kMin64, 5}, std::nullopt},
      {"shr INT64 by 63",
       INT64,
       Op::kShr,
       {{-1, kMax64, kMin64}, {}},
       {{63, 63, 1}, {}},
       {-1, 0, kMin64 / 2},
       std::nullopt},
      {"shl INT16 0x4000",
       INT16,
       Op::kShl,
       {{0x4000, 0x4000, -1}, {}},
       {{1, 2, 15}, {}},
       {-32768, 0, -32768},
       std::nullopt},
      {"shl INT8 wraps", INT8, Op::kShl, {{64, 64, 3}, {}}, {{1, 2, 0}, {}}, {-128, 0, 3}, std::nullopt},
      {"shr INT8 copies the sign", INT8, Op::kShr, {{-128, 64, -1}, {}}, {{7, 7, 3}, {}}, {-1, 0, -1}, std::nullopt},
      {"shl INT32 by 31",
       INT32,
       Op::kShl,
       {{1, 3}, {}},
       {{31, 31}, {}},
       {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()},
       std::nullopt},
      {"not INT8", INT8, Op::kNot, {{0, -128, 127}, {}}, {{}, {}}, {-1, 127, -128}, std::nullopt},
      {"not copies the validity", INT16, Op::kNot, {{0, 5}, {0xFE}}, {{}, {}}, {-1, -6}, Bytes{0xFE}},
      {"and computes null rows", INT32, Op::kAnd, {{6, 12}, {0x01}}, {{3, 10}, {}}, {2, 8}, Bytes{0x01}},
      {"or", INT64, Op::kOr, {{0x0F, kMin64}, {}}, {{0xF0, 1}, {}}, {0xFF, kMin64 + 1}, std::nullopt},
      {"xor", INT8, Op::kXor, {{-1, 0x55}, {}}, {{0x0F, 0x55}, {}}, {-16, 0}, std::nullopt},
      {"validity AND",
       INT8,
       Op::kXor,
       {{1, 2, 3, 4, 5, 6, 7, 8}, {0x0F}},
       {{0, 0, 0, 0, 0, 0, 0, 0}, {0x3C}},
       {1, 2, 3, 4, 5, 6, 7, 8},
       Bytes{0x0C}},
      {"all-valid validity kept", INT16, Op::kOr, {{1, 2, 3}, {0xFF}}, {{0, 0, 0}, {}}, {1, 2, 3}, Bytes{0xFF}},
      {"right validity copied", INT32, Op::kAnd, {{1, 2, 3}, {}}, {{-1, -1, -1}, {0x05}}, {1, 2, 3}, Bytes{0x05}},
      {"shift null rows give 0",
       INT8,
       Op::kShl,
       {{1, 1, 1, 1}, {0b0001}},
       {{2, -1, 100, 8}, {0b1101}},
       {4, 0, 0, 0},
       Bytes{0b0001}},
      {"shr null rows give 0", INT64, Op::kShr, {{-8, -8}, {}}, {{64, 1}, {0b10}}, {0, -4}, Bytes{0b10}},
      {"no rows", INT32, Op::kShl, {{}, {0xFF}}, {{}, {}}, {}, Bytes{0x00}},
      {"no rows, no validity", INT8, Op::kAnd, {{}, {}}, {{}, {}}, {}, std::nullopt},
  };
  // Worked cases: "validity AND" expects 0x0F & 0x3C = 0x0C. "no rows" expects the left's 0xFF
  // masked to 0x00, since no row lies in it. "shift null rows give 0" ANDs 0b0001 with 0b1101 to
  // 0b0001, so counts -1, 100 and 8 on null rows raise nothing and those rows are 0.
  for (const Case& c : cases) {
    const Bytes l = pack(c.type, c.left.values);
    const Bytes r = pack(c.type, c.right.values);
    const ZarnelVector left = dense_view(c.type, l, c.left);
    // For not, the right operand is the left itself, so the unused argument matches in shape and
    // length.
    const ZarnelVector right = c.op == Op::kNot ? left : dense_view(c.type, r, c.right);
    const KernelResult result = call(c.op, left, right);
    EXPECT_EQ(check_result(result, c.type, c.want, c.validity), "") << c.name;
  }
}

// A constant right operand combines its one value with every left row; the
// result is dense whatever the operands' shape and type field.
TEST(Bitwise, ConstantOperandAndStampedType) {
  const int32_t left[4] = {1, 2, 3, 4};
  const int32_t count = 2;
  const ZarnelVector l = zarnel_vector_from_dense(left, 4, INT32, nullptr);
  // A constant of length 4 stores the single count 2, so every row shifts by 2: 1, 2, 3, 4 become
  // 4, 8, 12, 16.
  ZarnelVector r = zarnel_vector_from_constant(&count, 4, INT32, nullptr);
  const KernelResult result = zarnel::kernel_table()[INT32].shl(l, r);
  EXPECT_EQ(check_result(result, INT32, {4, 8, 12, 16}, std::nullopt), "");
  r.type = INT32_T30;  // the type field is not read
  // Called directly as the INT32 instance; the result's type comes from the template argument, not
  // from either operand.
  const KernelResult stamped = zarnel::bitwise_shl<INT32>(l, r);
  EXPECT_EQ(stamped.type, INT32);
}

TEST(Bitwise, Errors) {
  namespace at = zarnel::alloc_testing;
  struct Case {
    const char* name;
    ZarnelType type;
    Op op;
    Operand left, right;
    const char* message;
  } const cases[] = {
      {"xor 3 and 4 rows", INT16, Op::kXor, {{1, 2, 3}, {}}, {{1, 2, 3, 4}, {}}, "bi_xor_tmpl: length mismatch"},
      {"and", INT8, Op::kAnd, {{1}, {}}, {{}, {}}, "bi_and_tmpl: length mismatch"},
      {"or", INT64, Op::kOr, {{}, {}}, {{1}, {}}, "bi_or_tmpl: length mismatch"},
      {"shl lengths", INT32, Op::kShl, {{1, 2}, {}}, {{1}, {}}, "bitwise_shl: length mismatch"},
      {"shr lengths", INT8, Op::kShr, {{1, 2}, {}}, {{1}, {}}, "bitwise_shr: length mismatch"},
      {"shl INT8 by 8", INT8, Op::kShl, {{1}, {}}, {{8}, {}}, "bitwise_shl: shift count out of range"},
      {"shl INT8 by -1", INT8, Op::kShl, {{1}, {}}, {{-1}, {}}, "bitwise_shl: shift count out of range"},
      {"shl INT64 by 64", INT64, Op::kShl, {{1}, {}}, {{64}, {}}, "bitwise_shl: shift count out of range"},
      {"shr INT16 by 16", INT16, Op::kShr, {{1}, {}}, {{16}, {}}, "bitwise_shr: shift count out of range"},
      {"shr INT32 by 32 on a valid row",
       INT32,
       Op::kShr,
       {{1, 1, 1}, {0b110}},
       {{40, 0, 32}, {0b111}},
       "bitwise_shr: shift count out of range"},
      {"shr INT64 by min", INT64, Op::kShr, {{1}, {}}, {{kMin64}, {}}, "bitwise_shr: shift count out of range"},
  };
  // In "shr INT32 by 32 on a valid row" the validities AND to 0b110. Row 0's count 40 is null and
  // passed over, row 1's count 0 is legal, and row 2's valid 32 raises the error.
  for (const Case& c : cases) {
    const Bytes l = pack(c.type, c.left.values);
    const Bytes r = pack(c.type, c.right.values);
    const int64_t live = at::live_blocks();
    // Length errors arm the allocator to refuse its first request; refused() staying 0 then shows
    // that no allocation was attempted. Shift-count errors are not armed, and for them the
    // live-block count alone shows that everything allocated was released.
    const bool lengths = std::string(c.message).find("length") != std::string::npos;
    if (lengths) at::fail_after(0);  // refused before anything is allocated
    try {
      (void)call(c.op, dense_view(c.type, l, c.left), dense_view(c.type, r, c.right));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(at::refused(), 0) << c.name;
    at::disarm();
    // Every block the kernel allocated must already be freed by the time the exception arrives.
    EXPECT_EQ(at::live_blocks(), live) << c.name;
  }
}

TEST(Bitwise, RefusesOversizedVectors) {
  const int64_t value = 0;
  for (ZarnelType t : {INT8, INT64}) {
    // One stored value whose row count exceeds 2147483648; the kernel must refuse it from the
    // length alone.
    const ZarnelVector v = zt::oversized_constant(&value, t);
    for (Op op : kOps) {
      // The kernel name each message starts with: and, or and xor report under their bi_..._tmpl
      // names.
      const std::string kernel = op == Op::kAnd   ? "bi_and_tmpl"
                                 : op == Op::kOr  ? "bi_or_tmpl"
                                 : op == Op::kXor ? "bi_xor_tmpl"
                                 : op == Op::kNot ? "bitwise_not"
                                 : op == Op::kShl ? "bitwise_shl"
                                                  : "bitwise_shr";
      // Both operands are the oversized vector, so the unary and the binary kernels all meet it as
      // the left operand.
      EXPECT_EQ(
          zt::check_refuses_before_allocating([&] { return call(op, v, v); }, kernel + ": row count above 2147483648"),
          "")
          << t << " " << op_name(op);
    }
  }
}

// Every presentation of two operands gives the rows a naive loop gives:
// values from what each row's selection entry names (null rows too, except
// that a shift's null row is 0), validity byte for byte.
template <ZarnelType T>
void check_shapes() {
  // Seeded with the type's value, so each width draws its own repeatable cases.
  std::mt19937_64 rng(T);
  const int64_t w = 8 * width_of(T);
  // lo is the width's minimum. Computing 1 << 63 would overflow int64, so INT64 takes the limit
  // directly. For INT8, lo = -128 and ~lo = 127.
  const int64_t lo = w == 64 ? kMin64 : -(int64_t{1} << (w - 1));
  const std::vector<int64_t> values = {lo, lo + 1, -1, 0, 1, 0x55, ~(lo)};
  // Shift counts stay within [0, w), so no case raises the out-of-range error; for INT8, w / 2 is
  // 4.
  const std::vector<int64_t> counts = {0, 1, 3, w / 2, w - 1};
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto left_cases = zt::operand_cases(n, static_cast<uint32_t>(values.size()), rng);
    const auto right_cases = zt::operand_cases(n, static_cast<uint32_t>(counts.size()), rng);
    for (size_t k = 0; k < left_cases.size(); ++k) {
      const zt::OperandCase& lc = left_cases[k];
      // Each left case meets one right case, chosen as (k * 3 + 1) modulo the count, which varies
      // the pairing without a full cross product. With five right cases, k = 0 to 4 take 1, 4, 2,
      // 0, 3.
      const zt::OperandCase& rc = right_cases[(k * 3 + 1) % right_cases.size()];
      for (const zt::Layout& ll : lc.layouts) {
        for (const zt::Layout& rl : rc.layouts) {
          std::vector<int64_t> lphys, rphys;
          // A layout's physical list holds indices into the pools; lphys and rphys are the values
          // that layout actually stores.
          for (uint32_t p : ll.physical) lphys.push_back(values[p]);
          for (uint32_t p : rl.physical) rphys.push_back(counts[p]);
          const Bytes ldata = pack(T, lphys);
          const Bytes rdata = pack(T, rphys);
          const ZarnelVector left = ll.view(ldata.data(), T);
          const ZarnelVector right = rl.view(rdata.data(), T);
          for (Op op : kOps) {
            const bool one = op == Op::kNot;
            std::vector<int64_t> want(n);
            for (uint32_t i = 0; i < n; ++i) {
              // Row i's operands are the stored values its selection entries name, whether or not
              // the row is valid.
              const int64_t l = lphys[ll.selection[i]];
              const int64_t r = rphys[rl.selection[i]];
              const bool valid = lc.rows.valid[i] && (one || rc.rows.valid[i]);
              // The non-shift kernels compute null rows like valid ones, while shifts give 0
              // there.
              want[i] = (op == Op::kShl || op == Op::kShr) && !valid ? 0 : wrap(T, reference(T, op, l, r));
            }
            std::optional<Bytes> validity;
            const uint64_t bytes = (n + 7) / 8;
            const uint8_t* lv = left.validity;
            const uint8_t* rv = one ? nullptr : right.validity;
            if (lv != nullptr || rv != nullptr) {
              // At least one zeroed byte is kept, so a zero-row result is checked against 0x00.
              validity = Bytes(bytes == 0 ? 1 : bytes, 0);
              // Byte-wise AND of the raw validities, with an absent side counting as all ones.
              for (uint64_t b = 0; b < bytes; ++b) {
                (*validity)[b] = static_cast<uint8_t>((lv != nullptr ? lv[b] : 0xFF) & (rv != nullptr ? rv[b] : 0xFF));
              }
            }
            EXPECT_EQ(check_result(call(op, left, right), T, want, validity), "")
                << T << " " << op_name(op) << " " << lc.name() << " " << ll.name() << " / " << rc.name() << " "
                << rl.name();
          }
        }
      }
    }
  }
}

TEST(Bitwise, ShapesGiveTheReferenceRows) {
  check_shapes<INT8>();
  check_shapes<INT16>();
  check_shapes<INT32>();
  check_shapes<INT64>();
}

TEST(Bitwise, AllocationFailuresLeaveNothing) {
  // some_nulls gives a validity with null rows among the 100 rows.
  const std::vector<int64_t> values(100, 3);
  const Bytes validity = zt::bitmap(zt::some_nulls(100));
  const ZarnelVector with = zarnel_vector_from_dense(values.data(), 100, INT64, validity.data());
  const ZarnelVector without = zarnel_vector_from_dense(values.data(), 100, INT64, nullptr);
  struct Case {
    Op op;
    const ZarnelVector* left;
    const ZarnelVector* right;
    int64_t allocations;
  } const cases[] = {{Op::kAnd, &with, &without, 2},
                     {Op::kXor, &without, &without, 1},
                     {Op::kNot, &with, &with, 2},
                     {Op::kShl, &with, &with, 2},
                     {Op::kShr, &without, &without, 1}};
  // Expected counts: one block for the values, plus one for validity when an operand the kernel
  // reads carries one. not reads only its left operand.
  for (const Case& c : cases) {
    const auto report = zt::sweep_allocation_failures([&] { return call(c.op, *c.left, *c.right); });
    EXPECT_EQ(report.error, "") << op_name(c.op);
    EXPECT_EQ(report.allocations, c.allocations) << op_name(c.op);
  }
}

// Slots 35 to 40 belong to the four signed widths only.
TEST(Bitwise, TableSlots) {
  for (ZarnelType t : {INT8, INT16, INT32, INT64}) {
    const zarnel::TypeKernels& k = zarnel::kernel_table()[t];
    // Each of the four signed widths fills all six slots.
    EXPECT_TRUE(k.bit_and && k.bit_or && k.bit_xor && k.bit_not && k.shl && k.shr) << t;
  }
  // Every other listed type, the suffixed integers included, has all six slots empty.
  for (ZarnelType t : {INT32_T30, INT32_T41, INT64_T5, INT64_T40, INT64_T42, UINT8, UINT64, FLOAT64, BOOL}) {
    const zarnel::TypeKernels& k = zarnel::kernel_table()[t];
    EXPECT_FALSE(k.bit_and || k.bit_or || k.bit_xor || k.bit_not || k.shl || k.shr) << t;
  }
}

}  // namespace
}  // namespace bitwise_test
