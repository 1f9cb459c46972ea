// Column statistics: the value ordinal that makes every orderable value
// comparable as one signed 64-bit number, and compute_statistics, which fills
// the statistics record from a vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovik/src/format/column_statistics.h"
#include "tovik/src/status.h"
#include "tovik/src/write/checked_vector.h"
#include "tovik/statistics.h"
#include "zarnel/vector.h"

namespace tovik {

// The types whose values have a total order: the integer, float, INTERVAL,
// BOOL, INT128_T103 and VARCHAR/STRING_T63/VARBINARY types. Min/max and the
// ordered dictionary form (type_is_orderable) both follow it.
bool type_has_value_order(ZarnelType type);

// Which statistics a physical type has. Min/max: the types with a value
// order but INT128_T103, whose values no 64-bit ordinal can follow. Sum: the
// signed and unsigned integer types 1-5 and 104-107.
bool type_has_min_max(ZarnelType type);
bool type_has_sum(ZarnelType type);

// The value ordinal of the physical value at data position `pos`: a signed
// 64-bit number that follows the values' order (equal values, equal
// ordinals; distinct values may share one):
//   signed integers         the value sign-extended
//   UINT8/16/32             the value zero-extended
//   UINT64                  the value with its top bit inverted
//   FLOAT64                 the bits b as signed; for negative b, (not b)
//                           with the sign bit set, so -0.0 is -1, +0.0 is 0,
//                           NaN with a clear sign above +inf and NaN with
//                           the sign set below -inf
//   FLOAT32                 widened to FLOAT64
//   INTERVAL                months * 2,592,000,000,000 + microseconds,
//                           wrapping
//   BOOL                    the value's bit
//   VARCHAR/T63/VARBINARY   the first min(length, 8) bytes, most
//                           significant first, left-aligned in 64 bits,
//                           shifted right by one (never negative)
// `values` is the vector's data: the bitmap for BOOL, the StringData block
// for strings. Returns false, storing nothing, when the type has no ordinal,
// `values` is null, or a string's bytes are unavailable (payloads elided,
// position past the block's slots, or bytes outside the used arena).
// Fixed-width positions are not range-checked: pass positions taken from a
// checked selection.
bool value_ordinal(const void* values, ZarnelType type, uint32_t pos, int64_t* out);

// value_ordinal on the vector's values and type; also false when pos is not
// below v.data_length. The logical type is not consulted.
bool column_ordinal_at(const ZarnelVector& v, const LogicalType* logical, uint32_t pos, int64_t* out);

// The least and greatest column_ordinal_at over the valid rows [first, end)
// of v, each read through the selection, with the type decided once for the
// whole range: INT64_MAX and INT64_MIN when no row there is valid. False,
// with *lo and *hi unspecified, when a valid row has no ordinal.
bool ordinal_range(const ZarnelVector& v, uint32_t first, uint32_t end, int64_t* lo, int64_t* hi);

// compute_statistics (tovik/statistics.h) on a vector that passed the
// writer's checks, which make the vector's own checks redundant: it fails
// only on a null output.
Status compute_statistics(const CheckedVector& v, const LogicalType* logical, const std::string& name,
                          ColumnStatistics* out, const void* ordered_values, uint32_t ordered_count);

// compute_statistics for a string column that order_column ordered: the same
// record, with the minimum and maximum taken as the least and greatest
// ordinal among the first `ordered_count` slots of `ordered` (the ordered
// form's block: the distinct values of the valid rows) instead of a scan of
// the rows. Equal strings share an ordinal, so the result is the scan's.
Status compute_ordered_string_statistics(const CheckedVector& v, const std::string& name, ColumnStatistics* out,
                                         const StringData& ordered, uint32_t ordered_count);

}  // namespace tovik
