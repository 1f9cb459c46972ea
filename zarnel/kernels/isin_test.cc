/*
 * Tests the membership kernels through the kernel table, checking them against slot-0 row hashes,
 * against hand-written keys and against failure paths. Pools hold a few values per type, and
 * data_for lays them out in the order a layout's physical indices ask for. The set is filled
 * either with row hashes (row_hash_of, hash_rows) or with mix64 of a key worked out by hand.
 * check_rows then builds the expected bitmap and validity from the case's logical rows. The
 * failure tests compare live_blocks before and after each call, so any buffer left unfreed on a
 * thrown path fails them.
 */
#include "zarnel/kernels/isin.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/alloc.h"
#include "zarnel/hash.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace {

namespace zt = zarnel::testing;
using zarnel::mix64;
using Bytes = std::vector<uint8_t>;

// Compared with EXPECT_STREQ, so it must match the thrown message byte for byte.
constexpr char kExhausted[] = "DovrinSet probe exhausted table capacity";

// Dispatching by v.type reaches whatever the table holds, so the narrow and float kernels are
// tested through their entry adapters.
KernelResult isin(const ZarnelVector& v, const DovrinSet& set) { return zarnel::kernel_table()[v.type].isin(v, set); }

// A pool of values of one type, as the little-endian bytes of up to 16-byte
// values, or as strings.
struct Pool {
  ZarnelType type;
  // A width of 0 makes size() and data_for use strings instead of fixed.
  uint32_t width;  // 0 for strings
  // Two words, so a 16-byte INTERVAL fits; only the first width bytes are copied into the data.
  std::vector<std::array<uint64_t, 2>> fixed;
  std::vector<std::string> strings;

  uint32_t size() const { return static_cast<uint32_t>(width == 0 ? strings.size() : fixed.size()); }
};

// The physical values of a layout, owned: a byte buffer or a string block.
struct Data {
  Bytes bytes;
  ZarnelBlock block;
  // String pools set block and leave bytes empty; fixed pools do the reverse.
  const void* get() const { return block != nullptr ? block.get() : static_cast<const void*>(bytes.data()); }
};

Data data_for(const Pool& pool, const std::vector<uint32_t>& physical) {
  Data d;
  if (pool.width == 0) {
    std::vector<std::string> values;
    for (uint32_t p : physical) values.push_back(pool.strings[p]);
    d.block = zt::string_block(values);
  } else {
    // One more zeroed value than needed keeps index 0 readable when physical is empty, as the
    // constant shape keys value 0 even for no rows.
    d.bytes.assign((physical.size() + 1) * pool.width, 0);
    for (size_t j = 0; j < physical.size(); ++j)
      std::memcpy(&d.bytes[j * pool.width], pool.fixed[physical[j]].data(), pool.width);
  }
  return d;
}

// The slot-0 hash of one valid row holding pool value k.
uint64_t row_hash_of(const Pool& pool, uint32_t k) {
  // A single valid dense row, so hash_rows gives exactly the slot-0 hash of pool value k.
  const Data d = data_for(pool, {k});
  const ZarnelVector v = zarnel_vector_from_dense(d.get(), 1, pool.type, nullptr);
  uint64_t h = 0;
  zarnel::kernel_table()[pool.type].hash_rows(v, &h, 1);
  return h;
}

