#include "tovik/src/encoding/bitpack.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "tovik/src/bytes.h"

namespace tovik {

namespace {

// The packing kernels work on blocks of 64 values: 64 values of w bits fill
// exactly w 64-bit words, so every block starts on a word boundary and each
// width compiles to straight-line shifts and masks with constant offsets.
constexpr size_t kBlockValues = 64;

// Values are staged through stack buffers of this many entries when they are
// computed (differences) rather than read in place; a multiple of the block
// so that each chunk's body starts on a word boundary too.
constexpr size_t kChunkValues = 1024;
static_assert(kChunkValues % kBlockValues == 0);

template <unsigned W>
constexpr uint64_t low_mask() {
  return W == 64 ? ~uint64_t{0} : (uint64_t{1} << W) - 1;
}

constexpr uint64_t packed_bytes(uint64_t count, unsigned width) { return (count * width + 7) / 8; }

// ---- packing ---------------------------------------------------------------

template <unsigned W, size_t I, typename T>
inline void pack_one(const T* __restrict in, uint8_t* __restrict out, uint64_t& acc) {
  constexpr unsigned kOffset = (I * W) % 64;
  constexpr unsigned kWord = (I * W) / 64;
  const uint64_t v = static_cast<uint64_t>(in[I]) & low_mask<W>();
  acc |= v << kOffset;
  if constexpr (kOffset + W >= 64) {
    store_u64(out + 8 * kWord, acc);
    // The part of v that did not fit starts the next word.
    if constexpr (kOffset + W == 64) {
      acc = 0;
    } else {
      acc = v >> (64 - kOffset);
    }
  }
}

template <unsigned W, typename T, size_t... I>
inline void pack_block_impl(const T* __restrict in, uint8_t* __restrict out, std::index_sequence<I...>) {
  uint64_t acc = 0;
  (pack_one<W, I>(in, out, acc), ...);
}

// Packs 64 values into W words (8 * W bytes).
template <unsigned W, typename T>
inline void pack_block(const T* __restrict in, uint8_t* __restrict out) {
  pack_block_impl<W>(in, out, std::make_index_sequence<kBlockValues>{});
}

// Packs `count` values into exactly packed_bytes(count, W) bytes at out.
template <unsigned W, typename T>
void pack_range(const T* __restrict in, size_t count, uint8_t* __restrict out) {
  if constexpr (W == 0) {
    return;
  } else {
    const size_t full = count / kBlockValues;
    for (size_t b = 0; b < full; ++b) pack_block<W>(in + b * kBlockValues, out + b * 8 * W);
    const size_t rest = count % kBlockValues;
    if (rest != 0) {
      // Zero padding keeps the unused high bits of the last byte 0.
      T values[kBlockValues] = {};
      std::memcpy(values, in + full * kBlockValues, rest * sizeof(T));
      uint8_t words[8 * W];
      pack_block<W>(values, words);
      std::memcpy(out + full * 8 * W, words, packed_bytes(rest, W));
    }
  }
}

template <typename T>
using PackFn = void (*)(const T*, size_t, uint8_t*);

template <typename T, size_t kFrom, size_t... I>
constexpr auto make_pack_table(std::index_sequence<I...>) {
  return std::array<PackFn<T>, sizeof...(I)>{&pack_range<kFrom + I, T>...};
}

// Each width has one kernel: 32-bit values at widths 0 to 32 (kPack32[w]),
// 64-bit values only at the widths above 32 (kPackWide[w - 33]). Values that
// fit in 32 bits pack to the same bits whatever their type, so 64-bit values
// at the narrow widths go through the 32-bit kernels.
constexpr auto kPack32 = make_pack_table<uint32_t, 0>(std::make_index_sequence<kMaxCodeWidth + 1>{});
constexpr auto kPackWide =
    make_pack_table<uint64_t, kMaxCodeWidth + 1>(std::make_index_sequence<kMaxDeltaWidth - kMaxCodeWidth>{});

// ---- unpacking -------------------------------------------------------------

template <unsigned W, size_t I, typename T>
inline void unpack_one(const uint64_t* words, uint8_t* __restrict out) {
  constexpr unsigned kOffset = (I * W) % 64;
  constexpr unsigned kWord = (I * W) / 64;
  uint64_t v = words[kWord] >> kOffset;
  if constexpr (kOffset + W > 64) v |= words[kWord + 1] << (64 - kOffset);
  v &= low_mask<W>();
  store_le<T>(out + I * sizeof(T), static_cast<T>(v));
}

template <unsigned W, typename T, size_t... I>
inline void unpack_block_impl(const uint8_t* __restrict in, uint8_t* __restrict out, std::index_sequence<I...>) {
  // Load the block's words once: stores to `out` could otherwise force the
  // compiler to reload them for every value.
  uint64_t words[W];
  for (unsigned k = 0; k < W; ++k) words[k] = load_u64(in + 8 * k);
  (unpack_one<W, I, T>(words, out), ...);
}

// Unpacks 64 values from W words (8 * W bytes, all inside the block).
template <unsigned W, typename T>
inline void unpack_block(const uint8_t* __restrict in, uint8_t* __restrict out) {
  unpack_block_impl<W, T>(in, out, std::make_index_sequence<kBlockValues>{});
}

// Eight W-bit values take exactly W bytes, so every group of eight starts on
// a whole byte and unpacks with the same shuffles and shifts. Each 128-bit
// half of a register is loaded from the first byte of its four values, which
// then lie inside its 16 bytes: value j of a half starts at bit r of it, in
// the dword at byte r / 8 shifted right by r % 8, and what does not fit in
// that dword comes from the byte after it.
template <unsigned W>
struct GroupUnpack {
  static constexpr size_t kHalfOffset = 4 * W / 8;  // the upper half's first byte
  __m256i dword_bytes, next_byte, right, left, mask;

