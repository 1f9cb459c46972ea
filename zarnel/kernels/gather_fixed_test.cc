#include "zarnel/kernels/gather_fixed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/tables.h"

namespace {

namespace zt = zarnel::testing;
using zarnel::IntervalValue;
using Bytes = std::vector<uint8_t>;

const zarnel::TypeKernels& kernels(ZarnelType t) { return zarnel::kernel_table()[t]; }

template <class C>
C at(const void* data, uint64_t j) {
  C x;
  std::memcpy(&x, static_cast<const uint8_t*>(data) + j * sizeof(C), sizeof(C));
  return x;
}

template <class C>
bool same_bits(const C& a, const C& b) {
  return std::memcmp(&a, &b, sizeof(C)) == 0;
}

template <class C>
bool is_zero(const C& a) {
  C z;
  std::memset(&z, 0, sizeof(C));
  return same_bits(a, z);
}

// Eleven distinct non-zero bit patterns of C's width; the last has only the
// sign bit (-0.0 for floats).
template <class C>
std::vector<C> pool_of() {
  std::vector<C> pool;
  for (uint64_t k = 0; k < 11; ++k) {
    uint8_t bytes[sizeof(C)] = {};
    if (k == 10) {
      bytes[std::min<size_t>(sizeof(C), 8) - 1] = 0x80;
    } else {
      for (size_t b = 0; b < sizeof(C); ++b) bytes[b] = static_cast<uint8_t>((k + 1) * (b % 3 + 1));
    }
    C x;
    std::memcpy(&x, bytes, sizeof(C));
    pool.push_back(x);
  }
  return pool;
}

bool row_valid(const ZarnelVector& v, uint32_t r) { return v.validity == nullptr || zarnel::bit_at(v.validity, r); }
bool result_row_valid(const KernelResult& r, uint32_t i) {
  return r.validity == nullptr || zarnel::bit_at(r.validity, i);
}

std::string check_trailer(const KernelResult& r) {
  return r.trailer_0 != 0 || r.trailer_1 != 0xFF || r.trailer_2 != 0 || r.trailer_3 != 0 || r.trailer_4 != 0 ||
                 r.trailer_6 != 0 || r.trailer_7 != 0
             ? "trailer; "
             : "";
}

// A gathered validity of m rows: bits past m clear, and (when the kernel
// drops an all-valid one) not every row valid.
std::string check_gathered_validity(const KernelResult& r, uint32_t m, bool dropped_when_all_valid) {
  if (r.validity == nullptr) return "";
  std::string err;
  if (m % 8 != 0 && (r.validity[m / 8] >> (m % 8)) != 0) err += "stray validity bits; ";
  if (dropped_when_all_valid && zarnel::bitmap_all_rows_set(r.validity, m)) err += "all-valid validity kept; ";
  return err;
}

std::string check_dense_shape(const KernelResult& r, uint32_t m) {
  std::string err;
  if (r.data_length != m || r.length != m) err += "counts; ";
  if (r.selection != zarnel_identity_sel(m) || r.owns_selection != 0) err += "selection not the shared identity; ";
  if (r.flags != (SEL_IDENTITY | SEL_PERMUTATION)) err += "flags " + std::to_string(r.flags) + "; ";
  return err;
}

// What a kernel under test must do besides moving values right.
struct GatherRules {
  bool take_keeps_dictionary;   // the template and i64 takes
  bool take_drops_all_valid;    // all but interval_take
  bool slice_keeps_dictionary;  // 8- and 16-byte slices
  bool empty_validity_byte;     // materialize at n = 0 with a validity
};

// Take, checked against the logical rows: row i is input row rows[i].
template <class C>
std::string check_take(const KernelResult& r, const ZarnelVector& v, const std::vector<uint32_t>& rows, ZarnelType type,
                       const GatherRules& rules) {
  const uint32_t m = static_cast<uint32_t>(rows.size());
  std::string err = check_trailer(r);
  if (r.type != type) err += "type; ";
  if (r.length != m) err += "length; ";
  bool any_null = false;
  for (uint32_t i = 0; i < m && err.empty(); ++i) {
    const bool valid = row_valid(v, rows[i]);
    any_null = any_null || !valid;
    if (result_row_valid(r, i) != valid) err += "validity of row " + std::to_string(i) + "; ";
    const C got = at<C>(r.data, r.selection[i]);
    if (valid && !same_bits(got, at<C>(v.data, v.selection[rows[i]])))
      err += "value of row " + std::to_string(i) + "; ";
    if (!valid && r.flags == 3 && !is_zero(got)) err += "null row not zero; ";
    if (!valid && r.flags != 3 && r.selection[i] != 0) err += "null row entry not 0; ";
  }
  if (!err.empty()) return err;
  err += check_gathered_validity(r, m, rules.take_drops_all_valid);
  if (!rules.take_drops_all_valid && v.validity != nullptr && m > 0 && r.validity == nullptr)
    err += "validity dropped; ";
  if (!any_null && rules.take_drops_all_valid && r.validity != nullptr) err += "all-valid validity kept; ";
  const uint32_t d = v.data_length;
  const bool keeps = rules.take_keeps_dictionary && d < v.length && m >= d;
  if (!keeps) return err + check_dense_shape(r, m);
  // The kept values: the physical values that valid rows use, ascending.
  std::vector<bool> is_used(d, false);
  for (uint32_t i = 0; i < m; ++i) {
    if (row_valid(v, rows[i])) is_used[v.selection[rows[i]]] = true;
  }
  std::vector<uint32_t> used;
  for (uint32_t j = 0; j < d; ++j) {
    if (is_used[j]) used.push_back(j);
  }
  if (r.owns_selection != 1) err += "selection not owned; ";
  const uint8_t bit2 = v.flags & 4;
  if (used.empty() && d > 0) {
    if (r.data_length != 1 || !is_zero(at<C>(r.data, 0))) err += "all-null values; ";
    if (r.flags != bit2) err += "flags; ";
    return err;
  }
  if (r.flags != (bit2 | 8)) err += "flags " + std::to_string(r.flags) + "; ";
  if (r.data_length != used.size()) return err + "data_length " + std::to_string(r.data_length) + "; ";
  uint32_t k = 0;
  for (uint32_t j : used) {
    if (!same_bits(at<C>(r.data, k++), at<C>(v.data, j))) err += "kept values out of order; ";
  }
  return err;
}

template <class C>
std::string check_slice(const KernelResult& r, const ZarnelVector& v, uint32_t start, uint32_t count, ZarnelType type,
                        const GatherRules& rules) {
  std::string err = check_trailer(r);
  if (r.type != type) err += "type; ";
  if (r.length != count) err += "length; ";
  bool any_null = false;
  for (uint32_t i = 0; i < count && err.empty(); ++i) {
    const bool valid = row_valid(v, start + i);
    any_null = any_null || !valid;
    if (result_row_valid(r, i) != valid) err += "validity of row " + std::to_string(i) + "; ";
    // Null rows keep their values too: a slice moves, it does not mask.
    if (!same_bits(at<C>(r.data, r.selection[i]), at<C>(v.data, v.selection[start + i])))
      err += "value of row " + std::to_string(i) + "; ";
  }
  if (!err.empty()) return err;
  if (!any_null && r.validity != nullptr) err += "all-valid validity kept; ";
  err += check_gathered_validity(r, count, true);
  const uint64_t d = v.data_length;
  const bool dense_input = (d == v.length && (v.flags & SEL_IDENTITY) != 0) || d == 0 || count == 0;
  const bool keeps =
      rules.slice_keeps_dictionary && !dense_input && sizeof(C) * d + 4 * uint64_t{count} < sizeof(C) * uint64_t{count};
  if (!keeps) return err + check_dense_shape(r, count);
  if (r.data_length != d || r.owns_selection != 1 || r.flags != 0) err += "dictionary shape; ";
  for (uint64_t j = 0; j < d; ++j) {
    if (!same_bits(at<C>(r.data, j), at<C>(v.data, j))) err += "values not copied whole; ";
  }
  return err;
}

template <class C>
std::string check_materialize(const KernelResult& r, const ZarnelVector& v, ZarnelType type, const GatherRules& rules) {
  const uint32_t n = v.length;
  std::string err = check_trailer(r) + check_dense_shape(r, n);
  if (r.type != type) err += "type; ";
  for (uint32_t i = 0; i < n && err.empty(); ++i) {
    const C got = at<C>(r.data, i);
    if (row_valid(v, i) ? !same_bits(got, at<C>(v.data, v.selection[i])) : !is_zero(got))
      err += "value of row " + std::to_string(i) + "; ";
  }
  if (v.validity == nullptr) {
    if (r.validity != nullptr) err += "validity invented; ";
  } else if (n == 0) {
    if ((r.validity != nullptr) != rules.empty_validity_byte) err += "validity at n = 0; ";
  } else if (r.validity == nullptr) {
    err += "validity dropped; ";
  } else if (std::memcmp(r.validity, v.validity, (n + 7) / 8) != 0) {
    err += "validity bytes not copied as they are; ";
  }
  return err;
}

// Take rows for an input of n rows: none, fewer than its values, repeats in
// random order, and more rows than it has.
std::vector<std::vector<uint32_t>> take_row_sets(uint32_t n, std::mt19937_64& rng) {
  std::vector<std::vector<uint32_t>> sets = {{}};
  if (n == 0) return sets;
  for (uint32_t m : {1u, 3u, n / 2, n, n + 5}) {
    std::vector<uint32_t> rows(m);
    for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % n);
    sets.push_back(rows);
  }
  return sets;
}

