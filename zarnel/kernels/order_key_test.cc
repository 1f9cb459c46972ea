/*
 * Checks the order key kernels by calling them through the kernel table rather than directly, so a
 * test also proves that each type's slot 41 is wired. keys_of is the single entry point: it runs
 * the slot for the vector's type and checks that nothing was written past n. key_of_value and
 * key_of_string wrap it for one-row dense vectors. The tests compare fixed keys with hand-computed
 * numbers and check that sorted values give keys that never go down. They also compare every row
 * shape with independently written reference keys, and cover the elided-payload string path, BOOL
 * read through a selection, the NULL type and which types have a slot.
 */
#include "zarnel/kernels/order_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace order_key_test {
namespace {

namespace zt = zarnel::testing;

// The key every null row must get. An INT64 of INT64_MIN or a UINT64 of 0 keys to the same value,
// so a key alone cannot tell those values from a null.
constexpr int64_t kNull = std::numeric_limits<int64_t>::min();
// Fills every output entry before a kernel runs, so that an untouched entry is visible afterwards.
constexpr int64_t kSentinel = 0x5E5E5E5E5E5E5E5E;

// Null for types without an order; TableSlots checks which ones those are.
zarnel::OrderKeyKernel slot41(ZarnelType type) { return zarnel::kernel_table()[type].order_key; }

// Keys of the rows of v through the table, with a sentinel checked past n.
std::vector<int64_t> keys_of(const ZarnelVector& v, uint32_t n) {
  // One entry more than the kernel may write: for n = 0 the vector holds only the sentinel, and
  // the kernel must leave it alone.
  std::vector<int64_t> out(n + 1, kSentinel);
  slot41(v.type)(v, out.data(), n);
  EXPECT_EQ(out[n], kSentinel) << "wrote past n";
  out.pop_back();
  return out;
}

// The key of one valid value whose little-endian bytes are lo, hi.
int64_t key_of_value(ZarnelType type, uint64_t lo, uint64_t hi = 0) {
  const uint64_t value[2] = {lo, hi};
  // Two words, because an INTERVAL row reads two uint64_t values (months, then micros). Every
  // other type reads only the low-order bytes of lo. There is one row and no validity.
  return keys_of(zarnel_vector_from_dense(value, 1, type, nullptr), 1)[0];
}

int64_t key_of_string(const std::string& s) {
  // A one-row VARCHAR string block. Whether the string is stored inline or in the arena depends on
  // its length, and StringKeys covers both.
  const ZarnelBlock block = zt::string_block({s});
  return keys_of(zarnel_vector_from_dense(block.get(), 1, VARCHAR, nullptr), 1)[0];
}

uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
// The 32-bit pattern zero-extended into lo, so the FLOAT32 kernel finds the float in the first
// four bytes, as on a little-endian machine.
uint64_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

TEST(OrderKey, KnownKeys) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ZarnelType type;
    uint64_t lo, hi;
    int64_t key;
  } const cases[] = {
      {"INT8 -1 sign-extends", INT8, 0xFF, 0, -1},
      {"INT16 min", INT16, 0x8000, 0, -32768},
      {"INT32 -2", INT32, 0xFFFFFFFE, 0, -2},
      {"INT64 min keys like a null", INT64, 0x8000000000000000, 0, kNull},
      {"UINT8 255 zero-extends", UINT8, 0xFF, 0, 255},
      {"UINT16 max", UINT16, 0xFFFF, 0, 65535},
      {"UINT32 max", UINT32, 0xFFFFFFFF, 0, 4294967295},
      {"UINT64 0", UINT64, 0, 0, kNull},
      {"UINT64 2^63", UINT64, 0x8000000000000000, 0, 0},
      {"UINT64 max", UINT64, ~uint64_t{0}, 0, std::numeric_limits<int64_t>::max()},
      {"BOOL true", BOOL, 1, 0, 1},
      {"BOOL false", BOOL, 0, 0, 0},
      {"FLOAT64 +0", FLOAT64, bits_of(0.0), 0, 0},
      {"FLOAT64 -0", FLOAT64, bits_of(-0.0), 0, -1},
      {"FLOAT64 1", FLOAT64, bits_of(1.0), 0, 0x3FF0000000000000},
      {"FLOAT64 +inf", FLOAT64, bits_of(inf), 0, 0x7FF0000000000000},
      {"FLOAT64 -1", FLOAT64, bits_of(-1.0), 0, static_cast<int64_t>(0xC00FFFFFFFFFFFFF)},
      {"FLOAT64 -inf", FLOAT64, bits_of(-inf), 0, static_cast<int64_t>(0x800FFFFFFFFFFFFF)},
      {"FLOAT64 canonical NaN", FLOAT64, 0x7FF8000000000000, 0, 0x7FF8000000000000},
      {"FLOAT64 negative NaN", FLOAT64, 0xFFF8000000000000, 0, static_cast<int64_t>(0x8007FFFFFFFFFFFF)},
      {"FLOAT64 all-ones NaN", FLOAT64, ~uint64_t{0}, 0, kNull},
      {"FLOAT32 +0", FLOAT32, bits_of(0.0f), 0, 0},
      {"FLOAT32 -0", FLOAT32, bits_of(-0.0f), 0, -1},
      {"FLOAT32 1 widened", FLOAT32, bits_of(1.0f), 0, 0x3FF0000000000000},
      {"FLOAT32 -1.5 widened", FLOAT32, bits_of(-1.5f), 0, static_cast<int64_t>(0xC007FFFFFFFFFFFF)},
      {"FLOAT32 quiet NaN", FLOAT32, 0x7FC00000, 0, 0x7FF8000000000000},
      {"INTERVAL 1 month", INTERVAL, 1, 0, 2592000000000},
      {"INTERVAL 0 months, 1 month of micros", INTERVAL, 0, 2592000000000, 2592000000000},
      {"INTERVAL -1 month + 5", INTERVAL, ~uint64_t{0}, 5, -2592000000000 + 5},
      {"INTERVAL wraps", INTERVAL, 0x7FFFFFFFFFFFFFFF, 0,
       static_cast<int64_t>(0x7FFFFFFFFFFFFFFFull * 2592000000000ull)},
  };
  // Worked example, FLOAT64 -1: the bits 0xBFF0000000000000 have the sign set, so the low 63 bits
  // are inverted to give 0xC00FFFFFFFFFFFFF. For INTERVAL -1 month + 5, months is 2^64 - 1, and
  // 2^64 - 1 times 2592000000000 wraps to -2592000000000 before 5 is added.
  for (const Case& c : cases) EXPECT_EQ(key_of_value(c.type, c.lo, c.hi), c.key) << c.name;
  // Negative NaN against -inf: 0x8007FFFFFFFFFFFF is below 0x800FFFFFFFFFFFFF as signed values,
  // which differs from the float comparison, where NaN is unordered.
  EXPECT_LT(key_of_value(FLOAT64, 0xFFF8000000000000), key_of_value(FLOAT64, bits_of(-inf)));
  // -1 keys negative, while -0 keys to -1, the largest key of any negative pattern.
  EXPECT_LT(key_of_value(FLOAT64, bits_of(-1.0)), key_of_value(FLOAT64, bits_of(-0.0)));
  EXPECT_GT(key_of_value(FLOAT64, bits_of(-1.0)), key_of_value(FLOAT64, bits_of(-inf)));
}

