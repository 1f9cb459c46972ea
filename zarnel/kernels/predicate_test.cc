/*
 * Checks the predicate helpers against block contents worked out by hand. It compares byte for
 * byte across the whole block, so padding past the last row must also be zero. Size and limit
 * helpers are checked on boundary counts, the AND forms and result builders on small case tables,
 * and predicate_by_shape against a plain row loop over many operand layouts. Allocation counts are
 * checked through live block counts and through an allocation failure sweep for each builder.
 */
#include "zarnel/kernels/predicate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/kernel_test_support.h"

namespace {

using zarnel::testing::check_bool_result;
using zarnel::testing::clean_block;
using Bytes = std::vector<uint8_t>;

// A block of `size` bytes that starts with `head`, zero after it.
Bytes block(std::initializer_list<uint8_t> head, size_t size = 8) {
  // The default of 8 bytes is the block for up to 64 rows, the size most cases compare against.
  Bytes b(size, 0);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

Bytes bytes_of(const ZarnelBytes& p, uint32_t n) {
  const uint64_t size = zarnel::bitmap_block_bytes(n);
  // The whole block is read, so an expectation also pins the padding after row n - 1 to zero.
  return Bytes(p.get(), p.get() + size);
}

TEST(PredicateHelpers, BitmapBlockBytes) {
  struct {
    uint64_t n, bytes;
  } const cases[] = {{0, 8},
                     {1, 8},
                     {8, 8},
                     {63, 8},
                     {64, 8},
                     {65, 16},
                     {100, 16},
                     {128, 16},
                     {129, 24},
                     {1000, 128},
                     {uint64_t{1} << 31, uint64_t{1} << 28},
                     {4294967295u, 536870912}};
  // 65 rows need 9 bytes, rounded up to 16. 4294967295 rows need 536870912 bytes, already whole
  // words, a value reached only because the sum is done in 64 bits.
  for (const auto& c : cases) EXPECT_EQ(zarnel::bitmap_block_bytes(c.n), c.bytes) << "n " << c.n;
}

TEST(PredicateHelpers, RowCountLimit) {
  // 2^31 rows is the largest count accepted. One row more, and the largest 32-bit count, both
  // throw with the kernel's name in the message.
  EXPECT_NO_THROW(zarnel::check_row_count("k", uint64_t{1} << 31));
  for (uint64_t rows : {(uint64_t{1} << 31) + 1, uint64_t{4294967295u}}) {
    try {
      zarnel::check_row_count("fi_compare_scalar", rows);
      ADD_FAILURE() << rows << " accepted";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "fi_compare_scalar: row count above 2147483648");
    }
  }
}

TEST(PredicateHelpers, AllocZeroedAndCopy) {
  for (uint32_t n : zarnel::testing::kShapeRowCounts) {
    const ZarnelBytes zero = zarnel::bitmap_alloc_zeroed(n);
    // Every byte of the block is zero, not just the ceil(n / 8) bytes that hold rows.
    EXPECT_EQ(bytes_of(zero, n), Bytes(zarnel::bitmap_block_bytes(n), 0)) << n;
  }
  // n = 0 never reads the source.
  EXPECT_EQ(bytes_of(zarnel::bitmap_copy(nullptr, 0), 0), Bytes(8, 0));

  const Bytes ones(24, 0xFF);
  struct {
    uint32_t n;
    Bytes expected;
  } const cases[] = {
      {1, block({0x01})},
      {8, block({0xFF})},
      {13, block({0xFF, 0x1F})},
      {64, Bytes(8, 0xFF)},
      {65, block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 16)},
      {129,
       block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
             24)},
  };
  // From an all-ones source, n = 13 keeps 0xFF and 0x1F. n = 65 keeps eight 0xFF bytes and then
  // 0x01, in a 16-byte block.
  for (const auto& c : cases) EXPECT_EQ(bytes_of(zarnel::bitmap_copy(ones.data(), c.n), c.n), c.expected) << c.n;
  const Bytes pattern = {0x5A, 0xA5, 0xFF};
  // For 12 rows only two bytes are copied: 0xA5 & 0x0F gives 0x05, and the 0xFF of byte 2 never
  // reaches the block.
  EXPECT_EQ(bytes_of(zarnel::bitmap_copy(pattern.data(), 12), 12), block({0x5A, 0x05}));
}