std::vector<std::pair<uint32_t, uint32_t>> slice_bounds(uint32_t n) {
  std::vector<std::pair<uint32_t, uint32_t>> b = {{0, 0}, {0, n}};
  if (n >= 1) b.push_back({n - 1, 1});
  if (n >= 2) b.push_back({1, n - 2});
  if (n >= 23) b.push_back({13, 10});
  if (n >= 64) b.push_back({16, 16});
  if (n >= 100) b.push_back({7, n - 20});
  return b;
}

// An input of a mebibyte and more is taken with each value asked for some
// rows ahead of its copy when it is dense. The same rows must come out
// whatever the input's size around that bound, for row counts on both sides
// of the look-ahead (its first and last rows included) and with the input's
// first and last values among the rows; with a validity the row-by-row path
// runs over the same input. Inputs as large that are not dense (a reversed
// selection, with or without the permutation flag, and more rows than
// values) must be read through their selection. Each row list is allocated
// to its exact size, so that under AddressSanitizer a look-ahead past its
// last row is reported.
template <class C>
void check_large_take(ZarnelType table_type, ZarnelType result_type, const GatherRules& rules) {
  const std::vector<C> pool = pool_of<C>();
  std::mt19937_64 rng(table_type + 100);
  const uint32_t bound = static_cast<uint32_t>((uint64_t{1} << 20) / sizeof(C));
  enum class Shape { kDense, kReversed, kReversedPermutation, kMoreRowsThanValues };
  for (uint32_t d : {bound - 1, bound, bound + 3}) {
    std::vector<C> values(d);
    for (uint32_t j = 0; j < d; ++j) values[j] = pool[(j * 7 + j / 11) % pool.size()];
    for (Shape shape : {Shape::kDense, Shape::kReversed, Shape::kReversedPermutation, Shape::kMoreRowsThanValues}) {
      std::vector<uint32_t> selection = zt::identity_selection(d);
      uint8_t flags = 3;
      if (shape == Shape::kReversed || shape == Shape::kReversedPermutation) {
        std::reverse(selection.begin(), selection.end());
        flags = shape == Shape::kReversed ? 0 : SEL_PERMUTATION;
      } else if (shape == Shape::kMoreRowsThanValues) {
        // Row i reads value (i + 5) % d: as many values as a dense input, a
        // few rows more.
        selection.resize(d + 5);
        for (uint32_t i = 0; i < d + 5; ++i) selection[i] = (i + 5) % d;
        flags = 0;
      }
      const uint32_t length = static_cast<uint32_t>(selection.size());
      std::vector<bool> valid(length, true);
      valid[length - 1] = false;
      for (uint32_t j = 0; j < length; j += 97) valid[j] = false;
      for (bool nulls : {false, true}) {
        const Bytes validity = nulls ? zt::bitmap(valid) : Bytes{};
        const ZarnelVector v = zt::view_of(values.data(), d, selection, length, validity, table_type, flags);
        for (uint32_t m : {0u, 1u, 15u, 63u, 64u, 65u, 66u, 127u, 129u, 1000u}) {
          std::vector<uint32_t> rows(m);
          for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % length);
          if (m > 0) rows[m - 1] = length - 1;
          if (m > 1) rows[0] = length - 1;
          if (m > 2) rows[m / 2] = 0;
          const KernelResult r = kernels(table_type).take(v, rows.data(), m);
          ASSERT_EQ(check_take<C>(r, v, rows, result_type, rules), "")
              << "type " << table_type << ", " << d << " values, shape " << static_cast<int>(shape) << ", " << m
              << " rows" << (nulls ? ", nulls" : "");
        }
      }
    }
  }
  // A dictionary of four values under a selection of a mebibyte and more is
  // taken with each row's selection entry asked for ahead, when the take
  // keeps the dictionary (at least four rows). Value 3 is read by null rows
  // only, value 2 by no row at all unless a row list happens on it.
  const uint32_t entries = static_cast<uint32_t>((uint64_t{1} << 20) / sizeof(uint32_t));
  const std::vector<C> few = {pool[1], pool[2], pool[3], pool[4]};
  for (uint32_t length : {entries - 1, entries, entries + 3}) {
    std::vector<uint32_t> selection(length);
    std::vector<bool> valid(length, true);
    for (uint32_t i = 0; i < length; ++i) {
      selection[i] = i % 5 == 4 ? 3 : i % 2;
      if (i % 1000 == 999) selection[i] = 2;
      valid[i] = selection[i] != 3;
    }
    for (bool nulls : {false, true}) {
      const Bytes validity = nulls ? zt::bitmap(valid) : Bytes{};
      const ZarnelVector v = zt::view_of(few.data(), 4, selection, length, validity, table_type, 0);
      for (uint32_t m : {4u, 63u, 64u, 65u, 66u, 127u, 129u, 1000u}) {
        std::vector<uint32_t> rows(m);
        for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % length);
        rows[m - 1] = length - 1;
        rows[0] = length - 1;
        rows[m / 2] = 0;
        const KernelResult r = kernels(table_type).take(v, rows.data(), m);
        ASSERT_EQ(check_take<C>(r, v, rows, result_type, rules), "")
            << "type " << table_type << ", a dictionary under " << length << " rows, " << m << " rows"
            << (nulls ? ", nulls" : "");
      }
    }
  }
}

