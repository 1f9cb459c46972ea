/*
 * Writes a generic "unsupported version" message into a caller's buffer.
 */
#include "tovik/src/envelope.h"

#include <cstdio>

namespace tovik {

void migration_advice(uint16_t version, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  std::snprintf(buf, size, "unsupported version %u", version);
}

}  // namespace tovik
