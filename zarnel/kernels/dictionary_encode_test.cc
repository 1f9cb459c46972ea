/*
 * Checks the dictionary encode kernels and interval_compact, reached through the kernel table,
 * against a plain reference: a first-seen walk over the logical rows that compares values bit for
 * bit. A sweep over the layouts the test support generates covers each registered width. Fixed
 * inputs then pin exact values, codes and validity bytes, float bit distinctions, 128-bit keys
 * whose map hashes collide, map growth, the INTERVAL compaction, the row-count refusal and cleanup
 * on allocation failure. Input<C> owns the buffers that its ZarnelVector view points into, so an
 * Input must outlive every use of its view.
 */
#include "zarnel/kernels/dictionary_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/tables.h"

namespace dictionary_encode_test {
namespace {

namespace zt = zarnel::testing;
using zarnel::IntervalValue;
using Bytes = std::vector<uint8_t>;

// Dispatches on v.type, so INTERVAL inputs reach the compaction that its dictionary_encode slot
// holds rather than a real encode.
KernelResult encode(const ZarnelVector& v) { return zarnel::kernel_table()[v.type].dictionary_encode(v); }

template <class C>
C at(const void* data, uint64_t j) {
  // Reads through memcpy, so elements of any width can be taken from an untyped buffer at any
  // offset without alignment or aliasing concerns.
  C x;
  std::memcpy(&x, static_cast<const uint8_t*>(data) + j * sizeof(C), sizeof(C));
  return x;
}

template <class C>
bool same_bits(const C& a, const C& b) {
  // Compares object bytes rather than using ==, so +0 and -0 differ, and NaNs compare equal only
  // when their payloads match, as the kernel's keys do.
  return std::memcmp(&a, &b, sizeof(C)) == 0;
}

template <class C>
struct Input {
  std::vector<C> values;
  std::vector<uint32_t> selection;
  Bytes validity;
  ZarnelType type;

