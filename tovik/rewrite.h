// Rewriting whole files: tovik::migrate_file (a version-2 file as version 3)
// and tovik::patch_columns (a version-3 file with columns dropped, renamed or
// added as constants, kept data copied as it is).
//
// Migration: every row group of the old file is read back into a batch through a
// whole-buffer reader and handed, in order, to a fresh FileWriter whose
// output is the caller's byte vector; each old row group becomes exactly one
// new row group with the same rows in the same order. The file's identity
// (uuid, creation time, writer tag) and its top-level columns' field ids
// travel from the old file; everything else the writer computes (encodings,
// codecs, statistics, ordering, zone maps, bloom filters, sketches, blocks)
// is computed anew under the caller's posture. The old file's cluster keys,
// statistics and sketches are not carried.
//
// Memory: one row group's batch at a time, besides what the writer stages
// and the output it lays out.
//
// Patching decodes and re-encodes no kept data: every kept section is copied
// byte for byte, and only the directory blocks, the footer and the tail are
// built anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovik/options.h"
#include "tovik/status.h"

namespace tovik {

// Rewrites the version-2 file [file, file + length) as version 3 into *out.
//
// `posture` says how to write (read_acceleration, codec, zstd_level,
// bloom_columns, bloom_false_positive_rate, cluster_keys, block_row_groups
// pass to the writer unchanged); its provenance fields (file_uuid,
// created_at_unix_us, writer_tag, field_ids) must be left at their defaults,
// since they are filled from the source.
//
// Refusals, checked in this order, each ending the call:
//   code 7  out is null
//   code 7  file_uuid, created_at_unix_us or writer_tag set on the posture
//   code 7  field_ids set on the posture
//   the version probe's status over the first min(length, 8) bytes
//           (code 2 short, code 1 not a tovik file)
//   code 7  "file is already version 3; there is nothing to migrate"
//   code 3  any other version but 2, with its migration advice
//   then the reader's and the writer's own statuses unchanged, and code 7
//   for a row group whose top-level column names are not the file footer's,
//   in order (the field ids could not be matched to the columns); code 11
//   when memory runs out.
//
// *out is untouched by every failure up to and including the opening of the
// reader; after that the writer has cleared it and it may hold a partial
// image, which the caller discards. Reads only [file, file + length), which
// must stay valid and unchanged for the call. Shares nothing with other
// calls.
TOVIK_EXPORT Status migrate_file(const uint8_t* file, size_t length, const WriteOptions& posture,
                                 std::vector<uint8_t>* out);

// Rewrites the version-3 file [file, file + size) into *out with the
// top-level columns named in `drop` removed, those named first in a pair of
// `renames` given the second name, and one CONSTANT column added per donor
// (each a whole version-3 file of one column and one row), after the kept
// columns in donor order. Names are matched against the input's names byte
// for byte, so renames do not chain. Donors are checked before the input.
//
// Kept sections are checksummed as they are copied, so a damaged section is
// refused rather than carried into the result, and the result is opened as a
// reader would before success is returned. *out is untouched by failures
// before writing starts; after that it holds whatever was appended, which
// the caller discards. Reads only the given buffers, which must stay valid
// for the call. Codes: those of the envelope, footer and directory checks,
// 6 for a section that fails its checksum, 7 for the refusals.
TOVIK_EXPORT Status patch_columns(const uint8_t* file, size_t size, const std::vector<std::string>& drop,
                                  const std::vector<std::pair<std::string, std::string>>& renames,
                                  const std::vector<std::vector<uint8_t>>& donors, std::vector<uint8_t>* out);

}  // namespace tovik
