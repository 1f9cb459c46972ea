// tovik::Status: the outcome of every format-library operation, returned by
// value. Success is code 0 with an empty message; any other code carries the
// failure's text. The builders below fix the buffer sizes at which formatted
// messages are silently cut; literal messages are kept whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "tovik/src/export.h"

namespace tovik {

enum class StatusCode : int32_t {
  Ok = 0,
  NotTovik = 1,
  Truncated = 2,
  UnsupportedVersion = 3,
  WrongEndianness = 4,
  UnknownChecksum = 5,
  ChecksumMismatch = 6,
  Malformed = 7,
  UnsupportedSection = 8,
  UnsupportedEncoding = 9,
  UnsupportedType = 10,
  OutOfMemory = 11,
};

// The names the Python layer publishes for codes 1 to 11; null for 0 and for
// codes outside the table.
const char* status_code_name(int32_t code);

struct [[nodiscard]] Status {
  int32_t code = 0;
  std::string message;

  Status() = default;
  Status(int32_t c, std::string m) : code(c), message(std::move(m)) {}
  Status(StatusCode c, std::string m) : code(static_cast<int32_t>(c)), message(std::move(m)) {}

  bool ok() const { return code == 0; }
  StatusCode status_code() const { return static_cast<StatusCode>(code); }
};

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

}  // namespace tovik