std::vector<Pool> pools() {
  // Each integer goes in the low word with a zero high word; width then trims it to the type's
  // bytes.
  const auto ints = [](ZarnelType t, uint32_t w, std::vector<uint64_t> v) {
    Pool p{t, w, {}, {}};
    for (uint64_t x : v) p.fixed.push_back({x, 0});
    return p;
  };
  // Sign-bit and all-ones patterns make sign extension and zero extension give different keys; the
  // float pools hold both zeros and two distinct NaN patterns, which must stay apart.
  std::vector<Pool> out = {
      ints(INT8, 1, {0x80, 0xFF, 0, 1, 0x7F, 9}),
      ints(INT16, 2, {0x8000, 0xFFFF, 0, 1, 0x7FFF}),
      ints(INT32, 4, {0x80000000, 0xFFFFFFFF, 0, 1, 0x7FFFFFFF}),
      ints(INT32_T30, 4, {0x80000000, 0xFFFFFFFF, 0, 1, 7}),
      ints(INT32_T41, 4, {0x80000000, 0xFFFFFFFF, 0, 1, 7}),
      ints(INT64, 8, {0x8000000000000000, ~uint64_t{0}, 0, 1, 0x7FFFFFFFFFFFFFFF}),
      ints(INT64_T5, 8, {0x8000000000000000, ~uint64_t{0}, 0, 1, 5}),
      ints(INT64_T40, 8, {0x8000000000000000, ~uint64_t{0}, 0, 1, 5}),
      ints(INT64_T42, 8, {0x8000000000000000, ~uint64_t{0}, 0, 1, 5}),
      ints(UINT8, 1, {0, 1, 0x80, 0xFF}),
      ints(UINT16, 2, {0, 1, 0x8000, 0xFFFF}),
      ints(UINT32, 4, {0, 1, 0x80000000, 0xFFFFFFFF}),
      ints(UINT64, 8, {0, 1, 0x8000000000000000, ~uint64_t{0}}),
      ints(FLOAT32, 4, {0, 0x80000000, 0x7FC00000, 0xFFC00000, 0x3F800000}),
      ints(FLOAT64, 8, {0, 0x8000000000000000, 0x7FF8000000000000, 0x7FF8000000000001, 0x3FF0000000000000}),
  };
  // Pairs are {months, micros}; {~0, 5} and {0x7FFFFFFFFFFFFFFF, 3} make the key's multiply wrap.
  Pool iv{INTERVAL, 16, {{0, 0}, {1, 0}, {~uint64_t{0}, 5}, {0, 1}, {0x7FFFFFFFFFFFFFFF, 3}}, {}};
  out.push_back(iv);
  for (ZarnelType t : {VARCHAR, STRING_T63, VARBINARY, STRING_T65}) {
    // "abcdefghijkl" is 12 bytes and stays inline while "abcdefghijklm" is 13 and takes the XXH3
    // path, so both sides of the boundary are keyed.
    out.push_back(Pool{t, 0, {}, {"", "a", "abcdefghijkl", "abcdefghijklm", "abcdefghijklmnopqrstuvwxyz", "zz"}});
  }
  return out;
}

// The result's bits and validity as the reference gives them: a valid row is
// a member when member(its pool value).
template <class Member>
std::string check_rows(const KernelResult& r, const zt::OperandCase& c, const zt::Layout& layout, bool interval,
                       const Member& member) {
  const uint32_t n = c.rows.n;
  std::vector<bool> bits(n);
  // A null row's bit is expected to be 0 whatever its value.
  for (uint32_t i = 0; i < n; ++i) bits[i] = c.rows.valid[i] && member(c.rows.value[i]);
  // interval_isin passes false for validity_without_rows, so for 0 rows it returns no validity
  // even when the layout has one.
  if (layout.validity.empty() || (interval && n == 0))
    return zt::check_bool_result(r, n, zt::clean_block(bits), nullptr);
  // The expected validity is the layout's bitmap masked to n rows, matching the kernel's
  // bitmap_copy.
  const Bytes validity = zt::masked_copy(layout.validity.data(), n);
  return zt::check_bool_result(r, n, zt::clean_block(bits), &validity);
}

// Every presentation of the same rows against a set holding the slot-0 hashes
// of every other pool value: the members are exactly the valid rows with those
// values, so the keys agree with the row hash.
TEST(Isin, ShapesAgreeWithTheRowHash) {
  // A fixed seed makes the random operand cases the same on every run.
  std::mt19937_64 rng(22);
  for (const Pool& pool : pools()) {
    DovrinSet set(64);
    // Inserts indices 0, 2, 4, …; for the INT8 pool these are 0x80, 0 and 0x7F, so the member
    // predicate is k % 2 == 0.
    for (uint32_t k = 0; k < pool.size(); k += 2) set.insert(row_hash_of(pool, k));
    for (uint32_t n : zt::kShapeRowCounts) {
      for (const zt::OperandCase& c : zt::operand_cases(n, pool.size(), rng)) {
        for (const zt::Layout& layout : c.layouts) {
          const Data d = data_for(pool, layout.physical);
          // Each layout presents the same logical rows as a constant, dictionary or dense vector,
          // so every shape must give the same bits.
          const KernelResult r = isin(layout.view(d.get(), pool.type), set);
          EXPECT_EQ(check_rows(r, c, layout, pool.type == INTERVAL, [](uint32_t k) { return k % 2 == 0; }), "")
              << pool.type << " " << c.name() << " " << layout.name();
        }
      }
    }
  }
}

