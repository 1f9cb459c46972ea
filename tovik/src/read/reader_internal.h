// Entry points of the whole-buffer reader that only this project's own
// callers use, such as the Python module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovik/src/format/metadata.h"
#include "tovik/src/status.h"

namespace tovik {

// read_row_group_metadata over a file whose bytes may be written during the
// call when bytes_may_change is set (as ReadOptions::bytes_may_change): the
// bloom filters and zone maps are then hashed and parsed from private copies.
Status read_row_group_metadata(const uint8_t* file, size_t length, uint32_t row_group, bool bytes_may_change,
                               RowGroupMetadata* out);

}  // namespace tovik