  GroupUnpack() {
    alignas(32) uint8_t dwords[32];
    alignas(32) uint8_t next[32];
    alignas(32) uint32_t shift_right[8];
    alignas(32) uint32_t shift_left[8];
    for (unsigned j = 0; j < 8; ++j) {
      const unsigned half = j / 4;
      const unsigned r = j * W - 8 * static_cast<unsigned>(half * kHalfOffset);
      const unsigned byte = r / 8;
      for (unsigned k = 0; k < 4; ++k) {
        dwords[4 * j + k] = static_cast<uint8_t>(byte + k);
        next[4 * j + k] = 0x80;  // shuffled in as zero
      }
      if (byte + 4 < 16) next[4 * j] = static_cast<uint8_t>(byte + 4);
      shift_right[j] = r % 8;
      shift_left[j] = 32 - r % 8;  // 32 shifts everything out
    }
    dword_bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(dwords));
    next_byte = _mm256_load_si256(reinterpret_cast<const __m256i*>(next));
    right = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift_right));
    left = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift_left));
    mask = _mm256_set1_epi32(static_cast<int>(low_mask<W>()));
  }

  // Eight values from the W bytes at in; reads in[0, kHalfOffset + 16).
  void unpack(const uint8_t* in, uint8_t* out) const {
    const __m256i bytes =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + kHalfOffset), reinterpret_cast<const __m128i*>(in));
    const __m256i low = _mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, dword_bytes), right);
    const __m256i high = _mm256_sllv_epi32(_mm256_shuffle_epi8(bytes, next_byte), left);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_and_si256(_mm256_or_si256(low, high), mask));
  }
};

// Unpacks `count` values of W bits into little-endian T at out. Reads exactly
// packed_bytes(count, W) bytes at in: whole words while a full block remains,
// then a zero-padded copy of the last partial block. 32-bit values are
// unpacked eight at a time while the 16-byte loads stay inside those bytes.
template <unsigned W, typename T>
void unpack_range(const uint8_t* __restrict in, size_t count, uint8_t* __restrict out) {
  if constexpr (W == 0) {
    std::memset(out, 0, count * sizeof(T));
  } else {
    const size_t full = count / kBlockValues;
    size_t b = 0;
    if constexpr (sizeof(T) == 4) {
      const GroupUnpack<W> group;
      const size_t readable = packed_bytes(count, W);
      for (; b < full && (b + 1) * 8 * W + 16 <= readable; ++b) {
        const uint8_t* block = in + b * 8 * W;
        uint8_t* to = out + b * kBlockValues * 4;
        for (size_t g = 0; g < 8; ++g) group.unpack(block + g * W, to + g * 32);
      }
    }
    for (; b < full; ++b) {
      unpack_block<W, T>(in + b * 8 * W, out + b * kBlockValues * sizeof(T));
    }
    const size_t rest = count % kBlockValues;
    if (rest != 0) {
      uint8_t words[8 * W] = {};
      std::memcpy(words, in + full * 8 * W, packed_bytes(rest, W));
      uint8_t values[kBlockValues * sizeof(T)];
      unpack_block<W, T>(words, values);
      std::memcpy(out + full * kBlockValues * sizeof(T), values, rest * sizeof(T));
    }
  }
}

