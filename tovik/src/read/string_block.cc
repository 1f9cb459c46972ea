#include "tovik/src/read/string_block.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/read/decode.h"
#include "tovik/src/read/section.h"
#include "zarnel/huge_pages.h"

namespace tovik {

namespace chunk {

namespace {

using ull = unsigned long long;

// Buffers of decoded sections are rounded up to whole 64-bit words, so that
// word-wise readers stay inside them; every byte the decoder does not write
// is zeroed.
constexpr size_t kBufferAlignment = 8;

}  // namespace

void assemble_string_slots_scalar(const uint32_t* const lanes[4], uint64_t count, bool elide_long, StringSlot* out) {
  for (uint64_t j = 0; j < count; ++j) {
    StringSlot slot;
    slot.lane[0] = lanes[0][j];
    slot.lane[1] = lanes[1][j];
    slot.lane[2] = lanes[2][j];
    slot.lane[3] = elide_long && slot.lane[0] > StringSlot::kInlineMax ? StringSlot::kElidedOffset : lanes[3][j];
    std::memcpy(&out[j], &slot, sizeof slot);
  }
}

namespace {

// The 4 x 8 transpose of assemble_string_slots; with kCheckSpans it also
// tells whether every long slot (length above 12) lies inside `arena_used`
// bytes, tested on the lanes while they are in registers: length <= used
// and offset <= used - length, so that nothing wraps.
template <bool kCheckSpans>
bool assemble_slots(const uint32_t* const lanes[4], uint64_t count, bool elide_long, uint32_t arena_used,
                    StringSlot* out) {
  const __m256i longest_inline = _mm256_set1_epi32(StringSlot::kInlineMax + 1);
  const __m256i inline_max = _mm256_set1_epi32(StringSlot::kInlineMax);
  const __m256i used = _mm256_set1_epi32(static_cast<int>(arena_used));
  __m256i fits = _mm256_set1_epi32(-1);
  uint64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[0] + j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[1] + j));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[2] + j));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[3] + j));
    if (elide_long) {
      // Unsigned a >= 13: max(a, 13) == a. All ones is the elided offset.
      const __m256i long_slot = _mm256_cmpeq_epi32(_mm256_max_epu32(a, longest_inline), a);
      d = _mm256_or_si256(d, long_slot);
    }
    if constexpr (kCheckSpans) {
      // Unsigned x <= y: max(x, y) == y.
      const __m256i short_slot = _mm256_cmpeq_epi32(_mm256_max_epu32(a, inline_max), inline_max);
      const __m256i room = _mm256_sub_epi32(used, a);
      const __m256i inside = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(a, used), used),
                                              _mm256_cmpeq_epi32(_mm256_max_epu32(d, room), room));
      fits = _mm256_and_si256(fits, _mm256_or_si256(short_slot, inside));
    }
    // A 4 x 8 transpose: lanes of slots 0,1,4,5 and 2,3,6,7 first, then
    // whole slots, then the 128-bit halves put in slot order.
    const __m256i ab_lo = _mm256_unpacklo_epi32(a, b);  // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256i ab_hi = _mm256_unpackhi_epi32(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
    const __m256i cd_lo = _mm256_unpacklo_epi32(c, d);
    const __m256i cd_hi = _mm256_unpackhi_epi32(c, d);
    const __m256i s04 = _mm256_unpacklo_epi64(ab_lo, cd_lo);  // slot 0 | slot 4
    const __m256i s15 = _mm256_unpackhi_epi64(ab_lo, cd_lo);  // slot 1 | slot 5
    const __m256i s26 = _mm256_unpacklo_epi64(ab_hi, cd_hi);  // slot 2 | slot 6
    const __m256i s37 = _mm256_unpackhi_epi64(ab_hi, cd_hi);  // slot 3 | slot 7
    __m256i* dst = reinterpret_cast<__m256i*>(out + j);
    _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(s04, s15, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(s26, s37, 0x20));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(s04, s15, 0x31));
    _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(s26, s37, 0x31));
  }
  const uint32_t* const tail[4] = {lanes[0] + j, lanes[1] + j, lanes[2] + j, lanes[3] + j};
  assemble_string_slots_scalar(tail, count - j, elide_long, out + j);
  bool all_fit = _mm256_movemask_epi8(fits) == -1;
  if constexpr (kCheckSpans) {
    for (; j < count; ++j) {
      const uint32_t length = lanes[0][j];
      all_fit &= length <= StringSlot::kInlineMax || uint64_t{lanes[3][j]} + length <= arena_used;
    }
  }
  return all_fit;
}

}  // namespace