// Both forms of the AND, one case per row: nullopt is an absent validity.
TEST(PredicateHelpers, ValidityAnd) {
  using V = std::optional<Bytes>;
  struct Case {
    const char* name;
    V left, right;
    uint32_t n;
    V unmasked, masked;
  };
  const Bytes all12 = {0xFF, 0x0F};
  const Bytes stray12 = {0xFF, 0x2F};  // row bits all set, bit 5 of byte 1 past the rows
  // In the last case n is 65 and the tail byte is 0xFF & 0xFE = 0xFE. Unmasked it is kept, since
  // it is not the mask 0x01; masked it becomes 0x00, marking row 64 null. With stray bits in one
  // input only, 0x2F & 0x0F already equals the mask, so both forms reduce to null. With n = 0 and
  // both inputs present, no byte is read and the result is null.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, 12, std::nullopt, std::nullopt},
      {"both absent, no rows", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
      {"left only, all valid: kept", stray12, std::nullopt, 12, block({0xFF, 0x0F}), block({0xFF, 0x0F})},
      {"right only, masked", std::nullopt, Bytes{0xF0, 0xFF}, 10, block({0xF0, 0x03}), block({0xF0, 0x03})},
      {"one input, no rows", Bytes{0xFF}, std::nullopt, 0, Bytes(8, 0), Bytes(8, 0)},
      {"both all valid", all12, all12, 12, std::nullopt, std::nullopt},
      {"both all valid, stray bits", stray12, stray12, 12, block({0xFF, 0x2F}), std::nullopt},
      {"stray bits in one only", stray12, all12, 12, std::nullopt, std::nullopt},
      {"a null row in a full byte", Bytes{0xFB, 0x0F}, all12, 12, block({0xFB, 0x0F}), block({0xFB, 0x0F})},
      {"a null row in the tail", Bytes{0xFF, 0x0F}, Bytes{0xFF, 0x07}, 12, block({0xFF, 0x07}), block({0xFF, 0x07})},
      {"both present, no rows", Bytes{0x00}, Bytes{0x00}, 0, std::nullopt, std::nullopt},
      {"whole bytes only", Bytes{0xFF, 0xFF}, Bytes{0xFF, 0x7F}, 16, block({0xFF, 0x7F}), block({0xFF, 0x7F})},
      {"null row past the first word", Bytes(9, 0xFF), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 65,
       block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 16),
       block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* l = c.left ? c.left->data() : nullptr;
    const uint8_t* r = c.right ? c.right->data() : nullptr;
    // Taken before the calls, so that afterwards only the blocks still held by plain and masked
    // are counted.
    const int64_t live = zarnel::alloc_testing::live_blocks();
    const ZarnelBytes plain = zarnel::validity_and(l, r, c.n);
    const ZarnelBytes masked = zarnel::validity_and_masked(l, r, c.n);
    // ASSERT ends the test here on a mismatch, so bytes_of is never called on a null block.
    ASSERT_EQ(plain != nullptr, c.unmasked.has_value());
    ASSERT_EQ(masked != nullptr, c.masked.has_value());
    if (c.unmasked) {
      EXPECT_EQ(bytes_of(plain, c.n), *c.unmasked);
    }
    if (c.masked) {
      EXPECT_EQ(bytes_of(masked, c.n), *c.masked);
    }
    // A reduced result frees its block.
    EXPECT_EQ(zarnel::alloc_testing::live_blocks() - live, (plain ? 1 : 0) + (masked ? 1 : 0));
  }
}