// Every kernel of one element width over every presentation of the same
// logical rows, checked against the row-by-row definitions above.
template <class C>
void check_shapes(ZarnelType table_type, ZarnelType result_type, const GatherRules& rules) {
  const std::vector<C> pool = pool_of<C>();
  std::mt19937_64 rng(table_type);
  const zarnel::TypeKernels& k = kernels(table_type);
  zt::for_each_layout(
      pool, rng, [&](const zt::OperandCase& operand, const zt::Layout& given, const std::vector<C>& data) {
        const uint32_t n = operand.rows.n;
        zt::Layout layout = given;
        for (uint8_t flags : {uint8_t{0}, uint8_t{0x0C}}) {
          if (layout.shape == zt::Shape::kDense && flags != 0) continue;
          if (layout.shape != zt::Shape::kDense) layout.flags = flags;
          const ZarnelVector v = layout.view(data.data(), table_type);
          const std::string where = operand.name() + ", " + layout.name() + ", flags " + std::to_string(flags);
          for (const std::vector<uint32_t>& rows : take_row_sets(n, rng)) {
            const KernelResult r = k.take(v, rows.data(), static_cast<uint32_t>(rows.size()));
            const std::string err = check_take<C>(r, v, rows, result_type, rules);
            ASSERT_EQ(err, "") << "take of " << rows.size() << " rows, " << where;
          }
          for (auto [start, count] : slice_bounds(n)) {
            const KernelResult r = k.slice(v, start, count);
            const std::string err = check_slice<C>(r, v, start, count, result_type, rules);
            ASSERT_EQ(err, "") << "slice " << start << "+" << count << ", " << where;
          }
          const KernelResult r = k.materialize(v);
          ASSERT_EQ(check_materialize<C>(r, v, result_type, rules), "") << "materialize, " << where;
        }
      });
  check_large_take<C>(table_type, result_type, rules);
}

constexpr GatherRules kTemplateNarrow{true, true, false, true};
constexpr GatherRules kTemplateWide{true, true, true, true};
constexpr GatherRules kI64{true, true, true, false};
constexpr GatherRules kInt128{false, true, true, false};
constexpr GatherRules kInterval{false, false, true, false};

