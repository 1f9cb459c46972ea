// The file-system side of whole-file input and output (tovik/file.h): the
// destination check that write_file and the writer's path output run first,
// and the loops and checks they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/file.h"
#include "tovik/src/status.h"

namespace tovik {

// Code 7 for an empty path ("cannot write to an empty path") and for a path
// that names an existing directory, device, FIFO or socket ("cannot write to
// '<path>': not a regular file (a directory)", and so on). The path is
// examined without following a final symbolic link: a link there is replaced
// by the rename like a regular file, never followed. A path that does not
// exist yet, or that cannot be examined, passes; creating the temporary file
// then reports what is wrong with it.
Status check_write_destination(const std::string& path);

// Writes all n bytes to fd, retrying on EINTR and continuing after a short
// write. Returns 0, or the errno of the failing call (taken before anything
// else can change it); a write that makes no progress without an error
// counts as EIO.
int write_all(int fd, const void* data, size_t n);

// A path holding a NUL byte would name a different file once handed to the
// system, so it is refused before anything is opened.
bool holds_nul(const std::string& path);

}  // namespace tovik
