#include "zarnel/kernels/row_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/hash.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace row_hash_test {
namespace {

using zarnel::mix64;
using zarnel::testing::bitmap;
using zarnel::testing::Shape;
using zarnel::testing::string_block;

constexpr uint64_t kNullHash = 0x73d59cff8f94d86cull;
constexpr uint64_t kSentinel = 0x5E5E5E5E5E5E5E5Eull;

// Every type with a row hash, aliases included.
constexpr ZarnelType kHashedTypes[] = {INT8,    INT16,     INT32,      INT64,     INT64_T5,   FLOAT32,
                                       FLOAT64, INT32_T30, INT64_T40,  INT32_T41, INT64_T42,  INTERVAL,
                                       BOOL,    VARCHAR,   STRING_T63, VARBINARY, STRING_T65, INT128_T103,
                                       UINT8,   UINT16,    UINT32,     UINT64};

zarnel::HashRowsKernel slot0(ZarnelType type) { return zarnel::kernel_table()[type].hash_rows; }

// Hash of one row holding the value whose little-endian bytes are lo, hi
// (as many of them as the type's width; bit 0 of lo for BOOL).
uint64_t hash_value(ZarnelType type, uint64_t lo, uint64_t hi, bool valid = true) {
  const uint64_t value[2] = {lo, hi};
  const uint8_t validity = valid ? 1 : 0;
  const ZarnelVector v = zarnel_vector_from_dense(value, 1, type, &validity);
  uint64_t out[2] = {kSentinel, kSentinel};
  slot0(type)(v, out, 1);
  EXPECT_EQ(out[1], kSentinel);
  return out[0];
}

uint64_t hash_string(ZarnelType type, const std::string& s, bool valid = true) {
  const ZarnelBlock block = string_block({s});
  const uint8_t validity = valid ? 1 : 0;
  const ZarnelVector v = zarnel_vector_from_dense(block.get(), 1, type, &validity);
  uint64_t out[2] = {kSentinel, kSentinel};
  slot0(type)(v, out, 1);
  EXPECT_EQ(out[1], kSentinel);
  return out[0];
}

// Keys written out from the key rules; the hash is always their mix.
TEST(RowHash, GoldenKeys) {
  struct Case {
    ZarnelType type;
    uint64_t lo, hi;
    uint64_t key;
  };
  const Case cases[] = {
      {INT8, 0xFF, 0, ~0ull},  // -1 sign-extends
      {INT8, 0x7F, 0, 0x7F},
      {INT16, 0xFFFE, 0, 0xFFFFFFFFFFFFFFFEull},      // -2
      {INT32, 0x80000000, 0, 0xFFFFFFFF80000000ull},  // INT32_MIN
      {INT32_T30, 0xFFFFFFFF, 0, ~0ull},
      {INT32_T41, 0x12345678, 0, 0x12345678},
      {INT64, 0, 0, 0},
      {INT64, 0x4c3f95a36ab8eccaull, 0, 0x4c3f95a36ab8eccaull},  // the null key as a value
      {INT64_T5, 0x8000000000000000ull, 0, 0x8000000000000000ull},
      {INT64_T40, ~0ull, 0, ~0ull},
      {INT64_T42, 42, 0, 42},
      {UINT8, 0xFF, 0, 0xFF},  // 255, not -1
      {UINT16, 0xFFFF, 0, 0xFFFF},
      {UINT32, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {UINT64, ~0ull, 0, ~0ull},
      {FLOAT32, 0x3F800000, 0, 0x3F800000},                        // 1.0f
      {FLOAT32, 0x80000000, 0, 0x80000000},                        // -0.0f
      {FLOAT32, 0xFFC00001, 0, 0xFFC00001},                        // a NaN, unchanged
      {FLOAT64, 0x3FF0000000000000ull, 0, 0x3FF0000000000000ull},  // 1.0
      {FLOAT64, 0x8000000000000000ull, 0, 0x8000000000000000ull},  // -0.0
      {BOOL, 0, 0, 0},
      {BOOL, 1, 0, 1},
      {INTERVAL, 1, 5, 0x25b7f3d4005ull},                              // 1 month + 5 us
      {INTERVAL, ~0ull, 0, 0xfffffda480c2c000ull},                     // -1 month
      {INTERVAL, 0x7FFFFFFFFFFFFFFFull, 1, 0xfffffda480c2c001ull},     // wraps
      {INT128_T103, 5, 0, 5},                                          // fits 64 bits
      {INT128_T103, ~0ull, ~0ull, ~0ull},                              // -1 fits too
      {INT128_T103, 0x8000000000000000ull, 0, 0x8000000000000000ull},  // 2^63: hi 0 is not lo's sign
      {INT128_T103, 1, 1, 0x9e3779b97f4a7c14ull},                      // 1 ^ golden
      {INT128_T103, 0, ~0ull, 0x61c8864680b583ebull},                  // 0 ^ -golden
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " lo " << std::hex << c.lo << " hi " << c.hi);
    EXPECT_EQ(hash_value(c.type, c.lo, c.hi), mix64(c.key));
  }
}

TEST(RowHash, GoldenStringKeys) {
  struct Case {
    std::string value;
    uint64_t key;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0x0000006100000001ull},              // the length in the low half, then the byte
      {"abcdefghijkl", 0x05d361455a465255ull},   // 12 bytes: keyed from the slot
      {"abcdefghijklm", 0xd7b6fd946b75df4bull},  // 13 bytes: XXH3-64 of the payload
  };
  for (ZarnelType type : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
    for (const Case& c : cases) EXPECT_EQ(hash_string(type, c.value), mix64(c.key)) << type << " '" << c.value << "'";
  }
}