TEST(GatherFixed, ShapesMatchRowDefinitions) {
  check_shapes<int8_t>(INT8, INT8, kTemplateNarrow);
  check_shapes<uint16_t>(UINT16, UINT16, kTemplateNarrow);
  check_shapes<int32_t>(INT32_T30, INT32, kTemplateNarrow);
  check_shapes<float>(FLOAT32, FLOAT32, kTemplateNarrow);
  check_shapes<uint64_t>(UINT64, UINT64, kTemplateWide);
  check_shapes<double>(FLOAT64, FLOAT64, kTemplateWide);
  check_shapes<int64_t>(INT64_T40, INT64, kI64);
  check_shapes<__int128>(INT128_T103, INT128_T103, kInt128);
  check_shapes<IntervalValue>(INTERVAL, INTERVAL, kInterval);
}

// A test vector that owns its buffers.
template <class C>
struct Input {
  std::vector<C> values;
  std::vector<uint32_t> selection;
  Bytes validity;  // empty: none
  uint8_t flags = 0;
  ZarnelType type;

  ZarnelVector view() const {
    return zt::view_of(values.data(), static_cast<uint32_t>(values.size()), selection,
                       static_cast<uint32_t>(selection.size()), validity, type, flags);
  }
};

std::vector<uint32_t> sel_of(const KernelResult& r) { return {r.selection, r.selection + r.length}; }

template <class C>
std::vector<C> values_of(const KernelResult& r) {
  std::vector<C> out;
  for (uint32_t j = 0; j < r.data_length; ++j) out.push_back(at<C>(r.data, j));
  return out;
}

TEST(GatherFixed, TakeKeepsSmallDictionary) {
  // Twelve rows over {a .. e} = {10 .. 14}; rows 2, 5, 8, 9, 11 have codes 3, 1, 3, 1, 3.
  Input<int64_t> in{{10, 11, 12, 13, 14}, {0, 1, 3, 2, 4, 1, 0, 2, 3, 1, 4, 3}, {}, 0, INT64};
  const std::vector<uint32_t> rows = {2, 5, 8, 9, 11};
  struct Case {
    uint8_t in_flags, out_flags;
  };
  for (Case c : {Case{0, 8}, Case{4, 12}, Case{8, 8}, Case{12, 12}, Case{0xF7, 12}, Case{0xF3, 8}}) {
    in.flags = c.in_flags;
    const KernelResult r = kernels(INT64_T42).take(in.view(), rows.data(), 5);
    EXPECT_EQ(values_of<int64_t>(r), (std::vector<int64_t>{11, 13}));
    EXPECT_EQ(sel_of(r), (std::vector<uint32_t>{1, 0, 1, 0, 1}));
    EXPECT_EQ(r.flags, c.out_flags) << int{c.in_flags};
    EXPECT_EQ(r.type, INT64);
    EXPECT_EQ(r.owns_selection, 1);
    EXPECT_EQ(r.validity, nullptr);
  }
}

// Blocks of `bytes` that held other bytes, freed again: where the allocator
// keeps freed blocks for reuse, a kernel that reads an entry of its scratch
// it never wrote finds those bytes there rather than the zeros of fresh
// pages.
void dirty_freed_blocks(uint64_t bytes) {
  std::vector<void*> blocks;
  for (int k = 0; k < 4; ++k) {
    void* p = zarnel_traced_malloc(bytes);
    if (p == nullptr) break;
    std::memset(p, 0xA5, bytes);
    blocks.push_back(p);
  }
  for (void* p : blocks) zarnel_traced_free(p);
}

// A dictionary-keeping take marks the values its rows use in a byte map up
// to a bound on the dictionary's size and in a bitset of 64-bit words above
// it. Dictionaries at the bound and one to 65 values past it are taken at
// rows that use the values on both sides of word edges, the first and last
// values or not, with null rows whose selection entries name values no
// valid row uses, and at null rows only; the result is checked against the
// logical rows (kept values in ascending order, null rows at entry 0),
// with the blocks its scratch may reuse dirty. Value j is 3j + 1, so a value
// marked in the wrong place is kept in the wrong order or count.
TEST(GatherFixed, TakeKeepsDictionariesAcrossTheScratchBound) {
  using C = int64_t;
  const ZarnelType type = INT64;
  const uint32_t bound = zarnel::kUsedByteMapMaxValues;
  for (uint32_t d : {bound, bound + 1, bound + 64, bound + 65}) {
    std::vector<C> values(d);
    for (uint32_t j = 0; j < d; ++j) values[j] = C{j} * 3 + 1;
    // Rows 0 .. d - 1 read values 0 .. d - 1; seven rows past them read
    // values 0 .. 6 again and are null when the input has a validity, as is
    // row 2.
    const uint32_t length = d + 7;
    std::vector<uint32_t> selection(length);
    std::vector<bool> valid(length, true);
    for (uint32_t r = 0; r < length; ++r) selection[r] = r % d;
    for (uint32_t r = d; r < length; ++r) valid[r] = false;
    valid[2] = false;
    const std::vector<uint32_t> null_rows = {d, d + 1, d + 2, d + 3, d + 4, d + 5, d + 6, 2};
    struct Case {
      const char* name;
      std::vector<uint32_t> rows;  // repeated up to d rows, or taken as they are when longer
    };
    const std::vector<Case> cases = {
        {"every row", zt::identity_selection(length)},
        {"word edges, first and last values unused", {1, 63, 64, 65, 127, 128, d - 65, d - 64, d - 63, d - 2}},
        {"first, middle and last values", {0, d / 2, d - 1}},
        {"the last word's first value", {(d - 1) / 64 * 64, 5}},
    };
    for (bool nulls : {false, true}) {
      const Bytes validity = nulls ? zt::bitmap(valid) : Bytes{};
      const ZarnelVector v = zt::view_of(values.data(), d, selection, length, validity, type, 4);
      std::vector<Case> all = cases;
      if (nulls) {
        for (Case& c : all) c.rows.insert(c.rows.end(), null_rows.begin(), null_rows.end());
        all.push_back({"null rows only", null_rows});
      }
      for (const Case& c : all) {
        std::vector<uint32_t> rows = c.rows;
        for (size_t i = c.rows.size(); i < d; ++i) rows.push_back(c.rows[i % c.rows.size()]);
        dirty_freed_blocks(uint64_t{d} * sizeof(uint32_t));
        const KernelResult r = kernels(type).take(v, rows.data(), static_cast<uint32_t>(rows.size()));
        ASSERT_EQ(check_take<C>(r, v, rows, type, kTemplateWide), "")
            << "type " << type << ", " << d << " values, " << c.name << (nulls ? ", nulls" : "");
      }
    }
  }
}

