// Reading one version-3 row group. Once the needed directory blocks are
// attached (v3_directory.h), one row group is read into a batch, or described
// as metadata, through a byte source: the whole file, or the ranges a remote
// caller fetched. Neither read caches anything; each builds the chunk nodes of
// the columns it needs.
#pragma once

#include <cstdint>

#include "tovik/src/format/metadata.h"
#include "tovik/src/read/section.h"
#include "tovik/src/read/v3_state.h"
#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik::v3 {

// Reads row group `row_group` of the requested columns (options) through
// `source` into *out: every requested column must be attached, and only
// their sections are resolved, checksummed and decoded. *out is written only
// when the whole batch was built.
Status read_row_group(const ReaderState& state, const chunk::ByteSource& source, uint32_t row_group,
                      const ReadOptions& options, CxxMorsel* out);

// Describes every top-level column of one row group. On failure *out may
// hold the row count and the columns before the failing one; the caller
// discards it.
Status read_row_group_metadata(const ReaderState& state, const chunk::ByteSource& source, uint32_t row_group,
                               RowGroupMetadata* out);

}  // namespace tovik::v3
