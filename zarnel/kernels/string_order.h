// The one string order and equality that every string predicate loop
// follows, and the row walk those loops share. Internal to the string kernels.
//
// Order (only the sign is meaningful), row on the left, the other string on
// the right:
//   - first the prefix keys as unsigned 32-bit numbers: a long slot's lane 1
//     as stored (never rebuilt from the arena); a short slot's first
//     min(length, 4) bytes big-endian with zeros in the missing low places
//     (0 when empty);
//   - on a tie, the bytes of the common length, unsigned;
//   - then the shorter string first.
// Equality: the head words (slot bytes 0-7: length and prefix) equal, then
// the tail words (bytes 8-15) of a short string or the payloads of a long
// one. EQ and NE never go through the order.
//
// Almost every pair is settled by one 32-bit key comparison; payload bytes
// are touched only on a key tie with a common length above 4, and a short
// string's bytes past its length are read only by the equality, which needs
// them zero as every slot producer writes them.
//
// A long slot whose payload is elided (offset 0xFFFFFFFF) is refused with
// ElidedPayload the moment its bytes would be needed; nothing is read past
// an arena. The kernels refuse such vectors up front (has_elided_payloads),
// so that the refusal does not hang on which rows reach which bytes; the
// order's own refusal guards the row bodies called on their own.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "zarnel/kernels/physical.h"
#include "zarnel/vector.h"

namespace zarnel {

// What the order and the equality throw when they need an elided payload;
// each kernel rethrows it under its own name.
class ElidedPayload : public std::invalid_argument {
 public:
  ElidedPayload() : std::invalid_argument("string payloads are elided") {}
};

[[noreturn]] void throw_elided_payload();

// Slot bytes 0-7 (length and first four bytes or prefix key) and 8-15.
inline uint64_t slot_head(const StringSlot& s) { return load_value<uint64_t>(&s, 0); }
inline uint64_t slot_tail(const StringSlot& s) { return load_value<uint64_t>(&s, 1); }

// Both halves are always read (a short slot's lane 3 is inline bytes) and
// joined without a branch: short and long slots interleave at random.
inline bool is_elided_slot(const StringSlot& s) {
  return (s.lane[0] > StringSlot::kInlineMax) & (s.lane[3] == StringSlot::kElidedOffset);
}

// True when a string vector's payloads may not be read: its block is flagged
// payloads_elided, or one of its physical values is a long slot with the
// elided offset. Every value is looked at, null rows' and unreached ones'
// too, so a kernel that reads payloads can refuse before it allocates
// whatever its rows hold.
inline bool has_elided_payloads(const ZarnelVector& v) {
  const auto& block = *static_cast<const StringData*>(v.data);
  if (block.payloads_elided != 0) return true;
  // Two slots per 256-bit step, one in each 128-bit half, without a branch:
  // a refusal is rare, and the pass must cost little beside the kernel's
  // own. Lane 0 of a half is the length (long when max(length, 13) is
  // itself); lane 3 the offset, whose test is shifted down onto lane 0.
  const StringSlot* slots = block.slots;
  const uint32_t d = v.data_length;
  const __m256i min_long = _mm256_set1_epi32(StringSlot::kInlineMax + 1);
  const __m256i no_offset = _mm256_set1_epi32(static_cast<int32_t>(StringSlot::kElidedOffset));
  __m256i found = _mm256_setzero_si256();
  uint32_t p = 0;
  for (; p + 2 <= d; p += 2) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + p));
    const __m256i is_long = _mm256_cmpeq_epi32(_mm256_max_epu32(x, min_long), x);
    const __m256i elided = _mm256_srli_si256(_mm256_cmpeq_epi32(x, no_offset), 12);
    found = _mm256_or_si256(found, _mm256_and_si256(is_long, elided));
  }
  bool any = _mm256_testz_si256(found, found) == 0;
  if (p < d) any |= is_elided_slot(slots[p]);
  return any;
}

