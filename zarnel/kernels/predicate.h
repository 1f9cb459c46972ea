// What every predicate kernel shares: row bitmaps, the validity of two
// operands combined, and the BOOL result they all return.
//
// BOOL result layout (every predicate kernel, every path):
//
//   data               owned row bitmap of bitmap_block_bytes(n) bytes, clean;
//                      bit r = row r's outcome, 0 for a row null in the result
//   validity           owned bitmap of bitmap_block_bytes(n) bytes, or null
//   selection          zarnel_identity_sel(n), owns_selection 0
//   data_length        n, length n
//   type               BOOL (50)
//   flags              SEL_IDENTITY | SEL_PERMUTATION; an input's never carry over
//
// A row bitmap holds row r in bit r % 8 of byte r / 8. A block for n rows is
// bitmap_block_bytes(n) bytes: ceil(n / 8) rounded up to whole 64-bit words,
// and one word when n is 0, so that word-wise readers stay inside it. A clean
// bitmap has every bit past row n - 1 zero, to the end of its block.
//
// Every block comes from zarnel_traced_malloc and is held by a ZarnelBytes
// until a KernelResult takes it, so an exception anywhere frees it. The only
// failure of the helpers is std::bad_alloc (no message). Inputs are trusted:
// selections index their byte maps and tables, byte maps hold 0 or 1.
//
// Row counts: a kernel refuses a vector of more than kMaxVectorRows rows with
// check_row_count before it allocates; every byte count below is computed in
// 64 bits, so no size wraps below that limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "zarnel/alloc.h"
#include "zarnel/kernel_result.h"
#include "zarnel/kernels/physical.h"
#include "zarnel/kernels/vectorize.h"
#include "zarnel/tables.h"
#include "zarnel/vector.h"

namespace zarnel {

// Bytes of a bitmap block for n rows.
constexpr uint64_t bitmap_block_bytes(uint64_t n) {
  const uint64_t whole = (n + 7) / 8;
  return whole == 0 ? 8 : (whole + 7) & ~uint64_t{7};
}

// The low n % 8 bits of the byte that holds the last rows; only meaningful
// when n % 8 != 0.
constexpr uint8_t last_byte_mask(uint64_t n) { return static_cast<uint8_t>((1u << (n % 8)) - 1u); }

// Throws std::length_error "<kernel>: row count above 2147483648" when
// rows > kMaxVectorRows. Kernels call it before anything is allocated.
void check_row_count(const char* kernel, uint64_t rows);

// A zeroed block for n rows.
ZarnelBytes bitmap_alloc_zeroed(uint32_t n);

// The masked copy of a bitmap for n rows: its first ceil(n / 8) bytes with
// the bits past row n - 1 cleared, the rest of the block zero. With n = 0 the
// source is not read (it may be any pointer). Never reduced: a copy in which
// every row is valid is still returned.
ZarnelBytes bitmap_copy(const uint8_t* bitmap, uint32_t n);

// The validity of a row valid in both operands, in the two forms the
// kernels use. Either input may be null (every row valid):
//   both null          null; nothing is allocated
//   exactly one        its masked copy (bitmap_copy), never reduced
//   both present       the AND for n rows, or null when every row is valid
// The forms differ only in the last partial byte when both are present:
// validity_and stores left & right as they are, so bits past row n - 1 that
// both inputs set survive and the rows count as all valid only when that byte
// equals the row mask exactly; validity_and_masked clears those bits first.
// For clean inputs the two agree.
ZarnelBytes validity_and(const uint8_t* left, const uint8_t* right, uint32_t n);
ZarnelBytes validity_and_masked(const uint8_t* left, const uint8_t* right, uint32_t n);

// The BOOL result over `bits` and `validity` (which may be null) for n rows;
// takes both blocks.
KernelResult make_bool_result(ZarnelBytes bits, ZarnelBytes validity, uint32_t n);

// n rows that all carry `outcome`: data is all ones (outcome true, no
// validity), the masked copy of `validity` (outcome true), or all zero;
// the result's validity is the masked copy of `validity` (not reduced), or
// null. `validity` stays the caller's.
KernelResult bool_result_constant(bool outcome, const uint8_t* validity, uint32_t n);

// A result from one byte per physical value of v (data_length bytes): row
// r's bit is byte_map[v.selection[r]] (0 for a null row), the validity v's
// masked copy. Reads only v's length, data_length, selection and validity;
// the map stays the caller's. The selection entries of null rows in whole
// groups of eight are read too. An entry at or past data_length (a broken
// selection) reads nothing outside the map and gives its row a 0 bit.
KernelResult bool_result_from_physical(const uint8_t* byte_map, const ZarnelVector& v);

// Writes the bits of n rows into `bits` (a zeroed block of at least
// ceil(n / 8) bytes) from a table of outcomes for every pair of physical
// values: row r reads table[stride * left_sel[r] + right_sel[r]] (index in
// 64 bits), ANDed with `validity` when it is not null. Allocates nothing.
void bool_bits_from_pair_table(const uint8_t* table, uint32_t stride, const uint32_t* left_sel,
                               const uint32_t* right_sel, const uint8_t* validity, uint8_t* bits, uint32_t n);

// Packs the outcomes test(r) of rows [0, n) into `bits`, eight rows at a
// time: each whole group is tested in full (null rows too), packed into one
// byte, ANDed with the validity byte when there is one and stored. The tail
// of fewer than eight rows skips null rows without calling test and ORs its
// bits into the byte, which must therefore start zero. Bits past n are left
// as they are.
template <bool HasValidity, class RowTest>
inline void pack_row_bits_impl(uint8_t* bits, uint32_t n, const uint8_t* validity, const RowTest& row_test) {
  // A local copy: the byte stores could alias what the caller's object holds,
  // which would reload its captures for every group.
  const RowTest test = row_test;
  const uint32_t groups = n / 8;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t base = g * 8;
    uint32_t byte = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) byte |= static_cast<uint32_t>(static_cast<bool>(test(base + i))) << i;
    if constexpr (HasValidity) byte &= validity[g];
    bits[g] = static_cast<uint8_t>(byte);
  }
  for (uint32_t r = groups * 8; r < n; ++r) {
    if constexpr (HasValidity) {
      if (!bit_at(validity, r)) continue;
    }
    if (test(r)) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
}