void assemble_string_slots(const uint32_t* const lanes[4], uint64_t count, bool elide_long, StringSlot* out) {
  assemble_slots<false>(lanes, count, elide_long, 0, out);
}

namespace {

// Lanes 0 and 1 written as whole slots, lanes 2 and 3 zero. lane0 may lie in
// the last quarter of the slot array itself: each step loads its lanes before
// it stores, and the stores trail the loads, so nothing unread is overwritten.
void expand_first_lanes(const uint32_t* lane0, const uint32_t* lane1, uint64_t count, StringSlot* out) {
  const __m256i zero = _mm256_setzero_si256();
  uint64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane0 + j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane1 + j));
    const __m256i ab_lo = _mm256_unpacklo_epi32(a, b);  // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256i ab_hi = _mm256_unpackhi_epi32(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
    const __m256i s04 = _mm256_unpacklo_epi64(ab_lo, zero);
    const __m256i s15 = _mm256_unpackhi_epi64(ab_lo, zero);
    const __m256i s26 = _mm256_unpacklo_epi64(ab_hi, zero);
    const __m256i s37 = _mm256_unpackhi_epi64(ab_hi, zero);
    __m256i* dst = reinterpret_cast<__m256i*>(out + j);
    _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(s04, s15, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(s26, s37, 0x20));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(s04, s15, 0x31));
    _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(s26, s37, 0x31));
  }
  for (; j < count; ++j) {
    const StringSlot slot = {{lane0[j], lane1[j], 0, 0}};
    std::memcpy(&out[j], &slot, sizeof slot);
  }
}

// Lane kLane (2 or 3) of every slot from a decoded plane, the slots' other
// words kept. A long slot of a length-only read takes the elided offset in
// lane 3 instead. Eight slots per step: each 256-bit register holds two
// slots, whose two plane values are spread over its halves and blended in.
template <int kLane>
void scatter_lane(const uint32_t* plane, uint64_t count, bool elide_long, StringSlot* out) {
  constexpr int kWords = (1 << kLane) | (1 << (4 + kLane));
  const __m256i longest_inline = _mm256_set1_epi32(StringSlot::kInlineMax + 1);
  const __m256i pairs[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                            _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
  uint64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + j));
    __m256i* dst = reinterpret_cast<__m256i*>(out + j);
    for (int r = 0; r < 4; ++r) {
      const __m256i slots = _mm256_loadu_si256(dst + r);
      __m256i spread = _mm256_permutevar8x32_epi32(values, pairs[r]);
      if (kLane == 3 && elide_long) {
        // Each slot's length in every word of its half; unsigned >= 13.
        const __m256i length = _mm256_shuffle_epi32(slots, 0);
        spread = _mm256_or_si256(spread, _mm256_cmpeq_epi32(_mm256_max_epu32(length, longest_inline), length));
      }
      _mm256_storeu_si256(dst + r, _mm256_blend_epi32(slots, spread, kWords));
    }
  }
  for (; j < count; ++j) {
    const bool elide = kLane == 3 && elide_long && out[j].lane[0] > StringSlot::kInlineMax;
    out[j].lane[kLane] = elide ? StringSlot::kElidedOffset : plane[j];
  }
}

// Lane 1, 2 or 3 of `count` slots from its plane; lane 1 is joined to lane
// 0, which may lie in the slot array itself (expand_first_lanes).
void spread_lane(int lane, const uint32_t* first_lane, const uint32_t* plane, uint64_t count, bool elide_long,
                 StringSlot* slots) {
  if (lane == 1) {
    expand_first_lanes(first_lane, plane, count, slots);
  } else if (lane == 2) {
    scatter_lane<2>(plane, count, elide_long, slots);
  } else {
    scatter_lane<3>(plane, count, elide_long, slots);
  }
}

