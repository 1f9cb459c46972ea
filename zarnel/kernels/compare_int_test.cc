/*
 * Tests the compare kernels against comparisons written out row by row. Random operand cases from
 * the shared support give each set of logical rows in several physical layouts. Every layout of
 * every case, under every operator code and a set of boundary scalars, must produce the expected
 * bitmap and validity, as judged by check_bool_result. Further tests pin single known answers,
 * where an all-valid validity goes, null rows that must stay unread, the byte map's size, errors
 * raised before any allocation, the row limit, and cleanup after allocation failures.
 */
#include "zarnel/kernels/compare_int.h"

#include <gtest/gtest.h>

#include <functional>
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

namespace compare_int_test {
namespace {

namespace zt = zarnel::testing;
using zt::check_bool_result;
using zt::clean_block;
using Bytes = std::vector<uint8_t>;

// Every code the kernels distinguish, and two that act as LE.
constexpr uint32_t kOpCodes[] = {0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF};

// The test of an operator code, written out independently of the kernels.
template <class A>
bool holds(uint32_t code, A a, A b) {
  switch (code) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a > b;
    case 3: return a >= b;
    case 4: return a < b;
    default: return a <= b;
  }
}

KernelResult call_scalar(const ZarnelVector& v, int64_t scalar, uint32_t code) {
  // Goes through the table slot of v's type, as a caller would. The code is cast unchecked, so
  // codes above 4 reach the kernels' LE case.
  return zarnel::kernel_table()[v.type].compare_scalar(v, scalar, static_cast<CompareOp>(code));
}

KernelResult call_vector(const ZarnelVector& l, const ZarnelVector& r, uint32_t code) {
  return zarnel::kernel_table()[l.type].compare_vector(l, r, static_cast<CompareOp>(code));
}

// Interesting values of C: both ends, their neighbours, around zero.
template <class C>
std::vector<C> pool_of() {
  using L = std::numeric_limits<C>;
  // For an unsigned C, -1 wraps to the maximum and min + 1 is 1, so the pool repeats values; the
  // duplicates do no harm.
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

using zt::kept_validity;

using zt::ptr;

// Each row of every presentation compared with each scalar under each code,
// against the row-by-row answer on the logical rows.
template <ZarnelType T>
void scalar_shapes_match_rows() {
  using C = zarnel::physical_t<T>;
  using L = std::numeric_limits<C>;
  const std::vector<C> pool = pool_of<C>();
  // The scalars sit on and just past the type's ends, which is where widening matters. For INT8,
  // -129 and 128 lie outside every value, and 255 must not equal the byte 0xFF read as -1.
  const int64_t scalars[] = {std::numeric_limits<int64_t>::min(),
                             int64_t{L::min()} - 1,
                             int64_t{L::min()},
                             0,
                             7,
                             int64_t{L::max()},
                             int64_t{L::max()} + 1,
                             255};
  // Seeded by the type, so every run draws the same cases.
  std::mt19937_64 rng(T);
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng)) {
      std::vector<std::vector<C>> data;
      // Each layout gets its own physical values, kept alive here while the views point into them.
      for (const zt::Layout& layout : operand.layouts) data.push_back(zt::layout_values(layout, pool));
      for (int64_t scalar : scalars) {
        for (uint32_t code : kOpCodes) {
          std::vector<bool> bits(n);
          for (uint32_t r = 0; r < n; ++r) {
            // The expectation comes from the logical rows alone: a row is set when it is valid and
            // the comparison holds, computed in int64 as the kernel widens.
            bits[r] = operand.rows.valid[r] && holds<int64_t>(code, pool[operand.rows.value[r]], scalar);
          }
          const Bytes want = clean_block(bits);
          for (size_t i = 0; i < operand.layouts.size(); ++i) {
            const ZarnelVector v = operand.layouts[i].view(data[i].data(), T);
            const KernelResult r = call_scalar(v, scalar, code);
            // The expected validity is v's own, as kept_validity presents it.
            ASSERT_EQ(check_bool_result(r, n, want, ptr(kept_validity(v))), "")
                << "type " << T << ", " << operand.name() << ", " << operand.layouts[i].name() << ", scalar " << scalar
                << ", code " << code;
          }
        }
      }
    }
  }
}

