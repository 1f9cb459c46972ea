#include "tovik/src/write/ordering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/statistics_test_util.h"
#include "tovik/src/write/statistics.h"

namespace tovik {
namespace {

using namespace testing_columns;

const double kNaNValue = std::numeric_limits<double>::quiet_NaN();
const double kInfValue = std::numeric_limits<double>::infinity();

struct Outcome {
  Status status;
  OrderedColumn r;
};

Outcome order(Column& c, const std::string& name = "col") {
  Outcome run;
  ZarnelVector v = c.view();
  run.status = order_column(v, nullptr, name, &run.r);
  return run;
}

template <typename T>
std::vector<T> ordered_fixed(const OrderedColumn& r) {
  std::vector<T> out(r.distinct);
  std::memcpy(out.data(), r.values.get(), r.distinct * sizeof(T));
  return out;
}

StringSlot ordered_slot(const OrderedColumn& r, size_t k) {
  StringSlot s;
  std::memcpy(&s, r.values.get() + k * sizeof(StringSlot), sizeof s);
  return s;
}

std::string ordered_string(const OrderedColumn& r, size_t k) {
  StringSlot s = ordered_slot(r, k);
  EXPECT_TRUE(s.is_inline() || (r.arena && uint64_t{s.offset()} + s.length() <= r.arena_bytes)) << k;
  return std::string(reinterpret_cast<const char*>(s.payload(r.arena.get())), s.length());
}

std::vector<std::string> ordered_strings(const OrderedColumn& r) {
  std::vector<std::string> out;
  for (size_t k = 0; k < r.value_count; ++k) out.push_back(ordered_string(r, k));
  return out;
}

// The bytes that identify a physical value: its item-width bytes, or a
// string's contents.
std::string value_key(Column& c, uint32_t p) {
  if (is_string_type(c.type)) {
    ZarnelVector v = c.view();
    const StringData* b = static_cast<const StringData*>(v.data);
    const StringSlot& s = b->slots[p];
    return std::string(reinterpret_cast<const char*>(s.payload(b->arena)), s.length());
  }
  uint32_t w = fixed_item_width(c.type);
  return std::string(reinterpret_cast<const char*>(c.values.data()) + size_t{p} * w, w);
}

std::string ordered_key(Column& c, const OrderedColumn& r, uint32_t k) {
  if (is_string_type(c.type)) return ordered_string(r, k);
  uint32_t w = fixed_item_width(c.type);
  return std::string(reinterpret_cast<const char*>(r.values.get()) + size_t{k} * w, w);
}

bool row_valid(const Column& c, uint32_t i) { return c.validity.empty() || ((c.validity[i / 8] >> (i % 8)) & 1); }

// The ordered form describes exactly the column: every valid row's code
// names an ordered value equal to the row's, null rows carry 0, and the
// ordered values are the distinct values of the valid rows, each once.
void expect_round_trip(Column& c, const OrderedColumn& r) {
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.codes.size(), c.selection.size());
  ASSERT_NE(r.values.get(), nullptr);
  std::set<std::string> distinct;
  for (uint32_t i = 0; i < c.selection.size(); ++i) {
    if (!row_valid(c, i)) {
      EXPECT_EQ(r.codes[i], 0u) << "null row " << i;
      continue;
    }
    ASSERT_LT(r.codes[i], r.distinct) << i;
    std::string key = value_key(c, c.selection[i]);
    ASSERT_EQ(ordered_key(c, r, r.codes[i]), key) << "row " << i;
    distinct.insert(key);
  }
  EXPECT_EQ(distinct.size(), r.distinct);
  std::set<std::string> stored;
  for (uint32_t k = 0; k < r.distinct; ++k) stored.insert(ordered_key(c, r, k));
  EXPECT_EQ(stored, distinct);
  if (is_string_type(c.type)) {
    EXPECT_EQ(r.value_count, r.distinct);
    uint64_t long_bytes = 0;
    for (uint32_t k = 0; k < r.distinct; ++k) {
      StringSlot s = ordered_slot(r, k);
      if (!s.is_inline()) long_bytes += s.length();
    }
    EXPECT_EQ(r.arena_bytes, long_bytes);
    EXPECT_EQ(r.arena == nullptr, long_bytes == 0);
  }
}

// Floats in value order: ascending, every NaN after every number; -0.0 and
// +0.0 are equal in that order and are kept apart only by their bytes.
template <typename T>
void expect_ascending_floats(const OrderedColumn& r) {
  const std::vector<T> values = ordered_fixed<T>(r);
  for (size_t k = 1; k < values.size(); ++k) {
    const T a = values[k - 1], b = values[k];
    if (std::isnan(a)) {
      EXPECT_TRUE(std::isnan(b)) << k << ": " << b << " follows a NaN";
    } else if (!std::isnan(b)) {
      const bool both_zero = a == 0 && b == 0 && std::signbit(a) != std::signbit(b);
      EXPECT_TRUE(a < b || both_zero) << k << ": " << b << " follows " << a;
    }
  }
}

// The ordered values ascend strictly in value order (floats as above).
void expect_ascending(Column& c, const OrderedColumn& r) {
  if (c.type == FLOAT32) return expect_ascending_floats<float>(r);
  if (c.type == FLOAT64) return expect_ascending_floats<double>(r);
  for (uint32_t k = 1; k < r.distinct; ++k) {
    if (is_string_type(c.type)) {
      EXPECT_LT(ordered_string(r, k - 1), ordered_string(r, k)) << k;
    } else {
      int64_t a, b;
      ASSERT_TRUE(value_ordinal(r.values.get(), c.type, k - 1, &a));
      ASSERT_TRUE(value_ordinal(r.values.get(), c.type, k, &b));
      EXPECT_LT(a, b) << k;
    }
  }
}

uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

TEST(OrderColumn, TypesWithoutAnOrderAreStoredAsTheyAre) {
  Column cases[] = {bools({true, true, false}), strings({"a", "a"}, STRING_T65), fixed<uint16_t>(FIXED2N_T102, {1, 1}),
                    fixed<uint32_t>(ARRAY, {0, 0, 0})};
  Column null_column;
  null_column.type = NULL_T101;
  null_column.selection = {0, 0};
  null_column.data_length = 1;
  null_column.null_data = true;
  for (Column& c : cases) {
    Outcome run = order(c);
    EXPECT_TRUE(run.status.ok()) << c.type;
    EXPECT_FALSE(run.r.ok) << c.type;
    EXPECT_EQ(run.r.estimate, 0.0);
  }
  Outcome run = order(null_column);
  EXPECT_TRUE(run.status.ok());
  EXPECT_FALSE(run.r.ok);
  for (ZarnelType t :
       {INT8,      INT16,    INT32,   INT64,      INT64_T5,  FLOAT32,     FLOAT64, INT32_T30, INT64_T40, INT32_T41,
        INT64_T42, INTERVAL, VARCHAR, STRING_T63, VARBINARY, INT128_T103, UINT8,   UINT16,    UINT32,    UINT64})
    EXPECT_TRUE(type_is_orderable(t)) << t;
  for (ZarnelType t : {BOOL, STRING_T65, ARRAY, NULL_T101, FIXED2N_T102, static_cast<ZarnelType>(0)})
    EXPECT_FALSE(type_is_orderable(t)) << t;
}

TEST(OrderColumn, NothingToOrder) {
  struct Case {
    const char* label;
    Column column;
  };
  Case cases[] = {
      {"no rows", fixed<int32_t>(INT32, {})},
      {"every row null", fixed<int32_t>(INT32, {4, 4, 4}).all_null()},
      {"payloads elided", strings({"x", "x", "y"})},
      {"a long slot with the elided offset", strings({"a long string of the arena", "a long string of the arena"})},
      {"all distinct, dense", fixed<int64_t>(INT64, {7, 2, 9})},
      {"all distinct strings, dense", strings({"b", "a", "a string that is rather long"})},
  };
  cases[2].column.block.payloads_elided = 1;
  cases[3].column.slots[1].lane[3] = StringSlot::kElidedOffset;
  for (Case& c : cases) {
    Outcome run = order(c.column);
    EXPECT_TRUE(run.status.ok()) << c.label << ": " << run.status.message;
    EXPECT_FALSE(run.r.ok) << c.label;
    EXPECT_EQ(run.r.values.get(), nullptr) << c.label;
    EXPECT_TRUE(run.r.codes.empty()) << c.label;
    EXPECT_EQ(run.r.estimate, 0.0) << c.label;
  }
}

TEST(OrderColumn, Int32KnownAnswerAndFlags) {
  const struct {
    uint8_t in;
    uint8_t out;
  } flag_cases[] = {{0x03, 0x0C}, {0x33, 0x3C}, {0x13, 0x1C}, {0xC0, 0x0C}};
  for (auto f : flag_cases) {
    Column c = fixed<int32_t>(INT32, {5, 3, 5, 3, 9});
    c.flags = f.in;
    Outcome run = order(c);
    ASSERT_TRUE(run.status.ok());
    ASSERT_TRUE(run.r.ok);
    EXPECT_EQ(ordered_fixed<int32_t>(run.r), (std::vector<int32_t>{3, 5, 9}));
    EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{1, 0, 1, 0, 2}));
    EXPECT_EQ(run.r.distinct, 3u);
    EXPECT_EQ(run.r.flags, f.out) << int{f.in};
    EXPECT_EQ(run.r.estimate, 0.0);
  }
}