// The arena bytes a string block keeps when the arena passes check_arena:
// what the block is sized for before the lanes are read.
uint64_t arena_bytes_kept(const ChunkHead& head, const char* name, const Status& found, const SectionRef& arena,
                          bool length_only_mode) {
  if (!found.ok() || !arena.present || length_only_mode || head.payloads_elided != 0) return 0;
  if (arena.plain != head.arena_used) return 0;
  return check_section_backed(arena, name, 0, 0).ok() ? arena.plain : 0;
}

// The string block for `slot_count` slots and `kept` arena bytes (the slots
// alone when the arena is too large to address: the caller refuses it), and
// its slot array. Code 11 when it cannot be had, unless `ref`, a lane whose
// checksum is pending, is damaged.
Status allocate_string_block(uint32_t slot_count, uint64_t kept, const char* name, SectionRef* ref, ZarnelBlock* block,
                             StringSlot** slots) {
  uint64_t block_bytes = string_data_block_size(slot_count, kept);
  if (block_bytes == 0) block_bytes = string_data_block_size(slot_count, 0);
  ZarnelBlock fresh(zarnel_traced_malloc(static_cast<size_t>(block_bytes)));
  if (!fresh) {
    return settle_pending(ref, name,
                          format_status(StatusCode::OutOfMemory, "failed to allocate %zu string bytes",
                                        static_cast<size_t>(block_bytes)));
  }
  zarnel::advise_huge_pages(fresh.get(), static_cast<size_t>(block_bytes));
  *block = std::move(fresh);
  *slots = reinterpret_cast<StringSlot*>(static_cast<uint8_t*>(block->get()) + kStringDataHeader);
  return Status();
}

// Finds slot lane `lane` and checks it against the slot count as every way
// of reading it does: present, of the plain size the slots need, backed by
// its bytes. A section refused here whose checksum is pending is reported as
// damaged when it is.
Status find_slot_lane(const ChunkNode& node, int lane, uint32_t slot_count, SectionRef* ref) {
  const char* name = node.name.c_str();
  const uint64_t lane_bytes = uint64_t{slot_count} * 4;
  const auto kind = static_cast<SectionKind>(section_kind_value(SectionKind::kSlotLane0) + lane);
  TOVIK_RETURN_IF_ERROR(node.resolver->find_unverified(node.head, name, kind, ref));
  if (!ref->present) {
    return format_status(StatusCode::Malformed, "column '%s' is string-typed but has no slot lane %d section", name,
                         lane);
  }
  if (ref->plain != lane_bytes) {
    return settle_pending(
        ref, name,
        format_status(StatusCode::Malformed,
                      "column '%s': slot lane %d decodes to %llu bytes but %llu slots require %llu", name, lane,
                      static_cast<ull>(ref->plain), static_cast<ull>(slot_count), static_cast<ull>(lane_bytes)));
  }
  if (slot_count == 0) return Status();
  return settle_pending(ref, name, check_section_backed(*ref, name, slot_count, 4));
}

// Slots are assembled this many at a time when their lanes are read in one
// pass: the run's slots (32 KiB) and its four lane planes stay in the cache
// between being hashed, unpacked and interleaved.
constexpr uint32_t kSlotRun = 2048;

// One slot lane stored without codec, PLAIN or BITPACK, read a run of slots
// at a time straight from its stored bytes, or, when they may change, from
// a copy of the run's bytes that is hashed before it is used. Either way the
// next run's bytes are asked for from memory while this one is used: the
// copies would otherwise wait on memory for every run of four lanes, which
// the hardware's own read-ahead does not cover.
struct LaneRuns {
  SectionRef ref;
  PackedCodes codes;  // BITPACK only
  PendingHash hash;
  alignas(32) uint32_t plane[kSlotRun];
  // A run's packed codes (at most 32 bits each), copied out of bytes that
  // may change.
  alignas(32) uint8_t window[kSlotRun * 4];

  static bool readable(const SectionRef& ref) {
    return ref.codec == Codec::kNone && (ref.encoding == Encoding::PLAIN || ref.encoding == Encoding::BITPACK);
  }