TEST(CompareNarrowScalar, ShapesMatchRowLoop) {
  scalar_shapes_match_rows<INT8>();
  scalar_shapes_match_rows<INT16>();
  scalar_shapes_match_rows<INT32>();
  scalar_shapes_match_rows<UINT8>();
  scalar_shapes_match_rows<UINT16>();
  scalar_shapes_match_rows<UINT32>();
}

// Every pair of operand presentations of one row count under each code.
template <class C, class Call>
void vector_shapes_match_rows(ZarnelType type, const std::vector<C>& pool, bool mask_last, Call&& call) {
  // Adding 100 to the seed keeps these cases apart from the scalar tests' cases.
  std::mt19937_64 rng(type + 100);
  for (uint32_t n : zt::kShapeRowCounts) {
    const auto cases = zt::operand_cases(n, static_cast<uint32_t>(pool.size()), rng);
    std::vector<std::vector<std::vector<C>>> data(cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
      for (const zt::Layout& layout : cases[c].layouts) data[c].push_back(zt::layout_values(layout, pool));
    }
    for (size_t a = 0; a < cases.size(); ++a) {
      for (size_t b = 0; b < cases.size(); ++b) {
        const zt::LogicalRows& left = cases[a].rows;
        const zt::LogicalRows& right = cases[b].rows;
        for (uint32_t code : kOpCodes) {
          std::vector<bool> bits(n);
          for (uint32_t r = 0; r < n; ++r) {
            // Here holds compares in C itself, at the type's width and signedness, unlike the
            // widened scalar test.
            bits[r] = left.valid[r] && right.valid[r] && holds(code, pool[left.value[r]], pool[right.value[r]]);
          }
          const Bytes want = clean_block(bits);
          for (size_t i = 0; i < cases[a].layouts.size(); ++i) {
            const ZarnelVector l = cases[a].layouts[i].view(data[a][i].data(), type);
            for (size_t j = 0; j < cases[b].layouts.size(); ++j) {
              const ZarnelVector r = cases[b].layouts[j].view(data[b][j].data(), type);
              // mask_last picks the masked form of the combined validity: false for the narrow
              // kernels, true for UINT64.
              std::optional<Bytes> validity = zt::expected_validity_and(l, r, mask_last);
              // Two constants: the combined validity reaches the result as
              // the masked copy that bool_result_constant keeps.
              if (validity && l.data_length == 1 && r.data_length == 1) validity = zt::masked_copy(validity->data(), n);
              // The kernel is reached through the function the caller passes in, which for these
              // tests is the table slot.
              const KernelResult result = call(l, r, code);
              ASSERT_EQ(check_bool_result(result, n, want, ptr(validity)), "")
                  << "type " << type << ", left " << cases[a].name() << ", " << cases[a].layouts[i].name() << ", right "
                  << cases[b].name() << ", " << cases[b].layouts[j].name() << ", code " << code;
            }
          }
        }
      }
    }
  }
}

template <ZarnelType T>
void narrow_vector_shapes() {
  vector_shapes_match_rows(T, pool_of<zarnel::physical_t<T>>(), false, call_vector);
}

TEST(CompareNarrowVector, ShapesMatchRowLoop) {
  narrow_vector_shapes<INT8>();
  narrow_vector_shapes<INT16>();
  narrow_vector_shapes<INT32>();
  narrow_vector_shapes<UINT8>();
  narrow_vector_shapes<UINT16>();
  narrow_vector_shapes<UINT32>();
}

// UINT64 values on both sides of 2^63, where signed and unsigned order differ, plus the two
// largest values.
const std::vector<uint64_t> kU64Pool = {0,           1, 2, 7, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, ~uint64_t{1},
                                        ~uint64_t{0}};

TEST(CompareU64, VectorShapesMatchRowLoop) { vector_shapes_match_rows(UINT64, kU64Pool, true, call_vector); }