TEST(OrderColumn, DictionaryShapedIsOrderedEvenWithoutRepeats) {
  Column c = fixed<int64_t>(INT64, {20, 10}, {0, 1, 0, 1, 1, 0});
  Outcome run = order(c);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(ordered_fixed<int64_t>(run.r), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{1, 0, 1, 0, 0, 1}));
}

TEST(OrderColumn, NullRowsGetCodeZeroAndTheirValuesStayOut) {
  Column c = fixed<int16_t>(INT16, {9, 1, 9, 5, 7}).nulls({4});
  Outcome run = order(c);
  ASSERT_TRUE(run.r.ok);
  // 7 sits only under a null row, so it is not an ordered value.
  EXPECT_EQ(ordered_fixed<int16_t>(run.r), (std::vector<int16_t>{1, 5, 9}));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{2, 0, 2, 1, 0}));
}

TEST(OrderColumn, FloatZerosAndNaNsAreDistinctValues) {
  Column c = fixed<double>(FLOAT64, {1.0, -0.0, 0.0, kNaNValue, 1.0});
  Outcome run = order(c);
  ASSERT_TRUE(run.r.ok);
  std::vector<double> got = ordered_fixed<double>(run.r);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(bits_of(got[0]), bits_of(0.0));
  EXPECT_EQ(bits_of(got[1]), bits_of(-0.0));
  EXPECT_EQ(got[2], 1.0);
  EXPECT_TRUE(std::isnan(got[3]));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{2, 1, 0, 3, 2}));

  // NaNs follow every number, among themselves in the order of their
  // little-endian bytes, whatever their sign.
  const uint64_t nan0 = 0x7FF8000000000000ull, nan1 = 0x7FF8000000000001ull, neg_nan = 0xFFF8000000000000ull;
  Column n = fixed<uint64_t>(FLOAT64, {nan1, neg_nan, nan0, bits_of(-kInfValue), bits_of(-kInfValue), bits_of(2.0)});
  run = order(n);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(ordered_fixed<uint64_t>(run.r),
            (std::vector<uint64_t>{bits_of(-kInfValue), bits_of(2.0), nan0, neg_nan, nan1}));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{4, 3, 2, 0, 0, 1}));

  Column f = fixed<float>(FLOAT32, {-0.0f, 0.0f, -1.5f, -0.0f});
  run = order(f);
  ASSERT_TRUE(run.r.ok);
  std::vector<float> fs = ordered_fixed<float>(run.r);
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0], -1.5f);
  EXPECT_FALSE(std::signbit(fs[1]));
  EXPECT_TRUE(std::signbit(fs[2]));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{2, 1, 0, 2}));
}

