// The on-disk side of the metadata records of tovik/metadata.h: the zone
// map's sizes and the cluster key's byte layout.
#pragma once

#include <cstddef>

#include "tovik/metadata.h"
#include "tovik/options.h"
#include "tovik/src/format/record_fields.h"

namespace tovik {

inline constexpr size_t kZoneMapHeaderBytes = 8;
inline constexpr size_t kZoneBytes = 16;

using SortKeyLayout =
    RecordFields<SortKey, &SortKey::column, &SortKey::descending, &SortKey::nulls_first, &SortKey::reserved>;
static_assert(SortKeyLayout::kBytes == 8);

}  // namespace tovik