TEST(CompareU64, ScalarShapesMatchRowLoop) {
  const uint64_t scalars[] = {0, 1, 7, uint64_t{1} << 63, ~uint64_t{1}, ~uint64_t{0}};
  std::mt19937_64 rng(107);
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, static_cast<uint32_t>(kU64Pool.size()), rng)) {
      for (const zt::Layout& layout : operand.layouts) {
        const std::vector<uint64_t> data = zt::layout_values(layout, kU64Pool);
        const ZarnelVector v = layout.view(data.data(), UINT64);
        for (uint64_t scalar : scalars) {
          for (uint32_t code : kOpCodes) {
            std::vector<bool> bits(n);
            for (uint32_t r = 0; r < n; ++r) {
              bits[r] = operand.rows.valid[r] && holds(code, kU64Pool[operand.rows.value[r]], scalar);
            }
            // Through the table's entry (signed bits) and under its own name.
            const KernelResult entry = call_scalar(v, static_cast<int64_t>(scalar), code);
            ASSERT_EQ(check_bool_result(entry, n, clean_block(bits), ptr(kept_validity(v))), "")
                << operand.name() << ", " << layout.name() << ", scalar " << scalar << ", code " << code;
            // The same expectation must hold when the unsigned scalar goes to u64_compare_scalar
            // directly.
            const KernelResult own = zarnel::u64_compare_scalar(v, scalar, static_cast<CompareOp>(code));
            ASSERT_EQ(check_bool_result(own, n, clean_block(bits), ptr(kept_validity(v))), "");
          }
        }
      }
    }
  }
}

TEST(CompareBool, ScalarShapesMatchRowLoop) {
  const std::vector<bool> pool = {false, true};
  std::mt19937_64 rng(50);
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, 2, rng)) {
      for (const zt::Layout& layout : operand.layouts) {
        std::vector<bool> physical;
        for (uint32_t p : layout.physical) physical.push_back(pool[p]);
        // The physical BOOL values are packed as bits, the form the kernel reads.
        const Bytes data = zt::bitmap(physical);
        const ZarnelVector v = layout.view(data.data(), BOOL);
        // Rebuilt: absent unless some row is null.
        std::optional<Bytes> validity;
        bool any_null = false;
        for (bool valid : operand.rows.valid) any_null = any_null || !valid;
        // An input validity in which every row is valid must be dropped; with no input validity
        // there is nothing to rebuild.
        if (v.validity != nullptr && any_null) validity = clean_block(operand.rows.valid);
        for (int64_t m : {0, 1}) {
          for (uint32_t code : kOpCodes) {
            std::vector<bool> bits(n);
            for (uint32_t r = 0; r < n; ++r) {
              // false orders below true, as it does in holds<bool>.
              bits[r] = operand.rows.valid[r] && holds<bool>(code, pool[operand.rows.value[r]], m == 1);
            }
            ASSERT_EQ(check_bool_result(call_scalar(v, m, code), n, clean_block(bits), ptr(validity)), "")
                << operand.name() << ", " << layout.name() << ", scalar " << m << ", code " << code;
          }
        }
      }
    }
  }
}

