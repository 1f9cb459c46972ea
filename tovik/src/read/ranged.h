// The planning behind the ranged reads of tovik/ranged.h: merging planned
// ranges, and the directory and chunk plans of a version-3 reader state.
#pragma once

#include <cstdint>
#include <vector>

#include "tovik/ranged.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/status.h"

namespace tovik {

// Merges *ranges, sorted in place by offset, into *out (emptied first). A
// following range joins the current one when it touches or overlaps it and
// the merged span fits the cap (or it lies inside the current range), or
// when the gap bytes accumulated over the current range stay within
// max_gap_ratio times the planned bytes accumulated over it. Planned bytes
// count every range's full length, also where ranges overlap.
void coalesce_ranges(std::vector<ByteRange>* ranges, const FetchPolicy& policy, std::vector<ByteRange>* out);

namespace v3 {

struct ReaderState;

// The directory ranges of the detached nodes among `nodes` (ordinals below
// the state's node count), each run on to the end of the node's block 0 when
// include_first_block is set and that block is not empty; coalesced into
// *out.
void plan_directories(const ReaderState& state, const std::vector<uint32_t>& nodes, bool include_first_block,
                      const FetchPolicy& policy, std::vector<ByteRange>* out);

// One range per node and run of consecutive row groups, from the smallest
// offset to the largest end of the run's required sections that hold bytes;
// coalesced into *out. Refuses row groups out of range or not ascending and
// distinct, and detached nodes; *out is written only on success.
Status plan_chunks(const ReaderState& state, const std::vector<uint32_t>& nodes,
                   const std::vector<uint32_t>& row_groups, const FetchPolicy& policy, std::vector<ByteRange>* out);

}  // namespace v3

}  // namespace tovik