TEST(OrderColumn, WideAndUnsignedTypes) {
  const uint64_t top = uint64_t{1} << 63, max = std::numeric_limits<uint64_t>::max();
  Column u = fixed<uint64_t>(UINT64, {top, 0, max, 0});
  Outcome run = order(u);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(ordered_fixed<uint64_t>(run.r), (std::vector<uint64_t>{0, top, max}));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{1, 0, 2, 0}));

  // (low, high): -2^64, 5, -1, 5
  Column i128 = fixed<Pair64>(INT128_T103, {{0, -1}, {5, 0}, {-1, -1}, {5, 0}});
  run = order(i128);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{0, 2, 1, 2}));

  // (months, micros): one month and 30 days share a key but are distinct
  // values, ordered by their bytes (months first, little-endian).
  const int64_t month = 2592000000000;
  Column iv = fixed<Pair64>(INTERVAL, {{1, 0}, {0, month}, {-1, 0}, {1, 0}});
  run = order(iv);
  ASSERT_TRUE(run.r.ok);
  std::vector<Pair64> got = ordered_fixed<Pair64>(run.r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].a, -1);
  EXPECT_EQ(got[1].a, 0);
  EXPECT_EQ(got[1].b, month);
  EXPECT_EQ(got[2].a, 1);
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{2, 1, 0, 2}));
}