// Each string key is its first eight bytes big-endian, zero-filled, then shifted right once. So
// "a" puts 0x61 in the top byte and becomes 0x61 << 55, and eight 0xFF bytes become INT64_MAX.
TEST(OrderKey, StringKeys) {
  struct Case {
    std::string s;
    int64_t key;
  } const cases[] = {
      {"", 0},
      {"a", int64_t{0x61} << 55},
      {std::string("\xFF", 1), int64_t{0xFF} << 55},
      {"abcdefgh", static_cast<int64_t>(0x6162636465666768ull >> 1)},
      {"abcdefghZZZZ", static_cast<int64_t>(0x6162636465666768ull >> 1)},      // short, 12 bytes
      {"abcdefghZZZZZZZZ", static_cast<int64_t>(0x6162636465666768ull >> 1)},  // long, from the arena
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                   "0123456789",
                   18),
       std::numeric_limits<int64_t>::max()},
      {std::string("a\0", 2), int64_t{0x61} << 55},
  };
  // "a\0" keys like "a" because the zero fill and a real zero byte are the same. The key ties
  // while "a" sorts below "a\0", which the <= rule allows.
  for (const Case& c : cases) EXPECT_EQ(key_of_string(c.s), c.key) << c.s;
  // The lowest bit of the eighth byte is shifted out.
  EXPECT_EQ(key_of_string("abcdefgh"), key_of_string("abcdefgi"));
  // 'j' is 0x6A. It differs from 'h' in bit 1, which survives the shift.
  EXPECT_LT(key_of_string("abcdefgh"), key_of_string("abcdefgj"));
}

