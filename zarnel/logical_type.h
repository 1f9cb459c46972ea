// Interned LogicalType descriptors: equal descriptors share one address for
// the life of the process, so a vector's owner can point at its descriptor
// without owning it, and two descriptors compare by address.
#pragma once

#include "zarnel/vector.h"

// The registry's entry equal to `descriptor` on kind, unit, offset_minutes,
// precision, scale and dimension (the two reserved bytes are not compared),
// appended first when there is none. The pointer stays valid for the life of
// the process. Any thread may call it; a failure to take the registry's lock
// throws the lock's std::system_error.
const LogicalType* logical_type_intern(const LogicalType& descriptor);
