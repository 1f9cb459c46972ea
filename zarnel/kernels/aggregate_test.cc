#include "zarnel/kernels/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace aggregate_test {
namespace {

using zarnel::testing::bitmap;

constexpr uint8_t kOrderedValues = ORDERED_VALUES;

struct Outputs {
  int64_t sum, min, max;
  uint32_t count;
  bool operator==(const Outputs&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outputs& o) {
  return os << "{sum " << o.sum << ", min " << o.min << ", max " << o.max << ", count " << o.count << "}";
}

// Slots 1 to 3 of the vector's type; unsigned results arrive as their bits.
Outputs aggregate(const ZarnelVector& v) {
  const zarnel::TypeKernels& k = zarnel::kernel_table()[v.type];
  Outputs o{};
  o.count = k.sum(v, &o.sum);
  EXPECT_EQ(k.min(v, &o.min), o.count);
  EXPECT_EQ(k.max(v, &o.max), o.count);
  return o;
}

// Physical values of a type from their 64-bit form: the low bytes of each.
std::vector<uint64_t> pack(ZarnelType type, const std::vector<int64_t>& values) {
  const uint32_t width = fixed_item_width(type);
  std::vector<uint64_t> words((values.size() * width + 7) / 8 + 1, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(reinterpret_cast<uint8_t*>(words.data()) + i * width, &values[i], width);
  }
  return words;
}

std::vector<bool> flags_of(const std::string& valid) {
  std::vector<bool> bits;
  for (char c : valid) bits.push_back(c == '1');
  return bits;
}

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kU64Max = -1;  // the bits of 18446744073709551615

// The outputs of a vector without a valid row: sum 0, the start values.
Outputs empty_outputs(ZarnelType type) {
  switch (type) {
    case INT8: return {0, 127, -128, 0};
    case INT16: return {0, 32767, -32768, 0};
    case INT32:
    case INT32_T30:
    case INT32_T41: return {0, 2147483647, -2147483648, 0};
    case UINT8: return {0, 255, 0, 0};
    case UINT16: return {0, 65535, 0, 0};
    case UINT32: return {0, 4294967295, 0, 0};
    case UINT64: return {0, kU64Max, 0, 0};
    default: return {0, kI64Max, kI64Min, 0};
  }
}

constexpr ZarnelType kAggregatedTypes[] = {INT8,      INT16,     INT32, INT64,  INT64_T5, INT32_T30, INT64_T40,
                                           INT32_T41, INT64_T42, UINT8, UINT16, UINT32,   UINT64};

struct Case {
  const char* name;
  ZarnelType type;
  std::vector<int64_t> rows;  // logical rows, as their 64-bit form
  std::string valid;          // one '0' or '1' per row; empty: no bitmap
  Outputs expected;
};

std::vector<Case> cases() {
  std::vector<Case> all = {
      {"INT8 sum leaves 8 bits", INT8, {100, 100}, "", {200, 100, 100, 2}},
      {"INT8 -1 is the minimum", INT8, {-1, 0}, "", {-1, -1, 0, 2}},
      {"INT8 extremes", INT8, {-128, 127, -128}, "", {-129, -128, 127, 3}},
      {"INT16 extremes", INT16, {32767, 32767, -32768}, "", {32766, -32768, 32767, 3}},
      {"INT32 sum leaves 32 bits", INT32, {-2147483648, -1}, "", {-2147483649, -2147483648, -1, 2}},
      {"INT32_T30 runs INT32", INT32_T30, {3, -4}, "", {-1, -4, 3, 2}},
      {"INT32_T41 runs INT32", INT32_T41, {-9, 4}, "", {-5, -9, 4, 2}},
      {"INT64 sum wraps", INT64, {kI64Max, 1}, "", {kI64Min, 1, kI64Max, 2}},
      {"INT64_T5 runs INT64", INT64_T5, {kI64Min, -1}, "", {kI64Max, kI64Min, -1, 2}},
      {"INT64_T40 runs INT64", INT64_T40, {5, 6}, "", {11, 5, 6, 2}},
      {"INT64_T42 runs INT64", INT64_T42, {-5, 6}, "", {1, -5, 6, 2}},
      {"UINT8 255 is the maximum", UINT8, {255, 0}, "", {255, 0, 255, 2}},
      {"UINT16 sum leaves 16 bits", UINT16, {65535, 65535}, "", {131070, 65535, 65535, 2}},
      {"UINT32 sum leaves 32 bits", UINT32, {4294967295, 1}, "", {4294967296, 1, 4294967295, 2}},
      {"UINT64 sum wraps, unsigned order", UINT64, {kU64Max, 2}, "", {1, 2, kU64Max, 2}},
      {"INT32 nulls skipped", INT32, {5, 100, -7}, "101", {-2, -7, 5, 2}},
      {"INT8 nulls skipped", INT8, {-128, 1, 127, 2}, "0101", {3, 1, 2, 2}},
      {"UINT64 nulls skipped", UINT64, {1, kU64Max, 3}, "101", {4, 1, 3, 2}},
      {"INT64 nulls skipped", INT64, {kI64Min, 8, kI64Max}, "010", {8, 8, 8, 1}},
      {"UINT16 nulls skipped", UINT16, {7, 65535, 9}, "110", {65542, 7, 65535, 2}},
  };
  for (ZarnelType type : kAggregatedTypes) {
    all.push_back({"no rows", type, {}, "", empty_outputs(type)});
    all.push_back({"all rows null", type, {1, 2, 3}, "000", empty_outputs(type)});
  }
  return all;
}

// Each case read densely, through a stored selection over reversed values,
// and through codes into its distinct values: the same rows, the same answer.
TEST(Aggregate, CasesInEveryShape) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.name << " (type " << c.type << ")");
    const uint32_t n = static_cast<uint32_t>(c.rows.size());
    const std::vector<uint8_t> validity = bitmap(flags_of(c.valid));
    const uint8_t* bits = c.valid.empty() ? nullptr : validity.data();