using UnpackFn = void (*)(const uint8_t*, size_t, uint8_t*);

template <typename T, size_t kFrom, size_t... I>
constexpr auto make_unpack_table(std::index_sequence<I...>) {
  return std::array<UnpackFn, sizeof...(I)>{&unpack_range<kFrom + I, T>...};
}

// As for packing: widths 0 to 32 unpack to 32-bit values (kUnpack32[w]),
// the widths above 32 to 64-bit ones (kUnpackWide[w - 33]).
constexpr auto kUnpack32 = make_unpack_table<uint32_t, 0>(std::make_index_sequence<kMaxCodeWidth + 1>{});
constexpr auto kUnpackWide =
    make_unpack_table<uint64_t, kMaxCodeWidth + 1>(std::make_index_sequence<kMaxDeltaWidth - kMaxCodeWidth>{});

// ---- reductions ------------------------------------------------------------

// bits_required of the largest value equals that of the OR of all values,
// and the OR vectorises without compares.
template <typename T>
T horizontal_or(__m256i v) {
  alignas(32) T lanes[32 / sizeof(T)];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  T r = 0;
  for (T lane : lanes) r |= lane;
  return r;
}

uint32_t or_of_values(const uint32_t* values, size_t count) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    acc = _mm256_or_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)));
  }
  uint32_t r = horizontal_or<uint32_t>(acc);
  for (; i < count; ++i) r |= values[i];
  return r;
}

// The wrapping differences item[i + k] - item[i + k - 1] for the 32 bytes of
// items from index i on (i >= 1).
template <typename T>
inline __m256i lane_deltas(const uint8_t* items, size_t i) {
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(items + i * sizeof(T)));
  const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(items + (i - 1) * sizeof(T)));
  return sizeof(T) == 4 ? _mm256_sub_epi32(cur, prev) : _mm256_sub_epi64(cur, prev);
}

template <typename T>
inline T scalar_delta(const uint8_t* items, size_t i) {
  return static_cast<T>(load_le<T>(items + i * sizeof(T)) - load_le<T>(items + (i - 1) * sizeof(T)));
}

// OR of the differences for i in [1, count).
template <typename T>
T or_of_deltas(const uint8_t* items, size_t count) {
  constexpr size_t kLanes = 32 / sizeof(T);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 1;
  for (; i + kLanes <= count; i += kLanes) acc = _mm256_or_si256(acc, lane_deltas<T>(items, i));
  T r = horizontal_or<T>(acc);
  for (; i < count; ++i) r |= scalar_delta<T>(items, i);
  return r;
}

// out[j] = item[j + 1] - item[j] for j in [0, n), wrapping; reads the n + 1
// items at `items`.
template <typename T>
void compute_deltas(const uint8_t* items, size_t n, T* out) {
  constexpr size_t kLanes = 32 / sizeof(T);
  size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), lane_deltas<T>(items, j + 1));
  }
  for (; j < n; ++j) out[j] = scalar_delta<T>(items, j + 1);
}

// The same differences of 64-bit items cut to their low 32 bits: all of
// each difference when the widest fits in 32 bits.
void compute_narrow_deltas(const uint8_t* items, size_t n, uint32_t* out) {
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i a = _mm256_permutevar8x32_epi32(lane_deltas<uint64_t>(items, j + 1), low_halves);
    const __m256i b = _mm256_permutevar8x32_epi32(lane_deltas<uint64_t>(items, j + 5), low_halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_permute2x128_si256(a, b, 0x20));
  }
  for (; j < n; ++j) out[j] = static_cast<uint32_t>(scalar_delta<uint64_t>(items, j + 1));
}

