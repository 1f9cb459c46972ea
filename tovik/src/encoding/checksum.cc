#include "tovik/src/encoding/checksum.h"

#include <xxhash.h>

namespace tovik {

uint64_t checksum_xxh3_64(const void* data, size_t size) { return XXH3_64bits(data, size); }

}  // namespace tovik