// The scratch that marks the used values: a byte map of d + 1 bytes up to
// the bound, a bitset of ceil(d / 64) words past it, eight times smaller,
// holding exactly the used values' bits (none for a null row's entry, none
// past value d - 1).
TEST(GatherFixed, UsedValuesScratchAtTheBound) {
  const uint32_t bound = zarnel::kUsedByteMapMaxValues;
  for (uint32_t d : {bound, bound + 1, bound + 64, bound + 65}) {
    const uint32_t length = d + 3;
    std::vector<uint32_t> selection(length);
    for (uint32_t r = 0; r < length; ++r) selection[r] = r % d;
    std::vector<bool> valid(length, true);
    valid[d] = false;  // reads value 0, which no valid row takes
    const Bytes validity = zt::bitmap(valid);
    const std::vector<uint64_t> values(d, 7);
    const ZarnelVector v = zt::view_of(values.data(), d, selection, length, validity, UINT64, 0);
    const std::vector<uint32_t> wanted = {1, 63, 64, d - 1};
    std::vector<uint32_t> rows = {d};
    while (rows.size() < d) rows.insert(rows.end(), wanted.begin(), wanted.end());
    const zarnel::KeptRows kept = zarnel::keep_dictionary_rows(v, rows.data(), static_cast<uint32_t>(rows.size()));
    EXPECT_EQ(kept.used_count, 4u) << d;
    const bool bits = d > bound;
    ASSERT_EQ(kept.used_bits, bits) << d << " values";
    if (!bits) {
      std::vector<uint8_t> expected(d, 0);
      for (uint32_t j : wanted) expected[j] = 1;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), kept.used.get())) << d;
      continue;
    }
    EXPECT_EQ(zarnel::used_bit_words(d), (uint64_t{d} + 63) / 64);
    std::vector<uint64_t> expected((d + 63) / 64, 0);
    for (uint32_t j : wanted) expected[j / 64] |= uint64_t{1} << (j % 64);
    const auto* words = reinterpret_cast<const uint64_t*>(kept.used.get());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), words)) << d;
  }
}

TEST(GatherFixed, TakeKnownAnswers) {
  // A constant of ten rows taken at {2, 7, 7}.
  {
    Input<int32_t> in{{42}, std::vector<uint32_t>(10, 0), {}, 4, INT32};
    const std::vector<uint32_t> rows = {2, 7, 7};
    const KernelResult r = kernels(INT32_T30).take(in.view(), rows.data(), 3);
    EXPECT_EQ(values_of<int32_t>(r), std::vector<int32_t>{42});
    EXPECT_EQ(sel_of(r), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(r.flags, 12);
    EXPECT_EQ(r.type, INT32);
  }
  // Five values, four rows taken: dense.
  {
    Input<int32_t> in{{1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 4, 3, 2, 1, 0}, {}, 0, INT32};
    const std::vector<uint32_t> rows = {9, 0, 4, 5};
    const KernelResult r = kernels(INT32).take(in.view(), rows.data(), 4);
    EXPECT_EQ(values_of<int32_t>(r), (std::vector<int32_t>{1, 1, 5, 5}));
    EXPECT_EQ(r.flags, 3);
    EXPECT_EQ(r.owns_selection, 0);
  }
  // A dictionary taken at null rows only: one zero value, a clear validity, no bit 3.
  {
    Input<uint64_t> in{{7, 8}, {0, 1, 0, 1, 0}, zt::bitmap({true, false, true, false, false}), 0x0C, UINT64};
    const std::vector<uint32_t> rows = {1, 3, 4};
    const KernelResult r = kernels(UINT64).take(in.view(), rows.data(), 3);
    EXPECT_EQ(values_of<uint64_t>(r), std::vector<uint64_t>{0});
    EXPECT_EQ(sel_of(r), (std::vector<uint32_t>{0, 0, 0}));
    ASSERT_NE(r.validity, nullptr);
    EXPECT_EQ(r.validity[0], 0);
    EXPECT_EQ(r.flags, 4);
  }
  // A null row among valid ones in a kept dictionary: entry 0, bit clear.
  {
    Input<uint64_t> in{{7, 8, 9}, {2, 1, 0, 2, 1}, zt::bitmap({true, false, true, true, true}), 0, UINT64};
    const std::vector<uint32_t> rows = {0, 1, 4};
    const KernelResult r = kernels(UINT64).take(in.view(), rows.data(), 3);
    EXPECT_EQ(values_of<uint64_t>(r), (std::vector<uint64_t>{8, 9}));
    EXPECT_EQ(sel_of(r), (std::vector<uint32_t>{1, 0, 0}));
    ASSERT_NE(r.validity, nullptr);
    EXPECT_EQ(r.validity[0], 0x05);
    EXPECT_EQ(r.flags, 8);
  }
  // No rows from a dense input: one element, no validity, the empty identity.
  {
    Input<int16_t> in{{1, 2}, {0, 1}, zt::bitmap({true, false}), 3, INT16};
    const KernelResult r = kernels(INT16).take(in.view(), nullptr, 0);
    EXPECT_NE(r.data, nullptr);
    EXPECT_EQ(r.validity, nullptr);
    EXPECT_EQ(r.selection, zarnel_identity_sel(0));
    EXPECT_EQ(r.flags, 3);
    EXPECT_EQ(r.length, 0u);
  }
  // An input without values (D = 0 < L) taken at no rows keeps its shape.
  {
    Input<int16_t> in{{}, {0, 0}, {}, 4, INT16};
    const KernelResult r = kernels(INT16).take(in.view(), nullptr, 0);
    EXPECT_EQ(r.data_length, 0u);
    EXPECT_EQ(r.owns_selection, 1);
    EXPECT_EQ(r.flags, 12);
  }
}

// A dense gather may read values[row] straight away only when the identity
// flag holds and every row has its value (data_length >= length); otherwise
// it follows the selection, flag or not. Each case runs without validity and
// with the second taken row null.
TEST(GatherFixed, TakeReadsIdentityOnlyWithAValuePerRow) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    std::vector<uint32_t> selection;
    uint8_t flags;
    std::vector<uint32_t> rows;
    std::vector<int64_t> expect;
  };
  const Case cases[] = {
      {"identity over more values than rows",
       {10, 11, 12, 13, 14, 15},
       {0, 1, 2, 3},
       3,
       {3, 0, 2, 2},
       {13, 10, 12, 12}},
      {"identity flag over fewer values than rows",
       {10, 11, 12, 13, 14},
       {4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 4, 4},
       1,
       {0, 11, 5, 2},
       {14, 14, 10, 12}},
      {"permutation without the identity flag", {10, 11, 12, 13}, {3, 2, 1, 0}, 2, {0, 1, 3, 3}, {13, 12, 10, 10}},
  };
  for (const Case& c : cases) {
    for (bool nulls : {false, true}) {
      std::vector<bool> valid(c.selection.size(), true);
      if (nulls) valid[c.rows[1]] = false;
      std::vector<int64_t> expect = c.expect;
      if (nulls) expect[1] = 0;
      for (ZarnelType t : {INT64, UINT64}) {
        Input<int64_t> in{c.values, c.selection, nulls ? zt::bitmap(valid) : Bytes{}, c.flags, t};
        const KernelResult r = kernels(t).take(in.view(), c.rows.data(), static_cast<uint32_t>(c.rows.size()));
        const std::string where = std::string(c.name) + (nulls ? ", nulls" : "") + ", type " + std::to_string(t);
        EXPECT_EQ(values_of<int64_t>(r), expect) << where;
        EXPECT_EQ(r.flags, 3) << where;
        ASSERT_EQ(r.validity != nullptr, nulls) << where;
        if (nulls) {
          EXPECT_EQ(r.validity[0], 0x0D) << where;
        }
      }
    }
  }
}

