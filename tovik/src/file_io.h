// Whole-file input and output. write_file puts a finished image at a path so
// that the path holds either its old content or the complete new image:
// the bytes go to "<path>.tovik-partial" (created without following a
// symlink), which a rename then moves over the path. read_file loads a whole
// regular file into a byte vector, refusing one too small to be a file of the
// format. Failures are code 7 naming the step, the path and the system's
// error text, except a file that is too small (code 2).
//
// The rename of a write replaces whatever the path names, so a destination
// that is not a file (a directory, a device, a FIFO or a socket) or no path
// at all is refused before anything is created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/src/status.h"

namespace tovik {

// Code 7 for an empty path ("cannot write to an empty path") and for a path
// that names an existing directory, device, FIFO or socket ("cannot write to
// '<path>': not a regular file (a directory)", and so on). The path is
// examined without following a final symbolic link: a link there is replaced
// by the rename like a regular file, never followed. A path that does not
// exist yet, or that cannot be examined, passes; creating the temporary file
// then reports what is wrong with it.
TOVIK_EXPORT Status check_write_destination(const std::string& path);

// A failed write leaves no temporary file behind and the path untouched.
// The destination is checked first, as check_write_destination tells.
TOVIK_EXPORT Status write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// On success *out holds the file. A short read empties *out; any earlier
// failure leaves it as it was.
TOVIK_EXPORT Status read_file(const std::string& path, std::vector<uint8_t>* out);

// Writes all n bytes to fd, retrying on EINTR and continuing after a short
// write. Returns 0, or the errno of the failing call (taken before anything
// else can change it); a write that makes no progress without an error
// counts as EIO.
int write_all(int fd, const void* data, size_t n);

// A path holding a NUL byte would name a different file once handed to the
// system, so it is refused before anything is opened.
bool holds_nul(const std::string& path);

}  // namespace tovik