  ZarnelVector view() const {
    // The row count is the selection's size, not the value count, so a constant or dictionary
    // input has fewer values than rows.
    return zt::view_of(values.data(), static_cast<uint32_t>(values.size()), selection,
                       static_cast<uint32_t>(selection.size()), validity, type);
  }
};

// Dense rows of `values`, with a validity when `valid` is not empty.
template <class C>
Input<C> dense(std::vector<C> values, ZarnelType type, std::vector<bool> valid = {}) {
  Input<C> in{std::move(values), {}, {}, type};
  // Identity selection: logical row i reads value i.
  for (uint32_t i = 0; i < in.values.size(); ++i) in.selection.push_back(i);
  if (!valid.empty()) in.validity = zt::bitmap(valid);
  return in;
}

template <class C>
std::vector<C> values_of(const KernelResult& r) {
  std::vector<C> out;
  // Reads exactly data_length values, which is 0 for an empty input and 1 for an all-null one.
  for (uint32_t j = 0; j < r.data_length; ++j) out.push_back(at<C>(r.data, j));
  return out;
}

// The selection buffer of an encode result holds the per-row codes.
std::vector<uint32_t> codes_of(const KernelResult& r) { return {r.selection, r.selection + r.length}; }

// The encoding of v, checked against a first-seen walk over its logical rows
// that tells values apart by their bits.
template <class C>
std::string check_encoding(const KernelResult& r, const ZarnelVector& v, ZarnelType type) {
  // The reference keeps distinct values in first-seen order and finds each one by linear search,
  // so the codes it produces are the kernel's required output, not just an equivalent encoding.
  const uint32_t n = v.length;
  std::vector<C> distinct;
  std::vector<uint32_t> codes(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    // Null rows add nothing to the dictionary and keep code 0, matching the kernel's null-row
    // code.
    if (v.validity != nullptr && !zarnel::bit_at(v.validity, i)) continue;
    const C x = at<C>(v.data, v.selection[i]);
    uint32_t k = 0;
    while (k < distinct.size() && !same_bits(distinct[k], x)) ++k;
    if (k == distinct.size()) distinct.push_back(x);
    codes[i] = k;
  }
  std::string err;
  if (r.type != type) err += "type; ";
  if (r.flags != 0) err += "flags; ";
  // With the wrong length the code comparison would be meaningless, so the check stops here.
  if (r.length != n) return err + "length; ";
  if (n == 0) {
    // For n = 0, the input's validity is ignored and the result must point at the shared identity
    // selection without owning it.
    if (r.data_length != 0 || r.validity != nullptr || r.selection != zarnel_identity_sel(0) || r.owns_selection != 0)
      err += "empty result; ";
    return err;
  }
  if (v.validity == nullptr) {
    if (r.validity != nullptr) err += "validity invented; ";
  } else if (r.validity == nullptr || std::memcmp(r.validity, v.validity, (n + 7) / 8) != 0) {
    err += "validity not copied as it is; ";
  }
  if (distinct.empty()) {
    // No valid row: a single zero value and the shared zero selection, not owned.
    if (r.data_length != 1 || !same_bits(at<C>(r.data, 0), C{}) || r.selection != zarnel_zero_sel(n) ||
        r.owns_selection != 0)
      err += "all-null result; ";
    return err;
  }
  if (r.owns_selection != 1) err += "codes not owned; ";
  // Stops before reading values, since r.data holds only data_length of them.
  if (r.data_length != distinct.size()) return err + "data_length " + std::to_string(r.data_length) + "; ";
  for (uint32_t k = 0; k < distinct.size(); ++k) {
    if (!same_bits(at<C>(r.data, k), distinct[k])) err += "value " + std::to_string(k) + "; ";
  }
  if (codes_of(r) != codes) err += "codes; ";
  return err;
}

// Pool values that differ in their low bits, only in their high bits, and in
// their sign.
template <class C>
std::vector<C> pool_of() {
  std::vector<C> pool;
  for (uint64_t k = 0; k < 11; ++k) {
    uint8_t bytes[sizeof(C)] = {};
    // For k = 0..10, the low byte cycles 0..3 and the top byte is (k / 4) * 0x41, that is 0, 0x41
    // or 0x82. 0x82 sets the top bit, so signed types get negative values, and pairs such as k = 1
    // and k = 5 differ only in their high byte.
    bytes[0] = static_cast<uint8_t>(k % 4);
    bytes[sizeof(C) - 1] = static_cast<uint8_t>((k / 4) * 0x41);
    C x;
    std::memcpy(&x, bytes, sizeof(C));
    pool.push_back(x);
  }
  return pool;
}

template <class C>
void check_shapes(ZarnelType table_type, ZarnelType result_type) {
  const std::vector<C> pool = pool_of<C>();
  // Seeded with the type, so each type's random layouts are the same on every run.
  std::mt19937_64 rng(table_type);
  zt::for_each_layout(pool, rng,
                      [&](const zt::OperandCase& operand, const zt::Layout& layout, const std::vector<C>& data) {
                        const ZarnelVector v = layout.view(data.data(), table_type);
                        const KernelResult r = encode(v);
                        ASSERT_EQ(check_encoding<C>(r, v, result_type), "") << operand.name() << ", " << layout.name();
                      });
}

TEST(DictionaryEncode, ShapesMatchFirstSeenWalk) {
  // The first type is the one looked up in the table, the second the expected result type:
  // INT32_T41 and INT64_T5 must come back as INT32 and INT64, while INT128_T103 keeps its own
  // type.
  check_shapes<int8_t>(INT8, INT8);
  check_shapes<uint8_t>(UINT8, UINT8);
  check_shapes<int16_t>(INT16, INT16);
  check_shapes<int32_t>(INT32_T41, INT32);
  check_shapes<uint32_t>(UINT32, UINT32);
  check_shapes<int64_t>(INT64_T5, INT64);
  check_shapes<uint64_t>(UINT64, UINT64);
  check_shapes<float>(FLOAT32, FLOAT32);
  check_shapes<double>(FLOAT64, FLOAT64);
  check_shapes<__int128>(INT128_T103, INT128_T103);
}

TEST(DictionaryEncode, KnownAnswers) {
  {
    // Rows 5,3,5,7,3 yield values {5,3,7} in first-seen order, so the codes are 0,1,0,2,1.
    const Input<int32_t> in = dense<int32_t>({5, 3, 5, 7, 3}, INT32);
    const KernelResult r = encode(in.view());
    EXPECT_EQ(values_of<int32_t>(r), (std::vector<int32_t>{5, 3, 7}));
    EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 1, 0, 2, 1}));
    EXPECT_EQ(r.validity, nullptr);
    EXPECT_EQ(r.owns_selection, 1);
    EXPECT_EQ(r.flags, 0);
  }
  {
    // Valid rows 1, 3 and 4 hold 4, 4 and 9, so the values are {4,9}. Null rows 0 and 2 get code
    // 0, and the copied validity byte is bits 1, 3 and 4, which is 0x1A.
    const Input<int16_t> in = dense<int16_t>({1, 4, 2, 4, 9}, INT16, {false, true, false, true, true});
    const KernelResult r = encode(in.view());
    EXPECT_EQ(values_of<int16_t>(r), (std::vector<int16_t>{4, 9}));
    EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 0, 0, 0, 1}));
    ASSERT_NE(r.validity, nullptr);
    EXPECT_EQ(r.validity[0], 0x1A);
  }
  {
    // Ten null rows; a stray bit past the rows is copied as it is.
    Input<uint32_t> in = dense<uint32_t>(std::vector<uint32_t>(10, 6), UINT32);
    // Ten rows need two bytes. Every bit for rows 0..9 is clear, and bit 15 is set past the last
    // row.
    in.validity = {0x00, 0x80};
    const KernelResult r = encode(in.view());
    EXPECT_EQ(r.data_length, 1u);
    EXPECT_EQ(at<uint32_t>(r.data, 0), 0u);
    EXPECT_EQ(r.selection, zarnel_zero_sel(10));
    EXPECT_EQ(r.owns_selection, 0);
    ASSERT_NE(r.validity, nullptr);
    EXPECT_EQ(Bytes(r.validity, r.validity + 2), (Bytes{0x00, 0x80}));
  }
  {
    // One stored value read four times; the result still owns four codes and is typed INT64, not
    // INT64_T42.
    const Input<int64_t> constant{{8}, {0, 0, 0, 0}, {}, INT64_T42};
    const KernelResult r = encode(constant.view());
    EXPECT_EQ(values_of<int64_t>(r), std::vector<int64_t>{8});
    EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(r.owns_selection, 1);
    EXPECT_EQ(r.type, INT64);
  }
  {
    // Rows read values 2,0,1,2, giving 9,7,7,9. The two stored 7s merge into one entry and the
    // result is re-encoded in first-seen order {9,7}.
    const Input<uint64_t> dict{{7, 7, 9}, {2, 0, 1, 2}, {}, UINT64};
    const KernelResult r = encode(dict.view());
    EXPECT_EQ(values_of<uint64_t>(r), (std::vector<uint64_t>{9, 7}));
    EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 1, 1, 0}));
  }
  {
    // No rows, with a validity: still none.
    Input<int8_t> empty{{1}, {}, {0xFF}, INT8};
    // An empty selection means n = 0, so the 0xFF validity and the stored value are both ignored.
    const KernelResult r = encode(empty.view());
    EXPECT_EQ(r.data_length, 0u);
    EXPECT_EQ(r.validity, nullptr);
    EXPECT_EQ(r.selection, zarnel_identity_sel(0));
  }
}