// Writes the running sums start + d[0], start + d[0] + d[1], ... of n 32-bit
// differences to `out` (little-endian, any alignment), wrapping, and returns
// the last. A scalar sum is one dependent add per value; here eight values
// take a log-step prefix sum inside each 128-bit lane, the low lane's total
// is carried into the high lane, and only the add of the previous total and
// its broadcast stay on the dependency chain.
uint32_t running_sums_u32(const uint32_t* d, size_t n, uint32_t start, uint8_t* out) {
  __m256i total = _mm256_set1_epi32(static_cast<int32_t>(start));
  const __m256i last = _mm256_set1_epi32(7);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + j));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    __m256i low_total = _mm256_shuffle_epi32(x, 0xFF);
    low_total = _mm256_permute2x128_si256(low_total, low_total, 0x08);  // into the high lane only
    x = _mm256_add_epi32(_mm256_add_epi32(x, low_total), total);
    total = _mm256_permutevar8x32_epi32(x, last);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * 4), x);
  }
  uint32_t value = static_cast<uint32_t>(_mm256_cvtsi256_si32(total));
  for (; j < n; ++j) {
    value += d[j];
    store_u32(out + j * 4, value);
  }
  return value;
}

// ---- section encoders ------------------------------------------------------

// The bit-pack section for `count` values at `width`, or false when it would
// not be smaller than the 4 * count plain bytes.
// Both write every byte of their output: header fields, zero reserved bytes,
// and a body the packing kernels fill whole.
template <typename Bytes>
bool encode_packed(const uint32_t* values, uint32_t count, unsigned width, Bytes* out) {
  if (count == 0) return false;
  const uint64_t size = kBitpackHeaderSize + packed_bytes(count, width);
  if (size >= uint64_t{4} * count) return false;
  out->resize(size);
  uint8_t* p = out->data();
  std::memset(p, 0, kBitpackHeaderSize);
  store_u32(p, count);
  p[4] = static_cast<uint8_t>(width);
  kPack32[width](values, count, p + kBitpackHeaderSize);
  return true;
}

// Computes the count - 1 differences chunk by chunk and packs each chunk
// behind the previous one; chunks hold a multiple of 64 values, so each
// starts on a byte (indeed word) boundary of the body. 64-bit differences at a width of 32 or less are cut to 32 bits
// first (no bit is lost) and packed by the 32-bit kernels.
template <typename T>
void pack_deltas(const uint8_t* items, uint32_t count, unsigned width, uint8_t* body) {
  const size_t deltas = size_t{count} - 1;
  uint32_t narrow[kChunkValues];
  [[maybe_unused]] uint64_t wide[sizeof(T) == 8 ? kChunkValues : 1];
  for (size_t start = 0; start < deltas; start += kChunkValues) {
    const size_t n = std::min(kChunkValues, deltas - start);
    const uint8_t* at = items + start * sizeof(T);
    uint8_t* dst = body + start * width / 8;
    if constexpr (sizeof(T) == 4) {
      compute_deltas<uint32_t>(at, n, narrow);
      kPack32[width](narrow, n, dst);
    } else if (width > kMaxCodeWidth) {
      compute_deltas<uint64_t>(at, n, wide);
      kPackWide[width - kMaxCodeWidth - 1](wide, n, dst);
    } else {
      compute_narrow_deltas(at, n, narrow);
      kPack32[width](narrow, n, dst);
    }
  }
}

template <typename T, typename Bytes>
bool delta_encode_typed(const uint8_t* items, uint32_t count, Bytes* out) {
  constexpr uint64_t kItem = sizeof(T);
  const unsigned width = bits_required(or_of_deltas<T>(items, count));
  const uint64_t size = kDeltaHeaderSize + kItem + packed_bytes(uint64_t{count} - 1, width);
  if (size >= kItem * count) return false;
  out->resize(size);
  uint8_t* p = out->data();
  std::memset(p, 0, kDeltaHeaderSize);
  store_u32(p, count);
  p[4] = static_cast<uint8_t>(kItem);
  p[5] = static_cast<uint8_t>(width);
  std::memcpy(p + kDeltaHeaderSize, items, kItem);
  if (count > 1 && width > 0) pack_deltas<T>(items, count, width, p + kDeltaHeaderSize + kItem);
  return true;
}

