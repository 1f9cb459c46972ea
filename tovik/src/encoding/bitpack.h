// Bit-pack and delta encodings of a section's bytes.
//
// Bit packing (both bodies): value i occupies bits [i*w, (i+1)*w) of the
// body, bit k being bit (k mod 8) of byte k/8 (least significant bit first);
// a body of n values at width w is ceil(n*w/8) bytes with its unused high
// bits 0. Width 0 means every value is 0 and the body is empty.
//
// Bit-packed section (BITPACK), little-endian:
//   offset 0  u32  count      number of values
//   offset 4  u8   width      bits per value, 0 to 32
//   offset 5  3    reserved   written 0, not checked
//   offset 8  ...  body       ceil(count*width/8) bytes
// It decodes to count u32 values.
//
// Delta section (DELTA_BITPACK), little-endian:
//   offset 0    u32   count        number of values
//   offset 4    u8    item width   4 or 8 bytes per value
//   offset 5    u8    delta width  bits per difference, 0 to 64
//   offset 6    2     reserved     written 0, not checked
//   offset 8    item  first value  as in the plain form
//   offset 8+item     body         the count-1 differences, bit-packed
// Difference i is value[i] - value[i-1], wrapping at the item width and read
// as unsigned; decoding is the running sum with the same wrap-around.
//
// The encoders never produce output that is not smaller than the plain bytes:
// they return false instead and leave `out` untouched; on true `out` holds
// exactly the encoded bytes. The decoders report malformed input with code 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "tovik/src/status.h"
#include "zarnel/vector.h"

namespace tovik {

inline constexpr size_t kBitpackHeaderSize = 8;
inline constexpr size_t kDeltaHeaderSize = 8;
inline constexpr unsigned kMaxCodeWidth = 32;
inline constexpr unsigned kMaxDeltaWidth = 64;

// An allocator whose containers leave new bytes uninitialised: the encoders
// write every byte of their output, so zero-filling it first would only touch
// the memory twice.
template <typename T>
struct OverwriteAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = OverwriteAllocator<U>;
  };
  OverwriteAllocator() = default;
  template <typename U>
  OverwriteAllocator(const OverwriteAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Encoded bytes whose growth writes nothing.
using EncodedBytes = std::vector<uint8_t, OverwriteAllocator<uint8_t>>;

// 0 for 0, else the position of the highest set bit plus one.
unsigned bits_required(uint64_t x);

// True for the 4- and 8-byte integer types, whose data sections the writer
// may delta-encode.
bool type_supports_delta(ZarnelType type);

// Packs selection codes at width bits_required(cardinality - 1) (0 when the
// cardinality is 0 or 1). Each code is cut to the width's low bits, so every
// code must be below the cardinality.
bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality, std::vector<uint8_t>* out);
bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality, EncodedBytes* out);

// Packs values at the width of the largest.
bool bitpack_encode_u32(const uint32_t* values, uint32_t count, std::vector<uint8_t>* out);
bool bitpack_encode_u32(const uint32_t* values, uint32_t count, EncodedBytes* out);

// Delta-encodes `count` little-endian items of item_width (4 or 8) bytes;
// `items` need not be aligned.
bool delta_bitpack_encode(const void* items, uint32_t count, size_t item_width, std::vector<uint8_t>* out);
bool delta_bitpack_encode(const void* items, uint32_t count, size_t item_width, EncodedBytes* out);

// Decodes a bit-packed section of `length` bytes into expected_count
// little-endian u32 values at `out` (any alignment). Reads nothing outside
// [section, section + length). On failure `out` may be partly written.
Status bitpack_decode_codes(const uint8_t* section, size_t length, uint32_t expected_count, void* out);

// A bit-packed section whose header passed every check bitpack_decode_codes
// makes, so that its values can be unpacked a run at a time.
struct PackedCodes {
  const uint8_t* body = nullptr;
  uint32_t count = 0;
  unsigned width = 0;
};

// The checks of bitpack_decode_codes, which then cannot fail: *out is set
// only when they pass. Reads only the header, the first kBitpackHeaderSize
// bytes at `section`, which may be a copy of them; `length` is the whole
// section's, and out->body points just past the header read.
Status bitpack_open_codes(const uint8_t* section, size_t length, uint32_t expected_count, PackedCodes* out);

// The bytes of the section that values [0, end) are unpacked from (header
// included): what must be checked before they are unpacked.
uint64_t bitpack_section_bytes(const PackedCodes& codes, uint32_t end);

// Values [first, first + n) of an opened section as u32 at out (any
// alignment); first is a multiple of 64 and first + n at most codes.count.
void bitpack_unpack_codes(const PackedCodes& codes, uint32_t first, uint32_t n, void* out);

// Decodes a delta section into expected_count little-endian items of
// item_width bytes at `out` (any alignment). Reads nothing outside
// [section, section + length). On failure `out` may be partly written.
Status delta_bitpack_decode(const uint8_t* section, size_t length, uint32_t expected_count, size_t item_width,
                            void* out);

}  // namespace tovik
