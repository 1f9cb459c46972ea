/*
 * Converts a SectionEntry to and from a 48-byte record: u16 kind, u8 encoding, u8 codec and u32
 * reserved, then five u64 fields at offsets 8 to 40. decode and encode use the same offsets, so a
 * change to one needs the same change to the other.
 */
#include "tovik/src/records.h"

#include "tovik/src/bytes.h"

namespace tovik {

SectionEntry SectionEntry::decode(const uint8_t* p) {
  SectionEntry e;
  e.kind = load_u16(p + 0);
  e.encoding = load_u8(p + 2);
  e.codec = load_u8(p + 3);
  e.reserved = load_u32(p + 4);
  e.offset = load_u64(p + 8);
  e.stored = load_u64(p + 16);
  e.encoded = load_u64(p + 24);
  e.plain = load_u64(p + 32);
  e.checksum = load_u64(p + 40);
  return e;
}

void SectionEntry::encode(uint8_t* p) const {
  store_u16(p + 0, kind);
  store_u8(p + 2, encoding);
  store_u8(p + 3, codec);
  store_u32(p + 4, reserved);
  store_u64(p + 8, offset);
  store_u64(p + 16, stored);
  store_u64(p + 24, encoded);
  store_u64(p + 32, plain);
  store_u64(p + 40, checksum);
}

}  // namespace tovik