TEST(GatherFixed, TakeValidityDroppedOnlyWhenAllValid) {
  for (uint32_t m : {8u, 9u}) {
    std::vector<bool> valid(20, true);
    valid[3] = false;
    Input<int32_t> in{std::vector<int32_t>(20, 5), {}, zt::bitmap(valid), 3, INT32};
    for (uint32_t i = 0; i < 20; ++i) in.selection.push_back(i);
    std::vector<uint32_t> rows(m, 4);
    {
      const KernelResult r = kernels(INT32).take(in.view(), rows.data(), m);
      EXPECT_EQ(r.validity, nullptr) << m;
      const KernelResult iv = kernels(INTERVAL).take(in.view(), rows.data(), m / 4);  // kept as gathered
      ASSERT_NE(iv.validity, nullptr);
      EXPECT_EQ(iv.validity[0], (1u << (m / 4)) - 1);
    }
    rows[m - 1] = 3;
    const KernelResult r = kernels(INT32).take(in.view(), rows.data(), m);
    ASSERT_NE(r.validity, nullptr) << m;
    const Bytes expect = m == 8 ? Bytes{0x7F} : Bytes{0xFF, 0x00};
    EXPECT_EQ(Bytes(r.validity, r.validity + expect.size()), expect) << m;
    EXPECT_EQ(at<int32_t>(r.data, m - 1), 0);
  }
}

TEST(GatherFixed, FloatBitsSurvive) {
  const double neg_zero = -0.0;
  uint64_t nan_bits = 0x7FF4000000000123ull;
  double nan;
  std::memcpy(&nan, &nan_bits, 8);
  Input<double> in{{neg_zero, nan}, {0, 1, 1, 0}, {}, 3, FLOAT64};
  const std::vector<uint32_t> rows = {1, 0};
  const KernelResult t = kernels(FLOAT64).take(in.view(), rows.data(), 2);
  EXPECT_EQ(at<uint64_t>(t.data, t.selection[0]), nan_bits);
  EXPECT_EQ(at<uint64_t>(t.data, t.selection[1]), 0x8000000000000000ull);
  const KernelResult s = kernels(FLOAT64).slice(in.view(), 0, 2);
  EXPECT_EQ(at<uint64_t>(s.data, 0), 0x8000000000000000ull);
  uint32_t fnan_bits = 0x7FA00001u;
  float fnan;
  std::memcpy(&fnan, &fnan_bits, 4);
  Input<float> f{{-0.0f, fnan, 3.0f}, {0, 1, 2}, zt::bitmap({true, true, false}), 3, FLOAT32};
  const KernelResult m = kernels(FLOAT32).materialize(f.view());
  EXPECT_EQ(at<uint32_t>(m.data, 0), 0x80000000u);
  EXPECT_EQ(at<uint32_t>(m.data, 1), fnan_bits);
  EXPECT_EQ(at<uint32_t>(m.data, 2), 0u);
}