// Known answers, one row each, valid: the widening and signedness rules.
TEST(CompareInt, KnownAnswers) {
  struct ScalarCase {
    const char* name;
    ZarnelType type;
    uint64_t value;  // the stored bits, low bytes used
    int64_t scalar;
    uint32_t code;
    bool bit;
  };
  const ScalarCase scalar_cases[] = {
      {"INT8 -1 EQ 255: the scalar is not narrowed", INT8, 0xFF, 255, 0, false},
      {"UINT8 255 GT -1", UINT8, 0xFF, -1, 2, true},
      {"UINT32 largest EQ -1", UINT32, 0xFFFFFFFF, -1, 0, false},
      {"INT8 127 GE 128", INT8, 0x7F, 128, 3, false},
      {"INT8 -128 NE 128", INT8, 0x80, 128, 1, true},
      {"INT16 -32768 GT -32769", INT16, 0x8000, -32769, 2, true},
      {"UINT16 65535 LT 65536", UINT16, 0xFFFF, 65536, 4, true},
      {"INT32 -1 LE code 200 -1", INT32, 0xFFFFFFFF, -1, 200, true},
      {"UINT64 2^63 GT 1", UINT64, uint64_t{1} << 63, 1, 2, true},
      {"UINT64 2^63 GT -1", UINT64, uint64_t{1} << 63, -1, 2, false},
      {"UINT64 2^63 LE -1", UINT64, uint64_t{1} << 63, -1, 5, true},
      {"BOOL true GE 0", BOOL, 1, 0, 3, true},
      {"BOOL false GE 0", BOOL, 0, 0, 3, true},
      {"BOOL true GT 1", BOOL, 1, 1, 2, false},
      {"BOOL false LT 1", BOOL, 0, 1, 4, true},
  };
  // Code 200 in the INT32 case and code 5 in the UINT64 case both act as LE. UINT64 2^63 GT -1 is
  // false because the scalar -1 becomes 2^64 - 1.
  for (const ScalarCase& c : scalar_cases) {
    // One row, read from the low bytes of value at the type's width.
    const ZarnelVector v = zarnel_vector_from_dense(&c.value, 1, c.type, nullptr);
    // Bit 0 of the result's first byte is row 0's outcome.
    EXPECT_EQ(static_cast<const uint8_t*>(call_scalar(v, c.scalar, c.code).data)[0], c.bit ? 1 : 0) << c.name;
  }
  struct VectorCase {
    const char* name;
    ZarnelType type;
    uint64_t left, right;
    uint32_t code;
    bool bit;
  };
  const VectorCase vector_cases[] = {
      {"INT8 -1 LT 1", INT8, 0xFF, 1, 4, true},
      {"UINT8 255 LT 1", UINT8, 0xFF, 1, 4, false},
      {"UINT32 2^31 GT 1", UINT32, 0x80000000, 1, 2, true},
      {"INT32 -2^31 GT 1", INT32, 0x80000000, 1, 2, false},
      {"INT16 -1 GE -2", INT16, 0xFFFF, 0xFFFE, 3, true},
      {"UINT64 2^64-1 LT 0", UINT64, ~uint64_t{0}, 0, 4, false},
      {"code 6 is LE", UINT16, 5, 5, 6, true},
  };
  for (const VectorCase& c : vector_cases) {
    const ZarnelVector l = zarnel_vector_from_dense(&c.left, 1, c.type, nullptr);
    // The right operand dense over two rows' worth, so no constant shortcut.
    const uint64_t right[2] = {c.right, c.right};
    const uint32_t sel[2] = {0, 1};
    // Fields in order: data, selection, data_length 2, length 1, no validity, type, flags 0.
    const ZarnelVector r{right, sel, 2, 1, nullptr, c.type, 0};
    EXPECT_EQ(static_cast<const uint8_t*>(call_vector(l, r, c.code).data)[0], c.bit ? 1 : 0) << c.name;
  }
}

// A BOOL vector reads bit selection[r] of its data.
TEST(CompareBool, ReadsBitsThroughSelection) {
  const uint8_t data[] = {0x20, 0x02};  // bits 5 and 9 set, 0 clear
  // Rows 0 to 3 read bits 5, 5, 0 and 9, which gives 1, 1, 0, 1 under EQ 1.
  const uint32_t sel[] = {5, 5, 0, 9};
  const ZarnelVector v{data, sel, 16, 4, nullptr, BOOL, 0};
  EXPECT_EQ(check_bool_result(zarnel::bool_compare_scalar(v, 1, CompareOp::EQ), 4, clean_block({1, 1, 0, 1}), nullptr),
            "");
}