// Payloads that are elided leave four bytes per string: every string of the
// vector is keyed by them, and the block has no arena to read at all.
TEST(OrderKey, ElidedStringsKeyByFourBytes) {
  const std::vector<std::string> values = {"abcdefghijklmnop",   "abcd", "abcdz", "ab", "",
                                           "zzzzzzzzzzzzzzzzzz", "abcda"};
  // The reference four-byte key: the first min(size, 4) bytes placed from the top of the word,
  // then shifted right once, as four_byte_key does.
  const auto four = [](const std::string& s) {
    uint64_t k = 0;
    for (size_t i = 0; i < 4 && i < s.size(); ++i) k |= uint64_t{static_cast<uint8_t>(s[i])} << (56 - 8 * i);
    return static_cast<int64_t>(k >> 1);
  };
  const uint32_t n = static_cast<uint32_t>(values.size());
  {
    // With the block flag set and no arena, reading any arena byte would dereference null.
    // Matching keys therefore show that the four-byte path reads slots only.
    const ZarnelBlock block = zt::string_block(values, /*elide=*/true);
    ASSERT_EQ(static_cast<const StringData*>(block.get())->arena, nullptr);
    const std::vector<int64_t> keys = keys_of(zarnel_vector_from_dense(block.get(), n, VARCHAR, nullptr), n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(keys[i], four(values[i])) << values[i];
  }
  {
    // The flag unset, one long slot carrying the elided offset: the same keys.
    const ZarnelBlock block = zt::string_block(values);
    auto* data = static_cast<StringData*>(block.get());
    // Row 5 is the 18-byte long string. Marking its slot elided sets the flag during the
    // eight-byte pass, and the whole vector is keyed a second time. Short rows such as "abcd" and
    // "" end up with their four-byte keys too.
    data->slots[5].lane[3] = StringSlot::kElidedOffset;
    const std::vector<int64_t> keys = keys_of(zarnel_vector_from_dense(block.get(), n, VARCHAR, nullptr), n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(keys[i], four(values[i])) << values[i];
  }
  {
    // The elided slot only behind a null row: never looked at, eight-byte keys.
    const ZarnelBlock block = zt::string_block(values);
    // The same elided slot, but row 5 is null, as set on the next line.
    static_cast<StringData*>(block.get())->slots[5].lane[3] = StringSlot::kElidedOffset;
    const std::vector<uint8_t> validity = zt::bitmap({true, true, true, true, true, false, true});
    // Null rows take the kSkip path and never have their key computed, so the elided slot is never
    // read. The eight-byte keys stand, and row 0 keeps all eight of its bytes.
    const std::vector<int64_t> keys = keys_of(zarnel_vector_from_dense(block.get(), n, VARCHAR, validity.data()), n);
    EXPECT_EQ(keys[0], static_cast<int64_t>(0x6162636465666768ull >> 1));
    EXPECT_EQ(keys[5], kNull);
  }
}

// Keys never contradict the order of the values: sorted values give
// non-decreasing keys, strictly increasing for the fixed-width types (floats
// in the IEEE total order of their patterns).
TEST(OrderKey, KeysFollowTheValueOrder) {
  // A fixed seed, so a failure reproduces.
  std::mt19937_64 rng(41);
  {
    std::vector<std::string> s = {"",
                                  "a",
                                  std::string("a\0", 2),
                                  "ab",
                                  "abcdefgh",
                                  "abcdefgh0",
                                  "abcdefghijklmnopq",
                                  "abd",
                                  "b",
                                  std::string("\x80", 1),
                                  std::string("\xFF\xFF", 2)};
    for (int i = 0; i < 200; ++i) {
      std::string x(rng() % 20, '\0');
      // The bytes come only from 'a', 'b', 0 and 0xFF. This gives many shared prefixes, embedded
      // zeros and high bytes.
      for (char& c : x) c = static_cast<char>("ab\0\xFF"[rng() % 4]);
      s.push_back(x);
    }
    // Compares bytes as unsigned. Where char is signed, "\x80" and "\xFF" would otherwise sort
    // below "a" and disagree with the kernel's big-endian key.
    std::sort(s.begin(), s.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
      });
    });
    const ZarnelBlock block = zt::string_block(s);
    const auto n = static_cast<uint32_t>(s.size());
    const std::vector<int64_t> keys = keys_of(zarnel_vector_from_dense(block.get(), n, STRING_T65, nullptr), n);
    // <= and not <, since strings sharing their first eight bytes (less the dropped bit) tie.
    for (uint32_t i = 1; i < n; ++i) EXPECT_LE(keys[i - 1], keys[i]) << s[i - 1] << " / " << s[i];
    // The shift clears the top bit, so every string key is in [0, 2^63).
    for (int64_t k : keys) EXPECT_GE(k, 0);
  }
  {
    // Doubles ordered by sign and magnitude of the pattern: negative NaNs,
    // -inf, negatives, -0, +0, positives, +inf, positive NaNs.
    std::vector<uint64_t> bits = {
        0, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0xFFF8000000000001,
        1, 0x8000000000000001};
    for (int i = 0; i < 300; ++i) bits.push_back(rng());
    // The same total order the kernel gives patterns: with the sign set, -m - 1. For example, -0
    // (0x8000000000000000) gives -1 and +0 gives 0.
    const auto signed_magnitude = [](uint64_t b) {
      const int64_t m = static_cast<int64_t>(b & 0x7FFFFFFFFFFFFFFF);
      return (b >> 63) != 0 ? -m - 1 : m;
    };
    std::sort(bits.begin(), bits.end(),
              [&](uint64_t a, uint64_t b) { return signed_magnitude(a) < signed_magnitude(b); });
    // The map is one-to-one, so equal neighbours after the sort are equal patterns. Dropping them
    // lets the check below demand strictly increasing keys.
    bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
    const auto n = static_cast<uint32_t>(bits.size());
    const std::vector<int64_t> keys = keys_of(zarnel_vector_from_dense(bits.data(), n, FLOAT64, nullptr), n);
    // Strict, because distinct patterns must never share a key.
    for (uint32_t i = 1; i < n; ++i) EXPECT_LT(keys[i - 1], keys[i]) << std::hex << bits[i - 1] << " / " << bits[i];
  }
  {
    // Boundaries on both sides of 2^63, where xor with 2^63 moves the key across zero.
    std::vector<uint64_t> u = {0, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~uint64_t{0}};
    for (int i = 0; i < 100; ++i) u.push_back(rng());
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    const auto n = static_cast<uint32_t>(u.size());
    const std::vector<int64_t> keys = keys_of(zarnel_vector_from_dense(u.data(), n, UINT64, nullptr), n);
    // Sorted unsigned values must key strictly upward. For example, 0x7FFFFFFFFFFFFFFF gives -1
    // and 0x8000000000000000 gives 0.
    for (uint32_t i = 1; i < n; ++i) EXPECT_LT(keys[i - 1], keys[i]) << u[i - 1] << " / " << u[i];
  }
}

