// The checksum of every stored run of bytes: the footer, each directory
// block and each section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovik/src/status.h"

namespace tovik {

// XXH3-64 (default secret, no seed) of [data, data + size).
TOVIK_EXPORT uint64_t checksum_xxh3_64(const void* data, size_t size);

}  // namespace tovik
