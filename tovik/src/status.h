// The builders of tovik::Status (tovik/status.h) that the library's rooms
// use: success is code 0 with an empty message; any other code carries the
// failure's text. The builders below fix the buffer sizes at which formatted
// messages are silently cut; literal messages are kept whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tovik/status.h"

namespace tovik {

// Returns the status of expr from the enclosing function when it failed.
// expr is evaluated exactly once.
#define TOVIK_RETURN_IF_ERROR(expr)                \
  do {                                             \
    ::tovik::Status tovik_status_ = (expr);        \
    if (!tovik_status_.ok()) return tovik_status_; \
  } while (0)

// Buffer sizes, terminating NUL included.
inline constexpr size_t kFormatBuffer = 640;         // format_status
inline constexpr size_t kWriterFormatBuffer = 512;   // format_writer_status, io_status
inline constexpr size_t kDecoderFormatBuffer = 192;  // section decoders
inline constexpr size_t kAdviceBuffer = 448;         // unsupported_version_status

// printf-style builders. The format must be a literal of the library: a text
// taken from file bytes is only ever passed as a "%s" argument.
Status format_status(StatusCode code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
Status format_writer_status(StatusCode code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Code 7 with the text copied whole.
Status malformed_status(const char* message);

// Code 7, "%s '%s': %s" with what, the path and strerror(errno); the path
// is shown whole, each NUL byte in it written as a backslash and "0". Read errno
// before anything else may change it: call this directly after the failure.
Status io_status(const char* what, const std::string& path);
// The same with an errno captured by the caller; 0 is reported as EIO.
Status io_status_errno(const char* what, const std::string& path, int err);
// A path as messages show it: whole, each NUL byte written as a backslash and
// "0", so that a refused path never reads as another file.
std::string shown_path(const std::string& path);

// Helper for decoders: snprintf into a 192-byte buffer, then malformed_status.
Status decoder_status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether a call failed for memory (code 11): the failures that are tried
// once more after the memory kept between calls went back.
inline bool ran_out_of_memory(const Status& s) { return s.status_code() == StatusCode::OutOfMemory; }

}  // namespace tovik