// The reference keys, written from the key rules one value at a time.
struct Pools {
  // Each pool holds the type's extremes, zero and its neighbours, and values out of order.
  std::vector<int8_t> i8 = {-128, -1, 0, 1, 127, 5, -7};
  std::vector<int16_t> i16 = {-32768, -1, 0, 1, 32767, 300};
  std::vector<int32_t> i32 = {std::numeric_limits<int32_t>::min(), -1, 0, 1, std::numeric_limits<int32_t>::max()};
  std::vector<int64_t> i64 = {kNull, -1, 0, 1, std::numeric_limits<int64_t>::max()};
  std::vector<uint8_t> u8 = {0, 1, 127, 128, 255};
  std::vector<uint16_t> u16 = {0, 1, 32768, 65535};
  std::vector<uint32_t> u32 = {0, 1, 0x80000000u, 0xFFFFFFFFu};
  std::vector<uint64_t> u64 = {0, 1, 0x8000000000000000, ~uint64_t{0}, 12345};
  // Includes NaN patterns. The reference widens through double just as the kernel does, so both
  // see the same converted pattern.
  std::vector<float> f32 = {0.0f,
                            -0.0f,
                            1.5f,
                            -2.0f,
                            std::numeric_limits<float>::infinity(),
                            std::bit_cast<float>(0xFFC00001u),
                            std::bit_cast<float>(0x7F800001u)};
  std::vector<double> f64 = {0.0,
                             -0.0,
                             1.5,
                             -2.0,
                             -std::numeric_limits<double>::infinity(),
                             std::bit_cast<double>(0xFFF8000000000000ull),
                             std::bit_cast<double>(0x7FF0000000000001ull)};
};