    const std::vector<uint64_t> dense = pack(c.type, c.rows);
    EXPECT_EQ(aggregate(zarnel_vector_from_dense(dense.data(), n, c.type, bits)), c.expected) << "dense";

    std::vector<int64_t> reversed(c.rows.rbegin(), c.rows.rend());
    const std::vector<uint64_t> stored = pack(c.type, reversed);
    std::vector<uint32_t> backwards(n);
    for (uint32_t i = 0; i < n; ++i) backwards[i] = n - 1 - i;
    ZarnelVector v{stored.data(), backwards.data(), n, n, bits, c.type, SEL_PERMUTATION};
    EXPECT_EQ(aggregate(v), c.expected) << "stored selection";

    std::vector<int64_t> distinct;
    std::vector<uint32_t> codes;
    for (int64_t row : c.rows) {
      size_t j = 0;
      while (j < distinct.size() && distinct[j] != row) ++j;
      if (j == distinct.size()) distinct.push_back(row);
      codes.push_back(static_cast<uint32_t>(j));
    }
    const std::vector<uint64_t> dictionary = pack(c.type, distinct);
    const uint32_t values = distinct.empty() ? 1 : static_cast<uint32_t>(distinct.size());
    EXPECT_EQ(aggregate(zarnel_vector_from_dict(dictionary.data(), values, codes.data(), n, c.type, bits)), c.expected)
        << "codes";
  }
}

TEST(Aggregate, ConstantCountsEveryRow) {
  const int32_t seven = 7;
  EXPECT_EQ(aggregate(zarnel_vector_from_constant(&seven, 5, INT32, nullptr)), (Outputs{35, 7, 7, 5}));
  const int64_t big = kI64Max;
  EXPECT_EQ(aggregate(zarnel_vector_from_constant(&big, 2, INT64, nullptr)), (Outputs{-2, kI64Max, kI64Max, 2}));
  const uint8_t validity = 0b10110;
  EXPECT_EQ(aggregate(zarnel_vector_from_constant(&seven, 5, INT32, &validity)), (Outputs{21, 7, 7, 3}));
}

// The identity flag is not trusted when there are fewer values than rows:
// the rows are still read through the selection.
TEST(Aggregate, IdentityFlagWithTooFewValuesReadsTheSelection) {
  const std::vector<int64_t> wide = {100, 5};
  const std::vector<int8_t> narrow = {100, 5};
  const uint32_t codes[] = {1, 1, 1, 1};
  const uint8_t all_valid = 0xFF;
  for (const uint8_t* validity : {static_cast<const uint8_t*>(nullptr), &all_valid}) {
    const ZarnelVector i64{wide.data(), codes, 2, 4, validity, INT64, SEL_IDENTITY | SEL_PERMUTATION};
    EXPECT_EQ(aggregate(i64), (Outputs{20, 5, 5, 4}));
    const ZarnelVector i8{narrow.data(), codes, 2, 4, validity, INT8, SEL_IDENTITY | SEL_PERMUTATION};
    EXPECT_EQ(aggregate(i8), (Outputs{20, 5, 5, 4}));
  }
}