TEST(OrderColumn, SelectionOutOfRange) {
  Column c = fixed<int32_t>(INT32, {1, 1, 2}, {0, 1, 3, 2});
  OrderedColumn r;
  Column good = fixed<int32_t>(INT32, {4, 4});
  ZarnelVector v = good.view();
  ASSERT_TRUE(order_column(v, nullptr, "price", &r).ok());
  ASSERT_TRUE(r.ok);

  // A failure leaves no buffer in the record, not even an earlier one.
  v = c.view();
  Status st = order_column(v, nullptr, "price", &r);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "column 'price': selection[2] == 3 is out of range for data_length 3");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.values.get(), nullptr);
  EXPECT_TRUE(r.codes.empty());

  // The same entry under a null row is never examined.
  c.nulls({2});
  Outcome run = order(c, "price");
  EXPECT_TRUE(run.status.ok()) << run.status.message;
  EXPECT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{0, 0, 0, 1}));

  v = c.view();
  v.selection = nullptr;
  EXPECT_EQ(order_column(v, nullptr, "price", &r).code, 7);
  v = c.view();
  v.data = nullptr;
  EXPECT_EQ(order_column(v, nullptr, "price", &r).code, 7);
  st = order_column(v, nullptr, "price", nullptr);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.message, "order_column: out is null");
}

TEST(OrderColumn, StringSlotsOutsideTheirBlockAreRefused) {
  Column c = strings({"a long string in the arena", "a long string in the arena"});
  c.arena.resize(20);  // the slots now reach past the used arena
  Outcome run = order(c, "s");
  EXPECT_EQ(run.status.code, 7);
  EXPECT_EQ(run.status.message, "column 's': slot 0 spans arena bytes [0, 26) but only 20 bytes are used");
  EXPECT_FALSE(run.r.ok);

  Column d = strings({"a", "a"});
  d.data_length = 3;
  d.selection = {0, 1, 2};
  run = order(d, "s");
  EXPECT_EQ(run.status.code, 7);
  EXPECT_EQ(run.status.message, "column 's': data_length 3 exceeds slot count 2");
}

TEST(OrderColumn, StringsInlineAndLong) {
  const std::string long_a = "a much longer fruit name";
  Column c = strings({"pear", "apple", "pear", long_a, "apple", "", long_a});
  Outcome run = order(c);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(ordered_strings(run.r), (std::vector<std::string>{"", long_a, "apple", "pear"}));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{3, 2, 3, 1, 2, 0, 1}));
  EXPECT_EQ(run.r.arena_bytes, long_a.size());
  expect_round_trip(c, run.r);

  // The edges of the byte order: a proper prefix first, a trailing zero
  // byte, the 12/13-byte boundary between inline and arena, high bytes.
  const std::vector<std::string> ascending = {
      "",
      std::string("\0", 1),
      "ab",
      std::string("ab\0", 3),
      "abcdefghijkl",
      "abcdefghijkl\x01",
      "abcdefghijklm",
      "abcdefghijkm",
      "abcz",
      "abczzzzzzzzzzzzzzzz",
      "\x7f",
      "\x80",
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
  };
  std::vector<std::string> rows(ascending.rbegin(), ascending.rend());
  rows.insert(rows.end(), ascending.begin(), ascending.end());
  Column e = strings(rows, VARBINARY);
  run = order(e);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(ordered_strings(run.r), ascending);
  expect_round_trip(e, run.r);
}