// The slot-0 hashes of a vector's valid rows make slot 22 on the same vector
// set exactly its valid rows.
TEST(Isin, ValidRowHashesMakeEveryValidRowAMember) {
  std::mt19937_64 rng(23);
  for (const Pool& pool : pools()) {
    // 65 crosses a 64-row word, and 2100 spans three 1024-key blocks (2048 < 2100), so partial
    // words and blocks are reached.
    for (uint32_t n : {1u, 9u, 65u, 1000u, 2100u}) {
      for (const zt::OperandCase& c : zt::operand_cases(n, pool.size(), rng)) {
        for (const zt::Layout& layout : c.layouts) {
          const Data d = data_for(pool, layout.physical);
          const ZarnelVector v = layout.view(d.get(), pool.type);
          std::vector<uint64_t> hashes(n);
          // Hashing the very vector being probed ties the kernel's keys to slot 0 for every shape
          // and selection.
          zarnel::kernel_table()[pool.type].hash_rows(v, hashes.data(), n);
          // Capacity 4096 exceeds the largest row count, 2100, so inserts and probes never run out
          // of room.
          DovrinSet set(4096);
          for (uint32_t i = 0; i < n; ++i) {
            // Null rows are left out, yet every valid row is expected to be a member, whatever
            // value its null neighbours hold.
            if (c.rows.valid[i]) set.insert(hashes[i]);
          }
          EXPECT_EQ(check_rows(isin(v, set), c, layout, pool.type == INTERVAL, [](uint32_t) { return true; }), "")
              << pool.type << " " << c.name() << " " << layout.name();
        }
      }
    }
  }
}

// Keys written out from the key rules: a set holding mix(key) finds the value.
TEST(Isin, KeysOfEachType) {
  const uint64_t ones = ~uint64_t{0};
  struct Case {
    const char* name;
    ZarnelType type;
    uint64_t lo, hi;
    uint64_t key;
    bool member;
  } const cases[] = {
      {"INT8 -1 keys as all ones", INT8, 0xFF, 0, ones, true},
      {"INT32 -1 keys as all ones", INT32, 0xFFFFFFFF, 0, ones, true},
      {"INT64 -1 keys as all ones", INT64, ones, 0, ones, true},
      {"UINT64 max keys as all ones", UINT64, ones, 0, ones, true},
      {"UINT8 255 is not all ones", UINT8, 0xFF, 0, ones, false},
      {"UINT8 255 keys as 255", UINT8, 0xFF, 0, 255, true},
      {"UINT32 max zero-extends", UINT32, 0xFFFFFFFF, 0, 0xFFFFFFFF, true},
      {"INT16 -2 sign-extends", INT16, 0xFFFE, 0, ones - 1, true},
      {"FLOAT64 -0 is not +0", FLOAT64, 0x8000000000000000, 0, 0, false},
      {"FLOAT64 +0", FLOAT64, 0, 0, 0, true},
      {"FLOAT64 -0 by its bits", FLOAT64, 0x8000000000000000, 0, 0x8000000000000000, true},
      {"FLOAT64 NaN by its exact bits", FLOAT64, 0x7FF8000000000001, 0, 0x7FF8000000000001, true},
      {"FLOAT64 another NaN", FLOAT64, 0x7FF8000000000001, 0, 0x7FF8000000000000, false},
      {"FLOAT32 -0 zero-extended", FLOAT32, 0x80000000, 0, 0x80000000, true},
      {"FLOAT32 -0 is not +0", FLOAT32, 0x80000000, 0, 0, false},
      {"INTERVAL 1 month", INTERVAL, 1, 0, 2592000000000, true},
      {"INTERVAL a month of micros", INTERVAL, 0, 2592000000000, 2592000000000, true},
      {"INTERVAL wraps", INTERVAL, ones, 5, 5 - 2592000000000ull, true},
  };
  for (const Case& c : cases) {
    const uint64_t value[2] = {c.lo, c.hi};
    DovrinSet set(16);
    // The test relies on mix64 giving the same hash that simd_hash_i64 gives the kernel for one
    // key.
    set.insert(mix64(c.key));
    const KernelResult r = isin(zarnel_vector_from_dense(value, 1, c.type, nullptr), set);
    // The first result byte carries row 0's bit, so a member reads 1.
    EXPECT_EQ(static_cast<const uint8_t*>(r.data)[0], c.member ? 1 : 0) << c.name;
  }
}