TEST(DictionaryEncode, FloatsByBits) {
  // Two quiet NaNs that differ only in their payload.
  const uint64_t nan_a = 0x7FF8000000000001ull, nan_b = 0x7FF8000000000002ull;
  double a, b;
  std::memcpy(&a, &nan_a, 8);
  std::memcpy(&b, &nan_b, 8);
  // -0 comes first, so entry 0 holds the sign bit alone and entry 1 holds +0.
  const KernelResult zeros = encode(dense<double>({-0.0, 0.0, -0.0}, FLOAT64).view());
  ASSERT_EQ(zeros.data_length, 2u);
  EXPECT_EQ(at<uint64_t>(zeros.data, 0), 0x8000000000000000ull);
  EXPECT_EQ(at<uint64_t>(zeros.data, 1), 0u);
  // Rows a,a,b,a produce two entries and codes 0,0,1,0, because neither NaN is canonicalised.
  const KernelResult nans = encode(dense<double>({a, a, b, a}, FLOAT64).view());
  ASSERT_EQ(nans.data_length, 2u);
  EXPECT_EQ(at<uint64_t>(nans.data, 0), nan_a);
  EXPECT_EQ(at<uint64_t>(nans.data, 1), nan_b);
  EXPECT_EQ(codes_of(nans), (std::vector<uint32_t>{0, 0, 1, 0}));
  const KernelResult f = encode(dense<float>({-0.0f, 0.0f}, FLOAT32).view());
  EXPECT_EQ(f.data_length, 2u);
}

