// Ranged reads: reading a version-3 file that the caller does not hold, such
// as an object in remote storage fetched range by range. The library never
// fetches anything; it says which byte ranges to fetch, accepts what was
// fetched, and reads from that alone.
//
// The conversation, each step using the one before:
//   - fetch the object's last bytes (at least 24); footer_extent() says
//     where the footer lies;
//   - fetch the footer; open_reader_ranged() gives a reader whose metadata
//     is complete and whose directory blocks are all detached;
//   - plan_directory_fetch() for the wanted columns; fetch those ranges;
//   - attach_directories() with the same columns and the fetched ranges;
//   - plan_fetch() for the wanted columns and row groups; fetch;
//   - read_morsel() with the fetched ranges, once per row group.
// The last four may be repeated for more columns; attached columns are never
// planned or attached again. With include_first_block, a column's directory
// range runs on to the end of its first block, so the row groups of block 0
// can be read from the directory fetch alone.
//
// Fetched bytes are never trusted by position alone: a directory block must
// lie whole inside one fetched range and match the checksum the footer
// records; a section must lie whole inside one fetched range and match the
// checksum its entry records. Nothing is read outside the fetched ranges.
//
// Version-2 files keep their decode metadata in per-row-group footers and
// cannot be read this way (code 3).
//
// Concurrency: planning and the ranged read only read the reader state, so
// they may run at once on copies of one reader. attach_directories() writes
// the state that every copy shares, without a lock: it must not overlap any
// plan or read on that reader or its copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/metadata.h"
#include "tovik/options.h"
#include "tovik/reader.h"
#include "tovik/status.h"
#include "zarnel/vector.h"

namespace tovik {

// Bytes of a file that a reader can read from. Not owned: the bytes must stay
// alive and unchanged while the operation that receives them runs. A whole
// file in memory is the one range {0, size, bytes}.
struct FetchedRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  const uint8_t* data = nullptr;
};

// How planned ranges are merged into fewer, larger requests.
struct FetchPolicy {
  // A merged range may carry at most this many bytes that no planned range
  // needs per byte that planned ranges need. 0, a negative or a NaN ratio
  // never merges across a gap; touching and overlapping ranges still merge.
  double max_gap_ratio = 0.25;
  // The largest span a merge may produce; 0 means no limit. A range that
  // lies inside the current one is absorbed whatever the cap.
  uint64_t max_range_bytes = uint64_t{64} << 20;
};

// One range to fetch: [offset, offset + length) of the object.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A ranged reader from the object's last tail_length bytes (at least 24; only
// the last 24 are read), its footer [footer, footer + footer_length) found at
// footer_offset, and the object's size. The tail and the footer are copied
// once before they are checked; neither is kept. The reader holds no file
// bytes and has every directory block detached. On failure *out is left as it
// was. Codes: 2 for missing or short inputs, the tail's own codes, 7 when the
// footer handed over is not where the tail puts it, 3 for a version-2 file, 6
// for a footer checksum mismatch, then the footer parser's codes.
TOVIK_EXPORT Status open_reader_ranged(const uint8_t* tail, size_t tail_length, const uint8_t* footer,
                                       size_t footer_length, uint64_t footer_offset, uint64_t object_size,
                                       FileReader* out);

// The ranges holding the directory blocks of `columns` (top-level names;
// empty means every column) and all their descendants that are not attached
// yet, merged under `policy`. *out is replaced; an empty plan is an empty
// *out. Reads no file bytes and does not change the reader.
TOVIK_EXPORT Status plan_directory_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                                         bool include_first_block, const FetchPolicy& policy,
                                         std::vector<ByteRange>* out);

// Attaches the directory blocks of `columns` and their descendants from the
// fetched ranges; each block must lie whole inside one range. The records are
// copied, so the fetched bytes need only live for the call. Nodes attached
// before a failure stay attached, so a second call with more ranges continues
// where the first stopped. Changes the state every copy of the reader shares.
TOVIK_EXPORT Status attach_directories(FileReader* reader, const std::vector<std::string>& columns,
                                       const std::vector<FetchedRange>& fetched);

// The ranges holding the required sections of `columns` (and descendants) in
// `row_groups` (ascending, distinct), merged under `policy`. Every node must
// be attached. Index sections (bloom filters, zone maps) are never planned.
// *out is written only on success.
TOVIK_EXPORT Status plan_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                               const std::vector<uint32_t>& row_groups, const FetchPolicy& policy,
                               std::vector<ByteRange>* out);

// One row group of the requested columns, read from the fetched ranges only
// (a whole-file reader's own bytes are not used). A needed section outside
// every fetched range, or one whose bytes fail their checksum, is refused.
// The batch holds decoded copies, so the fetched bytes need only live for the
// call.
TOVIK_EXPORT Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                                const std::vector<FetchedRange>& fetched, CxxMorsel* out);

}  // namespace tovik
