// The per-type kernel table: one TypeKernels entry per ZarnelType value
// (0 to 107), each a fixed row of 42 kernel slots. A slot holds the kernel
// that performs one operation on vectors of that type, or null when the type
// does not support it. Callers check that the type value is below
// kKernelTableSize before indexing, and treat a null slot as "not supported".
//
// Every slot has exactly one C++ type. Where a kernel family needs other
// parameter or result types than its slot (the unsigned scalars and bounds of
// UINT64, the unsigned results of the UINT aggregates), the table stores a
// thin adapter that converts bit for bit.
//
// "V" below is `const ZarnelVector&`; kernels that produce a vector return a
// KernelResult by value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zarnel/export.h"
#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

// The open-addressing hash set that slot 22 probes; defined with the hash
// primitives.
struct DovrinSet;

namespace zarnel {

// The slot signatures, in slot order.

// 0: 64-bit hash of rows 0 .. n-1 into out[0 .. n).
using HashRowsKernel = void (*)(const ZarnelVector& v, uint64_t* out, uint32_t n);
// 1-3: wrapping sum, minimum, maximum of the valid rows into *out (the bits
// of an unsigned result for the UINT types); returns the number of valid rows.
using AggregateKernel = uint32_t (*)(const ZarnelVector& v, int64_t* out);
// 4-8, 35-37, 39-40: row-wise operation of two vectors.
using BinaryKernel = KernelResult (*)(const ZarnelVector& left, const ZarnelVector& right);
// 9-13: vector OP scalar; the scalar's bits are read as unsigned for UINT64.
using ScalarArithKernel = KernelResult (*)(const ZarnelVector& v, int64_t scalar);
// 14, 17, 18, 38: one-vector operation (negation, materialize, dictionary
// encode, complement).
using UnaryKernel = KernelResult (*)(const ZarnelVector& v);
// 15: gather rows[0 .. n).
using TakeKernel = KernelResult (*)(const ZarnelVector& v, const uint32_t* rows, uint32_t n);
// 16: rows start .. start+count-1.
using SliceKernel = KernelResult (*)(const ZarnelVector& v, uint32_t start, uint32_t count);
// 19: row OP scalar as BOOL; the scalar is unsigned for UINT64, 0 or 1 for BOOL.
using CompareScalarKernel = KernelResult (*)(const ZarnelVector& v, int64_t scalar, CompareOp op);
// 20: left row OP right row as BOOL.
using CompareVectorKernel = KernelResult (*)(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);
// 21: row within [lo, hi], each bound inclusive or exclusive, as BOOL; the
// bounds are unsigned for UINT64.
using BetweenKernel = KernelResult (*)(const ZarnelVector& v, int64_t lo, int64_t hi, bool lo_inclusive,
                                       bool hi_inclusive);
// 22: membership of each row's hash in a DovrinSet, as BOOL.
using IsinKernel = KernelResult (*)(const ZarnelVector& v, const DovrinSet& set);
// 23: string row OP one string (its slot and the arena of its long payload).
using StrCompareScalarKernel = KernelResult (*)(const ZarnelVector& v, const StringSlot* scalar,
                                                const uint8_t* scalar_arena, CompareOp op);
// 24: string row within a lower and an upper string.
using StrBetweenKernel = KernelResult (*)(const ZarnelVector& v, const StringSlot* lo, const uint8_t* lo_arena,
                                          const StringSlot* hi, const uint8_t* hi_arena, bool lo_inclusive,
                                          bool hi_inclusive);
// 25-27: floating-point sum, minimum, maximum into *out; returns the number
// of valid rows.
using FloatAggregateKernel = uint32_t (*)(const ZarnelVector& v, double* out);
// 28-32: vector OP a double scalar.
using FloatScalarArithKernel = KernelResult (*)(const ZarnelVector& v, double scalar);
// 33: row OP a double scalar, as BOOL.
using FloatCompareScalarKernel = KernelResult (*)(const ZarnelVector& v, double scalar, CompareOp op);
// 34: row within two double bounds, as BOOL.
using FloatBetweenKernel = KernelResult (*)(const ZarnelVector& v, double lo, double hi, bool lo_inclusive,
                                            bool hi_inclusive);
// 41: order-preserving signed 64-bit key of rows 0 .. n-1 into out[0 .. n).
using OrderKeyKernel = void (*)(const ZarnelVector& v, int64_t* out, uint32_t n);

inline constexpr size_t kKernelSlotCount = 42;
inline constexpr size_t kKernelTableSize = kMaxZarnelType + 1;  // 108

// One type's kernels, slots in this fixed order. Value-initialised, every
// slot is null.
struct TypeKernels {
  HashRowsKernel hash_rows = nullptr;                       // 0
  AggregateKernel sum = nullptr;                            // 1
  AggregateKernel min = nullptr;                            // 2
  AggregateKernel max = nullptr;                            // 3
  BinaryKernel add = nullptr;                               // 4
  BinaryKernel sub = nullptr;                               // 5
  BinaryKernel mul = nullptr;                               // 6
  BinaryKernel div = nullptr;                               // 7
  BinaryKernel mod = nullptr;                               // 8
  ScalarArithKernel add_scalar = nullptr;                   // 9
  ScalarArithKernel sub_scalar = nullptr;                   // 10
  ScalarArithKernel mul_scalar = nullptr;                   // 11
  ScalarArithKernel div_scalar = nullptr;                   // 12
  ScalarArithKernel mod_scalar = nullptr;                   // 13
  UnaryKernel neg = nullptr;                                // 14
  TakeKernel take = nullptr;                                // 15
  SliceKernel slice = nullptr;                              // 16
  UnaryKernel materialize = nullptr;                        // 17
  UnaryKernel dictionary_encode = nullptr;                  // 18
  CompareScalarKernel compare_scalar = nullptr;             // 19
  CompareVectorKernel compare_vector = nullptr;             // 20
  BetweenKernel between = nullptr;                          // 21
  IsinKernel isin = nullptr;                                // 22
  StrCompareScalarKernel str_compare_scalar = nullptr;      // 23
  StrBetweenKernel str_between = nullptr;                   // 24
  FloatAggregateKernel float_sum = nullptr;                 // 25
  FloatAggregateKernel float_min = nullptr;                 // 26
  FloatAggregateKernel float_max = nullptr;                 // 27
  FloatScalarArithKernel float_add_scalar = nullptr;        // 28
  FloatScalarArithKernel float_sub_scalar = nullptr;        // 29
  FloatScalarArithKernel float_mul_scalar = nullptr;        // 30
  FloatScalarArithKernel float_div_scalar = nullptr;        // 31
  FloatScalarArithKernel float_mod_scalar = nullptr;        // 32
  FloatCompareScalarKernel float_compare_scalar = nullptr;  // 33
  FloatBetweenKernel float_between = nullptr;               // 34
  BinaryKernel bit_and = nullptr;                           // 35
  BinaryKernel bit_or = nullptr;                            // 36
  BinaryKernel bit_xor = nullptr;                           // 37
  UnaryKernel bit_not = nullptr;                            // 38
  BinaryKernel shl = nullptr;                               // 39
  BinaryKernel shr = nullptr;                               // 40
  OrderKeyKernel order_key = nullptr;                       // 41
};

static_assert(sizeof(TypeKernels) == kKernelSlotCount * sizeof(void*));
static_assert(offsetof(TypeKernels, hash_rows) == 0 * sizeof(void*));
static_assert(offsetof(TypeKernels, add) == 4 * sizeof(void*));
static_assert(offsetof(TypeKernels, add_scalar) == 9 * sizeof(void*));
static_assert(offsetof(TypeKernels, neg) == 14 * sizeof(void*));
static_assert(offsetof(TypeKernels, take) == 15 * sizeof(void*));
static_assert(offsetof(TypeKernels, compare_scalar) == 19 * sizeof(void*));
static_assert(offsetof(TypeKernels, isin) == 22 * sizeof(void*));
static_assert(offsetof(TypeKernels, str_between) == 24 * sizeof(void*));
static_assert(offsetof(TypeKernels, float_sum) == 25 * sizeof(void*));
static_assert(offsetof(TypeKernels, float_between) == 34 * sizeof(void*));
static_assert(offsetof(TypeKernels, bit_and) == 35 * sizeof(void*));
static_assert(offsetof(TypeKernels, order_key) == 41 * sizeof(void*));

// One entry per ZarnelType value; entries of unassigned values stay null.
using KernelTable = std::array<TypeKernels, kKernelTableSize>;

// The process-wide table, built completely on the first call and never
// changed afterwards, so it is read without locks. Concurrent first callers
// may each build one, and all of them get the one published first; no
// caller waits for another. The first call throws std::bad_alloc when the
// table's memory cannot be had, and the next call tries again.
ZARNEL_CXX_EXPORT const KernelTable& kernel_table();

}  // namespace zarnel
