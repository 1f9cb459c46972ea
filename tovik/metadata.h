// What a file says about itself: tovik::FileMetadata (schema, row groups,
// identity), tovik::RowGroupMetadata and tovik::ColumnMetadata with their
// statistics, zone maps and sketches.
#pragma once

#include "tovik/src/format/metadata.h"
#include "tovik/status.h"
