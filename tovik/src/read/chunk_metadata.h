// The public description of a column chunk: what read_row_group_metadata
// reports for each column node of a row group.
#pragma once

#include "tovik/src/format/metadata.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/status.h"

namespace tovik::chunk {

// Describes a column node (and its children) for the public row-group
// metadata: the head's fields, the statistics slot, the byte span of the
// required sections (children included; index sections never count), the
// whole bloom-filter section and the parsed zone map. The first failure is
// returned as it is; *out may then be partly filled and is discarded by the
// caller. Bloom bytes are left as they were when the chunk has no filter.
Status fill_metadata(const ChunkNode& node, ColumnMetadata* out);

}  // namespace tovik::chunk
