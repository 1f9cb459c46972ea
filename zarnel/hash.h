// The compute library's one 64-bit mix, its array forms, and DovrinSet, the
// open-addressing set of 64-bit hashes probed sixteen control bytes at a time.
//
// The mix feeds the row hashes that version-3 files store in their sketches,
// so its output is part of the file format: never change it.
#pragma once

#include <immintrin.h>
#include <cstddef>

#include <cstdint>
#include <vector>

#include "zarnel/export.h"

namespace zarnel {

inline constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;

// The scalar mix, reference for the vector paths: t = x * golden + 1
// (wrapping), then t ^ (t >> 32).
constexpr uint64_t mix64(uint64_t x) {
  const uint64_t t = x * kGoldenRatio64 + 1;
  return t ^ (t >> 32);
}

}  // namespace zarnel

// dst[i] = mix(src[i]) for i < n. dst may be src itself (any other overlap is
// not supported). src need not be 8-byte aligned (a column's data may stand
// at any address); dst must be. Does nothing when a pointer is null or n is 0.
ZARNEL_EXPORT void simd_hash_i64(const uint64_t* src, uint64_t* dst, size_t n);
// Writes mix(src[i]) for the i < n whose hash lies below `bound`, in order,
// to out (room for n), and returns how many it wrote. The hashes that fail
// the test are never stored.
ZARNEL_EXPORT size_t simd_hash_i64_below(const uint64_t* src, size_t n, uint64_t bound, uint64_t* out);
// acc[i] = mix(acc[i] ^ h[i]) for i < n. Does nothing when a pointer is null
// or n is 0.
ZARNEL_EXPORT void simd_mix_hash(uint64_t* acc, const uint64_t* h, size_t n);

// The outcome of one probe. probe_length counts the slots examined: the
// group distance plus the position within the group plus 1.
struct DovrinProbe {
  uint64_t slot = 0;  // where the hash is, or the empty slot where it would go
  bool found = false;
  uint64_t probe_length = 0;
};

// A set of 64-bit hashes; membership is decided on the hash alone.
//
// Invariants, kept by the constructor and insert (change the fields through
// nothing else): capacity is 0 or a power of two; control has capacity + 15
// bytes, keys capacity entries. Control byte j describes slot j % capacity:
// kEmpty, or the tag (top seven bits) of the hash stored there. The bytes past
// the last slot repeat the first ones, so sixteen bytes read from any slot
// describe sixteen consecutive slots, wrapping at the end of the table.
//
// A set may be probed by several threads at once while nobody inserts.
struct ZARNEL_CXX_EXPORT DovrinSet {
  uint64_t capacity = 0;
  std::vector<uint8_t> control;
  std::vector<uint64_t> keys;

  static constexpr uint8_t kEmpty = 0x80;
  static constexpr uint64_t kGroupWidth = 16;

  static constexpr uint8_t tag_of(uint64_t hash) { return static_cast<uint8_t>(hash >> 57); }

  // A set of capacity 0: every probe throws.
  DovrinSet() = default;
  // An empty set of `capacity` slots. Throws std::invalid_argument when the
  // capacity is not 0 or a power of two.
  explicit DovrinSet(uint64_t capacity);

  // Looks the hash up from its home slot (hash & (capacity - 1)), group by
  // group, trying tag matches only before the first empty slot of a group.
  // Throws std::runtime_error("DovrinSet probe exhausted table capacity")
  // when the probe length would reach the capacity, hit or miss, and at once
  // when the capacity is 0. Never changes the set.
  static DovrinProbe probe(const DovrinSet& set, uint64_t hash);

  // Adds the hash; true when it was not yet a member. Throws as probe does,
  // leaving the set unchanged.
  bool insert(uint64_t hash);

  // True when the hash is a member. Throws as probe does.
  bool contains(uint64_t hash) const { return probe(*this, hash).found; }

 private:
  [[noreturn]] static void throw_exhausted();
};

// Inline, so that a loop of probes (set membership) keeps the set's fields in
// registers and drops what it does not use of the answer.
[[gnu::always_inline]] inline DovrinProbe DovrinSet::probe(const DovrinSet& set, uint64_t hash) {
  const uint64_t capacity = set.capacity;
  const uint64_t mask = capacity - 1;
  const uint8_t* control = set.control.data();
  const uint64_t* keys = set.keys.data();
  const __m128i tag = _mm_set1_epi8(static_cast<char>(tag_of(hash)));
  const __m128i empty_byte = _mm_set1_epi8(static_cast<char>(kEmpty));

  uint64_t position = hash & mask;
  for (uint64_t distance = 0; distance < capacity; distance += kGroupWidth) {
    const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(control + position));
    const uint32_t empties = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, empty_byte)));
    const uint32_t empty = empties != 0 ? static_cast<uint32_t>(__builtin_ctz(empties)) : 16;
    // An inserted hash sits before the first empty slot of its probe
    // sequence, so tag matches past that slot are never tried.
    uint32_t matches = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, tag))) & ((1u << empty) - 1);
    // The usual group: at most one tag match, and an empty slot or a hit.
    // Its answer is formed by selects, so that a caller that needs only the
    // found flag takes no branch that depends on membership.
    const uint32_t first = static_cast<uint32_t>(__builtin_ctz(matches | (1u << 16)));
    const uint64_t first_slot = (position + first) & mask;
    const bool hit = (first < 16) & (keys[first_slot] == hash);
    const bool usual = ((matches & (matches - 1)) == 0) & ((empty < 16) | hit);
    if (usual) [[likely]] {
      const uint64_t length = distance + (hit ? first : empty) + 1;
      if (length >= capacity) throw_exhausted();
      return {hit ? first_slot : (position + empty) & mask, hit, length};
    }
    DovrinProbe result;
    for (; matches != 0; matches &= matches - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctz(matches));
      const uint64_t slot = (position + i) & mask;
      if (keys[slot] == hash) {
        result = {slot, true, distance + i + 1};
        break;
      }
    }
    if (!result.found && empty < 16) result = {(position + empty) & mask, false, distance + empty + 1};
    if (result.probe_length != 0) {
      // A probe as long as the table is reported as exhaustion, hit or miss.
      if (result.probe_length >= capacity) throw_exhausted();
      return result;
    }
    position = (position + kGroupWidth) & mask;
  }
  throw_exhausted();
}