  // Starts the lane's hash and, for BITPACK, opens its codes from the
  // header (from a hashed copy of it when the bytes may change). A refusal
  // is code 6 first when the lane is damaged.
  Status open(uint32_t slot_count, const char* name) {
    hash.start(ref);
    if (ref.encoding != Encoding::BITPACK) return Status();
    const uint8_t* head = ref.data;
    if (hash.copies() && ref.stored >= kBitpackHeaderSize) {
      hash.copy_through(kBitpackHeaderSize, window);
      head = window;
    }
    return settle_opened(&hash, &ref, name, bitpack_open_codes(head, ref.stored, slot_count, &codes));
  }

  // The lane's values [first, first + n), first a multiple of kSlotRun,
  // hashed first when the lane's checksum is pending.
  const uint32_t* values(uint32_t first, uint32_t n) {
    if (ref.encoding == Encoding::BITPACK) {
      const uint64_t end = bitpack_section_bytes(codes, first + n);
      if (hash.copies()) {
        // A run starts on a whole 64-value block, so its codes begin on a
        // whole byte: they unpack from the window as values [0, n).
        hash.copy_through(end, window);
        hash.prefetch(uint64_t{n} * codes.width / 8);
        bitpack_unpack_codes(PackedCodes{window, n, codes.width}, 0, n, plane);
      } else {
        hash.through(end);
        bitpack_unpack_codes(codes, first, n, plane);
      }
      return plane;
    }
    const uint64_t end = (uint64_t{first} + n) * 4;
    if (hash.copies()) {
      hash.copy_through(end, reinterpret_cast<uint8_t*>(plane));
      hash.prefetch(uint64_t{n} * 4);
      return plane;
    }
    hash.through(end);
    const uint8_t* at = ref.data + uint64_t{first} * 4;
    if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0) return reinterpret_cast<const uint32_t*>(at);
    std::memcpy(plane, at, size_t{n} * 4);
    return plane;
  }
};

// The first of lanes [0, count) whose pending checksum fails, else `error`:
// the lanes before a refused one would have been decoded, and their damage
// found, before it was looked at.
Status settle_lanes(LaneRuns* lanes, int count, const char* name, Status error) {
  if (error.ok()) return error;
  for (int j = 0; j < count; ++j) TOVIK_RETURN_IF_ERROR(pending_damage(lanes[j].ref, name));
  return error;
}

// read_slot_lanes for slots whose four lanes are stored without codec, PLAIN
// or BITPACK: every lane is found and checked first, in lane order and with
// the same refusals; then the slots are assembled a run at a time, each lane
// hashed, unpacked and interleaved in one pass over its bytes, and checked
// against the arena on the way when `check_spans` (*spans_fit then says
// whether every long slot lies inside it). The lanes' digests are compared
// in lane order once every run is done. *streamed is false when a lane is
// stored otherwise: the caller then reads the lanes one at a time, going on
// from the *found lanes already found and checked (found[0 .. *found)) and
// from the block, when lane 0 was one of them.
Status stream_slot_lanes(const ChunkNode& node, uint32_t slot_count, uint64_t kept, bool elide_long, bool check_spans,
                         ZarnelBlock* block, StringSlot** slots, bool* streamed, bool* spans_fit, SectionRef found[4],
                         int* found_count) {
  const char* name = node.name.c_str();
  *streamed = false;
  *found_count = 0;
  auto lanes = std::make_unique_for_overwrite<LaneRuns[]>(4);
  ZarnelBlock fresh;
  StringSlot* out = nullptr;
  for (int lane = 0; lane < 4; ++lane) {
    LaneRuns& l = lanes[lane];
    TOVIK_RETURN_IF_ERROR(settle_lanes(lanes.get(), lane, name, find_slot_lane(node, lane, slot_count, &l.ref)));
    if (!LaneRuns::readable(l.ref)) {
      for (int j = 0; j <= lane; ++j) found[j] = lanes[j].ref;
      *found_count = lane + 1;
      *block = std::move(fresh);
      *slots = out;
      return Status();
    }
    if (lane == 0) TOVIK_RETURN_IF_ERROR(allocate_string_block(slot_count, kept, name, &l.ref, &fresh, &out));
    TOVIK_RETURN_IF_ERROR(settle_lanes(lanes.get(), lane, name, l.open(slot_count, name)));
  }

  bool fits = true;
  const uint64_t arena_used = node.head.arena_used;
  for (uint32_t first = 0; first < slot_count; first += kSlotRun) {
    const uint32_t n = std::min(kSlotRun, slot_count - first);
    const uint32_t* const planes[4] = {lanes[0].values(first, n), lanes[1].values(first, n), lanes[2].values(first, n),
                                       lanes[3].values(first, n)};
    if (!check_spans) {
      assemble_string_slots(planes, n, elide_long, out + first);
    } else if (arena_used <= 0xFFFFFFFFu) {
      fits &= assemble_slots<true>(planes, n, elide_long, static_cast<uint32_t>(arena_used), out + first);
    } else {
      assemble_string_slots(planes, n, elide_long, out + first);
      fits &= long_slots_within_arena(out + first, n, arena_used);
    }
  }
  for (int lane = 0; lane < 4; ++lane) TOVIK_RETURN_IF_ERROR(lanes[lane].hash.finish(name));

  *block = std::move(fresh);
  *slots = out;
  *streamed = true;
  *spans_fit = check_spans && fits;
  return Status();
}

