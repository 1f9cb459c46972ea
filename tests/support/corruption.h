// Damaged copies of a file image for the hostile-input tests: every
// truncation, every byte flipped, and every footer byte flipped behind a
// resealed tail. Each copy is handed to a visitor as a vector of exactly its
// bytes, which the visitor may change (reseal it, say) as it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"

namespace tovik::test {

// Every proper prefix of `file`, the empty one first.
template <typename Visit>
void for_each_truncation(const std::vector<uint8_t>& file, Visit&& visit) {
  for (size_t cut = 0; cut < file.size(); ++cut) {
    std::vector<uint8_t> cut_file(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    visit(cut_file);
  }
}

// `file` with one byte XORed by one mask, for every byte and, at each byte,
// every mask in turn.
template <typename Visit>
void for_each_flip(const std::vector<uint8_t>& file, std::initializer_list<uint8_t> masks, Visit&& visit) {
  for (size_t i = 0; i < file.size(); ++i) {
    for (uint8_t mask : masks) {
      std::vector<uint8_t> flipped = file;
      flipped[i] ^= mask;
      visit(flipped);
    }
  }
}

// `file` with one byte of its footer XORed by 0xFF and the tail's footer
// checksum recomputed, for every footer byte: the checksum no longer stops
// the flip at the envelope, so it reaches the footer parser itself.
template <typename Visit>
void for_each_footer_flip_resealed(const std::vector<uint8_t>& file, Visit&& visit) {
  const uint32_t footer_length = load_u32(&file[file.size() - kFileTailBytes]);
  const size_t footer_offset = file.size() - kFileTailBytes - footer_length;
  for (size_t i = footer_offset; i < footer_offset + footer_length; ++i) {
    std::vector<uint8_t> flipped = file;
    flipped[i] ^= 0xFF;
    store_u64(&flipped[file.size() - kFileTailBytes + 4], checksum_xxh3_64(&flipped[footer_offset], footer_length));
    visit(flipped);
  }
}

// All three, in that order, the flips by 0x01 and 0xFF.
template <typename Visit>
void for_each_damaged_copy(const std::vector<uint8_t>& file, Visit&& visit) {
  for_each_truncation(file, visit);
  for_each_flip(file, {uint8_t{0x01}, uint8_t{0xFF}}, visit);
  for_each_footer_flip_resealed(file, visit);
}

}  // namespace tovik::test
