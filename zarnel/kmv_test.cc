/*
 * Tests the KMV sketch and the row-hash path that feeds it. The sketch tests add hashes directly
 * and check which are kept, the threshold, and that duplicates are refused. The row tests check
 * that sketch_rows builds the same sketch as hashing every row with hash_rows and adding each hash
 * in turn, across the shapes that sketch_rows steps through differently: dense 8-byte keys, other
 * widths, nulls, selections, and strings with fewer values than rows. The support test checks
 * which types row_hash_supported accepts and that hash_rows throws for the rest.
 */
#include "zarnel/kmv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarnel/hash.h"
#include "zarnel/string_builder.h"
#include "zarnel/tables.h"

namespace zarnel {
namespace {

// Compared below with the sketch of a column whose rows are all null, which must hold this one
// value and nothing else.
constexpr uint64_t kNullRowHash = 0x73d59cff8f94d86cull;

// Forty inputs against K = 32, so the sketch fills and then has to drop its largest hashes.
TEST(KmvSketch, KeepsTheSmallestDistinctHashes) {
  RowHashSketch sketch;
  std::vector<uint64_t> all;
  for (uint64_t i = 0; i < 40; ++i) all.push_back(mix64(i * 977));
  // The second pass over the same batch checks that duplicates are refused: hashes below the
  // threshold are found by lower_bound, and the rest fail the threshold test, so the 32 smallest
  // stay as they were.
  for (int twice = 0; twice < 2; ++twice) sketch.add(all.data(), all.size());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sketch.hashes, std::vector<uint64_t>(all.begin(), all.begin() + 32));
  EXPECT_EQ(sketch.threshold, all[31]);
  // At or above the threshold: nothing changes.
  sketch.add(all[31]);
  sketch.add(all[39]);
  EXPECT_EQ(sketch.hashes.size(), 32u);
  EXPECT_EQ(sketch.threshold, all[31]);
  // Below it: the largest is dropped.
  sketch.add(0);
  EXPECT_EQ(sketch.hashes.front(), 0u);
  EXPECT_EQ(sketch.threshold, all[30]);
}

TEST(KmvSketch, SmallSketchHasNoThresholdYet) {
  // K = 4 lets the test see the sketch before it is full, while the threshold is still 0 and not
  // consulted.
  KmvSketch<4, KmvHashFamily::kRowHash> sketch;
  // The second 9 is found by lower_bound and refused, which leaves three entries, one short of K.
  for (uint64_t h : {9, 3, 9, 7}) sketch.add(h);
  EXPECT_EQ(sketch.hashes, (std::vector<uint64_t>{3, 7, 9}));
  EXPECT_FALSE(sketch.full());
  // Trace: 1 makes {1, 3, 7, 9}, which is full with threshold 9. Then 2 lies below 9, so it is
  // inserted, 9 is popped, and the threshold becomes 7.
  sketch.add(1);
  sketch.add(2);
  EXPECT_EQ(sketch.hashes, (std::vector<uint64_t>{1, 2, 3, 7}));
  EXPECT_EQ(sketch.threshold, 7u);
}

TEST(KmvRows, RowHashesOfAVector) {
  std::vector<int64_t> values(100);
  // The values -50 to 49 give 100 distinct rows, enough to fill a 32-hash sketch.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i) - 50;
  ZarnelVector v = zarnel_vector_from_dense(values.data(), 100, INT64, nullptr);
  ASSERT_TRUE(row_hash_supported(v));

  // One vector, or two halves one after the other: the same sketch.
  RowHashSketch whole, halves;
  sketch_rows(v, &whole);
  // The halves must give the same sketch as the whole, because the kept set is the K smallest
  // distinct hashes, whatever order they arrive in.
  ZarnelVector first = zarnel_vector_from_dense(values.data(), 60, INT64, nullptr);
  ZarnelVector second = zarnel_vector_from_dense(values.data() + 60, 40, INT64, nullptr);
  sketch_rows(first, &halves);
  sketch_rows(second, &halves);
  EXPECT_EQ(whole.hashes, halves.hashes);
  std::vector<uint64_t> expected;
  // For INT64 the row hash is expected to be mix64 of the value's bits, so the sketch is the 32
  // smallest of those.
  for (int64_t x : values) expected.push_back(mix64(static_cast<uint64_t>(x)));
  std::sort(expected.begin(), expected.end());
  expected.resize(32);
  EXPECT_EQ(whole.hashes, expected);

  // Every row null: the one null-row hash.
  RowHashSketch nulls;
  // A zero validity map marks all 100 rows null, and every one of them hashes alike.
  ZarnelVector all_null = zarnel_vector_from_dense(values.data(), 100, INT64, zarnel_zero_validity(100));
  sketch_rows(all_null, &nulls);
  EXPECT_EQ(nulls.hashes, (std::vector<uint64_t>{kNullRowHash}));
}

// Columns long enough to take several hashing steps, of every shape the
// stepping treats apart: the sketch equals adding each row's hash in turn.
TEST(KmvRows, LongColumnsMatchRowByRow) {
  // 5003 rows take two full steps of 2048 and a third step of 907. Since 5003 % 8 = 3, the last
  // validity byte is only partly used.
  constexpr uint32_t kRows = 5003;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> bits(kRows);
  for (uint64_t& x : bits) x = rng();
  std::vector<uint32_t> shuffled(kRows);
  // 5003 is prime, so i * 7919 % 5003 visits every row exactly once, in scrambled order.
  for (uint32_t i = 0; i < kRows; ++i) shuffled[i] = (i * 7919u) % kRows;
  std::vector<uint32_t> few(kRows);
  // These selections point into only 300 values, so a string column built on them takes the
  // one-array path of sketch_rows.
  for (uint32_t& p : few) p = static_cast<uint32_t>(rng() % 300);
  std::vector<uint8_t> validity((kRows + 7) / 8);
  // OR with 0x11 sets bits 0 and 4 of every byte, so each group of eight rows has at least two
  // valid rows.
  for (uint8_t& b : validity) b = static_cast<uint8_t>(rng() | 0x11);
  std::vector<std::string> words(kRows);
  for (uint32_t i = 0; i < kRows; ++i)
    words[i] = "word " + std::to_string(rng() % 100000) + (i % 3 ? "" : " long enough");
  const ZarnelBlock strings = string_data_from(words);
  ASSERT_NE(strings, nullptr);

  struct Case {
    const char* name;
    ZarnelType type;
    const void* data;
    uint32_t data_length;
    const uint32_t* selection;  // null: identity
    const uint8_t* validity;
  };
  std::vector<Case> cases = {
      {"FLOAT64 dense", FLOAT64, bits.data(), kRows, nullptr, nullptr},
      {"INT64 dense", INT64, bits.data(), kRows, nullptr, nullptr},
      {"UINT64 dense", UINT64, bits.data(), kRows, nullptr, nullptr},
      {"INT32 dense", INT32, bits.data(), kRows, nullptr, nullptr},
      {"INT64 with nulls", INT64, bits.data(), kRows, nullptr, validity.data()},
      {"FLOAT64 selected", FLOAT64, bits.data(), kRows, shuffled.data(), nullptr},
      {"INT32 from few values with nulls", INT32, bits.data(), 300, few.data(), validity.data()},
      {"VARCHAR dense", VARCHAR, strings.get(), kRows, nullptr, nullptr},
      {"VARCHAR from few values", VARCHAR, strings.get(), 300, few.data(), nullptr},
  };
  // Every fixed-width type, dense with and without nulls, its values in a
  // buffer of exactly their size: only the types whose key is the value's 8
  // bytes may be hashed straight from the values, and nothing past the last
  // value is read.
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> exact;
  // Reserving keeps names from reallocating, since moving a short string would change the c_str
  // pointers already stored in cases.
  names.reserve(2 * (kMaxZarnelType + 1));
  exact.reserve(kMaxZarnelType + 1);
  // Type 0 is skipped, and types of width 0 are left out.
  for (uint32_t t = 1; t <= kMaxZarnelType; ++t) {
    const uint32_t width = fixed_item_width(t);
    if (width == 0) continue;
    const ZarnelType type = static_cast<ZarnelType>(t);
    // Exactly kRows * width bytes, so the data ends at the last value.
    std::vector<uint8_t>& values = exact.emplace_back(size_t{kRows} * width);
    for (uint8_t& b : values) b = static_cast<uint8_t>(rng());
    names.push_back("type " + std::to_string(t) + " dense, exact buffer");
    cases.push_back({names.back().c_str(), type, values.data(), kRows, nullptr, nullptr});
    names.push_back("type " + std::to_string(t) + " dense with nulls, exact buffer");
    cases.push_back({names.back().c_str(), type, values.data(), kRows, nullptr, validity.data()});
  }
  // Pins the count of fixed-width types at 17, so a change in the type table shows up here.
  ASSERT_EQ(exact.size(), 17u);
  std::vector<uint32_t> identity(kRows);
  for (uint32_t i = 0; i < kRows; ++i) identity[i] = i;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnelVector v;
    v.data = c.data;
    // An identity array is still supplied, because the non-dense path reads v.selection from each
    // step's first row.
    v.selection = c.selection != nullptr ? c.selection : identity.data();
    v.data_length = c.data_length;
    v.length = kRows;
    v.validity = c.validity;
    v.type = c.type;
    // Without a selection the flags claim identity, which sends a fixed-width column with
    // data_length >= length down the dense path.
    v.flags = c.selection != nullptr ? 0 : SEL_IDENTITY | SEL_PERMUTATION;
    std::vector<uint64_t> hashes(kRows);
    // The reference: every row hashed in one call, then added one hash at a time.
    hash_rows(v, hashes.data(), kRows);
    RowHashSketch expected, sketch;
    for (uint64_t h : hashes) expected.add(h);
    sketch_rows(v, &sketch);
    EXPECT_EQ(sketch.hashes, expected.hashes);
    EXPECT_EQ(sketch.threshold, expected.threshold);
  }
}