// Where the validity of an all-valid input goes, kernel by kernel.
TEST(CompareInt, AllValidValidity) {
  const uint64_t values[] = {1, 2, 3};
  const Bytes all_valid = {0x07};
  // The kept validity is expected as eight bytes: 0x07, then zeros.
  const Bytes kept = {0x07, 0, 0, 0, 0, 0, 0, 0};
  const ZarnelVector u64 = zarnel_vector_from_dense(values, 3, UINT64, all_valid.data());
  // UINT64 keeps the all-valid validity, whereas BOOL below rebuilds it and drops it.
  EXPECT_EQ(check_bool_result(zarnel::u64_compare_scalar(u64, 2, CompareOp::GE), 3, clean_block({0, 1, 1}), &kept), "");
  const uint8_t bools = 0x05;
  const ZarnelVector b = zarnel_vector_from_dense(&bools, 3, BOOL, all_valid.data());
  EXPECT_EQ(check_bool_result(zarnel::bool_compare_scalar(b, 1, CompareOp::EQ), 3, clean_block({1, 0, 1}), nullptr),
            "");
  const ZarnelVector none = zarnel_vector_from_dense(&bools, 0, BOOL, all_valid.data());
  // With no rows, BOOL's rebuilt validity is dropped as well, and the bits are eight zero bytes.
  EXPECT_EQ(check_bool_result(zarnel::bool_compare_scalar(none, 1, CompareOp::EQ), 0, Bytes(8, 0), nullptr), "");
  // Two narrow constants with n = 0 and one validity: an 8-byte zero copy.
  const int8_t one = 1;
  const ZarnelVector l = zarnel_vector_from_constant(&one, 0, INT8, all_valid.data());
  const ZarnelVector r = zarnel_vector_from_constant(&one, 0, INT8, nullptr);
  const Bytes zeros(8, 0);
  EXPECT_EQ(check_bool_result(zarnel::fi_compare_vector<INT8>(l, r, CompareOp::EQ), 0, zeros, &zeros), "");
  // UINT64 of two vectors, no rows: the one validity is an 8-byte zero copy.
  const ZarnelVector ul = zarnel_vector_from_dense(values, 0, UINT64, all_valid.data());
  const ZarnelVector ur = zarnel_vector_from_dense(values, 0, UINT64, nullptr);
  EXPECT_EQ(check_bool_result(zarnel::u64_compare_vector(ul, ur, CompareOp::EQ), 0, zeros, &zeros), "");
  // When neither side has a validity, the result has none.
  EXPECT_EQ(check_bool_result(zarnel::u64_compare_vector(ur, ur, CompareOp::EQ), 0, zeros, nullptr), "");
}

