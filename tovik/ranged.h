// Reading a file range by range, for storage that serves byte ranges:
// tovik::open_reader_ranged from the tail and the footer, then
// tovik::plan_directory_fetch / tovik::attach_directories,
// tovik::plan_fetch and tovik::read_morsel over the fetched ranges.
#pragma once

#include "tovik/reader.h"
#include "tovik/src/read/ranged.h"