// Short strings key from their 16 slot bytes, long ones from their payload
// wherever it lies in the arena.
TEST(Isin, StringKeys) {
  // 34 bytes, above the 12-byte inline limit, so it is keyed by XXH3 of its payload.
  const std::string long_value = "a string of more than twelve bytes";
  const ZarnelBlock block = zt::string_block({"abc", "x", long_value, long_value});
  const auto* data = static_cast<const StringData*>(block.get());
  // Two copies at different arena offsets show that the long key depends on the bytes and not on
  // where they lie.
  ASSERT_NE(data->slots[2].offset(), data->slots[3].offset());
  uint64_t head, tail;
  // head and tail are slot bytes 0-7 and 8-15 of "abc", the two halves str_key adds.
  std::memcpy(&head, &data->slots[0], 8);
  std::memcpy(&tail, reinterpret_cast<const uint8_t*>(&data->slots[0]) + 8, 8);
  DovrinSet set(16);
  set.insert(mix64(head + tail * zarnel::kGoldenRatio64));
  set.insert(mix64(XXH3_64bits(long_value.data(), long_value.size())));
  const KernelResult r = isin(zarnel_vector_from_dense(block.get(), 4, VARCHAR, nullptr), set);
  // Rows 0, 2 and 3 are found and row 1 ("x") is not, giving bits 0b1101.
  EXPECT_EQ(static_cast<const uint8_t*>(r.data)[0], 0b1101);
}

// A set of capacity 0 fails every probe: the constant and dictionary paths
// probe whatever the rows are; the dense path probes valid rows only.
TEST(Isin, EmptyCapacity) {
  // A default-built set has capacity 0, so its first probe throws.
  const DovrinSet none;
  const int64_t values[4] = {1, 2, 3, 4};
  const uint32_t codes[9] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  const uint8_t all_null[8] = {};
  const ZarnelBlock strings = zt::string_block({"a", "b", "c"});
  struct Case {
    const char* name;
    ZarnelVector v;
    bool throws;
  } const cases[] = {
      {"constant of no rows", zarnel_vector_from_constant(values, 0, INT64, nullptr), true},
      {"constant INT8 of no rows", zarnel_vector_from_constant(values, 0, INT8, nullptr), true},
      {"constant string of no rows", zarnel_vector_from_constant(strings.get(), 0, VARCHAR, nullptr), true},
      {"constant, all null", zarnel_vector_from_constant(values, 9, INT32, all_null), true},
      {"dictionary, all null", zarnel_vector_from_dict(values, 3, codes, 9, INT64, all_null), true},
      {"string dictionary, all null", zarnel_vector_from_dict(strings.get(), 3, codes, 9, VARCHAR, all_null), true},
      {"dense, one valid row", zarnel_vector_from_dense(values, 4, UINT64, nullptr), true},
      {"dense, all null", zarnel_vector_from_dense(values, 4, INT64, all_null), false},
      {"dense of no rows", zarnel_vector_from_dense(values, 0, INT64, nullptr), false},
      {"string dense, all null", zarnel_vector_from_dense(strings.get(), 3, STRING_T63, all_null), false},
      {"FLOAT64 constant, all null", zarnel_vector_from_constant(values, 9, FLOAT64, all_null), false},
      {"FLOAT32 dense, all null", zarnel_vector_from_dense(values, 4, FLOAT32, all_null), false},
      {"INTERVAL constant, all null", zarnel_vector_from_constant(values, 9, INTERVAL, all_null), false},
  };
  for (const Case& c : cases) {
    // Counted per case; the check after the try covers both the throwing and the returning paths.
    const int64_t live = zarnel::alloc_testing::live_blocks();
    try {
      const KernelResult r = isin(c.v, none);
      EXPECT_FALSE(c.throws) << c.name;
      // Cases that return must give all-zero bits, as no row was found.
      const Bytes zeros(zt::block_bytes(c.v.length), 0);
      EXPECT_EQ(std::memcmp(r.data, zeros.data(), zeros.size()), 0) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.throws) << c.name;
      EXPECT_STREQ(e.what(), kExhausted) << c.name;
    }
    EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live) << c.name;
  }
}