TEST(DictionaryEncode, Int128KeysAreWholeValues) {
  // Builds the value from its two 64-bit halves, with hi in the top half.
  const auto make = [](uint64_t lo, uint64_t hi) {
    return static_cast<__int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
  };
  // Differ in the high half only; and two values whose map hashes collide
  // (lo ^ hi * 0x100000001b3 is 0x100000001b3 for both).
  const Input<__int128> in =
      dense<__int128>({make(5, 1), make(5, 2), make(0, 1), make(0x100000001b3ull, 0), make(5, 1)}, INT128_T103);
  // Five rows with one repeat give four entries. The repeated make(5,1) must reuse code 0, and the
  // colliding pair must stay separate at codes 2 and 3.
  const KernelResult r = encode(in.view());
  ASSERT_EQ(r.data_length, 4u);
  EXPECT_EQ(codes_of(r), (std::vector<uint32_t>{0, 1, 2, 3, 0}));
  EXPECT_TRUE(at<__int128>(r.data, 2) == make(0, 1));
  EXPECT_TRUE(at<__int128>(r.data, 3) == make(0x100000001b3ull, 0));
}

TEST(DictionaryEncode, ManyDistinctValuesGrowTheMap) {
  for (uint32_t distinct : {256u, 300u, 5000u}) {
    std::vector<int64_t> values;
    // Values that differ only in their high bits, each seen twice.
    for (uint32_t round = 0; round < 2; ++round) {
      // Shifting k left by 44 leaves every value's low 44 bits zero. The second round repeats each
      // value, so every lookup in that round must find an entry placed while the map grew.
      for (uint32_t k = 0; k < distinct; ++k) values.push_back(static_cast<int64_t>(uint64_t{k} << 44));
    }
    const Input<int64_t> in = dense<int64_t>(values, INT64);
    const KernelResult r = encode(in.view());
    ASSERT_EQ(check_encoding<int64_t>(r, in.view(), INT64), "") << distinct;
  }
}

