// The statistics of one column: tovik::compute_statistics fills the
// tovik::ColumnStatistics record (tovik/metadata.h) that the writer stores
// for each column chunk, from a vector. Minimum and maximum are value
// ordinals: one signed 64-bit number per value that follows the values'
// order (integers as themselves, strings by their first bytes, and so on).
#pragma once

#include <cstdint>
#include <string>

#include "tovik/metadata.h"
#include "tovik/status.h"
#include "zarnel/vector.h"

namespace tovik {

// Fills *out from the column's vector: null count (every row for
// NULL_T101), the carried flag bits 0x10/0x20, minimum and maximum value
// ordinals over the valid rows, and the 128-bit sum of an integer column.
// ndv is left 0 for the caller, who knows whether the column was ordered.
//
// `ordered_values`/`ordered_count` are the sorted distinct values of an
// ordered fixed-width column, laid out as the column's values; when given,
// the minimum and maximum come from the first and last of them instead of a
// scan. Float columns always scan, because the value order puts -0.0 after
// +0.0 and every NaN last, which the ordinals do not; string columns ignore
// them.
//
// Allocates nothing; *out is written only on success. Fails only with code
// 7: a null output, a null selection on a vector with rows, a null
// (non-string) values buffer with data_length above 0, or a valid row whose
// selection entry is not below data_length. The logical type is not consulted; the name is used
// only in messages.
TOVIK_EXPORT Status compute_statistics(const ZarnelVector& v, const LogicalType* logical, const std::string& name,
                                       ColumnStatistics* out, const void* ordered_values, uint32_t ordered_count);

}  // namespace tovik
