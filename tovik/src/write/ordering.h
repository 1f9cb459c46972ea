// Value ordering: the ordered dictionary form of a column (its distinct
// values sorted ascending and one rank per row), and the rules that decide
// whether a column is worth storing that way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovik/ordering.h"
#include "tovik/src/status.h"
#include "tovik/src/write/checked_vector.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace tovik {

// The types with a value order (type_has_value_order) but BOOL: the
// integers, floats, INTERVAL, INT128_T103 and VARCHAR/STRING_T63/VARBINARY.
// Not BOOL, STRING_T65, ARRAY, NULL_T101, FIXED2N_T102.
bool type_is_orderable(ZarnelType type);

// order_column (tovik/ordering.h) on a vector that passed the writer's
// checks, which make its code 7 failures impossible: its rows are not
// checked again.
Status order_column(const CheckedVector& v, const LogicalType* logical, const std::string& name, OrderedColumn* out);

}  // namespace tovik