template <class RowTest>
inline void pack_row_bits(uint8_t* bits, uint32_t n, const uint8_t* validity, RowTest&& test) {
  if (validity != nullptr) {
    pack_row_bits_impl<true>(bits, n, validity, test);
  } else {
    pack_row_bits_impl<false>(bits, n, validity, test);
  }
}

// Rows [0, n) one at a time into a zeroed bitmap, for the kernels that read
// no value behind a null row: a row null in `validity` (when present) costs
// one bit test, and test(r) runs only for valid rows.
template <class RowTest>
void set_valid_row_bits(uint8_t* bits, uint32_t n, const uint8_t* validity, const RowTest& test) {
  for (uint32_t r = 0; r < n; ++r) {
    if (validity != nullptr && !bit_at(validity, r)) continue;
    bits[r / 8] |= static_cast<uint8_t>(static_cast<uint32_t>(static_cast<bool>(test(r))) << (r % 8));
  }
}

// The row loop of a predicate: a zeroed bitmap for n rows filled by
// pack_row_bits under `validity`, which becomes the result's validity.
template <class RowTest>
KernelResult bool_result_from_rows(ZarnelBytes validity, uint32_t n, RowTest&& test) {
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  pack_row_bits(bits.get(), n, validity.get(), test);
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// How an operand's rows reach its values.
enum class OperandShape : uint8_t {
  kConstant,    // data_length 1: one value for every row
  kDictionary,  // 1 < data_length < length: fewer values than rows
  kDense,       // everything else (also data_length 0, or more values than rows)
};

constexpr OperandShape operand_shape(const ZarnelVector& v) {
  if (v.data_length == 1) return OperandShape::kConstant;
  if (v.data_length > 1 && v.data_length < v.length) return OperandShape::kDictionary;
  return OperandShape::kDense;
}

// A constant without validity: the only operand that may stand in for a
// scalar.
constexpr bool is_bare_constant(const ZarnelVector& v) { return v.data_length == 1 && v.validity == nullptr; }

// map[j] = test(j) for j in [0, d). The one loop of the predicates that runs
// over contiguous values: the test is copied (the byte stores could alias
// anything it reaches by reference) and the loop is costed for wide vectors,
// which the default cost model of -O2 refuses for a loop with a tail.
template <class ValueTest>
ZARNEL_VECTORIZE_WITH_TAIL void fill_byte_map(uint8_t* map, uint32_t d, const ValueTest& test) {
  const ValueTest local = test;
  for (uint32_t j = 0; j < d; ++j) map[j] = static_cast<uint8_t>(static_cast<bool>(local(j)));
}

// The BOOL result of the value test(j) over v's rows, by v's shape:
//   constant      test(0) once, through bool_result_constant
//   dictionary    a byte map of exactly data_length bytes, filled by
//                 fill_map(map) with test on every physical value, then
//                 bool_result_from_physical
//   dense         a zeroed bitmap and v's masked validity copy, then
//                 fill_dense(bits) sets the row bits
// Every path keeps v's validity as a masked copy (never reduced).
template <class ValueTest, class MapFill, class DenseFill>
KernelResult bool_result_by_shape(const ZarnelVector& v, const ValueTest& test, const MapFill& fill_map,
                                  const DenseFill& fill_dense) {
  const uint32_t n = v.length;
  switch (operand_shape(v)) {
    case OperandShape::kConstant: return bool_result_constant(test(uint32_t{0}), v.validity, n);
    case OperandShape::kDictionary: {
      ZarnelBytes map = alloc_buffer(v.data_length);
      uint8_t* m = map.get();
      fill_map(m);
      return bool_result_from_physical(m, v);
    }
    case OperandShape::kDense: break;
  }
  ZarnelBytes bits = bitmap_alloc_zeroed(n);
  ZarnelBytes validity;
  if (v.validity != nullptr) validity = bitmap_copy(v.validity, n);
  fill_dense(bits.get());
  return make_bool_result(std::move(bits), std::move(validity), n);
}

// The same with the byte map filled by fill_byte_map, one value at a time.
template <class ValueTest, class DenseFill>
KernelResult bool_result_by_shape(const ZarnelVector& v, const ValueTest& test, const DenseFill& fill_dense) {
  return bool_result_by_shape(
      v, test, [&v, &test](uint8_t* map) { fill_byte_map(map, v.data_length, test); }, fill_dense);
}

// The predicate test(j) on the physical values j of v, evaluated by v's shape
// (bool_result_by_shape); the dense rows run test(selection[r]) through
// pack_row_bits. Every path gives a row the same bit. Checks the row count
// first, under `kernel`'s name.
template <class ValueTest>
KernelResult predicate_by_shape(const char* kernel, const ZarnelVector& v, ValueTest&& test) {
  check_row_count(kernel, v.length);
  return bool_result_by_shape(v, test, [&v, &test](uint8_t* bits) {
    const uint32_t* sel = v.selection;
    pack_row_bits(bits, v.length, v.validity, [sel, local = test](uint32_t r) { return local(sel[r]); });
  });
}

// The six comparison tests as functors, so that one loop serves every
// operator. Each compares two values of one type.
struct CmpEq {
  template <class T>
  constexpr bool operator()(T a, T b) const {
    return a == b;
  }
};
struct CmpNe {
  template <class T>
  constexpr bool operator()(T a, T b) const {
    return a != b;
  }
};
struct CmpGt {
  template <class T>
  constexpr bool operator()(T a, T b) const {
    return a > b;
  }
};
struct CmpGe {
  template <class T>
  constexpr bool operator()(T a, T b) const {
    return a >= b;
  }
};
struct CmpLt {
  template <class T>
  constexpr bool operator()(T a, T b) const {
    return a < b;
  }
};
struct CmpLe {
  template <class T>
  constexpr bool operator()(T a, T b) const {
    return a <= b;
  }
};

// Calls f with the functor of `op`: codes 0 to 4 as CompareOp names them,
// every other code (5 and above, taken as unsigned) as LE. Returns f's result.
template <class F>
decltype(auto) with_compare_op(CompareOp op, F&& f) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return f(CmpEq{});
    case 1: return f(CmpNe{});
    case 2: return f(CmpGt{});
    case 3: return f(CmpGe{});
    case 4: return f(CmpLt{});
    default: return f(CmpLe{});
  }
}

// The operator that gives the same answer with the operands swapped: GT and
// LT swap, GE and LE swap, EQ and NE stay, and every code above 5 (which acts
// as LE) becomes GE.
constexpr CompareOp mirror_compare_op(CompareOp op) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return CompareOp::EQ;
    case 1: return CompareOp::NE;
    case 2: return CompareOp::LT;
    case 3: return CompareOp::LE;
    case 4: return CompareOp::GT;
    default: return CompareOp::GE;
  }
}

}  // namespace zarnel
