// Reading a file held whole in memory: tovik::read_metadata,
// tovik::open_reader and the tovik::FileReader it opens, tovik::read_morsel
// (one row group as a batch), tovik::read_row_group_metadata,
// tovik::footer_extent and tovik::bloom_may_contain.
#pragma once

#include "tovik/metadata.h"
#include "tovik/options.h"
#include "tovik/src/read/reader.h"
#include "tovik/status.h"
#include "zarnel/vector.h"