// ---- delta decoding --------------------------------------------------------

// Unpacks differences of type D chunk by chunk and writes the running sums
// as items of type T, wrapping at T's width (a difference wider than T
// contributes only its low bits, as the modular sum requires).
template <typename T, typename D>
void delta_decode_typed(const uint8_t* body, uint32_t count, unsigned width, UnpackFn unpack, T first, uint8_t* out) {
  store_le<T>(out, first);
  T value = first;
  const size_t deltas = size_t{count} - 1;
  D chunk[kChunkValues];
  for (size_t start = 0; start < deltas; start += kChunkValues) {
    const size_t n = std::min(kChunkValues, deltas - start);
    unpack(body + start * width / 8, n, reinterpret_cast<uint8_t*>(chunk));
    uint8_t* dst = out + (start + 1) * sizeof(T);
    if constexpr (sizeof(T) == 4 && sizeof(D) == 4) {
      value = running_sums_u32(chunk, n, value, dst);
    } else {
      for (size_t j = 0; j < n; ++j) {
        value = static_cast<T>(value + static_cast<T>(chunk[j]));
        store_le<T>(dst + j * sizeof(T), value);
      }
    }
  }
}

template <typename T>
void fill_items(uint8_t* out, uint32_t count, T value) {
  for (size_t i = 0; i < count; ++i) store_le<T>(out + i * sizeof(T), value);
}

}  // namespace

unsigned bits_required(uint64_t x) { return static_cast<unsigned>(std::bit_width(x)); }

bool type_supports_delta(ZarnelType type) {
  switch (type) {
    case INT32:
    case INT64:
    case INT64_T5:
    case INT32_T30:
    case INT64_T40:
    case INT32_T41:
    case INT64_T42:
    case UINT32:
    case UINT64: return true;
    default: return false;
  }
}

namespace {

template <typename Bytes>
bool encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality, Bytes* out) {
  const unsigned width = cardinality == 0 ? 0 : bits_required(cardinality - 1);
  return encode_packed(codes, count, width, out);
}

template <typename Bytes>
bool encode_u32(const uint32_t* values, uint32_t count, Bytes* out) {
  if (count == 0) return false;
  return encode_packed(values, count, bits_required(or_of_values(values, count)), out);
}

template <typename Bytes>
bool encode_delta(const void* items, uint32_t count, size_t item_width, Bytes* out) {
  if (count == 0) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(items);
  if (item_width == 4) return delta_encode_typed<uint32_t>(bytes, count, out);
  if (item_width == 8) return delta_encode_typed<uint64_t>(bytes, count, out);
  return false;
}

}  // namespace

bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality, std::vector<uint8_t>* out) {
  return encode_codes(codes, count, cardinality, out);
}
bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality, EncodedBytes* out) {
  return encode_codes(codes, count, cardinality, out);
}

bool bitpack_encode_u32(const uint32_t* values, uint32_t count, std::vector<uint8_t>* out) {
  return encode_u32(values, count, out);
}
bool bitpack_encode_u32(const uint32_t* values, uint32_t count, EncodedBytes* out) {
  return encode_u32(values, count, out);
}

bool delta_bitpack_encode(const void* items, uint32_t count, size_t item_width, std::vector<uint8_t>* out) {
  return encode_delta(items, count, item_width, out);
}
bool delta_bitpack_encode(const void* items, uint32_t count, size_t item_width, EncodedBytes* out) {
  return encode_delta(items, count, item_width, out);
}

