// What every reader entry point runs around its body, shared by the
// whole-file entry points (reader.cc) and the ranged ones (ranged.cc) and
// by nothing outside the reader.
#pragma once

#include <new>

#include "tovik/src/status.h"
#include "zarnel/kept_memory.h"

namespace tovik {

class FileReader;

// Code 7 naming `operation` when the reader was never opened (or holds no
// state for its version); success otherwise. Defined beside the entry points
// in reader.cc.
Status require_opened(const FileReader& reader, const char* operation);

// Runs one entry point's body. A file may declare, consistently, more rows
// than memory holds; the allocation failure that follows (a shared selection
// table, a container) is the caller's to hear about as code 11, never an
// exception out of the library. A read writes its output only once it has
// succeeded, so one that ran out of memory while memory was kept between
// calls runs once more after all of it went back (zarnel/kept_memory.h).
template <typename Body>
Status out_of_memory_as_status(const char* operation, Body&& body) {
  try {
    return zarnel::run_or_release(body, ran_out_of_memory);
  } catch (const std::bad_alloc&) {
    return format_status(StatusCode::OutOfMemory, "%s: out of memory", operation);
  }
}

}  // namespace tovik