// With the identity flag set over a selection that is not the identity, the
// signed kernels read value i for row i, while UINT64 follows the selection.
TEST(Aggregate, IdentityFlagOverAnotherSelection) {
  const uint32_t codes[] = {1, 1, 1};
  const uint8_t all_valid = 0xFF;
  for (const uint8_t* validity : {static_cast<const uint8_t*>(nullptr), &all_valid}) {
    const std::vector<int64_t> signed_values = {1, 2, 3};
    const ZarnelVector i64{signed_values.data(), codes, 3, 3, validity, INT64, SEL_IDENTITY | SEL_PERMUTATION};
    EXPECT_EQ(aggregate(i64), (Outputs{6, 1, 3, 3}));
    const std::vector<uint64_t> unsigned_values = {1, 2, 3};
    const ZarnelVector u64{unsigned_values.data(), codes, 3, 3, validity, UINT64, SEL_IDENTITY | SEL_PERMUTATION};
    EXPECT_EQ(aggregate(u64), (Outputs{6, 2, 2, 3}));
  }
}

// An INT64 dictionary flagged as ordered gives its first and last value as
// minimum and maximum without reading the rows, whenever a row is valid.
TEST(Aggregate, OrderedDictionaryShortcut) {
  const std::vector<int64_t> values = {10, 20, 30};
  const std::vector<uint32_t> middle(1000, 1);  // every row selects 20
  const std::vector<bool> valid = zarnel::testing::some_nulls(1000);
  const std::vector<uint8_t> validity = bitmap(valid);
  const uint32_t valid_rows = static_cast<uint32_t>(std::count(valid.begin(), valid.end(), true));
  const std::vector<uint8_t> no_rows(200, 0);
  const uint8_t beyond_length = 0xF9;  // row 0 valid, rows 1 and 2 null; the rest lies past the length

  struct ShortcutCase {
    const char* name;
    ZarnelType type;
    uint32_t data_length, length;
    const uint8_t* validity;
    uint8_t flags;
    Outputs expected;
  };
  const ShortcutCase shortcut_cases[] = {
      {"trusted", INT64, 3, 1000, nullptr, kOrderedValues, {20000, 10, 30, 1000}},
      {"trusted, alias", INT64_T5, 3, 1000, nullptr, kOrderedValues, {20000, 10, 30, 1000}},
      {"with nulls", INT64_T40, 3, 1000, validity.data(), kOrderedValues, {20 * valid_rows, 10, 30, valid_rows}},
      {"bits past the length ignored", INT64, 2, 3, &beyond_length, kOrderedValues, {20, 10, 20, 1}},
      {"no valid row", INT64, 3, 1000, no_rows.data(), kOrderedValues, {0, kI64Max, kI64Min, 0}},
      {"bit 2 alone", INT64, 3, 1000, nullptr, 1u << 2, {20000, 20, 20, 1000}},
      {"bit 3 alone", INT64, 3, 1000, nullptr, 1u << 3, {20000, 20, 20, 1000}},
      {"not dictionary-shaped", INT64, 3, 3, nullptr, kOrderedValues, {60, 20, 20, 3}},
  };
  for (const ShortcutCase& c : shortcut_cases) {
    const ZarnelVector v{values.data(), middle.data(), c.data_length, c.length, c.validity, c.type, c.flags};
    EXPECT_EQ(aggregate(v), c.expected) << c.name;
  }

  // Only the INT64 kernels take the shortcut.
  const std::vector<int32_t> narrow = {10, 20, 30};
  const ZarnelVector i32{narrow.data(), middle.data(), 3, 1000, nullptr, INT32, kOrderedValues};
  EXPECT_EQ(aggregate(i32), (Outputs{20000, 20, 20, 1000}));
  const std::vector<uint64_t> unsigned_values = {10, 20, 30};
  const ZarnelVector u64{unsigned_values.data(), middle.data(), 3, 1000, nullptr, UINT64, kOrderedValues};
  EXPECT_EQ(aggregate(u64), (Outputs{20000, 20, 20, 1000}));
}

// Rows over `values` against a plain reference: dense (the vector path) and
// through a stored selection of random codes, with and without nulls.
template <class C>
void check_rows(ZarnelType type, std::vector<C>& values, std::mt19937_64& rng) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  std::vector<uint32_t> codes(n);
  for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % n);
  const std::vector<bool> valid = zarnel::testing::some_nulls(n);
  const std::vector<uint8_t> validity = bitmap(valid);

  for (bool stored : {false, true}) {
    for (bool with_nulls : {false, true}) {
      SCOPED_TRACE(testing::Message() << (stored ? "stored" : "dense") << (with_nulls ? " with nulls" : ""));
      uint64_t sum = 0;
      C min = std::numeric_limits<C>::max(), max = std::numeric_limits<C>::min();
      uint32_t count = 0;
      for (uint32_t i = 0; i < n; ++i) {
        if (with_nulls && !valid[i]) continue;
        const C x = values[stored ? codes[i] : i];
        sum += static_cast<uint64_t>(x);
        min = std::min(min, x);
        max = std::max(max, x);
        ++count;
      }
      using Wide = std::conditional_t<std::is_signed_v<C>, int64_t, uint64_t>;
      const Outputs expected{static_cast<int64_t>(sum), static_cast<int64_t>(static_cast<Wide>(min)),
                             static_cast<int64_t>(static_cast<Wide>(max)), count};
      ZarnelVector v = zarnel_vector_from_dense(values.data(), n, type, with_nulls ? validity.data() : nullptr);
      if (stored) {
        v.selection = codes.data();
        v.flags = 0;
      }
      ASSERT_EQ(aggregate(v), expected);
    }
  }
}