TEST(GatherFixed, SliceValidityReadsNoFurtherThanItsBytes) {
  // Exactly three bytes on the heap, so that a read of byte 3 is caught.
  std::unique_ptr<uint8_t[]> validity(new uint8_t[3]{0xA5, 0x3C, 0xE7});
  std::vector<int32_t> values(32, 1);
  std::vector<uint32_t> sel(32);
  for (uint32_t i = 0; i < 32; ++i) sel[i] = i;
  const ZarnelVector v{values.data(), sel.data(), 24, 24, validity.get(), INT32, 3};
  const KernelResult r = kernels(INT32).slice(v, 13, 10);
  ASSERT_NE(r.validity, nullptr);
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(zarnel::bit_at(r.validity, i), zarnel::bit_at(validity.get(), 13 + i)) << i;
  EXPECT_EQ(r.validity[1] >> 2, 0);
  // Start on a byte: one copy; the all-valid cut is dropped, one null keeps two bytes.
  std::unique_ptr<uint8_t[]> four(new uint8_t[4]{0x00, 0x00, 0xFF, 0xFF});
  const ZarnelVector w{values.data(), sel.data(), 32, 32, four.get(), INT32, 3};
  const KernelResult all = kernels(INT32).slice(w, 16, 16);
  EXPECT_EQ(all.validity, nullptr);
  four[3] = 0xEF;
  const KernelResult one = kernels(INT32).slice(w, 16, 16);
  ASSERT_NE(one.validity, nullptr);
  EXPECT_EQ(one.validity[0], 0xFF);
  EXPECT_EQ(one.validity[1], 0xEF);
}

TEST(GatherFixed, SliceKeepsDictionaryByBytes) {
  struct Case {
    ZarnelType type;
    uint32_t values, count;
    bool keeps;
  };
  const Case cases[] = {
      {UINT64, 4, 9, true},                               // 32 + 36 < 72
      {UINT64, 4, 8, false},                              // 32 + 32 < 64 fails
      {INT128_T103, 3, 5, true},                          // 48 + 20 < 80
      {INT128_T103, 3, 4, false},                         // 48 + 16 < 64 fails
      {INTERVAL, 3, 5, true},     {INT32, 1, 12, false},  // never for four bytes
      {FLOAT64, 1, 3, true},                              // a constant stays constant
      {FLOAT64, 1, 2, false},     {INT64_T40, 2, 5, true},
  };
  for (const Case& c : cases) {
    const uint32_t w = fixed_item_width(c.type);
    std::vector<uint8_t> values(uint64_t{w} * c.values + 16);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint32_t> sel(16);
    for (uint32_t i = 0; i < 16; ++i) sel[i] = (i * 7) % c.values;
    const ZarnelVector v{values.data(), sel.data(), c.values, 16, nullptr, c.type, 0};
    const KernelResult r = kernels(c.type).slice(v, 1, c.count);
    EXPECT_EQ(r.owns_selection == 1, c.keeps) << c.type << " " << c.count;
    if (c.keeps) {
      EXPECT_EQ(r.data_length, c.values);
      EXPECT_EQ(r.flags, 0);
      EXPECT_EQ(sel_of(r), std::vector<uint32_t>(sel.begin() + 1, sel.begin() + 1 + c.count));
    } else {
      EXPECT_EQ(r.data_length, c.count);
      EXPECT_EQ(r.flags, 3);
    }
    EXPECT_EQ(r.type, c.type == INT64_T40 ? INT64 : c.type);
  }
}

TEST(GatherFixed, SliceOfPermutationGathers) {
  Input<int32_t> in{{1, 2, 3, 4}, {3, 2, 1, 0}, {}, SEL_PERMUTATION, INT32};
  const KernelResult r = kernels(INT32).slice(in.view(), 1, 2);
  EXPECT_EQ(values_of<int32_t>(r), (std::vector<int32_t>{3, 2}));
  // The identity flag without a value per row is not trusted.
  Input<int32_t> lying{{1, 2}, {1, 0, 1}, {}, SEL_IDENTITY, INT32};
  const KernelResult g = kernels(INT32).slice(lying.view(), 0, 3);
  EXPECT_EQ(values_of<int32_t>(g), (std::vector<int32_t>{2, 1, 2}));
}

TEST(GatherFixed, MaterializeKnownAnswers) {
  // A constant of five rows holding 7, row 2 null; a stray bit past the rows.
  Input<int32_t> in{{7}, {0, 0, 0, 0, 0}, {0xFB, 0, 0, 0, 0, 0, 0, 0}, 0, INT32};
  const KernelResult r = kernels(INT32_T41).materialize(in.view());
  EXPECT_EQ(values_of<int32_t>(r), (std::vector<int32_t>{7, 7, 0, 7, 7}));
  ASSERT_NE(r.validity, nullptr);
  EXPECT_EQ(r.validity[0], 0xFB);
  EXPECT_EQ(r.type, INT32);
  // No rows with a validity: one byte for the template, none for INT64.
  Input<int32_t> empty{{1}, {}, {0xFF}, 0, INT32};
  EXPECT_NE(kernels(INT32).materialize(empty.view()).validity, nullptr);
  Input<int64_t> empty64{{1}, {}, {0xFF}, 0, INT64};
  EXPECT_EQ(kernels(INT64_T5).materialize(empty64.view()).validity, nullptr);
  EXPECT_EQ(kernels(INT64_T5).materialize(empty64.view()).type, INT64);
}