TEST(OrderColumn, EqualLongStringsCollapseIntoOneArenaCopy) {
  const std::string s = "the same long string, stored twice";
  Column c = strings({s, "short", s, "short"}, STRING_T63);
  ASSERT_NE(c.slots[0].offset(), c.slots[2].offset());
  c.slots[0].lane[2] = 0xDEADBEEF;  // carried unchanged into the ordered slot
  c.slots[2].lane[2] = 0xDEADBEEF;
  Outcome run = order(c);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.distinct, 2u);
  EXPECT_EQ(run.r.value_count, 2u);
  EXPECT_EQ(run.r.arena_bytes, s.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(run.r.arena.get()), s.size()), s);
  StringSlot slot = ordered_slot(run.r, 1);
  EXPECT_EQ(slot.offset(), 0u);
  EXPECT_EQ(slot.lane[2], 0xDEADBEEFu);
  EXPECT_EQ(ordered_strings(run.r), (std::vector<std::string>{"short", s}));
  EXPECT_EQ(run.r.codes, (std::vector<uint32_t>{1, 0, 1, 0}));

  // No long strings: no arena at all.
  Column shorts = strings({"b", "a", "b"});
  run = order(shorts);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.arena.get(), nullptr);
  EXPECT_EQ(run.r.arena_bytes, 0u);
}

// Equal long strings may differ in their carried lane (and offset). The
// ordered slot comes from the representative: with a repetitive sample the
// first position holding the value, otherwise the copy whose slot bytes sort
// first (then the lower position). Copy c of value k gets lane 2 from
// lane2[c % 3]; `singles` more values follow, once each.
void expect_representatives(uint32_t values, uint32_t copies, uint32_t singles, const uint32_t (&lane2)[3],
                            bool first_position) {
  SCOPED_TRACE(testing::Message() << values << " values x " << copies << " copies + " << singles);
  std::vector<std::string> rows;
  for (uint32_t k = 0; k < values; ++k)
    for (uint32_t c = 0; c < copies; ++c) rows.push_back("a long value, number " + std::to_string(k));
  for (uint32_t k = 0; k < singles; ++k) rows.push_back("a single value, number " + std::to_string(k));
  Column col = strings(rows);
  for (uint32_t i = 0; i < values * copies; ++i) col.slots[i].lane[2] = lane2[i % copies % 3];
  Outcome run = order(col);
  ASSERT_TRUE(run.status.ok());
  ASSERT_TRUE(run.r.ok);
  ASSERT_EQ(run.r.distinct, values + singles);
  expect_round_trip(col, run.r);
  for (uint32_t k = 0; k < values; ++k) {
    uint32_t best = k * copies;
    for (uint32_t c = 1; !first_position && c < copies; ++c) {
      uint32_t p = k * copies + c;
      if (std::memcmp(&col.slots[p], &col.slots[best], sizeof(StringSlot)) < 0) best = p;
    }
    StringSlot got = ordered_slot(run.r, run.r.codes[k * copies]);
    ASSERT_EQ(got.lane[2], col.slots[best].lane[2]) << "value " << k;
  }
}

TEST(OrderColumn, RepresentativesOfEqualLongStrings) {
  const uint32_t lanes[] = {0x0300, 0x0100, 0x0200};
  // Small column whose sample is not repetitive (9 rows, 5 values): one sort
  // over every position.
  expect_representatives(2, 3, 3, lanes, false);
  // Large column decided by its estimate, sample without repeats (every
  // other row of triples): duplicates removed first, least bytes kept.
  expect_representatives(2731, 3, 0, lanes, false);
  // Repetitive samples: duplicates removed first, first position kept.
  expect_representatives(3, 2, 0, lanes, true);
  expect_representatives(100, 3, 0, lanes, true);
  expect_representatives(50, 100, 0, lanes, true);
}

