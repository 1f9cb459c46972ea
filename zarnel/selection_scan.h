// Scans over a selection's codes that the writer and the reader run on every
// column: eight codes per AVX2 step (the build assumes AVX2), with a scalar
// tail.
#pragma once

#include <cstdint>

namespace zarnel {

// The largest of codes[0, rows); 0 when rows is 0. Reads exactly rows codes.
uint32_t max_code(const uint32_t* codes, uint64_t rows);

}  // namespace zarnel
