// The string predicates: a string vector compared with one string (slot 23
// of VARCHAR, STRING_T63, VARBINARY, STRING_T65), tested against a lower and
// an upper string (slot 24 of VARCHAR and STRING_T63 only) and compared with
// another string vector (slot 20 of the four types). Every kernel answers
// with a BOOL vector in the layout of predicate.h: bit r is 1 when row r is
// valid and its test holds.
//
// One order and one equality for every path (string_order.h): unsigned
// bytes, lexicographic, a proper prefix first; no collation, so the four
// types compare identically and the type is never read. The row string is
// always the left operand. Operator codes 0 to 4 are EQ, NE, GT, GE, LT;
// every other code (5 and above, as unsigned) is LE. No code is rejected.
//
// Shapes, chosen once per call from data_length d and length n: d = 1
// constant (one test), 1 < d < n dictionary-shaped (one test per physical
// value into a byte map, spread over the rows), anything else row by row
// through the selection. Every path gives a row the same bit. The values of
// null rows are read wherever a whole output byte of eight rows is built, so
// their selection entries and slots must be as well-formed as valid rows'.
//
// Errors, each raised before anything is allocated:
//   std::invalid_argument "str_compare_vector: operand lengths must match"
//   std::length_error     "<kernel>: row count above 2147483648"
//   std::invalid_argument "<kernel>: string payloads are elided"
//       when a vector's block has payloads_elided set, or one of its
//       physical values, or a scalar or bound, is a long slot with the
//       elided offset: every value is checked before any row is tested, so
//       the refusal does not depend on which rows would need the bytes.
// and std::bad_alloc when an allocation fails; nothing allocated stays live.
//
// Inputs are otherwise trusted as the vector model states them: selection
// entries below data_length (null rows too), long payloads inside arenas.
#pragma once

#include <cstdint>

#include "zarnel/kernel_result.h"
#include "zarnel/vector.h"

namespace zarnel {

// Spreads an entry predicate (one byte per physical value, each 0 or 1) over
// n rows: bit r of `out` becomes predicate[selection[r]] AND validity bit r
// (a null validity counts as all ones), walking the validity by 64-row words
// so that a word without a valid row costs one test and its output bytes are
// left untouched. `out` must be zeroed, ceil(n / 8) bytes at least.
void expand_entry_predicate(const uint8_t* predicate, const uint32_t* selection, const uint8_t* validity, uint8_t* out,
                            uint32_t n);

// The BOOL result of an entry predicate over v's rows: a zeroed bitmap filled
// by expand_entry_predicate, v's validity as its masked copy (or null). Reads
// v's selection, validity and length; the predicate stays the caller's.
KernelResult bool_from_entry_predicate(const uint8_t* predicate, const ZarnelVector& v);

// Slot 23: row OP scalar. The scalar's payload, when longer than 12 bytes,
// lies in scalar_arena. The result's validity is v's masked copy (never
// reduced), or null. str_compare_vector hands it constant operands.
KernelResult str_compare_scalar(const ZarnelVector& v, const StringSlot* scalar, const uint8_t* scalar_arena,
                                CompareOp op);

// The row bodies of str_compare_scalar's row path for GT, GE and LT: rows
// [0, n) through `selection` against the scalar, by the row walk of
// string_order.h under v's own validity (or null), into the zeroed `out`.
void str_compare_scalar_gt(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena,
                           const StringSlot* scalar, const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out,
                           uint32_t n);
void str_compare_scalar_ge(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena,
                           const StringSlot* scalar, const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out,
                           uint32_t n);
void str_compare_scalar_lt(const StringSlot* slots, const uint32_t* selection, const uint8_t* arena,
                           const StringSlot* scalar, const uint8_t* scalar_arena, const uint8_t* validity, uint8_t* out,
                           uint32_t n);

// Slot 24: lo <= row <= hi, each side inclusive or exclusive by its flag.
// The bounds are never compared with each other: lo after hi passes no row.
// The result's validity is v's masked copy, or null.
KernelResult str_between(const ZarnelVector& v, const StringSlot* lo, const uint8_t* lo_arena, const StringSlot* hi,
                         const uint8_t* hi_arena, bool lo_inclusive, bool hi_inclusive);

// The row bodies of str_between's general path, one per pair of flags:
// closed [lo, hi], closed_open [lo, hi), open_closed (lo, hi], open (lo, hi).
// Eight rows per stored output byte ANDed with the validity byte (null rows
// are tested too), the rows of a last partial byte one by one.
#define ZARNEL_STR_BETWEEN_BODY(name)                                                                        \
  void name(const StringSlot* slots, const uint8_t* arena, const uint32_t* selection, const StringSlot* lo,  \
            const uint8_t* lo_arena, const StringSlot* hi, const uint8_t* hi_arena, const uint8_t* validity, \
            uint8_t* out, uint32_t count)
ZARNEL_STR_BETWEEN_BODY(str_between_closed);
ZARNEL_STR_BETWEEN_BODY(str_between_closed_open);
ZARNEL_STR_BETWEEN_BODY(str_between_open_closed);
ZARNEL_STR_BETWEEN_BODY(str_between_open);
#undef ZARNEL_STR_BETWEEN_BODY

// Slot 20: left row OP right row. Ways, in this order: right a constant
// without validity goes to str_compare_scalar (op unchanged); right a
// constant with validity: both constants with validity are compared once,
// a bare constant left goes to str_compare_scalar, anything else row by row;
// left a constant without validity goes to str_compare_scalar with the
// operator mirrored; two dictionary-shaped operands whose pair count fits
// the rows get a pair table; everything else runs row by row. The result's
// validity is validity_and of both (or what the way it took gives).
KernelResult str_compare_vector(const ZarnelVector& left, const ZarnelVector& right, CompareOp op);

// The ordered row loops of str_compare_vector: left OP right for rows
// [0, n), each side through its selection, by the row walk of
// string_order.h under `validity` (or null), into the zeroed `out`. LE also
// serves every code above 5.
#define ZARNEL_STR_COMPARE_VECTOR_BODY(name)                                                      \
  void name(const StringSlot* left_slots, const uint32_t* left_sel, const uint8_t* left_arena,    \
            const StringSlot* right_slots, const uint32_t* right_sel, const uint8_t* right_arena, \
            const uint8_t* validity, uint8_t* out, uint32_t n)
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_gt);
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_ge);
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_lt);
ZARNEL_STR_COMPARE_VECTOR_BODY(str_compare_vector_le);
#undef ZARNEL_STR_COMPARE_VECTOR_BODY

}  // namespace zarnel
