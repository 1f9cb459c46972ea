// The byte stream a caller hands the writer for stream output.
#pragma once

#include <cstddef>

#include "tovik/src/status.h"

namespace tovik {

// A byte stream that an outside caller implements; the library defines none.
// The library calls only write(), the third entry of the virtual table (the
// destructor's two entries come first). write() must take every byte it is
// given or fail: a non-zero status is handed back to the library's caller
// unchanged and the bytes count as lost; code 0 means all were taken.
class TOVIK_EXPORT OutputStream {
 public:
  virtual ~OutputStream();
  virtual Status write(const void* data, size_t len) = 0;
};

}  // namespace tovik