TEST(OrderColumn, LongSlotsWhosePrefixLaneDisagreesWithTheirBytes) {
  // Lane 1 of a long slot is the comparison's first key. When a caller's
  // lane 1 does not match the bytes, the order still follows the comparison
  // (lane 1, then the bytes from the start), never a contradicting shortcut.
  Column c = strings({"ZZZZaaaa and the rest", "AAAAzzzz and the rest", "MMMMmmmm and the rest",
                      "ZZZZaaaa and the rest", "AAAAzzzz and the rest"});
  for (StringSlot& s : c.slots) s.lane[1] = 0x11111111;
  Outcome run = order(c);
  ASSERT_TRUE(run.status.ok());
  ASSERT_TRUE(run.r.ok);
  expect_round_trip(c, run.r);
  EXPECT_EQ(ordered_strings(run.r),
            (std::vector<std::string>{"AAAAzzzz and the rest", "MMMMmmmm and the rest", "ZZZZaaaa and the rest"}));
  for (uint32_t k = 1; k < run.r.distinct; ++k)
    EXPECT_LT(
        str_slot_compare(ordered_slot(run.r, k - 1), run.r.arena.get(), ordered_slot(run.r, k), run.r.arena.get()), 0);
}

std::string numbered(uint32_t k) {
  // Some short, some long, so both slot forms meet.
  std::string s = "value-" + std::to_string(k);
  if (k % 3 == 0) s += " with a tail that sends it to the arena";
  return s;
}

TEST(OrderColumn, LargeStringColumnsAreDecidedByTheirEstimate) {
  std::vector<std::string> distinct_rows, repeated_rows;
  for (uint32_t i = 0; i < 10000; ++i) {
    distinct_rows.push_back(numbered(i));
    repeated_rows.push_back(numbered(i * 7919 % 100));
  }
  Column d = strings(distinct_rows);
  Outcome run = order(d);
  ASSERT_TRUE(run.status.ok());
  EXPECT_FALSE(run.r.ok);
  EXPECT_NEAR(run.r.estimate, 10000.0, 1000.0);
  EXPECT_TRUE(run.r.codes.empty());

  Column r = strings(repeated_rows);
  run = order(r);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.distinct, 100u);
  EXPECT_EQ(run.r.estimate, 0.0);
  expect_round_trip(r, run.r);
  expect_ascending(r, run.r);
}

TEST(OrderColumn, EstimateOfExactlyHalfTheValidRowsStillOrders) {
  // 4096 rows, 2000 of them valid; 1000 distinct strings each twice orders,
  // 1001 distinct among the same 2000 rows does not.
  for (uint32_t distinct : {1000u, 1001u}) {
    std::vector<std::string> rows(4096, "unused");
    for (uint32_t i = 0; i < 2000; ++i) rows[i] = numbered(i % distinct);
    Column c = strings(rows);
    c.validity.assign(4096 / 8, 0);
    for (uint32_t i = 0; i < 2000; ++i) c.validity[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    std::set<std::string> seen(rows.begin(), rows.begin() + 2000);
    ASSERT_EQ(seen.size(), distinct);
    Outcome run = order(c);
    ASSERT_TRUE(run.status.ok());
    if (distinct == 1000) {
      ASSERT_TRUE(run.r.ok);
      EXPECT_EQ(run.r.distinct, 1000u);
      expect_round_trip(c, run.r);
    } else {
      EXPECT_FALSE(run.r.ok);
      EXPECT_EQ(run.r.estimate, 1001.0);
    }
  }
}

TEST(OrderColumn, LargeFixedWidthColumnsAreDecidedByTheSample) {
  std::vector<int64_t> vals(5000);
  for (uint32_t i = 0; i < vals.size(); ++i) vals[i] = int64_t{i} * 1000003 % 5003;
  Column c = fixed<int64_t>(INT64, vals);
  Outcome run = order(c);
  ASSERT_TRUE(run.status.ok());
  EXPECT_FALSE(run.r.ok);
  EXPECT_EQ(run.r.estimate, 0.0);

  // Below 4096 rows any repeat orders; from 4096 rows on one repeat does not
  // make the sample repetitive.
  for (uint32_t n : {4095u, 4096u}) {
    std::vector<int32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>(n - i);
    v[n - 1] = v[0];
    Column col = fixed<int32_t>(INT32, v);
    run = order(col);
    EXPECT_EQ(run.r.ok, n == 4095) << n;
    if (run.r.ok) {
      EXPECT_EQ(run.r.distinct, n - 1);
      expect_round_trip(col, run.r);
    }
  }

  // Repetitive large column: ordered.
  std::vector<uint16_t> rep(20000);
  for (uint32_t i = 0; i < rep.size(); ++i) rep[i] = static_cast<uint16_t>(i * 31 % 37);
  Column r = fixed<uint16_t>(UINT16, rep);
  run = order(r);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.distinct, 37u);
  expect_round_trip(r, run.r);
}

