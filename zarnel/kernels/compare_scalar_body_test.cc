/*
 * Checks the six INT64 compare-with-scalar bodies against plain C++ comparisons, looping over the
 * kBodies table so a body added there is covered by every test. Expected bitmaps are built row by
 * row from the valid flags and the table's predicate, then handed with the kept validity to
 * check_bool_result, whose empty string means a match. The tests cover every operand shape, the
 * 64-row word walk, answers traced by hand at the int64 extremes, allocation counts under injected
 * failures, and the refusal of oversized vectors.
 */
#include "zarnel/kernels/compare_scalar_body.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/address_sanitizer.h"
#include "tests/support/kernel_test_support.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/tables.h"

#ifdef TOVIK_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace compare_scalar_body_test {
namespace {

namespace zt = zarnel::testing;
using zt::check_bool_result;
using zt::clean_block;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

using Body = KernelResult (*)(const ZarnelVector&, int64_t);

// Each body with its test written out on its own.
struct BodyCase {
  const char* name;
  Body body;
  // Each predicate is written only with == and <, negated or swapped, so the expected answer does
  // not reuse the operator under test.
  bool (*holds)(int64_t x, int64_t s);
};
const BodyCase kBodies[] = {
    {"compare_scalar_eq", zarnel::compare_scalar_eq, [](int64_t x, int64_t s) { return x == s; }},
    {"compare_scalar_ne", zarnel::compare_scalar_ne, [](int64_t x, int64_t s) { return !(x == s); }},
    {"compare_scalar_gt", zarnel::compare_scalar_gt, [](int64_t x, int64_t s) { return s < x; }},
    {"compare_scalar_ge", zarnel::compare_scalar_ge, [](int64_t x, int64_t s) { return !(x < s); }},
    {"compare_scalar_lt", zarnel::compare_scalar_lt, [](int64_t x, int64_t s) { return x < s; }},
    {"compare_scalar_le", zarnel::compare_scalar_le, [](int64_t x, int64_t s) { return !(s < x); }},
};

using zt::kept_validity;

using zt::ptr;

// Every presentation of the same rows (the harness's, and the dense rows
// flagged as the identity over more values than rows) under each body and
// scalar, against the row-by-row answer.
TEST(CompareScalarBody, ShapesMatchRowLoop) {
  // Values include both ends of int64 and their neighbours, where an off-by-one or overflowing
  // compare would show, and rows index into this pool.
  const std::vector<int64_t> pool = {kMin64, kMin64 + 1, -2, -1, 0, 1, 7, kMax64 - 1, kMax64};
  const int64_t scalars[] = {kMin64, kMin64 + 1, -1, 0, 1, 7, kMax64 - 1, kMax64};
  const auto pool_size = static_cast<uint32_t>(pool.size());
  std::mt19937_64 rng(4);
  for (uint32_t n : zt::kShapeRowCounts) {
    for (const zt::OperandCase& operand : zt::operand_cases(n, pool_size, rng)) {
      std::vector<zt::Layout> layouts = operand.layouts;
      zt::Layout spare = layouts.front();
      // Five extra physical values that no row names, so the rows, and therefore the expected
      // bits, stay the same.
      for (int i = 0; i < 5; ++i) spare.physical.push_back(static_cast<uint32_t>(rng() % pool_size));
      layouts.push_back(spare);
      std::vector<std::vector<int64_t>> data;
      for (const zt::Layout& layout : layouts) data.push_back(zt::layout_values(layout, pool));
      for (const BodyCase& body : kBodies) {
        for (int64_t s : scalars) {
          std::vector<bool> bits(n);
          for (uint32_t r = 0; r < n; ++r)
            bits[r] = operand.rows.valid[r] && body.holds(pool[operand.rows.value[r]], s);
          const Bytes want = clean_block(bits);
          for (size_t i = 0; i < layouts.size(); ++i) {
            const ZarnelVector v = layouts[i].view(data[i].data(), INT64);
            ASSERT_EQ(check_bool_result(body.body(v, s), n, want, ptr(kept_validity(v))), "")
                << body.name << ", " << operand.name() << ", " << layouts[i].name() << ", scalar " << s;
          }
        }
      }
    }
  }
}

// A validity whose 64-row words run all valid, all null, mixed, all valid,
// all null, then a few bytes and rows past the last whole word: each stretch
// gives the bits of its rows. The values of the all-null words are poisoned
// under the address sanitizer, so reading one of them fails the test.
TEST(CompareScalarBody, WordWalkOverEveryKindOfStretch) {
  constexpr uint32_t kWords = 6;
  // Six whole words (384 rows) plus 29 rows, which is three full bytes and five rows of a partial
  // byte past the last word, so n = 413.
  constexpr uint32_t n = kWords * 64 + 8 * 3 + 5;
  const uint64_t word_kinds[kWords] = {~uint64_t{0}, ~uint64_t{0}, 0, 0x00F0FF00F0F0F00Full, ~uint64_t{0}, 0};
  std::vector<bool> valid(n);
  for (uint32_t r = 0; r < n; ++r) {
    // Past the last word every fourth row starting at 1 is null, so the tail mixes valid and null
    // rows.
    valid[r] = r < kWords * 64 ? ((word_kinds[r / 64] >> (r % 64)) & 1) != 0 : r % 4 != 1;
  }
  std::vector<int64_t> values(n);
  for (uint32_t r = 0; r < n; ++r) values[r] = static_cast<int64_t>(r % 11) - 5;
  const Bytes validity = zt::bitmap(valid);
  // The test runs once with the identity flags and once with none, so both the in-place path and
  // the selection path walk the same words.
  for (uint8_t flags : {uint8_t{SEL_IDENTITY | SEL_PERMUTATION}, uint8_t{0}}) {
    const ZarnelVector v{values.data(), zarnel_identity_sel(n), n, n, validity.data(), INT64, flags};
#ifdef TOVIK_TEST_ASAN
    for (uint32_t w = 0; w < kWords; ++w) {
      // Only words 2 and 5, the all-null ones, are poisoned, and the mixed word keeps readable
      // values.
      if (word_kinds[w] == 0) ASAN_POISON_MEMORY_REGION(values.data() + w * 64, 64 * sizeof(int64_t));
    }
#endif
    for (const BodyCase& body : kBodies) {
      std::vector<bool> bits(n);
      for (uint32_t r = 0; r < n; ++r) bits[r] = valid[r] && body.holds(values[r], 0);
      EXPECT_EQ(check_bool_result(body.body(v, 0), n, clean_block(bits), ptr(kept_validity(v))), "")
          << body.name << " flags " << int{flags};
    }
#ifdef TOVIK_TEST_ASAN
    // The values are unpoisoned before the next flag pass and before they are freed, since both
    // touch that memory.
    ASAN_UNPOISON_MEMORY_REGION(values.data(), n * sizeof(int64_t));
#endif
  }
}

TEST(CompareScalarBody, KnownAnswers) {
  const int64_t values[] = {kMin64, -1, 0, kMax64, kMin64};
  const Bytes validity = {0b01111};  // the last row is null
  const ZarnelVector v{values, zarnel_identity_sel(5), 5, 5, validity.data(), INT64, SEL_IDENTITY};
  const auto bits_of = [](const KernelResult& r) { return static_cast<const uint8_t*>(r.data)[0]; };
  // Traces: ge kMin64 passes every valid row (0b01111). gt kMin64 drops row 0. lt 0 keeps rows 0
  // and 1. gt -1 keeps rows 2 and 3. eq kMin64 keeps only row 0, since row 4 also equals kMin64
  // but is null.
  EXPECT_EQ(bits_of(zarnel::compare_scalar_ge(v, kMin64)), 0b01111);
  EXPECT_EQ(bits_of(zarnel::compare_scalar_gt(v, kMin64)), 0b01110);
  EXPECT_EQ(bits_of(zarnel::compare_scalar_le(v, kMax64)), 0b01111);
  EXPECT_EQ(bits_of(zarnel::compare_scalar_lt(v, 0)), 0b00011);
  EXPECT_EQ(bits_of(zarnel::compare_scalar_gt(v, -1)), 0b01100);
  EXPECT_EQ(bits_of(zarnel::compare_scalar_eq(v, kMin64)), 0b00001);
  EXPECT_EQ(bits_of(zarnel::compare_scalar_ne(v, kMin64)), 0b01110);

  // A constant of 1000 rows equal to the scalar: 125 bytes of ones in a
  // 128-byte block, no validity.
  const int64_t seven = 7;
  // data_length 1 and length 1000, with no validity, so the expected validity is nullptr.
  const ZarnelVector constant{&seven, zarnel_zero_sel(1000), 1, 1000, nullptr, INT64, 0};
  EXPECT_EQ(check_bool_result(zarnel::compare_scalar_eq(constant, 7), 1000, clean_block(std::vector<bool>(1000, true)),
                              nullptr),
            "");
  EXPECT_EQ(
      check_bool_result(zarnel::compare_scalar_ne(constant, 7), 1000, clean_block(std::vector<bool>(1000)), nullptr),
      "");
}

TEST(CompareScalarBody, AllocationFailuresLeaveNothing) {
  // 130 rows span two whole 64-row words plus two rows, so the tail after the last whole word is
  // exercised too.
  const std::vector<int64_t> values(130, 3);
  const Bytes validity = zt::bitmap(zt::some_nulls(130));
  const std::vector<uint32_t> codes(130, 1);
  const ZarnelVector constant{values.data(), zarnel_zero_sel(130), 1, 130, validity.data(), INT64, 0};
  const ZarnelVector dict{values.data(), codes.data(), 5, 130, validity.data(), INT64, 0};
  const ZarnelVector dense{values.data(), zarnel_identity_sel(130), 130, 130, validity.data(), INT64, 3};
  const ZarnelVector bare{values.data(), zarnel_identity_sel(130), 130, 130, nullptr, INT64, 3};
  struct Case {
    const char* name;
    const ZarnelVector* v;
    int64_t allocations;
  } const cases[] = {{"constant", &constant, 2}, {"dictionary", &dict, 3}, {"dense", &dense, 2}, {"bare", &bare, 1}};
  for (const Case& c : cases) {
    for (const BodyCase& body : kBodies) {
      // Each body runs with scalar 3, equal to every value, under the allocation-failure sweep.
      const auto report = zt::sweep_allocation_failures([&] { return body.body(*c.v, 3); });
      EXPECT_EQ(report.error, "") << c.name << " " << body.name;
      EXPECT_EQ(report.allocations, c.allocations) << c.name << " " << body.name;
    }
  }
}

TEST(CompareScalarBody, RefusesOversizedVectors) {
  const int64_t value = 0;
  // A constant whose row count lies above the 2147483648 limit, so each body must throw the
  // prefixed length error before allocating.
  const ZarnelVector v = zt::oversized_constant(&value, INT64);
  for (const BodyCase& body : kBodies) {
    EXPECT_EQ(zt::check_refuses_before_allocating([&] { return body.body(v, 0); },
                                                  std::string(body.name) + ": row count above 2147483648"),
              "");
  }
}

}  // namespace
}  // namespace compare_scalar_body_test
