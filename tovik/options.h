// How to read (tovik::ReadOptions) and how to write (tovik::WriteOptions:
// codec, read acceleration, bloom filters, cluster keys, provenance).
#pragma once

#include "tovik/src/format/metadata.h"
#include "tovik/src/write/write_options.h"