TEST(PredicateHelpers, BoolResultConstant) {
  struct Case {
    const char* name;
    bool outcome;
    std::optional<Bytes> validity;
    uint32_t n;
    Bytes data;
    std::optional<Bytes> result_validity;
  };
  const Bytes half = {0x1F, 0xFF, 0xFF};  // rows 0 to 4 valid of the first byte
  // With half and n = 10, the copy keeps 0x1F and 0xFF & 0x03 = 0x03, and outcome true copies that
  // into the data. With n = 0 and a validity, the result's validity is a zeroed block, not null.
  const Case cases[] = {
      {"true, no validity, n 10", true, std::nullopt, 10, block({0xFF, 0x03}), std::nullopt},
      {"true, no validity, n 65", true, std::nullopt, 65,
       block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 16), std::nullopt},
      {"true, no validity, n 64", true, std::nullopt, 64, Bytes(8, 0xFF), std::nullopt},
      {"false, no validity", false, std::nullopt, 10, Bytes(8, 0), std::nullopt},
      {"true, no rows", true, std::nullopt, 0, Bytes(8, 0), std::nullopt},
      {"true, no rows, validity", true, Bytes{0xFF}, 0, Bytes(8, 0), Bytes(8, 0)},
      {"true, validity", true, half, 10, block({0x1F, 0x03}), block({0x1F, 0x03})},
      {"false, validity", false, half, 10, Bytes(8, 0), block({0x1F, 0x03})},
      {"all valid validity kept", true, Bytes{0xFF, 0xFF}, 13, block({0xFF, 0x1F}), block({0xFF, 0x1F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelResult r = zarnel::bool_result_constant(c.outcome, c.validity ? c.validity->data() : nullptr, c.n);
    EXPECT_EQ(check_bool_result(r, c.n, c.data, c.result_validity ? &*c.result_validity : nullptr), "");
  }
}

TEST(PredicateHelpers, BoolResultFromPhysical) {
  const uint8_t map[] = {1, 0, 1};
  // Rows 0..12 read values 0,0,0,1,2,2,0,1,0,0,2,1,0; row 4 and row 9 null.
  const uint32_t sel[] = {0, 0, 0, 1, 2, 2, 0, 1, 0, 0, 2, 1, 0};
  // 0xEF clears row 4 and 0xFD clears row 9. Masked to 13 rows, byte 1 becomes 0x1D.
  const Bytes validity = {0xEF, 0xFD};
  ZarnelVector v{nullptr, sel, 3, 13, nullptr, INT32, 0};
  // Bits: rows 0,1,2,4,5,6,8,9,10,12 pass.
  EXPECT_EQ(check_bool_result(zarnel::bool_result_from_physical(map, v), 13, block({0x77, 0x17}), nullptr), "");
  v.validity = validity.data();
  const Bytes masked = block({0xEF, 0x1D});
  // Byte 0 is a whole group, so its bits are ANDed with the validity: 0x77 & 0xEF = 0x67. Rows 8
  // to 12 form the tail, where null row 9 is skipped, so 0x17 loses bit 1 and becomes 0x15.
  EXPECT_EQ(check_bool_result(zarnel::bool_result_from_physical(map, v), 13, block({0x67, 0x15}), &masked), "");
}

TEST(PredicateHelpers, PairTable) {
  // Two left values, three right values: outcome = left index < right index.
  const uint8_t table[] = {0, 1, 1, 0, 0, 1};
  std::vector<uint32_t> left(19), right(19);
  std::vector<bool> expected(19);
  for (uint32_t r = 0; r < 19; ++r) {
    left[r] = r % 2;
    right[r] = r % 3;
    expected[r] = left[r] < right[r];
  }
  // With 16 rows there is no tail, so byte 2 is never written. With 19 rows, tail rows 16 to 18
  // are ORed in beside the preset bit 7.
  for (uint32_t n : {16u, 19u}) {
    SCOPED_TRACE(n);
    Bytes bits(8, 0);
    bits[2] = 0x80;  // past row 18: the tail ORs and never clears
    zarnel::bool_bits_from_pair_table(table, 3, left.data(), right.data(), nullptr, bits.data(), n);
    Bytes want = clean_block(std::vector<bool>(expected.begin(), expected.begin() + n));
    want[2] |= 0x80;
    EXPECT_EQ(bits, want);

    // Rows 1 and 17 null.
    const Bytes validity = {0xFD, 0xFF, 0xFD};
    Bytes masked_bits(8, 0);
    zarnel::bool_bits_from_pair_table(table, 3, left.data(), right.data(), validity.data(), masked_bits.data(), n);
    std::vector<bool> valid_expected(expected.begin(), expected.begin() + n);
    valid_expected[1] = false;
    // Row 17 pairs left 1 with right 2, which passes, so its null clears a set bit. Row 1 pairs 1
    // with 1 and is 0 either way. With 16 rows, row 17 does not exist.
    if (n > 17) valid_expected[17] = false;
    EXPECT_EQ(masked_bits, clean_block(valid_expected));
  }
}

TEST(PredicateHelpers, CompareOperators) {
  // Codes 5, 6 and 0xFFFFFFFF all act as LE and mirror to GE, covering the codes past the named
  // ones.
  struct {
    uint32_t code;
    bool lt, eq, gt;  // outcome of 1 OP 2, 2 OP 2, 3 OP 2
    CompareOp mirror;
  } const cases[] = {
      {0, false, true, false, CompareOp::EQ}, {1, true, false, true, CompareOp::NE},
      {2, false, false, true, CompareOp::LT}, {3, false, true, true, CompareOp::LE},
      {4, true, false, false, CompareOp::GT}, {5, true, true, false, CompareOp::GE},
      {6, true, true, false, CompareOp::GE},  {0xFFFFFFFF, true, true, false, CompareOp::GE},
  };
  for (const auto& c : cases) {
    const auto op = static_cast<CompareOp>(c.code);
    const auto run = [&](int a, int b) { return zarnel::with_compare_op(op, [&](auto cmp) { return cmp(a, b); }); };
    EXPECT_EQ(run(1, 2), c.lt) << c.code;
    EXPECT_EQ(run(2, 2), c.eq) << c.code;
    EXPECT_EQ(run(3, 2), c.gt) << c.code;
    EXPECT_EQ(zarnel::mirror_compare_op(op), c.mirror) << c.code;
    // The mirrored operator with the operands swapped gives the same answer.
    for (int a : {1, 2, 3}) {
      // For op GT and a = 1, the mirror LT gives 2 < 1, false, just as 1 > 2 does.
      const bool mirrored = zarnel::with_compare_op(zarnel::mirror_compare_op(op), [&](auto cmp) { return cmp(2, a); });
      EXPECT_EQ(mirrored, run(a, 2)) << c.code << " " << a;
    }
  }
}

// The shape dispatch against a naive loop, over the shared harness: value
// test "above zero" on a pool that straddles it.
TEST(PredicateHelpers, PredicateByShapeMatchesRowLoop) {
  const std::vector<int32_t> pool = {-3, 5, 0, 7, -1, 2, 9, -8};
  std::mt19937_64 rng(11);
  for (uint32_t n : zarnel::testing::kShapeRowCounts) {
    for (const auto& operand : zarnel::testing::operand_cases(n, static_cast<uint32_t>(pool.size()), rng)) {
      std::vector<bool> bits(n);
      // The naive answer: a null row is 0, and any other row tests its pooled value.
      for (uint32_t r = 0; r < n; ++r) bits[r] = operand.rows.valid[r] && pool[operand.rows.value[r]] > 0;
      const Bytes want = clean_block(bits);
      for (const auto& layout : operand.layouts) {
        SCOPED_TRACE(operand.name() + ", " + layout.name());
        const std::vector<int32_t> data = zarnel::testing::layout_values(layout, pool);
        const ZarnelVector v = layout.view(data.data(), INT32);
        const KernelResult r =
            zarnel::predicate_by_shape("k", v, [&](uint32_t j) { return zarnel::load_value<int32_t>(v.data, j) > 0; });
        std::optional<Bytes> validity;
        // Every shape keeps the input validity unreduced, so the test expects it whenever the
        // layout has one.
        if (v.validity != nullptr) validity = zarnel::testing::masked_copy(v.validity, n);
        EXPECT_EQ(check_bool_result(r, n, want, validity ? &*validity : nullptr), "");
      }
    }
  }
}

TEST(PredicateHelpers, AllocationFailuresLeaveNothing) {
  using zarnel::testing::sweep_allocation_failures;
  const Bytes validity = {0xF7, 0x0F};
  const Bytes other = {0xFF, 0x03};
  const uint8_t map[] = {1, 0};
  const uint32_t sel[] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0};
  // v and dict have two values for 12 rows, so dict takes the dictionary path. dense has two
  // values for two rows and takes the dense path.
  const ZarnelVector v{nullptr, sel, 2, 12, validity.data(), INT32, 0};
  const int32_t values[] = {4, -4};
  const ZarnelVector dict{values, sel, 2, 12, validity.data(), INT32, 0};
  const ZarnelVector dense{values, sel, 2, 2, validity.data(), INT32, 0};
  // The constant with validity allocates data and the copy; without validity it allocates only
  // data. The dictionary path adds its byte map to those two. The validity AND keeps its block
  // because row 3 is null in validity. Going by these counts, make_bool_result allocates nothing
  // of its own.
  struct {
    const char* name;
    std::function<KernelResult()> run;
    int64_t allocations;
  } const cases[] = {
      {"constant with validity", [&] { return zarnel::bool_result_constant(true, validity.data(), 12); }, 2},
      {"constant without validity", [&] { return zarnel::bool_result_constant(true, nullptr, 12); }, 1},
      {"from physical", [&] { return zarnel::bool_result_from_physical(map, v); }, 2},
      {"by shape, dictionary", [&] { return zarnel::predicate_by_shape("k", dict, [](uint32_t j) { return j == 0; }); },
       3},
      {"by shape, dense", [&] { return zarnel::predicate_by_shape("k", dense, [](uint32_t j) { return j == 0; }); }, 2},
      {"validity and",
       [&] {
         return zarnel::make_bool_result(zarnel::bitmap_alloc_zeroed(12),
                                         zarnel::validity_and(validity.data(), other.data(), 12), 12);
       },
       2},
  };
  for (const auto& c : cases) {
    const auto report = sweep_allocation_failures(c.run);
    EXPECT_EQ(report.error, "") << c.name;
    EXPECT_EQ(report.allocations, c.allocations) << c.name;
  }
}

}  // namespace
