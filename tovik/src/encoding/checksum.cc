#include "tovik/src/encoding/checksum.h"

#include "zarnel/xxh3.h"

namespace tovik {

uint64_t checksum_xxh3_64(const void* data, size_t size) { return XXH3_64bits(data, size); }

}  // namespace tovik