// The string block, its slot array filled from the four lanes, each lane
// checked against the slot count in lane order. No block is allocated before
// lane 0 is known to back the slot count (nor when there are no slots). The
// block is sized for `kept` arena bytes. Lanes stored without codec, PLAIN or
// BITPACK, are read in one pass (stream_slot_lanes). Otherwise only one lane
// plane is held beside the block: lane 0 is decoded into the last quarter of
// the slot array and spread from there together with lane 1; lanes 2 and 3
// are decoded one at a time into the same scratch plane and scattered into
// their slot words. *spans_fit is true when every long slot is known to lie
// inside the arena (only checked when `check_spans`).
Status read_slot_lanes(const ChunkNode& node, uint32_t slot_count, uint64_t kept, bool elide_long, bool check_spans,
                       ZarnelBlock* block, StringSlot** slots, bool* spans_fit) {
  const char* name = node.name.c_str();
  *spans_fit = false;
  SectionRef found[4];
  int found_count = 0;
  if (slot_count > 0) {
    bool streamed = false;
    TOVIK_RETURN_IF_ERROR(stream_slot_lanes(node, slot_count, kept, elide_long, check_spans, block, slots, &streamed,
                                            spans_fit, found, &found_count));
    if (streamed) return Status();
  }
  const uint64_t lane_bytes = uint64_t{slot_count} * 4;
  ZarnelBytes scratch;
  uint32_t* first_lane = nullptr;
  for (int lane = 0; lane < 4; ++lane) {
    SectionRef ref = found[lane];
    if (lane >= found_count) TOVIK_RETURN_IF_ERROR(find_slot_lane(node, lane, slot_count, &ref));
    if (slot_count == 0) continue;
    if (lane == 0) {
      if (!*block) TOVIK_RETURN_IF_ERROR(allocate_string_block(slot_count, kept, name, &ref, block, slots));
      first_lane = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(*slots) + lane_bytes * 3);
      TOVIK_RETURN_IF_ERROR(decode_into(ref, name, slot_count, 4, first_lane));
      continue;
    }
    if (ref.checksum_pending && !ref.bytes_may_change && ref.encoding == Encoding::PLAIN &&
        reinterpret_cast<uintptr_t>(ref.data) % alignof(uint32_t) == 0) {
      // An uncompressed lane is spread from its stored bytes, each block as
      // soon as it is hashed: no copy, and one pass over it. Bytes that may
      // change are copied into the scratch plane and hashed there instead.
      const uint32_t* plane = reinterpret_cast<const uint32_t*>(ref.data);
      TOVIK_RETURN_IF_ERROR(for_each_checked_block(ref, name, kCheckBlockBytes, [&](uint64_t at, size_t n) {
        const uint64_t first = at / 4;
        spread_lane(lane, first_lane + first, plane + first, n / 4, elide_long, *slots + first);
      }));
      continue;
    }
    if (!scratch) {
      TOVIK_RETURN_IF_ERROR(settle_pending(&ref, name,
                                           allocate_buffer(static_cast<size_t>(lane_bytes), kBufferAlignment, &scratch,
                                                           static_cast<size_t>(lane_bytes))));
    }
    TOVIK_RETURN_IF_ERROR(decode_into(ref, name, slot_count, 4, scratch.get()));
    spread_lane(lane, first_lane, reinterpret_cast<const uint32_t*>(scratch.get()), slot_count, elide_long, *slots);
  }
  return Status();
}