// The prefix key: the short string's bytes read big-endian and masked to
// the bytes it has, or a long slot's lane 1. The masks come from a table
// indexed by the length clamped to 13, so that short and long slots (which
// interleave unpredictably on real data) take no branch.
struct PrefixKeyMasks {
  uint32_t short_bytes[StringSlot::kInlineMax + 2];  // applied to the byte-swapped lane
  uint32_t long_lane[StringSlot::kInlineMax + 2];    // applied to the lane as stored
};
inline constexpr PrefixKeyMasks kPrefixKeyMasks = [] {
  PrefixKeyMasks m{};
  for (uint32_t length = 0; length <= StringSlot::kInlineMax; ++length) {
    const uint32_t present = length < 4 ? length : 4;
    m.short_bytes[length] = static_cast<uint32_t>(~uint64_t{0} << (32 - 8 * present));
  }
  m.long_lane[StringSlot::kInlineMax + 1] = ~uint32_t{0};
  return m;
}();

inline uint32_t str_prefix_key(const StringSlot& s) {
  const uint32_t length = s.lane[0];
  const uint32_t index = length < StringSlot::kInlineMax + 1 ? length : StringSlot::kInlineMax + 1;
  const uint32_t lane = s.lane[1];
  return (__builtin_bswap32(lane) & kPrefixKeyMasks.short_bytes[index]) | (lane & kPrefixKeyMasks.long_lane[index]);
}

// The order of two strings whose prefix keys tie (the keys already cover the
// first min(common, 4) bytes): their bytes over the common length, unsigned,
// then the shorter first. Bytes 4 to 11 of either string are
// one unaligned word (a short slot's tail, or bytes of a long payload, which
// has at least 13), compared big-endian under a mask of the common bytes, so
// that most ties need no memcmp; bytes 12 and on go to memcmp.
// One side of a tie: a string's length, payload, elided mark and bytes 4 to
// 11 as a big-endian word (not read when elided).
struct TieSide {
  uint32_t length;
  bool elided;
  const uint8_t* payload;
  uint64_t word;

  TieSide(const StringSlot& s, const uint8_t* arena)
      : length(s.lane[0]), elided(is_elided_slot(s)), payload(s.payload(arena)), word(0) {
    if (!elided) word = __builtin_bswap64(load_value<uint64_t>(payload + 4, 0));
  }
};

