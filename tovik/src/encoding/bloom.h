// Split-block bloom filters over string values.
//
// A string column chunk may carry one filter (an index section) so that a
// reader can rule a row group out for an equality predicate without reading
// its data. The filter is the split-block layout of Apache Parquet: blocks of
// 256 bits, eight 32-bit words per block, one bit set per word, chosen by the
// eight standard salts, over XXH64 (seed 0) hashes of the values' bytes.
//
// Section layout, little-endian, stored PLAIN and never compressed:
//
//   offset  width       field
//        0      8       block count (readers use its low 32 bits; not 0)
//        8  32 * blocks  blocks, eight u32 words each
//
// The section is exactly 8 + 32 * (low 32 bits of the block count) bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

inline constexpr size_t kBloomHeaderBytes = 8;
inline constexpr size_t kBloomBlockBytes = 32;
inline constexpr uint32_t kBloomWordsPerBlock = 8;
// The target rate used when a caller's rate is not inside (0, 1).
inline constexpr double kBloomDefaultRate = 0.05;

// *out = XXH64 (seed 0) of [value, value + length). A null value with length
// 0 hashes the empty input. False, with *out untouched, for a null value with
// a non-zero length.
bool bloom_hash_value(const void* value, uint32_t length, uint64_t* out);

// Bits per distinct value for a target false-positive rate: the builder's
// table, interpolated in ln(rate). A rate outside (0, 1), NaN included, is
// taken as kBloomDefaultRate.
double bloom_bits_per_value(double rate);

// Builds the filter section of a string vector into *out (replacing it) and
// returns true. Every stored value, slots 0 to data_length - 1, is added
// whatever the selection and validity say; the filter is sized from the number
// of distinct hashes. Returns false, with *out untouched, when the vector gets
// no filter: no values, not a string type, no string block, or elided
// payloads.
//
// The vector must have passed the writer's vector checks: data_length at most
// the block's slot count, and every long slot inside the arena. Throws
// std::runtime_error("DovrinSet probe exhausted table capacity") if the
// distinct-hash set ever runs out of probe room (its growth rule keeps it from
// doing so), and std::bad_alloc.
bool bloom_build(const ZarnelVector& vector, double false_positive_rate, std::vector<uint8_t>* out);

// Probes a filter section for a value: *maybe = false means the value is
// certainly absent, true that it may be present. Checks, in this order, all
// code 7: the header is present, the block count's low 32 bits are not 0,
// the length equals 8 + 32 * that count (so no block read passes the end),
// and the value pointer is not null unless its length is 0. *maybe is written
// only on success; it must not be null.
Status bloom_probe(const uint8_t* filter, uint64_t filter_length, const void* value, uint32_t value_length,
                   bool* maybe);

}  // namespace tovik
