// Rewriting whole files: tovik::migrate_file (a version-2 file as version 3)
// and tovik::patch_columns (a version-3 file with columns dropped, renamed or
// added as constants, kept data copied as it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovik/options.h"
#include "tovik/src/rewrite/migrate.h"
#include "tovik/status.h"

namespace tovik {

// Declared here rather than through the patcher's own header, which is
// mostly the patcher's working records and would bring the reader's and the
// layout's internals into every user's build. The two declarations must stay
// one function: a drifted copy here would be an overload no library defines,
// and the outside-project test, which calls it, would fail to link.
//
// Rewrites the version-3 file [file, file + size) into *out with the
// top-level columns named in `drop` removed, those named first in a pair of
// `renames` given the second name, and one CONSTANT column added per donor
// (each a whole version-3 file of one column and one row), after the kept
// columns in donor order. Names match byte for byte; renames do not chain.
// On failure *out may hold a partial image, which the caller discards.
TOVIK_EXPORT Status patch_columns(const uint8_t* file, size_t size, const std::vector<std::string>& drop,
                                  const std::vector<std::pair<std::string, std::string>>& renames,
                                  const std::vector<std::vector<uint8_t>>& donors, std::vector<uint8_t>* out);

}  // namespace tovik
