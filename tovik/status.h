// tovik::Status, what every call of the format library returns: a code
// (tovik::StatusCode, 0 for success) and, on failure, a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tovik/export.h"

// Every failure code, with its number and the name the Python layer publishes
// for it. StatusCode and status_code_name are both generated from this one
// list, so a code and its name cannot drift apart.
#define TOVIK_STATUS_CODES(X) \
  X(NotTovik, 1)              \
  X(Truncated, 2)             \
  X(UnsupportedVersion, 3)    \
  X(WrongEndianness, 4)       \
  X(UnknownChecksum, 5)       \
  X(ChecksumMismatch, 6)      \
  X(Malformed, 7)             \
  X(UnsupportedSection, 8)    \
  X(UnsupportedEncoding, 9)   \
  X(UnsupportedType, 10)      \
  X(OutOfMemory, 11)

namespace tovik {

enum class StatusCode : int32_t {
  Ok = 0,
#define TOVIK_STATUS_CODE_ENUMERATOR(name, value) name = value,
  TOVIK_STATUS_CODES(TOVIK_STATUS_CODE_ENUMERATOR)
#undef TOVIK_STATUS_CODE_ENUMERATOR
};

// The names the Python layer publishes for codes 1 to 11; null for 0 and for
// codes outside the list.
TOVIK_EXPORT const char* status_code_name(int32_t code);

struct [[nodiscard]] Status {
  int32_t code = 0;
  std::string message;

  Status() = default;
  Status(int32_t c, std::string m) : code(c), message(std::move(m)) {}
  Status(StatusCode c, std::string m) : code(static_cast<int32_t>(c)), message(std::move(m)) {}

  bool ok() const { return code == 0; }
  StatusCode status_code() const { return static_cast<StatusCode>(code); }
};

}  // namespace tovik