TEST(KmvRows, Support) {
  const uint8_t bytes[16] = {};
  struct Case {
    ZarnelType type;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{{INT8, true},
                                         {FLOAT64, true},
                                         {BOOL, true},
                                         {INT128_T103, true},
                                         {ARRAY, false},
                                         {FIXED2N_T102, false},
                                         {NULL_T101, false},
                                         {UINT64, true},
                                         {static_cast<ZarnelType>(7), false},
                                         // One past the kernel table's last type, and far past it.
                                         {static_cast<ZarnelType>(108), false},
                                         {static_cast<ZarnelType>(200), false}}) {
    // A one-row vector over zero bytes, where only the type changes from case to case.
    ZarnelVector v = zarnel_vector_from_dense(bytes, 1, c.type, nullptr);
    EXPECT_EQ(row_hash_supported(v), c.supported) << c.type;
  }
  ZarnelVector v = zarnel_vector_from_dense(bytes, 1, ARRAY, nullptr);
  uint64_t out[1];
  // ARRAY has no kernel, and 108 and 200 are stopped by row_hash_kernel's bound test before the
  // table is indexed.
  EXPECT_THROW(hash_rows(v, out, 1), std::invalid_argument);
  for (uint32_t type : {108u, 200u}) {
    v.type = static_cast<ZarnelType>(type);
    EXPECT_THROW(hash_rows(v, out, 1), std::invalid_argument) << type;
  }
  // A string vector needs its block and its payloads.
  ZarnelVector s = zarnel_vector_from_dense(nullptr, 0, VARCHAR, nullptr);
  // With null data there is no string block, so the check fails before payloads_elided would be
  // read.
  EXPECT_FALSE(row_hash_supported(s));
}

}  // namespace
}  // namespace zarnel