// Vectors of every length around the vector steps, filled with random
// values, then with the type's least and its greatest value, where a sum
// that loses a carry or a sign shows. A dense sum of wider values takes four
// registers a step, then groups of four values, then single values: 16, 32
// and 64 values are a step for 8-, 4- and 2-byte types. One-byte values go 64
// a step, then 32, then one by one. The lengths fall on both sides of each.
template <class C>
void check_against_reference(ZarnelType type) {
  std::mt19937_64 rng(static_cast<uint64_t>(type));
  for (uint32_t n :
       {1u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 95u, 96u, 97u, 127u, 128u, 129u, 1000u, 1037u}) {
    for (const char* fill : {"random", "least", "greatest"}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " n " << n << " " << fill);
      std::vector<C> values(n);
      for (C& x : values) {
        x = fill[0] == 'r'   ? static_cast<C>(rng())
            : fill[0] == 'l' ? std::numeric_limits<C>::min()
                             : std::numeric_limits<C>::max();
      }
      check_rows(type, values, rng);
    }
  }
}

TEST(Aggregate, MatchesScalarReference) {
  check_against_reference<int8_t>(INT8);
  check_against_reference<int16_t>(INT16);
  check_against_reference<int32_t>(INT32);
  check_against_reference<int64_t>(INT64);
  check_against_reference<uint8_t>(UINT8);
  check_against_reference<uint16_t>(UINT16);
  check_against_reference<uint32_t>(UINT32);
  check_against_reference<uint64_t>(UINT64);
}

// The kernels under their own names write unsigned results unchanged.
TEST(Aggregate, UnsignedKernelsAndTheirEntries) {
  const std::vector<uint64_t> values = {~0ull, 1};
  const ZarnelVector v = zarnel_vector_from_dense(values.data(), 2, UINT64, nullptr);
  uint64_t out = 0;
  EXPECT_EQ(zarnel::u64_max(v, &out), 2u);
  EXPECT_EQ(out, ~0ull);
  int64_t bits = 0;
  EXPECT_EQ(zarnel::aggregate_entry<&zarnel::u64_max>(v, &bits), 2u);
  EXPECT_EQ(bits, -1);
  const std::vector<uint32_t> narrow = {4000000000u, 1};
  EXPECT_EQ(zarnel::fixed_int_sum<UINT32>(zarnel_vector_from_dense(narrow.data(), 2, UINT32, nullptr), &out), 2u);
  EXPECT_EQ(out, 4000000001u);
}

// One row past the limit is refused before any row is read, by every
// integer type's three slots; the single selection entry would otherwise be
// read far past its end.
TEST(Aggregate, RefusesOneRowPastTheLimit) {
  const uint64_t value = 1;
  const uint32_t zero = 0;
  const struct {
    ZarnelType type;
    const char* prefix;
  } types[] = {{INT8, "fixed_int"}, {INT32, "fixed_int"}, {UINT16, "fixed_int"}, {INT64, "i64"}, {UINT64, "u64"}};
  for (const auto& t : types) {
    ZarnelVector v = zarnel_vector_from_constant(&value, 1, t.type, nullptr);
    v.selection = &zero;
    v.length = (uint32_t{1} << 31) + 1;
    v.flags = kOrderedValues;
    const zarnel::TypeKernels& k = zarnel::kernel_table()[t.type];
    const struct {
      const char* op;
      uint32_t (*run)(const ZarnelVector&, int64_t*);
    } cases[] = {{"_sum", k.sum}, {"_min", k.min}, {"_max", k.max}};
    for (const auto& c : cases) {
      const std::string kernel = std::string(t.prefix) + c.op;
      int64_t out = 7;
      EXPECT_EQ(zarnel::testing::check_refuses_before_allocating(
                    [&] {
                      c.run(v, &out);
                      return KernelResult();
                    },
                    kernel + ": row count above 2147483648"),
                "")
          << kernel << " " << t.type;
      EXPECT_EQ(out, 7) << kernel << ": wrote before refusing";
    }
  }
}

}  // namespace
}  // namespace aggregate_test