TEST(RowHash, KnownAnswersAndCoincidences) {
  EXPECT_EQ(hash_value(INT64, 0, 0), 1u);
  EXPECT_EQ(hash_value(INT64, 0x4c3f95a36ab8eccaull, 0), kNullHash);
  EXPECT_EQ(hash_string(VARCHAR, ""), 1u);
  EXPECT_EQ(hash_value(BOOL, 0, 0), hash_value(INT64, 0, 0));
  EXPECT_EQ(hash_value(BOOL, 1, 0), hash_value(INT64, 1, 0));
  const uint64_t minus_one = hash_value(INT64, ~0ull, 0);
  EXPECT_EQ(hash_value(INT8, 0xFF, 0), minus_one);
  EXPECT_EQ(hash_value(INT16, 0xFFFF, 0), minus_one);
  EXPECT_EQ(hash_value(INT32, 0xFFFFFFFF, 0), minus_one);
  EXPECT_EQ(hash_value(INT128_T103, ~0ull, ~0ull), minus_one);
  EXPECT_EQ(hash_value(INT128_T103, 123456789, 0), hash_value(INT64, 123456789, 0));
  EXPECT_NE(hash_value(UINT8, 0xFF, 0), minus_one);
  EXPECT_EQ(hash_value(UINT8, 0xFF, 0), hash_value(INT64, 255, 0));
  EXPECT_NE(hash_value(FLOAT32, 0x3F800000, 0), hash_value(FLOAT64, 0x3FF0000000000000ull, 0));
  EXPECT_NE(hash_value(FLOAT64, 0, 0), hash_value(FLOAT64, 0x8000000000000000ull, 0));
}

// A null row hashes as the null key whatever its value, in every type.
TEST(RowHash, NullRowWhateverTheValue) {
  for (ZarnelType type : kHashedTypes) {
    if (is_string_type(type)) {
      EXPECT_EQ(hash_string(type, "a long string, not read", false), kNullHash) << type;
      EXPECT_EQ(hash_string(type, "short", false), kNullHash) << type;
    } else {
      EXPECT_EQ(hash_value(type, 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, false), kNullHash) << type;
      EXPECT_EQ(hash_value(type, 0, 0, false), kNullHash) << type;
    }
  }
}

// Random physical values of a type: bytes for the fixed-width types and
// BOOL, a StringData block of short, 12-byte and long strings otherwise.
struct Values {
  std::vector<uint64_t> words;
  ZarnelBlock strings;
  const void* data() const { return strings != nullptr ? strings.get() : static_cast<const void*>(words.data()); }
};

