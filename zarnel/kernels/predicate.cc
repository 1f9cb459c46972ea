/*
 * Builds the row bitmaps and BOOL results that the predicate kernels share. Blocks come zeroed
 * from bitmap_alloc_zeroed, and input validities enter through bitmap_copy or the AND forms, which
 * clear bits past the last row. The result builders fill a data block, copy the validity and pass
 * both to make_bool_result, which owns them from then on; bool_bits_from_pair_table instead writes
 * into a block its caller supplies.
 */
#include "zarnel/kernels/predicate.h"

#include <stdexcept>
#include <string>

#include "zarnel/kernels/gather.h"

namespace zarnel {
namespace {

// The AND of two validities; MaskLast clears the bits past row n - 1 of the
// last partial byte before it is stored and judged.
template <bool MaskLast>
ZarnelBytes validity_and_form(const uint8_t* left, const uint8_t* right, uint32_t n) {
  if (left == nullptr && right == nullptr) return ZarnelBytes();
  // With one input the copy masks the tail in both forms, so MaskLast matters only when both
  // inputs are present.
  if (left == nullptr || right == nullptr) return bitmap_copy(left != nullptr ? left : right, n);
  ZarnelBytes out = bitmap_alloc_zeroed(n);
  uint8_t* o = out.get();
  // For n = 12, full is 1: byte 0 is ANDed in the loop and byte 1 is the partial tail, with mask
  // 0x0F.
  const uint32_t full = n / 8;
  // Accumulated without a branch per byte, so that the pass vectorises.
  uint8_t all = 0xFF;
  for (uint32_t k = 0; k < full; ++k) {
    const uint8_t b = left[k] & right[k];
    o[k] = b;
    all &= b;
  }
  bool all_valid = all == 0xFF;
  if (n % 8 != 0) {
    const uint8_t mask = last_byte_mask(n);
    uint8_t b = left[full] & right[full];
    if constexpr (MaskLast) b &= mask;
    o[full] = b;
    // The tail must equal the mask exactly. Unmasked, 0x2F & 0x2F stays 0x2F, not 0x0F, so the
    // block is kept; masked, it becomes 0x0F and the result is null.
    all_valid = all_valid && b == mask;
  }
  if (all_valid) return ZarnelBytes();  // frees the block
  return out;
}

}  // namespace

void check_row_count(const char* kernel, uint64_t rows) {
  if (rows > kMaxVectorRows) throw std::length_error(std::string(kernel) + ": row count above 2147483648");
}

ZarnelBytes bitmap_alloc_zeroed(uint32_t n) {
  const uint64_t bytes = bitmap_block_bytes(n);
  ZarnelBytes block = alloc_buffer(bytes);
  // The padding is zeroed as well, so word-wise readers see clean bits past row n - 1.
  std::memset(block.get(), 0, bytes);
  return block;
}

ZarnelBytes bitmap_copy(const uint8_t* bitmap, uint32_t n) {
  ZarnelBytes block = bitmap_alloc_zeroed(n);
  // Computed in 64 bits so that n near 2^32 does not wrap; n = 13 gives 2 bytes and a tail mask of
  // 0x1F.
  const uint64_t whole = (uint64_t{n} + 7) / 8;
  if (whole == 0) return block;
  std::memcpy(block.get(), bitmap, whole);
  if (n % 8 != 0) block.get()[whole - 1] &= last_byte_mask(n);
  return block;
}

ZarnelBytes validity_and(const uint8_t* left, const uint8_t* right, uint32_t n) {
  return validity_and_form<false>(left, right, n);
}

ZarnelBytes validity_and_masked(const uint8_t* left, const uint8_t* right, uint32_t n) {
  return validity_and_form<true>(left, right, n);
}

KernelResult make_bool_result(ZarnelBytes bits, ZarnelBytes validity, uint32_t n) {
  return dense_result(std::move(bits), std::move(validity), n, BOOL);
}

KernelResult bool_result_constant(bool outcome, const uint8_t* validity, uint32_t n) {
  ZarnelBytes data = bitmap_alloc_zeroed(n);
  ZarnelBytes copy;
  if (validity != nullptr) {
    copy = bitmap_copy(validity, n);
    // The data equals the masked validity, so null rows get 0 bits; the copy's padding is already
    // zero.
    if (outcome) std::memcpy(data.get(), copy.get(), bitmap_block_bytes(n));
  } else if (outcome) {
    const uint64_t whole = (uint64_t{n} + 7) / 8;
    std::memset(data.get(), 0xFF, whole);
    if (n % 8 != 0) data.get()[whole - 1] = last_byte_mask(n);
  }
  return make_bool_result(std::move(data), std::move(copy), n);
}

KernelResult bool_result_from_physical(const uint8_t* byte_map, const ZarnelVector& v) {
  const uint32_t n = v.length;
  ZarnelBytes data = bitmap_alloc_zeroed(n);
  ZarnelBytes copy;
  if (v.validity != nullptr) copy = bitmap_copy(v.validity, n);
  const uint32_t* sel = v.selection;
  const uint32_t d = v.data_length;
  // With no physical values there is no byte 0 to read, so every row keeps its zeroed bit.
  if (d != 0) {
    pack_row_bits(data.get(), n, v.validity, [&](uint32_t r) {
      const uint32_t s = sel[r];
      const bool inside = s < d;
      // An out-of-range entry reads byte 0 in place of its own, and the false inside clears the
      // bit.
      return inside & (byte_map[inside ? s : 0] != 0);
    });
  }
  return make_bool_result(std::move(data), std::move(copy), n);
}

void bool_bits_from_pair_table(const uint8_t* table, uint32_t stride, const uint32_t* left_sel,
                               const uint32_t* right_sel, const uint8_t* validity, uint8_t* bits, uint32_t n) {
  pack_row_bits(bits, n, validity,
                [&](uint32_t r) { return table[uint64_t{stride} * left_sel[r] + right_sel[r]] != 0; });
}

}  // namespace zarnel