Status bitpack_open_codes(const uint8_t* section, size_t length, uint32_t expected_count, PackedCodes* out) {
  if (length < kBitpackHeaderSize) return malformed_status("bit-packed section is too short for its header");
  const uint32_t count = load_u32(section);
  const unsigned width = section[4];
  if (count != expected_count) {
    return decoder_status("bit-packed section holds %u values but the column declares %u", count, expected_count);
  }
  if (width > kMaxCodeWidth) return malformed_status("bit-packed selection declares a width above 32 bits");
  if (width != 0 && length - kBitpackHeaderSize < packed_bytes(count, width)) {
    return malformed_status("bit-packed body is shorter than its declared count and width");
  }
  *out = PackedCodes{section + kBitpackHeaderSize, count, width};
  return Status();
}

uint64_t bitpack_section_bytes(const PackedCodes& codes, uint32_t end) {
  return kBitpackHeaderSize + packed_bytes(end, codes.width);
}

void bitpack_unpack_codes(const PackedCodes& codes, uint32_t first, uint32_t n, void* out) {
  uint8_t* dst = static_cast<uint8_t*>(out);
  if (codes.width == 0) {
    // No values need no output buffer, which may then be null.
    if (n != 0) std::memset(dst, 0, size_t{n} * 4);
    return;
  }
  // Whole 64-value blocks start on whole bytes: first * width / 8.
  kUnpack32[codes.width](codes.body + uint64_t{first} / 8 * codes.width, n, dst);
}

Status bitpack_decode_codes(const uint8_t* section, size_t length, uint32_t expected_count, void* out) {
  PackedCodes codes;
  TOVIK_RETURN_IF_ERROR(bitpack_open_codes(section, length, expected_count, &codes));
  bitpack_unpack_codes(codes, 0, codes.count, out);
  return Status();
}

Status delta_bitpack_decode(const uint8_t* section, size_t length, uint32_t expected_count, size_t item_width,
                            void* out) {
  if (length < kDeltaHeaderSize) return malformed_status("delta section is too short for its header");
  const uint32_t count = load_u32(section);
  const unsigned header_item = section[4];
  const unsigned width = section[5];
  if (count != expected_count) {
    return decoder_status("delta section holds %u values but the column declares %u", count, expected_count);
  }
  if (header_item != item_width) {
    return decoder_status("delta section declares %u-byte items but the column's type is %zu-byte", header_item,
                          item_width);
  }
  // Only 4- and 8-byte items have a delta form; anything else would have no
  // defined running sum and no safe output size.
  if (header_item != 4 && header_item != 8) {
    return decoder_status("delta section declares %u-byte items — only 4- and 8-byte items are delta-encoded",
                          header_item);
  }
  if (width > kMaxDeltaWidth) return malformed_status("delta section declares a width above 64 bits");
  if (count == 0) return Status();
  if (length - kDeltaHeaderSize < header_item) {
    return malformed_status("delta section is too short to hold its first value");
  }
  const uint8_t* first = section + kDeltaHeaderSize;
  uint8_t* dst = static_cast<uint8_t*>(out);
  const bool wide = header_item == 8;
  if (width == 0) {
    // Every difference is 0: the first value repeats and no body is read.
    if (wide) {
      fill_items<uint64_t>(dst, count, load_u64(first));
    } else {
      fill_items<uint32_t>(dst, count, load_u32(first));
    }
    return Status();
  }
  if (count == 1) {
    std::memcpy(dst, first, header_item);
    return Status();
  }
  const size_t body_length = length - kDeltaHeaderSize - header_item;
  if (body_length < packed_bytes(uint64_t{count} - 1, width)) {
    return malformed_status("bit-packed body is shorter than its declared count and width");
  }
  const uint8_t* body = first + header_item;
  if (width <= kMaxCodeWidth) {
    if (wide) {
      delta_decode_typed<uint64_t, uint32_t>(body, count, width, kUnpack32[width], load_u64(first), dst);
    } else {
      delta_decode_typed<uint32_t, uint32_t>(body, count, width, kUnpack32[width], load_u32(first), dst);
    }
  } else {
    const UnpackFn unpack = kUnpackWide[width - kMaxCodeWidth - 1];
    if (wide) {
      delta_decode_typed<uint64_t, uint64_t>(body, count, width, unpack, load_u64(first), dst);
    } else {
      delta_decode_typed<uint32_t, uint64_t>(body, count, width, unpack, load_u32(first), dst);
    }
  }
  return Status();
}

}  // namespace tovik
