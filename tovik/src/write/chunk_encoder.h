// The chunk encoder: one column node of one row group turned into the sections
// of its chunk, each encoded, compressed when that pays, checksummed and
// handed to the Stage, with a StagedColumn saying what was stored.
//
// Sections of a chunk, in staging order:
//   required  by type: BOOL kind 1 (value bits); strings kinds 6..9 (the four
//             u32 lanes of the slots) then kind 5 (arena, when used); ARRAY
//             kind 1 (length + 1 offsets, always in IDENTITY form: an ARRAY
//             seen through another selection is expanded row by row, its
//             element column then viewed through the element rows of each
//             row's value); NULL_T101 none; FIXED2N_T102 and
//             the fixed-width types kind 1 (data_length values);
//             then kind 3 (validity) when some row is null, then kind 2
//             (selection) for a stored selection
//   index     with read acceleration only: kind 258 (zone map), kind 256
//             (bloom filter)
//
// With read acceleration on, a top-level column is stored in ordered
// dictionary form when ordering pays, every node gets statistics, its rows
// feed the node's KMV sketch, and long columns get zone maps and string
// columns bloom filters. Without it none of these is computed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tovik/options.h"
#include "tovik/src/encoding/codecs.h"
#include "tovik/src/status.h"
#include "tovik/src/write/checked_vector.h"
#include "tovik/src/write/schema_nodes.h"
#include "tovik/src/write/stage_and_sink.h"
#include "zarnel/kmv.h"
#include "zarnel/vector.h"

namespace tovik {

// Sections below this many bytes are never compressed.
inline constexpr uint64_t kCompressMinBytes = 10240;
// An encoded section keeps its compression only when it saves at least 15%.
inline constexpr uint64_t kEncodedKeepPercent = 85;
// Rows per zone of a zone map; a column needs more rows than this for one.
inline constexpr uint32_t kZoneRows = 8192;
// ARRAY nesting the writer accepts below a top-level column, matching the
// deepest schema a reader parses.
inline constexpr uint32_t kMaxNestingDepth = 32;

// Two compression buffers a writer reuses for every section it compresses:
// the best candidate kept so far and the one being tried.
struct CompressScratch {
  CompressBuffer best;
  CompressBuffer trial;
};

// Where one node's sections go.
struct SectionWriter {
  Stage* stage = nullptr;
  uint32_t node = 0;
  bool index_region = false;
  std::vector<SectionEntry>* sections = nullptr;  // the staged node's list
  Codec codec = Codec::kNone;
  int32_t zstd_level = 0;
  CompressScratch* scratch = nullptr;  // the writer's; null: buffers of the call's own
};

// Numbering of the column nodes of one add_row_group call.
struct NodeCursor {
  std::deque<StagedNode>* nodes = nullptr;
  uint32_t next_node = 0;
  bool first_row_group = false;  // the writer has no row group yet
  uint32_t row_group = 0;        // for messages
};

// Stages one column node (and, for ARRAY, its element node as a child, named
// "<name>.element", at depth + 1) into the Stage of w and fills *s, which
// must be fresh. An ARRAY whose rows span more than 2^31 - 1 element rows
// once expanded is refused (code 7). Sections already staged when a failure is returned stay
// staged; the writer then refuses to go on. `checked`, when given, is the
// column's vector as the caller already checked it; else it is checked here.
Status stage_column(const SectionWriter& w, NodeCursor* cursor, const CxxColumn& column, const std::string& name,
                    uint32_t field_id, const WriteOptions& options, bool top_level, StagedColumn* s,
                    const CheckedVector* checked = nullptr, uint32_t depth = 0);

// Stores one section of `length` bytes (already encoded unless PLAIN) whose
// decoded form is plain_length bytes, compressed when that pays.
Status stage_section(const SectionWriter& w, uint16_t kind, uint16_t encoding, const void* bytes, uint64_t length,
                     uint64_t plain_length);

// Hands stored bytes to the Stage and records their checksummed entry.
Status append_section(const SectionWriter& w, uint16_t kind, uint16_t encoding, Codec codec, const void* stored,
                      uint64_t stored_length, uint64_t encoded_length, uint64_t plain_length);

// Stores a plane of u32 values in the smallest of PLAIN, DELTA_BITPACK and
// BITPACK, each compressed when that pays.
Status stage_u32_plane(const SectionWriter& w, uint16_t kind, const uint32_t* plane, uint32_t count);
inline Status stage_u32_plane(const SectionWriter& w, uint16_t kind, const std::vector<uint32_t>& plane) {
  return stage_u32_plane(w, kind, plane.data(), static_cast<uint32_t>(plane.size()));
}

// Splits `count` slots into their four lanes and stages them as kinds 6 to 9.
Status stage_string_slots(const SectionWriter& w, const StringSlot* slots, uint64_t count);

// True when the vector's rows can be fed to a row-hash sketch.
bool sketch_supported(const ZarnelVector& v);

// Adds the row hash of every logical row of v to the sketch. Code 10 when
// sketch_supported(v) is false, the sketch unchanged.
Status sketch_add_rows(const ZarnelVector& v, zarnel::RowHashSketch* sketch);

}  // namespace tovik