int64_t reference_float_key(uint64_t b) {
  // Written as -1 - magnitude, where the kernel inverts the low 63 bits. For any sign-set pattern
  // the two agree; -0 gives -1 either way.
  return (b >> 63) != 0 ? -1 - static_cast<int64_t>(b & 0x7FFFFFFFFFFFFFFF) : static_cast<int64_t>(b);
}

template <class C>
int64_t reference_key(C x) {
  if constexpr (std::is_same_v<C, double>) {
    return reference_float_key(std::bit_cast<uint64_t>(x));
  } else if constexpr (std::is_same_v<C, float>) {
    return reference_float_key(std::bit_cast<uint64_t>(static_cast<double>(x)));
  } else if constexpr (std::is_same_v<C, uint64_t>) {
    // Subtracting 2^63 modulo 2^64 equals the kernel's xor. For example, 0 gives INT64_MIN and ~0
    // gives INT64_MAX.
    return static_cast<int64_t>(x - 0x8000000000000000ull);
  } else {
    return static_cast<int64_t>(x);
  }
}

// Every presentation of the same rows gives the reference keys; n below the
// length writes only n keys.
template <class C>
void check_shapes(ZarnelType type, const std::vector<C>& pool) {
  // The seed is the type, so each type's cases reproduce.
  std::mt19937_64 rng(type);
  zt::for_each_layout(pool, rng, [&](const zt::OperandCase& c, const zt::Layout& layout, const std::vector<C>& data) {
    const uint32_t n = c.rows.n;
    std::vector<int64_t> want(n);
    // c.rows.value[i] indexes the pool and c.rows.valid[i] says whether row i is null, giving the
    // expected key row by row.
    for (uint32_t i = 0; i < n; ++i) want[i] = c.rows.valid[i] ? reference_key(pool[c.rows.value[i]]) : kNull;
    const ZarnelVector v = layout.view(data.data(), type);
    EXPECT_EQ(keys_of(v, n), want) << type << " " << c.name() << " " << layout.name();
    // Running on n - 1 rows must give the first n - 1 keys. keys_of's sentinel then sits at the
    // last row's slot and catches a write to it.
    if (n > 1) {
      const std::vector<int64_t> head(want.begin(), want.end() - 1);
      EXPECT_EQ(keys_of(v, n - 1), head) << type << " " << c.name() << " " << layout.name();
    }
  });
}

TEST(OrderKey, ShapesGiveTheReferenceKeys) {
  const Pools p;
  check_shapes(INT8, p.i8);
  check_shapes(INT16, p.i16);
  check_shapes(INT32, p.i32);
  // The alias types are expected to give the INT32 and INT64 keys.
  check_shapes(INT32_T30, p.i32);
  check_shapes(INT32_T41, p.i32);
  check_shapes(INT64, p.i64);
  check_shapes(INT64_T5, p.i64);
  check_shapes(INT64_T40, p.i64);
  check_shapes(INT64_T42, p.i64);
  check_shapes(UINT8, p.u8);
  check_shapes(UINT16, p.u16);
  check_shapes(UINT32, p.u32);
  check_shapes(UINT64, p.u64);
  check_shapes(FLOAT32, p.f32);
  check_shapes(FLOAT64, p.f64);
}

