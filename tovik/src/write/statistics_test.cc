/*
 * Tests for the statistics code. They cover the 56-byte statistics image, which type codes get
 * min/max and sum, value_ordinal's mapping for each type, ordinal_range against a row-by-row fold,
 * and compute_statistics over a table of cases, its error returns and a randomised integer
 * reference. Each test builds a Column with the testing_columns helpers (fixed, strings, bools),
 * adjusts it if needed, and reads it through view() as a ZarnelVector. The tests share no state
 * beyond the constants and two helpers defined at the top.
 */
#include "tovik/src/write/statistics.h"

#include "tests/support/statistics_test_util.h"
#include "tovik/src/read/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tovik {
namespace {

using namespace testing_columns;

// The ends of the 64-bit ranges: UINT64 0 and UINT64 max map to kI64Min and kI64Max, and
// kI64Max/kI64Min are the starting values of an empty min/max fold.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Reads the double at position 0 through value_ordinal. If the read fails, the EXPECT records it
// and 0 is returned, so later comparisons still run.
int64_t f64_ordinal(double d) {
  int64_t o = 0;
  EXPECT_TRUE(value_ordinal(&d, FLOAT64, 0, &o));
  return o;
}

// Builds a one-row string column and goes through column_ordinal_at, so the StringData block is
// the values. The -12345 preset makes a failed read that stores nothing show up as a mismatch too.
int64_t string_ordinal(const std::string& s) {
  Column c = strings({s});
  ZarnelVector v = c.view();
  int64_t o = -12345;
  EXPECT_TRUE(column_ordinal_at(v, nullptr, 0, &o)) << s;
  return o;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Field bytes are little-endian. Flags take the low four bytes, followed by a zero reserved word.
// min_ordinal -2 is FE then seven FF bytes. sum_lo 0xFF..FB with sum_hi -1 is the 128-bit value
// -5.
TEST(ColumnStatistics, ImageKnownAnswer) {
  ColumnStatistics s;
  s.flags = 0x000000CF;
  s.min_ordinal = -2;
  s.max_ordinal = 0x0102030405060708;
  s.null_count = 0x1122334455667788;
  s.sum_lo = 0xFFFFFFFFFFFFFFFB;
  s.sum_hi = -1;
  s.ndv = 42;
  const uint8_t expected[56] = {
      0xCF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // flags, reserved
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // min_ordinal
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // max_ordinal
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // null_count
      0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // sum_lo
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // sum_hi
      0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ndv
  };
  auto image = encode_statistics(s);
  ASSERT_EQ(0, std::memcmp(image.data(), expected, 56));
  // The in-memory layout is the stored one.
  EXPECT_EQ(0, std::memcmp(&s, expected, 56));

  // The round trip compares raw bytes, so the reserved word must come back as stored, not just the
  // named fields.
  ColumnStatistics back = decode_statistics(expected);
  EXPECT_EQ(0, std::memcmp(&back, &s, 56));
  EXPECT_EQ(back.sum_hi, -1);
  EXPECT_EQ(back.min_ordinal, -2);

  // The readers keep the image in a StatisticsSlot; the two agree on its size.
  StatisticsSlot slot;
  std::memcpy(slot.image, image.data(), sizeof slot.image);
  back = decode_statistics(slot.image);
  EXPECT_EQ(0, std::memcmp(&back, &s, 56));
}

// Sweeps every code 0 to 120, so any code in neither list must answer false to both. INT128_T103
// has a value order but is left out of min_max. The T30/T40/T41/T42 codes, FLOAT32 and FLOAT64,
// INTERVAL, BOOL and the string types get min/max without a sum.
TEST(ColumnStatistics, TypeTests) {
  const ZarnelType min_max[] = {INT8,       INT16,     INT32,     INT64,     INT64_T5, FLOAT32, FLOAT64,
                                INT32_T30,  INT64_T40, INT32_T41, INT64_T42, INTERVAL, BOOL,    VARCHAR,
                                STRING_T63, VARBINARY, UINT8,     UINT16,    UINT32,   UINT64};
  const ZarnelType sum[] = {INT8, INT16, INT32, INT64, INT64_T5, UINT8, UINT16, UINT32, UINT64};
  for (uint32_t t = 0; t <= 120; ++t) {
    ZarnelType type = static_cast<ZarnelType>(t);
    bool expect_mm = std::find(std::begin(min_max), std::end(min_max), type) != std::end(min_max);
    bool expect_sum = std::find(std::begin(sum), std::end(sum), type) != std::end(sum);
    EXPECT_EQ(type_has_min_max(type), expect_mm) << t;
    EXPECT_EQ(type_has_sum(type), expect_sum) << t;
  }
}

// value holds the raw bytes of one element, read at position 0.
struct OrdinalCase {
  const char* label;
  ZarnelType type;
  std::vector<uint8_t> value;
  int64_t ordinal;
};

// Worked entries: UINT64 2^63 has its top bit inverted to 0. FLOAT64 -1.0 has bits
// 0xBFF0000000000000; not gives 0x400FFFFFFFFFFFFF, and setting the sign gives 0xC00FFFFFFFFFFFFF.
// FLOAT32 1.5 widens to the double bits 0x3FF8000000000000. INTERVAL {1, 5} is 1 *
// 2,592,000,000,000 + 5. In the wraps case the product overflows and is compared as the uint64
// multiplication cast back.
TEST(ValueOrdinal, FixedWidthTable) {
  const OrdinalCase cases[] = {
      {"INT8 min", INT8, bytes_of<int8_t>(-128), -128},
      {"INT8 max", INT8, bytes_of<int8_t>(127), 127},
      {"INT16 min", INT16, bytes_of<int16_t>(-32768), -32768},
      {"INT32 min", INT32, bytes_of<int32_t>(INT32_MIN), INT32_MIN},
      {"INT32_T30 -1", INT32_T30, bytes_of<int32_t>(-1), -1},
      {"INT32_T41 max", INT32_T41, bytes_of<int32_t>(INT32_MAX), INT32_MAX},
      {"INT64 min", INT64, bytes_of<int64_t>(kI64Min), kI64Min},
      {"INT64_T5 max", INT64_T5, bytes_of<int64_t>(kI64Max), kI64Max},
      {"INT64_T40", INT64_T40, bytes_of<int64_t>(-7), -7},
      {"INT64_T42", INT64_T42, bytes_of<int64_t>(9), 9},
      {"UINT8 max", UINT8, bytes_of<uint8_t>(255), 255},
      {"UINT16 max", UINT16, bytes_of<uint16_t>(65535), 65535},
      {"UINT32 max", UINT32, bytes_of<uint32_t>(0xFFFFFFFFu), 0xFFFFFFFFll},
      {"UINT64 0", UINT64, bytes_of<uint64_t>(0), kI64Min},
      {"UINT64 2^63", UINT64, bytes_of<uint64_t>(uint64_t{1} << 63), 0},
      {"UINT64 max", UINT64, bytes_of<uint64_t>(kU64Max), kI64Max},
      {"FLOAT64 +0", FLOAT64, bytes_of<double>(0.0), 0},
      {"FLOAT64 -0", FLOAT64, bytes_of<double>(-0.0), -1},
      {"FLOAT64 1", FLOAT64, bytes_of<double>(1.0), 0x3FF0000000000000},
      {"FLOAT64 -1", FLOAT64, bytes_of<double>(-1.0), static_cast<int64_t>(0xC00FFFFFFFFFFFFFull)},
      {"FLOAT64 -inf", FLOAT64, bytes_of<double>(-kInf), static_cast<int64_t>(0x800FFFFFFFFFFFFFull)},
      {"FLOAT64 +NaN", FLOAT64, bytes_of<uint64_t>(0x7FF8000000000000ull), 0x7FF8000000000000},
      {"FLOAT64 -NaN", FLOAT64, bytes_of<uint64_t>(0xFFF8000000000000ull), static_cast<int64_t>(0x8007FFFFFFFFFFFFull)},
      {"FLOAT32 -0", FLOAT32, bytes_of<float>(-0.0f), -1},
      {"FLOAT32 1.5", FLOAT32, bytes_of<float>(1.5f), 0x3FF8000000000000},
      {"FLOAT32 -NaN", FLOAT32, bytes_of<uint32_t>(0xFFC00000u), static_cast<int64_t>(0x8007FFFFFFFFFFFFull)},
      {"INTERVAL month", INTERVAL, bytes_of(Pair64{1, 5}), 2592000000005},
      {"INTERVAL negative", INTERVAL, bytes_of(Pair64{-1, 0}), -2592000000000},
      {"INTERVAL wraps", INTERVAL, bytes_of(Pair64{kI64Max, 0}),
       static_cast<int64_t>(static_cast<uint64_t>(kI64Max) * 2592000000000ull)},
  };
  for (const OrdinalCase& c : cases) {
    // The 0x5A5A preset catches a call that returns true but stores nothing.
    int64_t got = 0x5A5A;
    ASSERT_TRUE(value_ordinal(c.value.data(), c.type, 0, &got)) << c.label;
    EXPECT_EQ(got, c.ordinal) << c.label;
  }
}

// Codes 0 and 7 and the types without an ordinal must return false and leave o at 77. A null
// values pointer must do the same even for an orderable type.
TEST(ValueOrdinal, TypesWithoutOrdinalStoreNothing) {
  uint8_t buf[32] = {1, 2, 3};
  for (ZarnelType t : {STRING_T65, ARRAY, NULL_T101, FIXED2N_T102, INT128_T103, static_cast<ZarnelType>(0),
                       static_cast<ZarnelType>(7)}) {
    int64_t o = 77;
    EXPECT_FALSE(value_ordinal(buf, t, 0, &o)) << t;
    EXPECT_EQ(o, 77);
  }
  int64_t o = 77;
  EXPECT_FALSE(value_ordinal(nullptr, INT32, 0, &o));
  EXPECT_EQ(o, 77);
}

// Strict less-than on neighbours proves no two of these share an ordinal. For example, -denorm_min
// has bits 0x8000000000000001, whose ordinal is -2, and +denorm_min is 1. Together with -0.0 at -1
// and +0.0 at 0, they run -2, -1, 0, 1.
TEST(ValueOrdinal, FloatsFollowTheTotalOrder) {
  const double ascending[] = {-kNaN,
                              -kInf,
                              -1e300,
                              -1.0,
                              -std::numeric_limits<double>::denorm_min(),
                              -0.0,
                              0.0,
                              std::numeric_limits<double>::denorm_min(),
                              1.0,
                              1e300,
                              kInf,
                              kNaN};
  for (size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_LT(f64_ordinal(ascending[i - 1]), f64_ordinal(ascending[i])) << i;

  // FLOAT32 widens first, so it lands on the same ordinals.
  for (float f :
       {-std::numeric_limits<float>::infinity(), -2.5f, -0.0f, 0.0f, 3.25f, std::numeric_limits<float>::max()}) {
    int64_t o = 0;
    ASSERT_TRUE(value_ordinal(&f, FLOAT32, 0, &o));
    EXPECT_EQ(o, f64_ordinal(static_cast<double>(f))) << f;
  }
}

// "a" puts 0x61 in the top byte and the shift right by one gives 0x61 << 55. A trailing zero byte
// reads like an absent one, so "ab" and "ab\0" tie. Twenty 0xFF bytes give all ones shifted right,
// which is kI64Max.
TEST(ValueOrdinal, Strings) {
  EXPECT_EQ(string_ordinal(""), 0);
  EXPECT_EQ(string_ordinal("a"), int64_t{0x61} << 55);
  EXPECT_EQ(string_ordinal("ab"), string_ordinal(std::string("ab\0", 3)));
  EXPECT_EQ(string_ordinal("abcdefgh"), static_cast<int64_t>(0x6162636465666768ull >> 1));
  // Only the first eight bytes count, inline or in the arena.
  EXPECT_EQ(string_ordinal("abcdefgh"), string_ordinal("abcdefghXYZ"));
  EXPECT_EQ(string_ordinal("abcdefgh"), string_ordinal("abcdefgh and then a long tail"));
  // The lowest bit of the 8th byte is shifted out.
  EXPECT_EQ(string_ordinal("abcdefgh"), string_ordinal("abcdefgi"));
  EXPECT_LT(string_ordinal("abcdefgh"), string_ordinal("abcdefgj"));
  // Never negative, even for 0xFF bytes.
  EXPECT_EQ(string_ordinal(std::string(20, '\xFF')), kI64Max);
  EXPECT_LT(string_ordinal("a"), string_ordinal("b"));
  EXPECT_LT(string_ordinal("zz"), string_ordinal("zzzzzzzzzzzzzzzzzz"));
}

// The view reads the column's own block and slots, so changes made after view() are what
// column_ordinal_at sees.
TEST(ValueOrdinal, StringsWithoutPayloads) {
  int64_t o = 99;
  Column c = strings({"short", "a string long enough for the arena"});
  ZarnelVector v = c.view();
  c.block.payloads_elided = 1;
  EXPECT_FALSE(column_ordinal_at(v, nullptr, 0, &o));

  Column elided = strings({"short", "a string long enough for the arena"});
  v = elided.view();
  // Only the long, arena-backed slot is marked elided. Row 0 still reads and row 1 fails.
  elided.slots[1].lane[3] = StringSlot::kElidedOffset;
  EXPECT_TRUE(column_ordinal_at(v, nullptr, 0, &o));
  EXPECT_FALSE(column_ordinal_at(v, nullptr, 1, &o));

  Column outside = strings({"a string long enough for the arena"});
  v = outside.view();
  // Eight bytes are needed for the ordinal, so 7 used arena bytes leave the prefix incomplete and
  // the read fails.
  outside.block.arena_used = 7;  // the first eight bytes are not all there
  EXPECT_FALSE(column_ordinal_at(v, nullptr, 0, &o));

  o = 99;
  EXPECT_FALSE(value_ordinal(nullptr, VARCHAR, 0, &o));
  EXPECT_EQ(o, 99);
}

// data_length is 2 here, so position 2 is refused and o keeps its 5. For BOOL the ordinal is the
// bitmap bit at the position.
TEST(ValueOrdinal, ColumnOrdinalAtChecksThePosition) {
  Column c = fixed<int32_t>(INT32, {4, -9});
  ZarnelVector v = c.view();
  int64_t o = 0;
  EXPECT_TRUE(column_ordinal_at(v, nullptr, 1, &o));
  EXPECT_EQ(o, -9);
  o = 5;
  EXPECT_FALSE(column_ordinal_at(v, nullptr, 2, &o));
  EXPECT_EQ(o, 5);

  Column b = bools({false, true, false});
  v = b.view();
  EXPECT_TRUE(column_ordinal_at(v, nullptr, 1, &o));
  EXPECT_EQ(o, 1);
  EXPECT_TRUE(column_ordinal_at(v, nullptr, 2, &o));
  EXPECT_EQ(o, 0);
}

// ordinal_range against column_ordinal_at row by row over each range: nulls
// skipped, the selection followed, an all-null range, a position past
// data_length, a type without ordinals and a vector without values.
TEST(ValueOrdinal, OrdinalRangeMatchesTheRowByRowReading) {
  // A builder per case, so every range check reads a fresh column.
  struct Case {
    const char* label;
    std::function<Column()> build;
  };
  const Case cases[] = {
      {"INT64 with nulls",
       [] {
         return fixed<int64_t>(INT64, {5, -3, 9, 2, 7}).nulls({2});
       }},
      {"INT32 through a selection",
       [] {
         // Five rows over three values. Row 0 and row 4 both point at 11, and rows 1 and 2 at 4.
         return fixed<int32_t>(INT32, {4, -9, 11}, {2, 0, 0, 1, 2});
       }},
      {"FLOAT64",
       [] {
         return fixed<double>(FLOAT64, {0.5, -0.0, 0.0, -2.5, kInf});
       }},
      {"all null",
       [] {
         return fixed<int16_t>(INT16, {1, 2, 3}).all_null();
       }},
      {"position past data_length",
       [] {
         // Row 2 selects position 2 of a two-value vector. Any range holding row 2 must fail, and
         // ranges before it must succeed.
         return fixed<int32_t>(INT32, {1, 2}, {0, 1, 2});
       }},
      {"strings",
       [] {
         return strings({"pear", "apple", "a much longer string", "fig"}).nulls({0});
       }},
      {"no ordinal type",
       [] {
         // NULL_T101 has no ordinal, so any non-empty range of valid rows fails.
         return fixed<int64_t>(NULL_T101, {1, 2});
       }},
      {"no values",
       [] {
         // null_data leaves the vector without values, so every valid row fails to read.
         Column c = fixed<int64_t>(INT64, {1, 2, 3});
         c.null_data = true;
         return c;
       }},
  };
  for (const Case& c : cases) {
    Column column = c.build();
    const ZarnelVector v = column.view();
    // All ranges, including empty ones, where the expected answer is the fold's start: lo kI64Max
    // and hi kI64Min.
    for (uint32_t first = 0; first <= v.length; ++first) {
      for (uint32_t end = first; end <= v.length; ++end) {
        int64_t lo = kI64Max, hi = kI64Min;
        bool expected = true;
        for (uint32_t i = first; i < end && expected; ++i) {
          // Validity bit i is bit i & 7 of byte i >> 3, least significant first. A null row is
          // skipped before its selection entry is read.
          if (v.validity != nullptr && ((v.validity[i >> 3] >> (i & 7)) & 1) == 0) continue;
          int64_t o;
          if (!column_ordinal_at(v, nullptr, v.selection[i], &o)) {
            expected = false;
          } else {
            lo = std::min(lo, o);
            hi = std::max(hi, o);
          }
        }
        // Presets that differ from the empty-range answer, so a call that writes nothing is
        // caught.
        int64_t got_lo = 1, got_hi = -1;
        const bool got = ordinal_range(v, first, end, &got_lo, &got_hi);
        ASSERT_EQ(got, expected) << c.label << " [" << first << ", " << end << ")";
        // On failure lo and hi are unspecified, so only the return value is compared.
        if (!expected) continue;
        EXPECT_EQ(got_lo, lo) << c.label << " [" << first << ", " << end << ")";
        EXPECT_EQ(got_hi, hi) << c.label << " [" << first << ", " << end << ")";
      }
    }
  }
}

// In the expected flags, 0x04 is set in every case, 0x08 where a sum is reported, and 0x03 where
// min and max are. sum_lo and sum_hi are the low and high halves of a 128-bit two's complement
// sum.
struct StatsCase {
  const char* label;
  std::function<Column()> build;
  uint32_t flags;
  int64_t min;
  int64_t max;
  uint64_t nulls;
  uint64_t sum_lo;
  int64_t sum_hi;
};

TEST(ComputeStatistics, TableOfCases) {
  const int64_t ord_neg_nan = f64_ordinal(-kNaN);
  const int64_t ord_pos_nan = f64_ordinal(kNaN);
  // Worked sums: three UINT64 max values total 3 * 2^64 - 3, giving hi 2 and lo kU64Max - 2. Four
  // INT64 max values give 2^65 - 4, so hi is 1. Three INT64 min values give -3 * 2^63, which is hi
  // -2 and lo 2^63. The dictionary-shaped INT32 is 100 * 2 - 1 * 4 = 196. Empty INT32 still gets
  // the sum flag, with a sum of 0.
  const StatsCase cases[] = {
      {"empty INT32", [] { return fixed<int32_t>(INT32, {}); }, 0x0C, 0, 0, 0, 0, 0},
      {"empty BOOL", [] { return bools({}); }, 0x04, 0, 0, 0, 0, 0},
      {"all null INT64",
       [] {
         return std::move(fixed<int64_t>(INT64, {1, 2, 3}).all_null());
       },
       0x0C, 0, 0, 3, 0, 0},
      {"NULL_T101 counts every row whatever the bitmap",
       [] {
         // The bitmap marks every row valid, yet all 5 rows count as null, since NULL_T101 has no
         // values.
         Column c;
         c.type = NULL_T101;
         c.selection.assign(5, 0);
         c.data_length = 1;
         c.validity = {0xFF};
         c.null_data = true;
         return c;
       },
       0x04, 0, 0, 5, 0, 0},
      {"INT8 -1 and 1 sum to 0",
       [] {
         return fixed<int8_t>(INT8, {-1, 1});
       },
       0x0F, -1, 1, 0, 0, 0},
      {"INT8 single -5", [] { return fixed<int8_t>(INT8, {-5}); }, 0x0F, -5, -5, 0, kU64Max - 4, -1},
      {"INT8 extremes",
       [] {
         return fixed<int8_t>(INT8, {127, -128});
       },
       0x0F, -128, 127, 0, kU64Max, -1},
      {"UINT64 ends",
       [] {
         return fixed<uint64_t>(UINT64, {kU64Max, 0});
       },
       0x0F, kI64Min, kI64Max, 0, kU64Max, 0},
      {"UINT64 sum past 64 bits",
       [] {
         return fixed<uint64_t>(UINT64, {kU64Max, kU64Max, kU64Max});
       },
       0x0F, kI64Max, kI64Max, 0, kU64Max - 2, 2},
      {"INT64 max four times",
       [] {
         return fixed<int64_t>(INT64, {kI64Max, kI64Max, kI64Max, kI64Max});
       },
       0x0F, kI64Max, kI64Max, 0, kU64Max - 3, 1},
      {"INT64_T5 min three times",
       [] {
         return fixed<int64_t>(INT64_T5, {kI64Min, kI64Min, kI64Min});
       },
       0x0F, kI64Min, kI64Min, 0, uint64_t{1} << 63, -2},
      {"UINT32 zero-extends",
       [] {
         return fixed<uint32_t>(UINT32, {0xFFFFFFFFu, 1u});
       },
       0x0F, 1, 0xFFFFFFFFll, 0, uint64_t{1} << 32, 0},
      {"UINT16 and UINT8 zero-extend",
       [] {
         return fixed<uint16_t>(UINT16, {65535, 65535});
       },
       0x0F, 65535, 65535, 0, 131070, 0},
      {"INT32 nulls skipped",
       [] {
         return std::move(fixed<int32_t>(INT32, {10, -20, 30, -40}).nulls({1, 3}));
       },
       0x0F, 10, 30, 2, 40, 0},
      {"constant INT16 counts each row",
       [] {
         return fixed<int16_t>(INT16, {7}, {0, 0, 0, 0, 0});
       },
       0x0F, 7, 7, 0, 35, 0},
      {"constant with a null row",
       [] {
         return std::move(fixed<int16_t>(INT16, {-7}, {0, 0, 0}).nulls({2}));
       },
       0x0F, -7, -7, 1, kU64Max - 13, -1},
      {"dictionary-shaped INT32",
       [] {
         return fixed<int32_t>(INT32, {100, -1}, {0, 1, 1, 0, 1, 1});
       },
       0x0F, -1, 100, 0, 196, 0},
      {"INT32_T30 has min and max but no sum",
       [] {
         return fixed<int32_t>(INT32_T30, {100, -1});
       },
       0x07, -1, 100, 0, 0, 0},
      {"BOOL has min and max, no sum",
       [] {
         return bools({true, false, true});
       },
       0x07, 0, 1, 0, 0, 0},
      {"BOOL all true",
       [] {
         return bools({true, true});
       },
       0x07, 1, 1, 0, 0, 0},
      {"BOOL all null", [] { return std::move(bools({true}).all_null()); }, 0x04, 0, 0, 1, 0, 0},
      {"FLOAT64 zeros and NaNs",
       [] {
         return fixed<double>(FLOAT64, {1.0, -0.0, kNaN, 0.0, -kNaN});
       },
       0x07, ord_neg_nan, ord_pos_nan, 0, 0, 0},
      {"FLOAT32 zeros",
       [] {
         return fixed<float>(FLOAT32, {0.0f, -0.0f});
       },
       0x07, -1, 0, 0, 0, 0},
      {"INTERVAL",
       [] {
         return fixed<Pair64>(INTERVAL, {{1, 0}, {0, -5}});
       },
       0x07, -5, 2592000000000, 0, 0, 0},
      {"INT128_T103 gets a null count only",
       [] {
         return std::move(fixed<Pair64>(INT128_T103, {{1, 0}, {2, 0}}).nulls({0}));
       },
       0x04, 0, 0, 1, 0, 0},
      {"FIXED2N_T102 gets a null count only",
       [] {
         return fixed<uint16_t>(FIXED2N_T102, {1, 2});
       },
       0x04, 0, 0, 0, 0, 0},
      {"STRING_T65 gets a null count only",
       [] {
         return strings({"a", "b"}, STRING_T65);
       },
       0x04, 0, 0, 0, 0, 0},
      {"VARCHAR min and max",
       [] {
         return strings({"b", "a", "a fairly long string", "ab"});
       },
       0x07, int64_t{0x61} << 55, int64_t{0x62} << 55, 0, 0, 0},
      {"VARBINARY null row skipped",
       [] {
         return std::move(strings({"zz", "b"}, VARBINARY).nulls({0}));
       },
       0x07, int64_t{0x62} << 55, int64_t{0x62} << 55, 1, 0, 0},
      {"elided payloads: null count only",
       [] {
         Column c = strings({"x", "y"}, STRING_T63);
         c.block.payloads_elided = 1;
         c.nulls({1});
         return c;
       },
       0x04, 0, 0, 1, 0, 0},
      {"one elided long slot drops min and max",
       [] {
         Column c = strings({"a", "a long string stored in the arena"});
         c.slots[1].lane[3] = StringSlot::kElidedOffset;
         return c;
       },
       0x04, 0, 0, 0, 0, 0},
      {"vector flag 0x10 copied",
       [] {
         // The vector's 0x10 flag is copied and its 0x03 bits are not; min and max come from the
         // rows. 0x20 is copied only alongside 0x10, so 0x2C yields plain 0x0F.
         auto c = fixed<int8_t>(INT8, {3});
         c.flags = 0x13;
         return c;
       },
       0x1F, 3, 3, 0, 3, 0},
      {"vector flags 0x30 copied",
       [] {
         auto c = fixed<int8_t>(INT8, {3});
         c.flags = 0x30;
         return c;
       },
       0x3F, 3, 3, 0, 3, 0},
      {"vector flag 0x20 alone is not",
       [] {
         auto c = fixed<int8_t>(INT8, {3});
         c.flags = 0x2C;
         return c;
       },
       0x0F, 3, 3, 0, 3, 0},
      {"flags on a type without statistics",
       [] {
         auto c = strings({"q"}, STRING_T65);
         c.flags = 0x30;
         return c;
       },
       0x34, 0, 0, 0, 0, 0},
  };
  for (const StatsCase& c : cases) {
    Column col = c.build();
    ZarnelVector v = col.view();
    ColumnStatistics s;
    std::memset(static_cast<void*>(&s), 0xAB, sizeof s);  // every byte must be written
    // No ordered values and a count of 0, so min and max come from scanning the rows.
    Status st = compute_statistics(v, nullptr, "c", &s, nullptr, 0);
    ASSERT_TRUE(st.ok()) << c.label << ": " << st.message;
    EXPECT_EQ(s.flags, c.flags) << c.label;
    EXPECT_EQ(s.reserved, 0u) << c.label;
    EXPECT_EQ(s.min_ordinal, c.min) << c.label;
    EXPECT_EQ(s.max_ordinal, c.max) << c.label;
    EXPECT_EQ(s.null_count, c.nulls) << c.label;
    EXPECT_EQ(s.sum_lo, c.sum_lo) << c.label;
    EXPECT_EQ(s.sum_hi, c.sum_hi) << c.label;
    // compute_statistics leaves ndv at 0 in every case here.
    EXPECT_EQ(s.ndv, 0u) << c.label;
  }
}

TEST(ComputeStatistics, NullCountReadsOnlyTheRowsBits) {
  // 130 rows, every third null, with set bits past the end of the rows.
  std::vector<int64_t> vals(130, 1);
  Column c = fixed<int64_t>(INT64, vals);
  // 24 bytes hold 192 bits. Bits 130 to 191 stay set past the rows and must not be counted as
  // anything.
  c.validity.assign(24, 0xFF);
  uint64_t expected_nulls = 0;
  // Rows 0, 3, ... 129 are cleared: 44 nulls.
  for (uint32_t r = 0; r < 130; r += 3, ++expected_nulls) c.validity[r / 8] &= static_cast<uint8_t>(~(1u << (r % 8)));
  ZarnelVector v = c.view();
  ColumnStatistics s;
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, nullptr, 0).ok());
  EXPECT_EQ(s.null_count, expected_nulls);
  // Each valid row holds 1, so the sum is the count of valid rows, 130 - 44 = 86.
  EXPECT_EQ(s.sum_lo, 130 - expected_nulls);
}

TEST(ComputeStatistics, OrderedValuesGiveMinAndMaxOfFixedWidthTypes) {
  Column c = fixed<int32_t>(INT32, {1, 2, 3});
  ZarnelVector v = c.view();
  // Deliberately not the column's values: the ends are taken as they are.
  const int32_t ordered[] = {-100, 0, 100};
  ColumnStatistics s;
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, ordered, 3).ok());
  EXPECT_EQ(s.flags, 0x0Fu);
  EXPECT_EQ(s.min_ordinal, -100);
  EXPECT_EQ(s.max_ordinal, 100);
  EXPECT_EQ(s.sum_lo, 6u);  // the sum still scans the rows

  // A count of 0 means no ordered values: scan.
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, ordered, 0).ok());
  EXPECT_EQ(s.min_ordinal, 1);
  EXPECT_EQ(s.max_ordinal, 3);

  // For UINT64 the first ordered value, 5, gives the minimum ordinal, 5 with its top bit inverted.
  // The last, 2^63, gives 0.
  const uint64_t ordered_u[] = {5, uint64_t{1} << 63};
  Column u = fixed<uint64_t>(UINT64, {5, uint64_t{1} << 63});
  v = u.view();
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, ordered_u, 2).ok());
  EXPECT_EQ(s.min_ordinal, static_cast<int64_t>(5 ^ (uint64_t{1} << 63)));
  EXPECT_EQ(s.max_ordinal, 0);
}