TEST(GatherFixed, RowCountLimit) {
  const int64_t value[2] = {1, 2};
  const ZarnelVector big = zt::oversized_constant(value, INT64);
  const uint32_t rows[1] = {0};
  struct Case {
    ZarnelType type;
    const char* take;
    const char* slice;
    const char* materialize;
  };
  const Case cases[] = {
      {INT32, "fixed_int_take", "fixed_int_slice", "fixed_int_materialize"},
      {FLOAT64, "float_take", "float_slice", "float_materialize"},
      {INT64_T40, "i64_take", "i64_slice", "i64_materialize"},
      {INT128_T103, "int128_take", "int128_slice", "int128_materialize"},
      {INTERVAL, "interval_take", "interval_slice", "interval_materialize"},
  };
  const std::string suffix = ": row count above 2147483648";
  for (const Case& c : cases) {
    const zarnel::TypeKernels& k = kernels(c.type);
    EXPECT_EQ(zt::check_refuses_before_allocating([&] { return k.take(big, rows, 1); }, c.take + suffix), "");
    EXPECT_EQ(zt::check_refuses_before_allocating([&] { return k.slice(big, 0, 1); }, c.slice + suffix), "");
    EXPECT_EQ(zt::check_refuses_before_allocating([&] { return k.materialize(big); }, c.materialize + suffix), "");
  }
}

// A take's row list counts as its result's rows: more than 2^31 of them are
// refused whatever the input's size, before the list is read or anything is
// allocated (the list here is far shorter than its count), and exactly 2^31
// pass the check, so that the first allocation is the one that fails.
TEST(GatherFixed, TakeRowListCountLimit) {
  const uint64_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // four values of every width
  const std::vector<uint32_t> selection = zt::identity_selection(4);
  const uint32_t rows[4] = {3, 0, 1, 2};
  struct Case {
    ZarnelType type;
    const char* take;
  };
  const Case cases[] = {
      {INT8, "fixed_int_take"},      {INT16, "fixed_int_take"},     {INT32, "fixed_int_take"},
      {INT32_T30, "fixed_int_take"}, {INT32_T41, "fixed_int_take"}, {UINT8, "fixed_int_take"},
      {UINT16, "fixed_int_take"},    {UINT32, "fixed_int_take"},    {UINT64, "fixed_int_take"},
      {FLOAT32, "float_take"},       {FLOAT64, "float_take"},       {INT64, "i64_take"},
      {INT64_T5, "i64_take"},        {INT64_T40, "i64_take"},       {INT64_T42, "i64_take"},
      {INT128_T103, "int128_take"},  {INTERVAL, "interval_take"},
  };
  constexpr uint32_t kLimit = uint32_t{1} << 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const ZarnelVector v = zt::view_of(values, 4, selection, 4, {}, c.type, 3);
    const zarnel::TypeKernels& k = kernels(c.type);
    for (uint32_t n : {kLimit + 1, kLimit + 8, uint32_t{0xFFFFFFFF}}) {
      EXPECT_EQ(zt::check_refuses_before_allocating([&] { return k.take(v, rows, n); },
                                                    std::string(c.take) + ": row count above 2147483648"),
                "")
          << n << " rows";
    }
    EXPECT_EQ(zt::outcome_without_memory([&] { return k.take(v, rows, kLimit); }), "refused allocation")
        << "exactly 2^31 rows";
  }
}

TEST(GatherFixed, AllocationFailuresFreeEverything) {
  // A dictionary with validity taken so that it compacts, a kept slice, and
  // every dense path with a validity.
  // Eight values, so that the interval take may read four 16-byte ones.
  Input<uint64_t> dict{{1, 2, 3, 4, 5, 6, 7, 8}, {}, {}, 0, UINT64};
  std::vector<bool> valid;
  for (uint32_t i = 0; i < 40; ++i) {
    dict.selection.push_back(i % 4);
    valid.push_back(i % 5 != 0);
  }
  dict.validity = zt::bitmap(valid);
  std::vector<uint32_t> few = {1, 2, 5, 6, 9, 10, 13, 14, 0};  // values 2, 3 and one null
  std::vector<uint32_t> many(30);
  for (uint32_t i = 0; i < 30; ++i) many[i] = i;
  const ZarnelVector v = dict.view();
  // A dictionary past the bound of the byte map, whose used values are
  // marked in a bitset: every other value is used, row 0 is null.
  Input<uint64_t> large{std::vector<uint64_t>(zarnel::kUsedByteMapMaxValues + 1, 5), {}, {}, 0, UINT64};
  const auto large_d = static_cast<uint32_t>(large.values.size());
  std::vector<bool> large_valid;
  for (uint32_t i = 0; i <= large_d; ++i) {
    large.selection.push_back(i % large_d);
    large_valid.push_back(i != 0);
  }
  large.validity = zt::bitmap(large_valid);
  std::vector<uint32_t> alternate;
  for (uint32_t i = 0; i <= large_d; i += 2) alternate.insert(alternate.end(), {i, i});
  const ZarnelVector lv = large.view();
  const std::vector<std::pair<const char*, std::function<KernelResult()>>> runs = {
      {"compacting take", [&] { return kernels(UINT64).take(v, few.data(), 9); }},
      {"compacting take of a large dictionary",
       [&] { return kernels(UINT64).take(lv, alternate.data(), static_cast<uint32_t>(alternate.size())); }},
      {"dense take", [&] { return kernels(UINT64).take(v, many.data(), 3); }},
      {"interval take", [&] { return kernels(INTERVAL).take(v, many.data(), 3); }},
      {"kept slice", [&] { return kernels(UINT64).slice(v, 3, 30); }},
      {"dense slice", [&] { return kernels(UINT64).slice(v, 3, 5); }},
      {"materialize", [&] { return kernels(UINT64).materialize(v); }},
  };
  for (const auto& [name, run] : runs) {
    const zt::SweepReport report = zt::sweep_allocation_failures(run);
    EXPECT_EQ(report.error, "") << name;
    EXPECT_GE(report.allocations, 2) << name;
  }
}

}  // namespace