Values random_values(ZarnelType type, uint32_t count, std::mt19937_64& rng) {
  Values values;
  if (is_string_type(type)) {
    std::vector<std::string> strings(count);
    for (std::string& s : strings) {
      const size_t lengths[] = {0, 1, 4, 11, 12, 13, 16, 40};
      s.resize(lengths[rng() % 8]);
      for (char& ch : s) ch = static_cast<char>(rng() % 4);  // few symbols: repeated values
    }
    values.strings = string_block(strings);
    return values;
  }
  const uint64_t bits = type == BOOL ? count : uint64_t{count} * fixed_item_width(type) * 8;
  values.words.resize(bits / 64 + 1);
  for (uint64_t& w : values.words) w = rng();
  return values;
}

// Hashing n rows at once equals hashing each row alone, over two blocks
// (1024 + 1 rows), in every shape, with and without nulls, with fixed-width
// data at an odd address (a column's data may stand anywhere), and for a
// prefix of the rows; nothing past n is written.
TEST(RowHash, BlocksEqualRowByRow) {
  constexpr uint32_t kRows = 1025;
  constexpr uint32_t kPrefix = 1000;
  std::mt19937_64 rng(7);
  for (ZarnelType type : kHashedTypes) {
    for (Shape shape : zarnel::testing::kAllShapes) {
      for (int variant = 0; variant < 3; ++variant) {
        const bool with_nulls = variant == 1;
        const bool odd_address = variant == 2;
        if (odd_address && is_string_type(type)) continue;
        SCOPED_TRACE(testing::Message() << "type " << type << ", " << zarnel::testing::shape_name(shape)
                                        << (with_nulls ? ", with nulls" : "") << (odd_address ? ", odd address" : ""));
        const zarnel::testing::Selection sel = zarnel::testing::make_selection(shape, kRows, rng);
        const Values values = random_values(type, sel.data_length, rng);
        std::vector<uint8_t> shifted;
        if (odd_address) {
          shifted.resize(values.words.size() * 8 + 1);
          std::memcpy(shifted.data() + 1, values.words.data(), values.words.size() * 8);
        }
        const std::vector<bool> valid = zarnel::testing::some_nulls(kRows);
        const std::vector<uint8_t> validity = bitmap(valid);
        ZarnelVector v;
        v.data = odd_address ? static_cast<const void*>(shifted.data() + 1) : values.data();
        v.selection = sel.codes.data();
        v.data_length = sel.data_length;
        v.length = kRows;
        v.validity = with_nulls ? validity.data() : nullptr;
        v.type = type;
        v.flags = sel.flags;

        std::vector<uint64_t> all(kRows + 1, kSentinel), prefix(kRows, kSentinel);
        slot0(type)(v, all.data(), kRows);
        slot0(type)(v, prefix.data(), kPrefix);
        EXPECT_EQ(all[kRows], kSentinel);
        EXPECT_EQ(prefix[kPrefix], kSentinel);

        for (uint32_t i = 0; i < kRows; ++i) {
          ZarnelVector one = v;
          one.selection = v.selection + i;
          one.length = 1;
          one.flags = 0;
          const uint8_t bit = valid[i] ? 1 : 0;
          one.validity = with_nulls ? &bit : nullptr;
          uint64_t expected = kSentinel;
          slot0(type)(one, &expected, 1);
          ASSERT_EQ(all[i], expected) << "row " << i;
          if (i < kPrefix) {
            ASSERT_EQ(prefix[i], expected) << "row " << i;
          }
          if (with_nulls && !valid[i]) {
            ASSERT_EQ(all[i], kNullHash) << "row " << i;
          }
        }
      }
    }
  }
}

// The identity flag is not trusted when there are fewer values than rows:
// the rows are still read through the selection.
TEST(RowHash, IdentityFlagWithTooFewValuesReadsTheSelection) {
  const std::vector<int64_t> values = {7, 9};
  const uint32_t codes[] = {1, 0, 1, 1};
  ZarnelVector v{values.data(), codes, 2, 4, nullptr, INT64, SEL_IDENTITY | SEL_PERMUTATION};
  uint64_t out[4];
  slot0(INT64)(v, out, 4);
  EXPECT_EQ(out[0], mix64(9));
  EXPECT_EQ(out[1], mix64(7));
  EXPECT_EQ(out[2], mix64(9));
  EXPECT_EQ(out[3], mix64(9));
}

