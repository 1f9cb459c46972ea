/*
 * Builds the library's failure statuses. The printf-style builders format into a stack buffer of
 * the size each one names and keep the text up to its first NUL, so longer output is cut bytewise.
 * The I/O builders print the path with NUL bytes escaped, followed by the system's error text,
 * always with code Malformed. status_code_name expands TOVIK_STATUS_CODES into one switch case per
 * code.
 */
#include "tovik/src/status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tovik {

namespace {

template <size_t N>
Status vformat(int32_t code, const char* fmt, va_list args) {
  char buffer[N];
  int n = std::vsnprintf(buffer, N, fmt, args);
  // A failed vsnprintf leaves the buffer's contents unspecified, so the message is made empty
  // instead.
  if (n < 0) buffer[0] = '\0';
  return Status(code, std::string(buffer));  // up to the first NUL
}

}  // namespace

const char* status_code_name(int32_t code) {
  switch (code) {
#define TOVIK_STATUS_CODE_NAME(name, value) \
  case value: return #name;
    // Codes outside the list, 0 among them, fall to the default and give nullptr.
    TOVIK_STATUS_CODES(TOVIK_STATUS_CODE_NAME)
#undef TOVIK_STATUS_CODE_NAME
    default: return nullptr;
  }
}

Status format_status(StatusCode code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Status s = vformat<kFormatBuffer>(static_cast<int32_t>(code), fmt, args);
  va_end(args);
  return s;
}

Status format_writer_status(StatusCode code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Status s = vformat<kWriterFormatBuffer>(static_cast<int32_t>(code), fmt, args);
  va_end(args);
  return s;
}

Status malformed_status(const char* message) {
  return Status(StatusCode::Malformed, std::string(message ? message : ""));
}

std::string shown_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Status io_status_errno(const char* what, const std::string& path, int err) {
  // A caller that captured no errno still gets a real system text.
  if (err == 0) err = EIO;
  char text[256];
  // This is the GNU form of strerror_r: the returned pointer may be a static string rather than
  // text, so reason is printed, not text.
  const char* reason = strerror_r(err, text, sizeof text);
  const std::string shown = shown_path(path);
  char buffer[kWriterFormatBuffer];
  std::snprintf(buffer, sizeof buffer, "%s '%s': %s", what, shown.c_str(), reason);
  return Status(StatusCode::Malformed, std::string(buffer));
}

Status io_status(const char* what, const std::string& path) {
  // errno is copied before shown_path allocates, since that could change it.
  int err = errno;
  return io_status_errno(what, path, err);
}

Status decoder_status(const char* fmt, ...) {
  char buffer[kDecoderFormatBuffer];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  return malformed_status(buffer);
}

}  // namespace tovik