TEST(ComputeStatistics, FloatsScanInsteadOfTrustingTheOrderedEnds) {
  // The value order puts +0.0 before -0.0 and every NaN last, so the ends of
  // the ordered values are not the ordinal extremes.
  Column c = fixed<double>(FLOAT64, {1.0, -0.0, 0.0, -kNaN, 1.0});
  ZarnelVector v = c.view();
  // The first ordered value, 0.0, has ordinal 0 and the last, -NaN, the lowest. Only a scan yields
  // min -NaN and max 1.0.
  const double ordered[] = {0.0, -0.0, 1.0, -kNaN};
  ColumnStatistics s;
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, ordered, 4).ok());
  EXPECT_EQ(s.flags, 0x07u);
  EXPECT_EQ(s.min_ordinal, f64_ordinal(-kNaN));
  EXPECT_EQ(s.max_ordinal, f64_ordinal(1.0));

  Column f = fixed<float>(FLOAT32, {0.0f, -0.0f});
  v = f.view();
  const float ordered_f[] = {0.0f, -0.0f};
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, ordered_f, 2).ok());
  EXPECT_EQ(s.min_ordinal, -1);
  EXPECT_EQ(s.max_ordinal, 0);
}

TEST(ComputeStatistics, StringsIgnoreOrderedValues) {
  Column c = strings({"m", "c"});
  ZarnelVector v = c.view();
  // Bytes that would give a large ordinal if read. The result must still be the rows' 'c' and 'm'.
  const uint8_t junk[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ColumnStatistics s;
  ASSERT_TRUE(compute_statistics(v, nullptr, "c", &s, junk, 2).ok());
  EXPECT_EQ(s.min_ordinal, int64_t{'c'} << 55);
  EXPECT_EQ(s.max_ordinal, int64_t{'m'} << 55);
}

TEST(ComputeStatistics, RefusesBrokenVectorsWithoutWriting) {
  // The selection entry 2 is out of range for data_length 2. The call fails with code 7 before
  // writing, so ndv keeps 1234.
  Column c = fixed<int32_t>(INT32, {1, 2}, {0, 2});
  ZarnelVector v = c.view();
  ColumnStatistics s;
  s.ndv = 1234;
  Status st = compute_statistics(v, nullptr, "amount", &s, nullptr, 0);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "column 'amount': selection[1] == 2 is out of range for data_length 2");
  EXPECT_EQ(s.ndv, 1234u);

  // The same entry on a null row is never read.
  c.nulls({1});
  v = c.view();
  st = compute_statistics(v, nullptr, "amount", &s, nullptr, 0);
  EXPECT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(s.sum_lo, 1u);

  // With values null and one row needing a value, the call fails with code 7.
  Column n = fixed<int32_t>(INT32, {1});
  n.null_data = true;
  v = n.view();
  st = compute_statistics(v, nullptr, "amount", &s, nullptr, 0);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "column 'amount': data is null but 1 values are needed");

  // Without physical values nothing is read, so no buffer is needed: rows
  // that are all null over data_length 0 get their statistics.
  for (ZarnelType type : {INT32, BOOL, FLOAT64}) {
    // data_length 0 with three null rows: nothing is read. INT32 still gets the sum flag (0x0C),
    // while BOOL and FLOAT64 get the null count only.
    Column none = fixed<int32_t>(type, {}, {0, 0, 0});
    none.null_data = true;
    none.all_null();
    v = none.view();
    st = compute_statistics(v, nullptr, "amount", &s, nullptr, 0);
    ASSERT_TRUE(st.ok()) << type << ": " << st.message;
    EXPECT_EQ(s.null_count, 3u);
    EXPECT_EQ(s.flags, type == INT32 ? 0x0Cu : 0x04u) << type;
  }

  v = c.view();
  // A null selection on a vector with rows is refused with code 7.
  v.selection = nullptr;
  EXPECT_EQ(compute_statistics(v, nullptr, "amount", &s, nullptr, 0).code, 7);

  // A null out is refused with its own message.
  st = compute_statistics(v, nullptr, "amount", nullptr, nullptr, 0);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "compute_statistics: out is null");
}

