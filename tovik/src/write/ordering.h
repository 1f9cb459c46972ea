// Value ordering: the ordered dictionary form of a column (its distinct
// values sorted ascending and one rank per row), and the rules that decide
// whether a column is worth storing that way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovik/src/status.h"
#include "tovik/src/write/checked_vector.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace tovik {

// The result of order_column. Everything but `estimate` is meaningful only
// when `ok` is true.
struct OrderedColumn {
  bool ok = false;
  // The distinct values in ascending order: the column's fixed item width
  // each, or one 16-byte StringSlot each for the string types. From the
  // traced allocator; never null when `ok`.
  ZarnelBytes values;
  // String types: the bytes of the ordered long strings (over 12 bytes),
  // each stored once, addressed by the slots' offset lanes; null when there
  // are none.
  ZarnelBytes arena;
  uint64_t arena_bytes = 0;  // string types: the arena's length
  uint64_t value_count = 0;  // string types: the number of slots
  // One per logical row: the rank of the row's value among `values`; 0 for
  // a null row.
  std::vector<uint32_t> codes;
  uint32_t distinct = 0;  // the number of ordered values
  // Vector flags of the ordered form: the input's bits 0x10/0x20, plus 0x0C
  // (the first value is the minimum and the last the maximum).
  uint8_t flags = 0;
  // Set only when a large string column was left unordered: an estimate of
  // its distinct values; 0 otherwise.
  double estimate = 0;
};

// The types with a value order (type_has_value_order) but BOOL: the
// integers, floats, INTERVAL, INT128_T103 and VARCHAR/STRING_T63/VARBINARY.
// Not BOOL, STRING_T65, ARRAY, NULL_T101, FIXED2N_T102.
bool type_is_orderable(ZarnelType type);

// Computes the ordered form of the column into *out (reset first; buffers
// it held are released). Success with out->ok false: store the column as it
// is (not orderable, string payloads elided or unavailable, every row null,
// ordering would not pay, or the ordered strings would need more than
// 0xFFFFFFFF arena bytes). Success with out->ok true: store the ordered
// form.
//
// The value order: integers numerically (signed or unsigned by type);
// floats numerically with -0.0 equal to +0.0 and NaN after every number;
// INTERVAL by months * 2,592,000,000,000 + microseconds (wrapping);
// INT128_T103 as signed 128-bit; strings by unsigned bytes, a proper prefix
// first. Values equal in that order but not in their bytes stay distinct,
// ordered by memcmp of their bytes (+0.0 before -0.0).
//
// Failures: code 7 for a valid row whose selection entry is not below
// data_length (or a null selection, or string slots outside their block),
// code 11 when the traced allocator has no memory for the output; out->ok is
// false and out holds no buffer afterwards. The logical type is not
// consulted; the name appears in messages.
TOVIK_EXPORT Status order_column(const ZarnelVector& v, const LogicalType* logical, const std::string& name,
                                 OrderedColumn* out);

// order_column on a vector that passed the writer's checks, which make the
// code 7 failures above impossible: its rows are not checked again.
Status order_column(const CheckedVector& v, const LogicalType* logical, const std::string& name, OrderedColumn* out);

}  // namespace tovik