// A set whose probe runs the whole table: the exhaustion is raised from the
// middle of a dense vector, and everything is freed.
TEST(Isin, ExhaustionMidwayFreesEverything) {
  // Every slot taken (written directly: insert refuses to fill the last
  // one), the hash of 1 at its home slot.
  DovrinSet full(16);
  // mix64(1) is placed at its home slot (one & 15), so rows holding 1 are found at once.
  const uint64_t one = mix64(1);
  for (uint64_t j = 0; j < 16; ++j) {
    // Every other slot gets an unrelated key, so no slot is empty and a missing key probes the
    // whole table.
    full.keys[j] = (one & 15) == j ? one : mix64(1000 + j);
    full.control[j] = DovrinSet::tag_of(full.keys[j]);
    if (j < 15) full.control[16 + j] = full.control[j];
  }
  // Rows 0-2499 are found; row 2500 falls in the third block (2048-3071), so the throw comes after
  // the bitmap and validity copy are allocated and two blocks are stored.
  std::vector<int64_t> values(3000, 1);
  values[2500] = 99;  // not in the set: its probe runs the full table
  const Bytes validity = zt::bitmap(std::vector<bool>(3000, true));
  // Built before counting: the first vector of 3,000 rows may grow the
  // shared identity table, which is not the kernel's to free.
  const ZarnelVector vector = zarnel_vector_from_dense(values.data(), 3000, INT64, validity.data());
  const int64_t live = zarnel::alloc_testing::live_blocks();
  try {
    (void)isin(vector, full);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kExhausted);
  }
  // The partly written bitmap and validity copy must both be freed by the throw.
  EXPECT_EQ(zarnel::alloc_testing::live_blocks(), live);
}

// Elided payloads: a flagged block, or an elided long slot in an unflagged
// one (whichever rows read it), is refused before anything is allocated.
TEST(Isin, ElidedPayloads) {
  namespace at = zarnel::alloc_testing;
  DovrinSet set(16);
  const std::string message = "str_isin: string payloads are elided";
  const ZarnelBlock flagged = zt::string_block({"short", "a long string, more than twelve bytes"}, true);
  {
    const int64_t live = at::live_blocks();
    // Allocations are armed to fail, and refused() staying 0 shows the refusal came before any
    // allocation was attempted.
    at::fail_after(0);
    try {
      (void)isin(zarnel_vector_from_dense(flagged.get(), 2, VARCHAR, nullptr), set);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(at::refused(), 0);
    at::disarm();
    EXPECT_EQ(at::live_blocks(), live);
  }
  const ZarnelBlock block = zt::string_block({"short", "a long string, more than twelve bytes"});
  // An unflagged block whose one long slot carries the elided offset; has_elided_payloads must
  // find it by scanning the slots.
  static_cast<StringData*>(block.get())->slots[1].lane[3] = StringSlot::kElidedOffset;
  // Code 1 reads the elided slot; with length 1 only code 0 is read, yet the case still throws.
  const uint32_t codes[4] = {0, 1, 0, 0};
  const Bytes second_null = zt::bitmap({true, false});
  struct Case {
    const char* name;
    ZarnelVector v;
    bool throws;
  } const cases[] = {
      {"dense, valid", zarnel_vector_from_dense(block.get(), 2, VARCHAR, nullptr), true},
      {"dictionary keys every value", zarnel_vector_from_dict(block.get(), 2, codes, 4, VARCHAR, nullptr), true},
      {"dense, the elided row null", zarnel_vector_from_dense(block.get(), 2, VARCHAR, second_null.data()), true},
      {"dictionary, the elided value unused", zarnel_vector_from_dict(block.get(), 2, codes, 1, VARCHAR, nullptr),
       true},
  };
  for (const Case& c : cases) {
    const int64_t live = at::live_blocks();
    at::fail_after(0);
    try {
      (void)isin(c.v, set);
      EXPECT_FALSE(c.throws) << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.throws) << c.name;
      EXPECT_EQ(e.what(), message) << c.name;
    }
    EXPECT_EQ(at::refused(), 0) << c.name << ": allocated before refusing";
    at::disarm();
    EXPECT_EQ(at::live_blocks(), live) << c.name;
  }
}

