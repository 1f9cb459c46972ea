// Scans over a selection's codes that the writer and the reader run on every
// column: eight codes per AVX2 step (the build assumes AVX2), with a scalar
// tail.
#pragma once

#include <cstdint>

namespace zarnel {

// The largest of codes[0, rows); 0 when rows is 0. Reads exactly rows codes.
uint32_t max_code(const uint32_t* codes, uint64_t rows);

// True when codes[i] == i for every i below rows (true for 0 rows). Scans
// whole blocks of 1,024 codes at a time, so a scrambled selection stops
// early.
bool is_identity_codes(const uint32_t* codes, uint32_t rows);

// True when every one of codes[0, rows) is 0 (true for 0 rows).
bool all_zero_codes(const uint32_t* codes, uint32_t rows);

// True when the first `rows` bits of the bitmap (bit i in byte i / 8, least
// significant first) are all set; bits past them are not read as set or not.
bool all_bits_set(const uint8_t* bitmap, uint32_t rows);

}  // namespace zarnel