TEST(OrderColumn, GivesUpWhenTheRepackedArenaWouldPassFourGiB) {
  // 65537 distinct strings of 64 KiB, all windows into one small arena: the
  // re-packed arena would need 2^32 + 2^16 bytes, past what 32-bit offsets
  // reach.
  constexpr uint32_t kLen = 1u << 16, kCount = 65537;
  Column c;
  c.type = VARCHAR;
  std::mt19937 rng(3);
  c.arena.resize(kLen + kCount);
  for (uint8_t& b : c.arena) b = static_cast<uint8_t>(rng());
  for (uint32_t j = 0; j < kCount; ++j) {
    StringSlot s{};
    s.lane[0] = kLen;
    s.lane[1] =
        uint32_t{c.arena[j]} << 24 | uint32_t{c.arena[j + 1]} << 16 | uint32_t{c.arena[j + 2]} << 8 | c.arena[j + 3];
    s.lane[3] = j;
    c.slots.push_back(s);
  }
  c.data_length = kCount;
  for (uint32_t i = 0; i < 2 * kCount; ++i) c.selection.push_back(i / 2);  // dictionary-shaped: always tried
  Outcome run = order(c);
  ASSERT_TRUE(run.status.ok()) << run.status.message;
  EXPECT_FALSE(run.r.ok);
  EXPECT_EQ(run.r.values.get(), nullptr);
  EXPECT_EQ(run.r.arena.get(), nullptr);
  EXPECT_TRUE(run.r.codes.empty());
  EXPECT_EQ(run.r.estimate, 0.0);
}