TEST(Isin, RefusesOversizedVectors) {
  const uint64_t value[2] = {};
  const ZarnelBlock strings = zt::string_block({"a"});
  const DovrinSet set(16);
  struct Case {
    ZarnelType type;
    const void* data;
    const char* message;
  } const cases[] = {
      {INT8, value, "fixed_int_isin: row count above 2147483648"},
      {INT64, value, "fixed_int_isin: row count above 2147483648"},
      {UINT64, value, "fixed_int_isin: row count above 2147483648"},
      {FLOAT32, value, "float_isin: row count above 2147483648"},
      {INTERVAL, value, "interval_isin: row count above 2147483648"},
      {VARCHAR, strings.get(), "str_isin: row count above 2147483648"},
  };
  for (const Case& c : cases) {
    // A constant vector whose length is above the limit, so check_row_count throws before any
    // buffer exists.
    const ZarnelVector v = zt::oversized_constant(c.data, c.type);
    EXPECT_EQ(zt::check_refuses_before_allocating([&] { return isin(v, set); }, c.message), "") << c.type;
  }
}

TEST(Isin, AllocationFailuresLeaveNothing) {
  DovrinSet set(16);
  set.insert(mix64(3));
  const std::vector<int64_t> values(100, 3);
  const Bytes validity = zt::bitmap(zt::some_nulls(100));
  std::vector<uint32_t> codes(100);
  for (uint32_t i = 0; i < 100; ++i) codes[i] = i % 5;
  const ZarnelBlock strings = zt::string_block({"a", "a string longer than twelve", "c", "d", "e"});
  struct Case {
    const char* name;
    ZarnelVector v;
    int64_t allocations;
  } const cases[] = {
      {"constant", zarnel_vector_from_constant(values.data(), 100, INT32, validity.data()), 2},
      {"dictionary", zarnel_vector_from_dict(values.data(), 5, codes.data(), 100, INT64, validity.data()), 3},
      {"dense", zarnel_vector_from_dense(values.data(), 100, INT16, validity.data()), 2},
      {"dense without validity", zarnel_vector_from_dense(values.data(), 100, INT64, nullptr), 1},
      {"FLOAT64", zarnel_vector_from_dense(values.data(), 100, FLOAT64, validity.data()), 2},
      {"INTERVAL", zarnel_vector_from_dense(values.data(), 50, INTERVAL, validity.data()), 2},
      {"string dictionary", zarnel_vector_from_dict(strings.get(), 5, codes.data(), 100, VARCHAR, validity.data()), 3},
      {"string dense", zarnel_vector_from_dense(strings.get(), 5, VARCHAR, validity.data()), 2},
  };
  for (const Case& c : cases) {
    // Each allocation is failed in turn; report.error is empty when every failure frees what came
    // before and the successful run matches.
    const auto report = zt::sweep_allocation_failures([&] { return isin(c.v, set); });
    EXPECT_EQ(report.error, "") << c.name;
    EXPECT_EQ(report.allocations, c.allocations) << c.name;
  }
}

// Slot 22 is filled for exactly the types with a membership kernel.
TEST(Isin, TableSlots) {
  for (ZarnelType t : {BOOL, ARRAY, NULL_T101, FIXED2N_T102, INT128_T103}) {
    // Types without a membership kernel keep a null entry.
    EXPECT_EQ(zarnel::kernel_table()[t].isin, nullptr) << t;
  }
  for (const Pool& p : pools()) EXPECT_NE(zarnel::kernel_table()[p.type].isin, nullptr) << p.type;
  // INT64 is stored directly rather than through fixed_int_isin_entry, so the pointer compares
  // equal to the template instance.
  EXPECT_EQ(zarnel::kernel_table()[INT64].isin, &zarnel::fixed_int_isin<INT64>);
}

}  // namespace
