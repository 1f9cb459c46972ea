// One way to make a StringData block from a list of strings: the example, the
// benchmarks and the tests all build their string inputs through it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/export.h"
#include "zarnel/vector.h"

// A StringData block of `type` (VARCHAR, VARBINARY or STRING_T63) holding
// `values` in order, in one zeroed block of the traced allocator: the header,
// one slot per value (one zeroed slot when there is none), then the arena,
// where each long value's bytes follow the previous one's. With
// `elide_payloads`, long values keep only their length and prefix, with the
// elided offset and no arena, as a length-only read leaves them. The block's
// validity pointer is null.
//
// Null when the block cannot be had: the allocator refuses it, or a value or
// the arena passes the 32 bits a slot can address.
ZARNEL_CXX_EXPORT ZarnelBlock string_data_from(std::span<const std::string_view> values, ZarnelType type = VARCHAR,
                                               bool elide_payloads = false);
ZARNEL_CXX_EXPORT ZarnelBlock string_data_from(const std::vector<std::string>& values, ZarnelType type = VARCHAR,
                                               bool elide_payloads = false);