// Every shape and every fixed-width family against the round trip: small
// dense columns with repeats, dictionary shapes, constants, nulls, large
// repetitive columns (deduplicated before the sort) and large dictionary
// shapes whose sample shows no repeats (equal values meet after the sort).
template <typename T>
void check_shapes(ZarnelType type, std::mt19937_64& rng) {
  struct Shape {
    uint32_t n, d;
    bool nulls;
    uint32_t value_range;         // 0: values from the position (pairs share one)
    bool high_half_only = false;  // 16-byte values: one low half, the high halves differ
  };
  const Shape shapes[] = {
      {200, 200, false, 17},    {300, 50, false, 1000},          {100, 1, false, 5},    {257, 257, true, 9},
      {20000, 20000, true, 37}, {8192, 8191, false, 0},          {9000, 3000, true, 0}, {120, 120, false, 3, true},
      {300, 40, true, 7, true}, {20000, 20000, false, 37, true},
  };
  for (const Shape& s : shapes) {
    if (s.high_half_only && sizeof(T) != 16) continue;
    std::vector<T> vals(s.d);
    for (uint32_t p = 0; p < s.d; ++p) {
      uint64_t x = s.value_range ? rng() % s.value_range : p / 2;
      uint64_t salt = s.value_range ? x * 0x9E3779B97F4A7C15ull : x;
      if constexpr (sizeof(T) == 16) {
        // INTERVAL: months first, then micros; INT128: the low word first.
        vals[p] = s.high_half_only ? T{5, static_cast<int64_t>(x) - 1}
                                   : T{static_cast<int64_t>(salt), static_cast<int64_t>(x % 3) - 1};
      } else if constexpr (std::is_floating_point_v<T>) {
        // Halves on both sides of zero: distinct negative finite values.
        const uint64_t middle = s.value_range ? s.value_range / 2 : s.d / 4;
        vals[p] = (static_cast<T>(x) - static_cast<T>(middle)) * static_cast<T>(0.5);
      } else {
        vals[p] = static_cast<T>(s.value_range ? static_cast<T>(salt) : static_cast<T>(x));
      }
    }
    if constexpr (std::is_floating_point_v<T>) {
      if (s.d >= 8) {
        vals[s.d - 1] = std::numeric_limits<T>::quiet_NaN();
        vals[s.d - 2] = static_cast<T>(-0.0);
        vals[s.d - 3] = static_cast<T>(0.0);
      }
    }
    std::vector<uint32_t> sel(s.n);
    for (uint32_t i = 0; i < s.n; ++i) sel[i] = s.n == s.d ? i : (i < s.d ? i : static_cast<uint32_t>(rng() % s.d));
    Column c = fixed<T>(type, vals, sel);
    if (s.nulls) {
      c.validity.resize(s.n / 8 + 1);
      for (uint8_t& b : c.validity) b = static_cast<uint8_t>(rng() | 0x11);
    }
    Outcome run = order(c);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    ASSERT_TRUE(run.r.ok) << type << " n=" << s.n << " d=" << s.d << (s.high_half_only ? " high halves" : "");
    expect_round_trip(c, run.r);
    if (type != INT128_T103) expect_ascending(c, run.r);
  }
}

TEST(OrderColumn, EveryShapeAndTypeRoundTrips) {
  std::mt19937_64 rng(11);
  check_shapes<int8_t>(INT8, rng);
  check_shapes<int16_t>(INT16, rng);
  check_shapes<int32_t>(INT32, rng);
  check_shapes<int32_t>(INT32_T41, rng);
  check_shapes<int64_t>(INT64, rng);
  check_shapes<int64_t>(INT64_T40, rng);
  check_shapes<uint8_t>(UINT8, rng);
  check_shapes<uint16_t>(UINT16, rng);
  check_shapes<uint32_t>(UINT32, rng);
  check_shapes<uint64_t>(UINT64, rng);
  check_shapes<float>(FLOAT32, rng);
  check_shapes<double>(FLOAT64, rng);
  check_shapes<Pair64>(INTERVAL, rng);
  check_shapes<Pair64>(INT128_T103, rng);
}

TEST(OrderColumn, StringShapesRoundTrip) {
  std::mt19937_64 rng(5);
  // Large dictionary shape whose sample sees no repeat: pairs of positions
  // share a value and meet only after the sort.
  std::vector<std::string> vals;
  for (uint32_t p = 0; p < 8191; ++p) vals.push_back(numbered(p / 2));
  Column c = strings(vals, STRING_T63);
  for (uint32_t i = 8191; i < 8192; ++i) c.selection.push_back(0);
  Outcome run = order(c);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.distinct, 4096u);
  expect_round_trip(c, run.r);
  expect_ascending(c, run.r);

  // Constant and dictionary-shaped with nulls.
  Column k = strings({numbered(3)});
  k.selection.assign(50, 0);
  k.nulls({0, 7});
  run = order(k);
  ASSERT_TRUE(run.r.ok);
  EXPECT_EQ(run.r.distinct, 1u);
  expect_round_trip(k, run.r);

  std::vector<std::string> dict;
  for (uint32_t p = 0; p < 40; ++p) dict.push_back(numbered(static_cast<uint32_t>(rng() % 25)));
  Column dc = strings(dict);
  dc.selection.clear();
  for (uint32_t i = 0; i < 500; ++i) dc.selection.push_back(static_cast<uint32_t>(rng() % 40));
  dc.validity.assign(500 / 8 + 1, 0xF7);
  run = order(dc);
  ASSERT_TRUE(run.r.ok);
  expect_round_trip(dc, run.r);
  expect_ascending(dc, run.r);
}

}  // namespace
}  // namespace tovik