TEST(IntervalCompact, KeepsValidRowsDense) {
  const std::vector<IntervalValue> five = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
  Input<IntervalValue> in = dense<IntervalValue>(five, INTERVAL);
  // 0x05 marks rows 0 and 2 valid, so the compacted rows are {1,10} and {3,30}.
  in.validity = {0x05};
  const KernelResult r = encode(in.view());
  ASSERT_EQ(r.length, 2u);
  EXPECT_EQ(r.data_length, 2u);
  EXPECT_EQ(at<IntervalValue>(r.data, 0).months, 1);
  EXPECT_EQ(at<IntervalValue>(r.data, 1).micros, 30);
  EXPECT_EQ(r.validity, nullptr);
  EXPECT_EQ(r.flags, 3);
  EXPECT_EQ(r.selection, zarnel_identity_sel(2));
  EXPECT_EQ(r.owns_selection, 0);
  EXPECT_EQ(r.type, INTERVAL);

  // Bits 5..7 lie past the five rows, so no row is valid; the result has length 0 but still has
  // flags 3, unlike n = 0.
  in.validity = {0xE0};  // bits past the five rows only
  const KernelResult none = encode(in.view());
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.flags, 3);

  // The selection {0,0,0} repeats the single stored value, and compaction writes it out densely as
  // three rows.
  const Input<IntervalValue> constant{{{7, 70}}, {0, 0, 0}, {}, INTERVAL};
  const KernelResult c = encode(constant.view());
  ASSERT_EQ(c.length, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at<IntervalValue>(c.data, i).micros, 70);

  // An empty selection is the n = 0 case: flags 0 and one zero value, whatever the validity says.
  const Input<IntervalValue> empty{{{7, 70}}, {}, {0xFF}, INTERVAL};
  const KernelResult e = encode(empty.view());
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(e.flags, 0);
  EXPECT_EQ(e.validity, nullptr);
  EXPECT_EQ(at<IntervalValue>(e.data, 0).months, 0);
}

TEST(DictionaryEncode, RowCountLimit) {
  const uint8_t value[16] = {};
  const std::string suffix = ": row count above 2147483648";
  const std::pair<ZarnelType, const char*> cases[] = {
      {UINT16, "fixed_int_dictionary_encode"}, {FLOAT32, "float_dictionary_encode"},
      {INT64_T40, "i64_dictionary_encode"},    {INT128_T103, "int128_dictionary_encode"},
      {INTERVAL, "interval_compact"},
  };
  for (const auto& [type, name] : cases) {
    // Each case expects the kernel's own name in front of the shared suffix, as the header's error
    // text gives it.
    const ZarnelVector big = zt::oversized_constant(value, type);
    EXPECT_EQ(zt::check_refuses_before_allocating([&] { return encode(big); }, name + suffix), "") << name;
  }
}

TEST(DictionaryEncode, AllocationFailuresFreeEverything) {
  std::vector<int64_t> values;
  std::vector<bool> valid;
  // 1200 rows hold i % 600, so each value appears twice. Rows with i % 7 == 3 are null, which
  // mixes map growth with null rows and a copied validity.
  for (uint32_t i = 0; i < 1200; ++i) {
    values.push_back(i % 600);
    valid.push_back(i % 7 != 3);
  }
  const Input<int64_t> wide = dense<int64_t>(values, INT64, valid);
  const Input<int64_t> nulls = dense<int64_t>({1, 2, 3}, INT64, {false, false, false});
  const Input<__int128> big = dense<__int128>({1, 2, 1}, INT128_T103, {true, true, false});
  // Row 1 is null, so the compaction keeps one of two rows.
  Input<IntervalValue> iv = dense<IntervalValue>({{1, 1}, {2, 2}}, INTERVAL, {true, false});
  const std::vector<std::pair<const char*, std::function<KernelResult()>>> runs = {
      {"growing map", [&] { return encode(wide.view()); }},
      {"all null", [&] { return encode(nulls.view()); }},
      {"int128", [&] { return encode(big.view()); }},
      {"interval", [&] { return encode(iv.view()); }},
  };
  for (const auto& [name, run] : runs) {
    const zt::SweepReport report = zt::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "") << name;
  }
}

}  // namespace
}  // namespace dictionary_encode_test