// The scan against a plain reference: every valid row through the
// selection, ordinals from value_ordinal, the sum in 128 bits.
template <typename T>
void check_against_reference(ZarnelType type, std::mt19937_64& rng) {
  // Twenty rounds of 1 to 40 values and 0 to 299 rows. Every selection entry is below d, so each
  // read is in range.
  for (int round = 0; round < 20; ++round) {
    uint32_t d = 1 + rng() % 40;
    uint32_t n = rng() % 300;
    std::vector<T> vals(d);
    // rng() is truncated to T's width, giving both signs for the signed types.
    for (T& x : vals) x = static_cast<T>(rng());
    std::vector<uint32_t> sel(n);
    for (uint32_t& p : sel) p = static_cast<uint32_t>(rng() % d);
    Column c = fixed<T>(type, vals, sel);
    if (n == 0) c.selection.clear();
    // Half the rounds add a random bitmap of n / 8 + 1 bytes, enough for n bits.
    if (rng() % 2) {
      c.validity.resize(n / 8 + 1);
      for (uint8_t& b : c.validity) b = static_cast<uint8_t>(rng());
    }
    ZarnelVector v = c.view();

    // The reference sum is kept in __int128, so no value mix can overflow it.
    __int128 sum = 0;
    uint64_t nulls = 0;
    bool seen = false;
    int64_t lo = 0, hi = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (!c.validity.empty() && !((c.validity[i / 8] >> (i % 8)) & 1)) {
        ++nulls;
        continue;
      }
      T x = vals[sel[i]];
      sum += static_cast<__int128>(x);
      int64_t o;
      ASSERT_TRUE(value_ordinal(vals.data(), type, sel[i], &o));
      // The first valid row seeds lo and hi. Without one they stay 0, the value compute_statistics
      // reports with min/max absent.
      lo = seen ? std::min(lo, o) : o;
      hi = seen ? std::max(hi, o) : o;
      seen = true;
    }
    ColumnStatistics s;
    ASSERT_TRUE(compute_statistics(v, nullptr, "r", &s, nullptr, 0).ok());
    EXPECT_EQ(s.null_count, nulls);
    // 0x0F when some row is valid, else 0x0C: the sum flag stays even with no valid rows.
    EXPECT_EQ(s.flags, seen ? 0x0Fu : 0x0Cu);
    EXPECT_EQ(s.min_ordinal, lo);
    EXPECT_EQ(s.max_ordinal, hi);
    // The low 64 bits go to sum_lo and the arithmetic shift right by 64 to sum_hi.
    EXPECT_EQ(s.sum_lo, static_cast<uint64_t>(sum));
    EXPECT_EQ(s.sum_hi, static_cast<int64_t>(sum >> 64));
  }
}

TEST(ComputeStatistics, ScanMatchesReferenceForEveryIntegerType) {
  // A fixed seed, so a failure repeats on rerun. One generator is shared across the types, so each
  // type's data depends on the calls before it.
  std::mt19937_64 rng(7);
  check_against_reference<int8_t>(INT8, rng);
  check_against_reference<int16_t>(INT16, rng);
  check_against_reference<int32_t>(INT32, rng);
  check_against_reference<int64_t>(INT64, rng);
  check_against_reference<int64_t>(INT64_T5, rng);
  check_against_reference<uint8_t>(UINT8, rng);
  check_against_reference<uint16_t>(UINT16, rng);
  check_against_reference<uint32_t>(UINT32, rng);
  check_against_reference<uint64_t>(UINT64, rng);
}

}  // namespace
}  // namespace tovik