// Null rows whose selection entry points far outside the values: the tail
// rows of the narrow kernels and every row of the UINT64 and BOOL kernels
// skip them unread.
TEST(CompareInt, NullRowsNotReadWhereSkipped) {
  // kFar lies far beyond the 16 stored values, so the null rows that carry it must be skipped
  // unread.
  constexpr uint32_t kFar = 1u << 30;
  const uint64_t values[16] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  const int8_t narrow[16] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  // 13 rows: rows 9 and 12 null, in the tail.
  const uint32_t narrow_sel[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, kFar, 10, 11, kFar};
  // 0x0D marks rows 8, 10 and 11 of the second byte as valid. Rows 9 and 12 are null and lie in
  // the tail after the full group of rows 0 to 7.
  const Bytes validity = {0xFF, 0x0D};
  const Bytes kept = {0xFF, 0x0D, 0, 0, 0, 0, 0, 0};
  const ZarnelVector i8{narrow, narrow_sel, 16, 13, validity.data(), INT8, 0};
  // Every valid row holds 5, so EQ 5 sets exactly the valid rows' bits, and the expected bits
  // equal the kept validity.
  EXPECT_EQ(check_bool_result(zarnel::fi_compare_scalar<INT8>(i8, 5, CompareOp::EQ), 13, kept, &kept), "");
  const ZarnelVector i8_dense{narrow, zarnel_identity_sel(13), 16, 13, nullptr, INT8, 0};
  EXPECT_EQ(check_bool_result(zarnel::fi_compare_vector<INT8>(i8, i8_dense, CompareOp::LE), 13, kept, &kept), "");

  // Rows 1 and 12 null, one inside the first byte.
  const uint32_t wide_sel[13] = {0, kFar, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kFar};
  // 0xFD nulls row 1 inside the first full group; 0x0F keeps rows 8 to 11 valid and nulls row 12.
  const Bytes wide_validity = {0xFD, 0x0F};
  const Bytes wide_kept = {0xFD, 0x0F, 0, 0, 0, 0, 0, 0};
  const ZarnelVector u64{values, wide_sel, 16, 13, wide_validity.data(), UINT64, 0};
  EXPECT_EQ(check_bool_result(zarnel::u64_compare_scalar(u64, 5, CompareOp::EQ), 13, wide_kept, &wide_kept), "");
  const ZarnelVector u64_dense = zarnel_vector_from_dense(values, 13, UINT64, nullptr);
  EXPECT_EQ(check_bool_result(zarnel::u64_compare_vector(u64, u64_dense, CompareOp::EQ), 13, wide_kept, &wide_kept),
            "");
  // The BOOL view reads the same bytes as bits. The first value's low byte 0x05 sets bits 0 and 2,
  // so only rows 0 and 2 hold true.
  const ZarnelVector b{values, wide_sel, 128, 13, wide_validity.data(), BOOL, 0};
  EXPECT_EQ(check_bool_result(zarnel::bool_compare_scalar(b, 1, CompareOp::EQ), 13,
                              clean_block({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), &wide_kept),
            "");
}

// The byte map of a dictionary is exactly one byte per physical value.
TEST(CompareNarrowScalar, DictionaryByteMapSize) {
  std::vector<int16_t> values(1000, 3);
  std::vector<uint32_t> sel(4000);
  // The 4000 rows index 1000 physical values, each used four times.
  for (uint32_t i = 0; i < 4000; ++i) sel[i] = i % 1000;
  const ZarnelVector v{values.data(), sel.data(), 1000, 4000, nullptr, INT16, 0};
  zarnel_identity_sel(4000);  // grown outside the watched calls
  // Refusing blocks above 999 bytes stops the 1000-byte map, so the call throws bad_alloc.
  zarnel::alloc_testing::fail_above(999);
  EXPECT_THROW(zarnel::fi_compare_scalar<INT16>(v, 3, CompareOp::EQ), std::bad_alloc);
  zarnel::alloc_testing::disarm();
  // A limit of 1000 lets every allocation through, so no block on this path exceeds one byte per
  // physical value.
  zarnel::alloc_testing::fail_above(1000);
  const KernelResult r = zarnel::fi_compare_scalar<INT16>(v, 3, CompareOp::EQ);
  EXPECT_EQ(zarnel::alloc_testing::refused(), 0);
  zarnel::alloc_testing::disarm();
  // 4000 rows fill 500 bytes with ones, and the bitmap is expected padded to 504 bytes with zeros.
  Bytes all_true(504, 0);
  std::fill(all_true.begin(), all_true.begin() + 500, 0xFF);
  EXPECT_EQ(check_bool_result(r, 4000, all_true, nullptr), "");
}

TEST(CompareInt, ErrorMessages) {
  const int32_t v32[4] = {1, 2, 3, 4};
  const uint64_t v64[4] = {1, 2, 3, 4};
  const uint8_t bools = 0x0F;
  const ZarnelVector i32_3 = zarnel_vector_from_dense(v32, 3, INT32, nullptr);
  const ZarnelVector i32_4 = zarnel_vector_from_dense(v32, 4, INT32, nullptr);
  const ZarnelVector c32_3 = zarnel_vector_from_constant(v32, 3, INT32, nullptr);
  const ZarnelVector c32_4 = zarnel_vector_from_constant(v32, 4, INT32, nullptr);
  const ZarnelVector u64_3 = zarnel_vector_from_dense(v64, 3, UINT64, nullptr);
  const ZarnelVector u64_4 = zarnel_vector_from_dense(v64, 4, UINT64, nullptr);
  const ZarnelVector b0 = zarnel_vector_from_dense(&bools, 0, BOOL, nullptr);
  const ZarnelVector b4 = zarnel_vector_from_dense(&bools, 4, BOOL, nullptr);
  const std::string bool_message =
      "bool_compare_scalar: BOOL column requires a boolean literal (scalar must be 0 or 1)";
  struct Case {
    const char* name;
    std::function<KernelResult()> run;
    std::string message;
  };
  const Case cases[] = {
      {"narrow lengths 3 and 4", [&] { return call_vector(i32_3, i32_4, 0); },
       "fi_compare_vector: operand lengths must match"},
      {"narrow lengths 4 and 3, LE", [&] { return call_vector(i32_4, i32_3, 9); },
       "fi_compare_vector: operand lengths must match"},
      {"narrow constants of lengths 3 and 4", [&] { return call_vector(c32_3, c32_4, 2); },
       "fi_compare_vector: operand lengths must match"},
      {"UINT64 lengths 3 and 4", [&] { return call_vector(u64_3, u64_4, 4); },
       "u64_compare_vector: operand lengths must match"},
      {"BOOL scalar 2, no rows", [&] { return call_scalar(b0, 2, 0); }, bool_message},
      {"BOOL scalar -1", [&] { return call_scalar(b4, -1, 5); }, bool_message},
      {"BOOL scalar 2^32", [&] { return call_scalar(b4, int64_t{1} << 32, 1); }, bool_message},
  };
  // The BOOL cases show that the scalar is checked before the row count (the no-rows case) and on
  // its full 64 bits (2^32 and -1); code 9 shows that lengths are checked whatever the operator.
  for (const Case& c : cases) {
    const int64_t live = zarnel::alloc_testing::live_blocks();
    zarnel::alloc_testing::fail_after(0);  // nothing may be allocated first
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // refused() staying 0 shows that no allocation was even attempted before the throw.
    EXPECT_EQ(zarnel::alloc_testing::refused(), 0) << c.name;
    zarnel::alloc_testing::disarm();
    EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live) << c.name;
  }
}