// The arena section (found beforehand, `found` its outcome) against the head
// and the elision flag; *kept is the arena bytes the block will hold (none
// for a length-only read). Without an arena, elided slots must carry the
// trap offset.
Status check_arena(const ChunkNode& node, const Status& found, const SectionRef& arena, const StringSlot* slots,
                   uint32_t slot_count, bool length_only_mode, uint64_t* kept) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  const bool elided = head.payloads_elided != 0;
  TOVIK_RETURN_IF_ERROR(found);
  *kept = 0;
  if (arena.present) {
    if (arena.plain != head.arena_used) {
      return format_status(StatusCode::Malformed, "column '%s': arena section is %llu bytes but arena_used is %llu",
                           name, static_cast<ull>(arena.plain), static_cast<ull>(head.arena_used));
    }
    if (elided) {
      return format_status(StatusCode::Malformed,
                           "column '%s': payloads_elided is set but the file carries %llu arena bytes", name,
                           static_cast<ull>(arena.plain));
    }
    // Length-only reads have resolved and checksummed it; they never decode it.
    if (!length_only_mode) {
      TOVIK_RETURN_IF_ERROR(check_section_backed(arena, name, 0, 0));
      *kept = arena.plain;
    }
    return Status();
  }
  if (head.arena_used != 0) {
    return format_status(StatusCode::Malformed, "column '%s': arena_used is %llu but there is no arena section", name,
                         static_cast<ull>(head.arena_used));
  }
  if (!elided) return Status();
  for (uint64_t j = 0; j < slot_count; ++j) {
    if (slots[j].lane[0] > StringSlot::kInlineMax && slots[j].lane[3] != StringSlot::kElidedOffset) {
      return format_status(StatusCode::Malformed,
                           "column '%s': payloads_elided is set but slot %llu carries arena offset %u instead of "
                           "the elided trap value",
                           name, static_cast<ull>(j), slots[j].lane[3]);
    }
  }
  return Status();
}

// Every long slot's payload lies inside the arena bytes present. The first
// slot that does not is reported.
Status check_slot_spans(const char* name, const StringSlot* slots, uint32_t slot_count, uint64_t arena_used) {
  if (long_slots_within_arena(slots, slot_count, arena_used)) return Status();
  for (uint64_t j = 0; j < slot_count; ++j) {
    const uint32_t length = slots[j].lane[0];
    if (length <= StringSlot::kInlineMax) continue;
    const uint32_t offset = slots[j].lane[3];
    const uint64_t end = uint64_t{offset} + length;
    if (end > arena_used) {
      return format_status(StatusCode::Malformed,
                           "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu are present", name,
                           static_cast<ull>(j), offset, static_cast<ull>(end), static_cast<ull>(arena_used));
    }
  }
  return Status();
}

