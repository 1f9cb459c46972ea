/*
 * Handles per-type metadata and string slots: fixed widths by type, the list of assigned type
 * codes, the size of a StringData block, a vectorised check that long slots stay inside their
 * arena, ordering of two slots, and building a slot from bytes. A slot is four 32-bit lanes. Lane
 * 0 holds the length; a short value keeps its bytes in the slot, while a long one keeps a
 * big-endian four-byte prefix in lane 1 and its arena offset in lane 3.
 */
#include "zarnel/vector.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace {

// Indexed by type - 1. Types not listed here, such as BOOL and the string types, stay at width 0.
constexpr std::array<uint8_t, kMaxZarnelType> kWidths = [] {
  std::array<uint8_t, kMaxZarnelType> w{};
  for (uint32_t t : {INT8, UINT8}) w[t - 1] = 1;
  for (uint32_t t : {INT16, UINT16}) w[t - 1] = 2;
  for (uint32_t t : {INT32, FLOAT32, INT32_T30, INT32_T41, UINT32}) w[t - 1] = 4;
  for (uint32_t t : {INT64, INT64_T5, FLOAT64, INT64_T40, INT64_T42, UINT64}) w[t - 1] = 8;
  for (uint32_t t : {INTERVAL, INT128_T103}) w[t - 1] = 16;
  return w;
}();

// A linear scan over this list decides whether a type code is assigned.
constexpr uint32_t kAssigned[] = {INT8,       INT16,     INT32,      INT64,     INT64_T5,  FLOAT32,      FLOAT64,
                                  INT32_T30,  INT64_T40, INT32_T41,  INT64_T42, INTERVAL,  BOOL,         VARCHAR,
                                  STRING_T63, VARBINARY, STRING_T65, ARRAY,     NULL_T101, FIXED2N_T102, INT128_T103,
                                  UINT8,      UINT16,    UINT32,     UINT64};

// The first min(length, 4) bytes, most significant first; a long slot keeps
// exactly this in lane 1.
uint32_t sort_key(const StringSlot& s) {
  if (!s.is_inline()) return s.prefix();
  const uint8_t* b = s.inline_bytes();
  // Short inline values are padded with zero bytes, so "ab" gives 0x61620000.
  uint32_t n = s.length() < 4 ? s.length() : 4;
  uint32_t key = 0;
  for (uint32_t i = 0; i < 4; ++i) key = (key << 8) | (i < n ? b[i] : 0u);
  return key;
}

}  // namespace

bool is_assigned_type(uint32_t t) {
  for (uint32_t a : kAssigned)
    if (a == t) return true;
  return false;
}

uint32_t fixed_item_width(uint32_t type) {
  // Codes 0 and those above kMaxZarnelType would fall outside kWidths, so they give 0.
  if (type == 0 || type > kMaxZarnelType) return 0;
  return kWidths[type - 1];
}

uint64_t string_data_block_size(uint64_t slots, uint64_t arena) {
  // An empty block still reserves one slot, matching the builder's slot_room.
  uint64_t n = slots == 0 ? 1 : slots;
  uint64_t bytes;
  // Any overflow returns 0, which callers read as an impossible size. For example, 3 slots and a
  // 27-byte arena give 48 + kStringDataHeader + 27.
  if (__builtin_mul_overflow(n, uint64_t{16}, &bytes)) return 0;
  if (__builtin_add_overflow(bytes, uint64_t{kStringDataHeader}, &bytes)) return 0;
  if (__builtin_add_overflow(bytes, arena, &bytes)) return 0;
  return bytes;
}

// Two slots per 256-bit register, length (word 0) plus offset (word 3)
// summed in 64 bits so that no sum wraps; one test at the end.
bool long_slots_within_arena(const StringSlot* slots, uint64_t count, uint64_t arena_used) {
  // No span reaches 2^33 bytes.
  if (arena_used >= (uint64_t{1} << 33)) return true;
  // Each 128-bit half of the register is one slot; its low qword holds lanes 0 and 1.
  const __m256i low_words = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i first_qwords = _mm256_setr_epi64x(-1, 0, -1, 0);
  const __m256i inline_max = _mm256_set1_epi64x(StringSlot::kInlineMax);
  // arena_used is below 2^33 here, so the signed 64-bit compare sees positive values on both
  // sides.
  const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(arena_used));
  __m256i bad = _mm256_setzero_si256();
  uint64_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const __m256i pair = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + j));
    const __m256i length = _mm256_and_si256(pair, low_words);                    // qwords 0 and 2
    // Shifting each qword right by 32 brings lane 3 into the low half of qword 1; the 8-byte shift
    // then moves it down to qword 0 of each slot.
    const __m256i offset = _mm256_bsrli_epi128(_mm256_srli_epi64(pair, 32), 8);  // qwords 0 and 2
    const __m256i long_slot = _mm256_cmpgt_epi64(length, inline_max);
    const __m256i past = _mm256_cmpgt_epi64(_mm256_add_epi64(length, offset), limit);
    // Qwords 1 and 3 hold leftover lanes, so they are masked out before they are collected.
    bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_and_si256(long_slot, past), first_qwords));
  }
  // testz is nonzero only when no slot set a bit in bad.
  bool fits = _mm256_testz_si256(bad, bad) != 0;
  for (; j < count; ++j) {
    const uint32_t length = slots[j].lane[0];
    // The tail adds in 64 bits for the same reason the vector loop does.
    fits &= length <= StringSlot::kInlineMax || uint64_t{slots[j].lane[3]} + length <= arena_used;
  }
  return fits;
}

int str_slot_compare(const StringSlot& a, const uint8_t* arena_a, const StringSlot& b, const uint8_t* arena_b) {
  // Keys are big-endian prefixes, so comparing them as integers orders values like memcmp on their
  // first four bytes.
  uint32_t ka = sort_key(a), kb = sort_key(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  uint32_t la = a.length(), lb = b.length();
  uint32_t common = la < lb ? la : lb;
  // Equal keys leave the rest undecided, so the common bytes are compared in full.
  if (common > 0) {
    int c = std::memcmp(a.payload(arena_a), b.payload(arena_b), common);
    if (c != 0) return c;
  }
  if (la == lb) return 0;
  // When one value is a prefix of the other, the shorter sorts first.
  return la < lb ? -1 : 1;
}

StringSlot make_string_slot(const uint8_t* bytes, uint32_t length, uint32_t arena_offset) {
  // Zero-initialised, so the unused lanes and the inline padding read as zero.
  StringSlot slot{};
  slot.lane[0] = length;
  if (length <= StringSlot::kInlineMax) {
    if (length > 0) std::memcpy(slot.inline_bytes(), bytes, length);
  } else {
    // Stored most significant first, so integer order on lane 1 matches byte order.
    slot.lane[1] = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    slot.lane[3] = arena_offset;
  }
  return slot;
}