// BOOL, INTERVAL and strings in every shape, against keys formed row by row.
TEST(OrderKey, ShapesOfBoolIntervalAndStrings) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> strings = {"", "a", "abcdefghijklmn", "abcdefgh", "zz", "abcdefghijklmnopqrstu", "q"};
  const std::vector<std::pair<int64_t, int64_t>> intervals = {
      {0, 0}, {1, 0}, {0, 2592000000000}, {-1, 7}, {std::numeric_limits<int64_t>::max(), 1}};
  for (uint32_t n : zt::kShapeRowCounts) {
    // Two distinct values, so value index 0 or 1 is itself the BOOL key, and the expected key
    // below is c.rows.value[i] unchanged.
    for (const zt::OperandCase& c : zt::operand_cases(n, 2, rng)) {
      for (const zt::Layout& layout : c.layouts) {
        std::vector<bool> values;
        // Physical value p is true exactly when p is 1, matching the expected keys.
        for (uint32_t p : layout.physical) values.push_back(p == 1);
        const std::vector<uint8_t> bits = zt::bitmap(values);
        std::vector<int64_t> want(n);
        for (uint32_t i = 0; i < n; ++i) want[i] = c.rows.valid[i] ? int64_t{c.rows.value[i]} : kNull;
        EXPECT_EQ(keys_of(layout.view(bits.data(), BOOL), n), want) << "BOOL " << c.name() << " " << layout.name();
      }
    }
    for (const zt::OperandCase& c : zt::operand_cases(n, static_cast<uint32_t>(strings.size()), rng)) {
      std::vector<int64_t> want(n);
      // The expected keys come from one-row vectors. A multi-row vector without elided slots must
      // key each row the same way.
      for (uint32_t i = 0; i < n; ++i) want[i] = c.rows.valid[i] ? key_of_string(strings[c.rows.value[i]]) : kNull;
      for (const zt::Layout& layout : c.layouts) {
        std::vector<std::string> physical;
        for (uint32_t p : layout.physical) physical.push_back(strings[p]);
        const ZarnelBlock block = zt::string_block(physical);
        // VARBINARY shares str_order_key with the other string types.
        EXPECT_EQ(keys_of(layout.view(block.get(), VARBINARY), n), want) << c.name() << " " << layout.name();
      }
    }
    for (const zt::OperandCase& c : zt::operand_cases(n, static_cast<uint32_t>(intervals.size()), rng)) {
      std::vector<int64_t> want(n);
      for (uint32_t i = 0; i < n; ++i) {
        const auto [months, micros] = intervals[c.rows.value[i]];
        want[i] =
            c.rows.valid[i]
                ? static_cast<int64_t>(static_cast<uint64_t>(months) * 2592000000000ull + static_cast<uint64_t>(micros))
                : kNull;
      }
      for (const zt::Layout& layout : c.layouts) {
        std::vector<int64_t> data;
        for (uint32_t p : layout.physical) {
          data.push_back(intervals[p].first);
          data.push_back(intervals[p].second);
        }
        data.resize(data.size() + 2);
        EXPECT_EQ(keys_of(layout.view(data.data(), INTERVAL), n), want) << c.name() << " " << layout.name();
      }
    }
  }
}

// BOOL reads bit selection[i] of the packed values, not bit i.
TEST(OrderKey, BoolReadsThroughTheSelection) {
  // The selection reads value 2 twice and value 0 once, so bit i of the byte would give different
  // keys from bit selection[i].
  const uint8_t values = 0b00000100;  // only value 2 is true
  const uint32_t sel[3] = {2, 0, 2};
  const ZarnelVector v{&values, sel, 3, 3, nullptr, BOOL, 0};
  EXPECT_EQ(keys_of(v, 3), (std::vector<int64_t>{1, 0, 1}));
}

TEST(OrderKey, NullTypeKeysEveryRowAsNull) {
  // Counts on both sides of eight, plus zero, for which nothing may be written.
  for (uint32_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 1000u}) {
    ZarnelVector v;
    v.selection = zarnel_identity_sel(n);
    v.length = n;
    v.type = NULL_T101;
    EXPECT_EQ(keys_of(v, n), std::vector<int64_t>(n, kNull)) << n;
  }
}

// Every ordered type has slot 41; INT128_T103 and the unordered types do not.
TEST(OrderKey, TableSlots) {
  // Every type expected to carry slot 41, including the aliases and the NULL type.
  for (ZarnelType t : {INT8,       INT16,     INT32,     INT64,    INT64_T5, FLOAT32, FLOAT64,    INT32_T30,
                       INT64_T40,  INT32_T41, INT64_T42, INTERVAL, BOOL,     VARCHAR, STRING_T63, VARBINARY,
                       STRING_T65, NULL_T101, UINT8,     UINT16,   UINT32,   UINT64}) {
    EXPECT_NE(slot41(t), nullptr) << t;
  }
  // Types with no order must leave the slot null.
  for (ZarnelType t : {ARRAY, FIXED2N_T102, INT128_T103}) EXPECT_EQ(slot41(t), nullptr) << t;
  // An alias type holds the very same kernel pointer as its base type.
  EXPECT_EQ(slot41(INT32_T41), slot41(INT32));
  EXPECT_EQ(slot41(INT64_T5), slot41(INT64));
}

}  // namespace
}  // namespace order_key_test