// The string block once its slots are assembled: the arena checked against
// the head and the slots (unless every long slot is already known to lie
// inside it: spans_fit), copied in, and the header written.
Status finish_string_block(const ChunkNode& node, bool length_only, const Status& arena_found, SectionRef arena,
                           uint64_t sized_for, ZarnelBlock block, StringSlot* slots, bool spans_fit, ZarnelBlock* out) {
  const ChunkHead head = node.head;
  const char* name = node.name.c_str();
  const uint32_t slot_count = static_cast<uint32_t>(head.slot_count);
  const bool elided = head.payloads_elided != 0;
  const bool length_only_mode = length_only && !elided;
  uint64_t kept = 0;
  TOVIK_RETURN_IF_ERROR(check_arena(node, arena_found, arena, slots, slot_count, length_only_mode, &kept));
  if (!elided && !length_only_mode && !spans_fit) {
    TOVIK_RETURN_IF_ERROR(check_slot_spans(name, slots, slot_count, head.arena_used));
  }

  const uint64_t block_bytes = string_data_block_size(slot_count, kept);
  if (block_bytes == 0) {
    return format_status(StatusCode::Malformed, "column '%s': %llu slots and %llu arena bytes overflow a string block",
                         name, static_cast<ull>(slot_count), static_cast<ull>(kept));
  }
  if (slot_count == 0) {
    ZarnelBlock fresh(zarnel_traced_malloc(static_cast<size_t>(block_bytes)));
    if (!fresh)
      return format_status(StatusCode::OutOfMemory, "failed to allocate %zu string bytes",
                           static_cast<size_t>(block_bytes));
    zarnel::advise_huge_pages(fresh.get(), static_cast<size_t>(block_bytes));
    block = std::move(fresh);
    slots = reinterpret_cast<StringSlot*>(static_cast<uint8_t*>(block.get()) + kStringDataHeader);
    std::memset(slots, 0, sizeof(StringSlot));
  } else if (kept != sized_for) {
    // Both follow from the same arena checks; a difference is a reader fault.
    return format_status(StatusCode::Malformed,
                         "column '%s': string block was sized for %llu arena bytes but %llu are kept", name,
                         static_cast<ull>(sized_for), static_cast<ull>(kept));
  }

  uint8_t* base = static_cast<uint8_t*>(block.get());
  uint8_t* arena_bytes = base + kStringDataHeader + sizeof(StringSlot) * std::max<uint64_t>(slot_count, 1);
  if (kept > 0) {
    TOVIK_RETURN_IF_ERROR(decode_into(arena, name, 0, 0, arena_bytes));
  } else {
    TOVIK_RETURN_IF_ERROR(verify_pending(&arena, name));
  }

  StringData* header = static_cast<StringData*>(block.get());
  std::memset(header, 0, kStringDataHeader);
  header->slots = slots;
  header->arena = kept > 0 ? arena_bytes : nullptr;
  header->slot_count = slot_count;
  header->arena_used = kept;
  header->arena_length = kept;
  header->validity = nullptr;
  header->reserved = 0;
  header->payloads_elided = elided || length_only ? 1 : 0;
  header->type = static_cast<ZarnelType>(head.type);
  *out = std::move(block);
  return Status();
}

}  // namespace

Status build_string_data(const ChunkNode& node, bool length_only, ZarnelBlock* out) {
  const ChunkHead head = node.head;
  const char* name = node.name.c_str();
  if (node.resolver == nullptr) {
    return format_status(StatusCode::Malformed, "column '%s' has no section resolver", name);
  }
  if (head.slot_count > 0xFFFFFFFFu) {
    return format_status(StatusCode::Malformed,
                         "column '%s': %llu slots exceed the 32-bit code space that addresses them", name,
                         static_cast<ull>(head.slot_count));
  }
  const uint32_t slot_count = static_cast<uint32_t>(head.slot_count);
  const bool elided = head.payloads_elided != 0;
  // Length-only slots keep every word but a long slot's arena offset.
  const bool length_only_mode = length_only && !elided;
  // The arena is located first so that the block can be sized for it before
  // the lanes are read; its refusals still follow theirs.
  // An arena that will be copied whole is checked as it is copied.
  SectionRef arena;
  const Status arena_found = length_only_mode || elided
                                 ? node.resolver->find(head, name, SectionKind::kArena, &arena)
                                 : node.resolver->find_unverified(head, name, SectionKind::kArena, &arena);
  const uint64_t sized_for = arena_bytes_kept(head, name, arena_found, arena, length_only_mode);

  // The slots are assembled from the lanes straight into the final block.
  ZarnelBlock block;
  StringSlot* slots = nullptr;
  bool spans_fit = false;
  TOVIK_RETURN_IF_ERROR(read_slot_lanes(node, slot_count, sized_for, length_only_mode, !elided && !length_only_mode,
                                        &block, &slots, &spans_fit));

  if (head.data_length > slot_count) {
    return format_status(StatusCode::Malformed, "column '%s': data_length %u exceeds slot count %llu", name,
                         head.data_length, static_cast<ull>(slot_count));
  }
  // From here on an arena whose checksum is pending would have been
  // refused as damaged first.
  const Status built =
      finish_string_block(node, length_only, arena_found, arena, sized_for, std::move(block), slots, spans_fit, out);
  return settle_pending(&arena, name, built);
}
}  // namespace chunk
}  // namespace tovik
