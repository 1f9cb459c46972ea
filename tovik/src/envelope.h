// The file envelope: head, tail, footer checksum, version probe and
// migration advice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovik {

// Writes the advice text for `version` into buf (cut to size - 1 bytes).
// Nothing is written when buf is null or size is 0.
void migration_advice(uint16_t version, char* buf, size_t size);

}  // namespace tovik
