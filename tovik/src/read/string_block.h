// A string column's StringData block rebuilt from its chunk: the four u32
// slot lanes interleaved into 16-byte slots, every long slot's span checked
// against the arena, and the kept arena copied in behind them. Lanes stored
// without a codec are hashed, unpacked and interleaved a run of slots at a
// time in one pass over their bytes, with 256-bit registers; other lanes
// are decoded one at a time into a plane beside the block.
#pragma once

#include <cstdint>

#include "tovik/src/read/chunk.h"
#include "tovik/src/status.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace tovik {

namespace chunk {

// Rebuilds a string column's StringData block (header, slots, kept arena) in
// one traced block and stores it in *out, releasing out's previous block.
// Leaves the block's validity pointer null. *out is untouched on failure.
// While it is built, at most one slot lane plane (4 bytes a slot) is held
// beside the block, and a codec's temporary for the lane being decoded.
Status build_string_data(const ChunkNode& node, bool length_only, ZarnelBlock* out);

// Interleaves four planes of u32 lanes into `count` 16-byte slots: slot j is
// (lane0[j], lane1[j], lane2[j], lane3[j]). With elide_long, a slot whose
// length (lane 0) exceeds 12 gets the elided offset in lane 3 instead.
// Eight slots per step with 256-bit registers, then a scalar tail.
void assemble_string_slots(const uint32_t* const lanes[4], uint64_t count, bool elide_long, StringSlot* out);
// The same one slot at a time: the reference the fast path is tested against.
void assemble_string_slots_scalar(const uint32_t* const lanes[4], uint64_t count, bool elide_long, StringSlot* out);

}  // namespace chunk
}  // namespace tovik