// 2^31 + 8 rows are refused before anything is allocated; a constant view
// needs no buffer of that size.
TEST(CompareInt, RowCountLimit) {
  const uint64_t value = 1;
  struct Case {
    ZarnelType type;
    bool vector;
    std::string kernel;
  };
  const Case cases[] = {
      {INT8, false, "fi_compare_scalar"},    {UINT32, false, "fi_compare_scalar"}, {INT16, true, "fi_compare_vector"},
      {UINT64, false, "u64_compare_scalar"}, {UINT64, true, "u64_compare_vector"}, {BOOL, false, "bool_compare_scalar"},
  };
  for (const Case& c : cases) {
    // A constant needs one stored value however many rows it claims.
    const ZarnelVector v = zt::oversized_constant(&value, c.type);
    const std::string error =
        zt::check_refuses_before_allocating([&] { return c.vector ? call_vector(v, v, 0) : call_scalar(v, 1, 0); },
                                            c.kernel + ": row count above 2147483648");
    EXPECT_EQ(error, "") << c.kernel << " type " << c.type;
  }
}

// Each path with the k-th allocation failing: std::bad_alloc, nothing left.
TEST(CompareInt, AllocationFailures) {
  const uint32_t values[8] = {1, 9, 3, 9, 5, 9, 7, 9};
  const uint64_t wide[8] = {1, 9, 3, 9, 5, 9, 7, 9};
  const uint32_t codes[12] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  // 0xF7 nulls row 3 and 0x0B nulls row 10, so every path carries a validity with null rows.
  const Bytes validity = {0xF7, 0x0B};
  const auto dense = [&](ZarnelType type, const void* data, const uint8_t* valid) {
    return zarnel_vector_from_dense(data, 8, type, valid);
  };
  // A dictionary of 12 rows over the first two stored values, alternating between 1 and 9.
  const ZarnelVector dict{values, codes, 2, 12, validity.data(), UINT32, 0};
  const ZarnelVector constant = zarnel_vector_from_constant(values, 12, UINT32, validity.data());
  const ZarnelVector bare = zarnel_vector_from_constant(values, 12, UINT32, nullptr);
  const uint8_t bools = 0x5A;
  struct Case {
    const char* name;
    std::function<KernelResult()> run;
    int64_t allocations;
  };
  const Case cases[] = {
      {"scalar, constant", [&] { return call_scalar(constant, 3, 2); }, 2},
      {"scalar, dictionary", [&] { return call_scalar(dict, 3, 2); }, 3},
      {"scalar, dense", [&] { return call_scalar(dense(UINT32, values, validity.data()), 3, 2); }, 2},
      {"vector, two constants", [&] { return call_vector(constant, constant, 0); }, 3},
      {"vector, two bare constants", [&] { return call_vector(bare, bare, 0); }, 1},
      {"vector, rows",
       [&] { return call_vector(dense(UINT32, values, validity.data()), dense(UINT32, values, nullptr), 3); }, 2},
      {"UINT64 scalar", [&] { return call_scalar(dense(UINT64, wide, validity.data()), 3, 1); }, 2},
      {"UINT64 vector",
       [&] { return call_vector(dense(UINT64, wide, validity.data()), dense(UINT64, wide, nullptr), 1); }, 2},
      {"BOOL scalar", [&] { return call_scalar(dense(BOOL, &bools, validity.data()), 1, 0); }, 2},
  };
  // The dictionary's extra block over the constant is its byte map of physical values. Two
  // constants with validity need the combined validity and its masked copy besides the bits, while
  // two bare constants need only the bits.
  for (const Case& c : cases) {
    const zt::SweepReport report = zt::sweep_allocation_failures(c.run);
    EXPECT_EQ(report.error, "") << c.name;
    EXPECT_EQ(report.allocations, c.allocations) << c.name;
  }
}

}  // namespace
}  // namespace compare_int_test