inline int str_order_after_tie(const TieSide& a, const TieSide& b) {
  const uint32_t common = a.length < b.length ? a.length : b.length;
  if (common > 4) {
    if (a.elided | b.elided) throw_elided_payload();
    const uint32_t word_end = common < 12 ? common : 12;
    const uint64_t mask = ~uint64_t{0} << (8 * (12 - word_end));
    const uint64_t wa = a.word & mask;
    const uint64_t wb = b.word & mask;
    if (wa != wb) return wa < wb ? -1 : 1;
    if (common > 12) {
      const int c = std::memcmp(a.payload + 12, b.payload + 12, common - 12);
      if (c != 0) return c;
    }
  }
  return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

inline int str_order_after_tie(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b,
                               const uint8_t* arena_b) {
  return str_order_after_tie(TieSide(a, arena_a), TieSide(b, arena_b));
}

// The three-way order.
inline int str_order(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b) {
  const uint32_t ka = str_prefix_key(a);
  const uint32_t kb = str_prefix_key(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  return str_order_after_tie(a, arena_a, b, arena_b);
}

// Payload equality of two long slots of equal length and key.
bool str_payload_equal(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b);

// The second half of the equality, for slots whose head words are equal (so
// only a's length is read): the tail words of a short string, the payloads
// of a long one.
inline bool str_slot_tail_equal(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b,
                                const uint8_t* arena_b) {
  if (a.lane[0] <= StringSlot::kInlineMax) return slot_tail(a) == slot_tail(b);
  return str_payload_equal(a, arena_a, b, arena_b);
}

inline bool str_equal(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b) {
  return slot_head(a) == slot_head(b) && str_slot_tail_equal(a, arena_a, b, arena_b);
}

// A string held fixed across a loop (a scalar, a bound), with its key and
// head word formed once.
struct FixedString {
  const StringSlot* slot;
  const uint8_t* arena;
  uint32_t key;
  uint64_t head;
  TieSide tie;

  FixedString(const StringSlot* s, const uint8_t* a)
      : slot(s), arena(a), key(str_prefix_key(*s)), head(slot_head(*s)), tie(*s, a) {}
};

// row Cmp fixed, Cmp one of the ordered functors of predicate.h (CmpGt ..
// CmpLe), applied to the keys when they differ and to the three-way result
// against 0 when they tie.
template <class Cmp>
inline bool str_ordered(const StringSlot& row, const uint8_t* arena, const FixedString& q) {
  const uint32_t k = str_prefix_key(row);
  if (k != q.key) [[likely]]
    return Cmp{}(k, q.key);
  return Cmp{}(str_order_after_tie(TieSide(row, arena), q.tie), 0);
}

template <class Cmp>
inline bool str_ordered(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b) {
  const uint32_t ka = str_prefix_key(a);
  const uint32_t kb = str_prefix_key(b);
  if (ka != kb) [[likely]]
    return Cmp{}(ka, kb);
  return Cmp{}(str_order_after_tie(a, arena_a, b, arena_b), 0);
}

inline bool str_equal(const StringSlot& row, const uint8_t* arena, const FixedString& q) {
  return slot_head(row) == q.head && str_slot_tail_equal(row, arena, *q.slot, q.arena);
}

// ---------------------------------------------------------------------------
// The row walk by 64-row validity words.
//
// Without validity: every whole output byte is built from its eight rows and
// stored; then the rows of a last partial byte OR in their bits.
// With validity: a validity word without a valid row below n is skipped
// (none of its rows is tested, its output bytes are not written); in every
// other word each whole output byte is built from all eight rows, null ones
// included, ANDed with its validity byte and stored. Last, the rows of a
// partial output byte are tested one by one, null rows skipped unread.
// The last validity word is read through a stack copy of the bytes below
// ceil(n / 8), so no validity byte past the rows is read; bits past n never
// reach the output. `out` must arrive zeroed. n <= 2^31.

// Validity word w (rows 64w .. 64w + 63), the rows at and past n cleared.
inline uint64_t validity_word(const uint8_t* validity, uint32_t w, uint32_t n) {
  if (w < n / 64) return load_value<uint64_t>(validity, w);
  uint64_t word = 0;
  const uint32_t bytes = (n + 7) / 8 - 8 * w;
  std::memcpy(&word, validity + 8 * uint64_t{w}, bytes);
  return word & ((uint64_t{1} << (n - 64 * w)) - 1);
}

template <class RowTest>
inline uint32_t pack_eight_rows(RowTest& test, uint32_t base) {
  uint32_t byte = 0;
#pragma GCC unroll 8
  for (uint32_t k = 0; k < 8; ++k) byte |= static_cast<uint32_t>(static_cast<bool>(test(base + k))) << k;
  return byte;
}

template <class RowTest>
void walk_rows_by_words(uint8_t* out, const uint8_t* validity, uint32_t n, RowTest&& test) {
  const uint32_t full = n / 8;
  if (validity == nullptr) {
    for (uint32_t j = 0; j < full; ++j) out[j] = static_cast<uint8_t>(pack_eight_rows(test, 8 * j));
  } else {
    const uint32_t words = (n + 63) / 64;
    for (uint32_t w = 0; w < words; ++w) {
      if (validity_word(validity, w, n) == 0) continue;
      const uint32_t end = 8 * w + 8 < full ? 8 * w + 8 : full;
      for (uint32_t j = 8 * w; j < end; ++j) {
        out[j] = static_cast<uint8_t>(pack_eight_rows(test, 8 * j) & validity[j]);
      }
    }
  }
  for (uint32_t r = full * 8; r < n; ++r) {
    if (validity != nullptr && !bit_at(validity, r)) continue;
    if (test(r)) out[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
}

}  // namespace zarnel
