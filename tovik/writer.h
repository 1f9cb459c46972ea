// Writing files: tovik::write_morsel (one batch into a byte vector) and
// tovik::FileWriter (row group by row group into a byte vector, a path or a
// caller's tovik::OutputStream).
#pragma once

#include "tovik/metadata.h"
#include "tovik/options.h"
#include "tovik/src/write/writer.h"
#include "tovik/status.h"
#include "zarnel/vector.h"
