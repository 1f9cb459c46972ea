// The stand-in's interned LogicalType descriptors: equal descriptors share one
// address that stays valid for the life of the process.
#pragma once

#include "zarnel/vector.h"

namespace zarnel_host {

// Throws std::bad_alloc or the lock's std::system_error.
const LogicalType* intern_logical(const LogicalType& descriptor);

}  // namespace zarnel_host