TEST(RowHash, ConstantStringVector) {
  const ZarnelBlock block = string_block({"a string long enough for the arena"});
  const std::vector<bool> valid = zarnel::testing::some_nulls(10000);
  const std::vector<uint8_t> validity = bitmap(valid);
  const uint64_t value_hash = hash_string(VARCHAR, "a string long enough for the arena");
  for (bool with_nulls : {false, true}) {
    const ZarnelVector v =
        zarnel_vector_from_constant(block.get(), 10000, VARCHAR, with_nulls ? validity.data() : nullptr);
    std::vector<uint64_t> out(10000, kSentinel);
    zarnel::str_hash_rows(v, out.data(), 10000);
    for (uint32_t i = 0; i < 10000; ++i) {
      ASSERT_EQ(out[i], with_nulls && !valid[i] ? kNullHash : value_hash) << i;
    }
  }
}

TEST(RowHash, ZeroRowsReadNothing) {
  for (ZarnelType type : kHashedTypes) {
    const ZarnelVector v{nullptr, nullptr, 0, 0, nullptr, type, 0};
    uint64_t out = kSentinel;
    slot0(type)(v, &out, 0);
    EXPECT_EQ(out, kSentinel) << type;
  }
}

// Elided payloads are refused before any hashing: by the block's flag, or by
// a long slot without an arena offset, in the row-by-row and the
// value-by-value path.
TEST(RowHash, ElidedPayloadsAreRefused) {
  const std::vector<std::string> strings = {"short", "a long string of the arena", "x"};
  const ZarnelBlock flagged = string_block(strings, true);
  const ZarnelBlock unflagged = string_block(strings);
  // A long slot whose offset says elided, though the flag is clear.
  static_cast<StringData*>(unflagged.get())->slots[1].lane[3] = StringSlot::kElidedOffset;
  const uint32_t dict_codes[] = {0, 1, 2, 1, 0, 1};
  const std::vector<uint8_t> second_null = zarnel::testing::bitmap({true, false, true});

  struct Case {
    const char* name;
    ZarnelVector v;
    uint32_t rows;  // rows hashed
  };
  const Case cases[] = {
      {"flag, dense", zarnel_vector_from_dense(flagged.get(), 3, VARCHAR, nullptr), 3},
      {"flag, constant short", zarnel_vector_from_constant(flagged.get(), 6, VARCHAR, nullptr), 6},
      {"slot, dense", zarnel_vector_from_dense(unflagged.get(), 3, STRING_T65, nullptr), 3},
      {"slot, dictionary", zarnel_vector_from_dict(unflagged.get(), 3, dict_codes, 6, VARBINARY, nullptr), 6},
      // A dictionary keys every one of its values before it reads a row,
      // even when the rows hashed are fewer than its values.
      {"slot, dictionary, first row only", zarnel_vector_from_dict(unflagged.get(), 3, dict_codes, 6, VARCHAR, nullptr),
       1},
      // Every value is checked before a row is hashed, whichever rows read it.
      {"slot, dense, first row only", zarnel_vector_from_dense(unflagged.get(), 3, VARCHAR, nullptr), 1},
      {"slot, dense, the elided row null", zarnel_vector_from_dense(unflagged.get(), 3, VARCHAR, second_null.data()),
       3},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> out(c.v.length, kSentinel);
    zarnel::alloc_testing::fail_after(0);
    try {
      zarnel::str_hash_rows(c.v, out.data(), c.rows);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "str_hash_rows: string payloads are elided") << c.name;
    }
    EXPECT_EQ(zarnel::alloc_testing::refused(), 0) << c.name;
    zarnel::alloc_testing::disarm();
    EXPECT_EQ(out[0], kSentinel) << c.name << ": hashed before refusing";
  }
}

}  // namespace
}  // namespace row_hash_test
