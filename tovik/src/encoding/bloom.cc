#include "tovik/src/encoding/bloom.h"

#include <immintrin.h>
#include "zarnel/xxh3.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <utility>

#include "tovik/src/bytes.h"
#include "zarnel/hash.h"

namespace tovik {
namespace {

// The salts of the Parquet split-block bloom filter, in their specified order.
// Word i of a block gets bit (low32(h) * kSalts[i]) >> 27.
alignas(32) constexpr uint32_t kSalts[kBloomWordsPerBlock] = {
    0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du, 0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u,
};

// The builder's table: bits per distinct value at a target false-positive
// rate, ascending in rate.
struct RatePoint {
  double rate;
  double bits;
};
constexpr RatePoint kRateTable[] = {
    {0.001, 17.4}, {0.005, 12.9}, {0.01, 10.7}, {0.02, 9.0}, {0.05, 7.3}, {0.1, 6.1}, {0.25, 4.5},
};

// The block of a hash: (blocks * (h >> 32)) >> 32. Both factors are below
// 2^32, so the 64-bit product cannot overflow, and the result is below blocks.
inline uint64_t block_of(uint64_t hash, uint32_t blocks) {
  return (static_cast<uint64_t>(blocks) * (hash >> 32)) >> 32;
}

// The eight one-bit word masks of a hash, one per lane.
inline __m256i block_mask(uint64_t hash) {
  const __m256i salts = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSalts));
  const __m256i key = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(hash)));
  const __m256i bit = _mm256_srli_epi32(_mm256_mullo_epi32(key, salts), 27);
  return _mm256_sllv_epi32(_mm256_set1_epi32(1), bit);
}

inline void block_insert(uint8_t* blocks, uint32_t block_count, uint64_t hash) {
  uint8_t* block = blocks + block_of(hash, block_count) * kBloomBlockBytes;
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(block), _mm256_or_si256(words, block_mask(hash)));
}

inline bool block_contains(const uint8_t* blocks, uint32_t block_count, uint64_t hash) {
  const uint8_t* block = blocks + block_of(hash, block_count) * kBloomBlockBytes;
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  // testc: every bit of the mask is set in the words.
  return _mm256_testc_si256(words, block_mask(hash)) != 0;
}

inline const uint8_t* slot_bytes(const StringSlot& slot, const uint8_t* arena) {
  return slot.is_inline() ? slot.inline_bytes() : arena + slot.offset();
}

// The distinct hashes of slots [0, n), in first-seen order. The set starts at
// the next power of two at or above n (at least 16) and doubles, re-placing
// every kept hash, whenever it is 80% full before a lookup, so a probe always
// meets an empty slot well before it could exhaust the table.
std::vector<uint64_t> distinct_hashes(const StringData& strings, uint32_t n) {
  const uint64_t min_capacity = DovrinSet::kGroupWidth;
  uint64_t capacity = std::max(min_capacity, std::bit_ceil(static_cast<uint64_t>(n)));
  DovrinSet set(capacity);
  uint64_t grow_at = static_cast<uint64_t>(0.8 * static_cast<double>(capacity));
  std::vector<uint64_t> kept;
  const uint8_t* const arena = strings.arena;
  for (uint32_t i = 0; i < n; ++i) {
    if (kept.size() >= grow_at) {
      capacity *= 2;
      DovrinSet larger(capacity);
      for (const uint64_t h : kept) larger.insert(h);
      set = std::move(larger);
      grow_at = static_cast<uint64_t>(0.8 * static_cast<double>(capacity));
    }
    // One copy of the slot: its length decides both where the bytes are and
    // how many are hashed, so both must come from the same read.
    const StringSlot slot = strings.slots[i];
    const uint64_t hash = XXH64(slot_bytes(slot, arena), slot.length(), 0);
    if (set.insert(hash)) kept.push_back(hash);
  }
  return kept;
}

}  // namespace

bool bloom_hash_value(const void* value, uint32_t length, uint64_t* out) {
  if (value == nullptr && length != 0) return false;
  static constexpr uint8_t kEmpty = 0;
  *out = XXH64(value != nullptr ? value : &kEmpty, length, 0);
  return true;
}

double bloom_bits_per_value(double rate) {
  // Written as a negated range test so that NaN fails it too.
  if (!(rate > 0.0 && rate < 1.0)) rate = kBloomDefaultRate;
  constexpr size_t kPoints = std::size(kRateTable);
  if (rate <= kRateTable[0].rate) return kRateTable[0].bits;
  if (rate >= kRateTable[kPoints - 1].rate) return kRateTable[kPoints - 1].bits;
  size_t hi = 1;
  while (kRateTable[hi].rate < rate) ++hi;
  const RatePoint& lo_point = kRateTable[hi - 1];
  const RatePoint& hi_point = kRateTable[hi];
  const double t = (std::log(rate) - std::log(lo_point.rate)) / (std::log(hi_point.rate) - std::log(lo_point.rate));
  return lo_point.bits + t * (hi_point.bits - lo_point.bits);
}

bool bloom_build(const ZarnelVector& vector, double false_positive_rate, std::vector<uint8_t>* out) {
  if (vector.data_length == 0 || !is_string_type(vector.type) || vector.data == nullptr) return false;
  const StringData& strings = *static_cast<const StringData*>(vector.data);
  if (strings.payloads_elided != 0) return false;

  const std::vector<uint64_t> hashes = distinct_hashes(strings, vector.data_length);
  // At most 2^32 - 1 distinct values at at most 17.4 bits each: the block
  // count stays far below 2^32.
  const double bits = static_cast<double>(hashes.size()) * bloom_bits_per_value(false_positive_rate);
  uint32_t blocks = static_cast<uint32_t>(std::ceil(bits / 256.0));
  if (blocks == 0) blocks = 1;

  // Built aside so that *out changes only once the section is complete.
  std::vector<uint8_t> section(kBloomHeaderBytes + static_cast<uint64_t>(blocks) * kBloomBlockBytes, 0);
  store_u64(section.data(), blocks);
  uint8_t* body = section.data() + kBloomHeaderBytes;
  for (const uint64_t h : hashes) block_insert(body, blocks, h);
  *out = std::move(section);
  return true;
}

Status bloom_probe(const uint8_t* filter, uint64_t filter_length, const void* value, uint32_t value_length,
                   bool* maybe) {
  if (filter_length < kBloomHeaderBytes) return malformed_status("bloom filter is too small to hold its header");
  // Read the count once; only this copy is checked and used.
  const uint32_t blocks = static_cast<uint32_t>(load_u64(filter));
  if (blocks == 0) return malformed_status("bloom filter declares zero blocks, so it has no bitset to probe");
  if (filter_length != static_cast<uint64_t>(blocks) * kBloomBlockBytes + kBloomHeaderBytes) {
    return malformed_status("bloom filter length disagrees with its declared block count");
  }
  uint64_t hash = 0;
  if (!bloom_hash_value(value, value_length, &hash)) return malformed_status("bloom probe: value bytes are null");
  *maybe = block_contains(filter + kBloomHeaderBytes, blocks, hash);
  return Status();
}

}  // namespace tovik
