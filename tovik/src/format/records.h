// The records every room shares: section entries and the enumerations that
// name a section's kind, encoding and codec (the codec is the caller's choice
// too, so tovik/options.h holds it), and a chunk's selection kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovik/options.h"
#include "tovik/src/format/record_fields.h"

namespace tovik {

// The kind of a section. Kinds below 256 are required to rebuild a column;
// kinds from 256 are index kinds, which a reader may skip.
enum class SectionKind : uint16_t {
  kData = 1,         // fixed-width items, BOOL bits or ARRAY offsets
  kSelection = 2,    // one u32 code per row
  kValidity = 3,     // (rows + 7) / 8 bytes, least significant bit first
  kStringSlots = 4,  // whole 16-byte slots: an early form, refused in current files
  kArena = 5,        // string arena bytes
  kSlotLane0 = 6,    // slot bytes 0..3 (the length), one u32 per slot
  kSlotLane1 = 7,    // slot bytes 4..7
  kSlotLane2 = 8,    // slot bytes 8..11
  kSlotLane3 = 9,    // slot bytes 12..15
  kBloomFilter = 256,
  // 257 is reserved: never written, never looked for.
  kZoneMap = 258,
};

inline constexpr uint16_t kFirstIndexKind = 256;

inline constexpr uint16_t section_kind_value(SectionKind kind) { return static_cast<uint16_t>(kind); }
inline constexpr bool is_index_kind(uint16_t kind) { return kind >= kFirstIndexKind; }

// One byte on disk, 16 bits in memory. Values 3 and 4 are codec numbers that
// the earliest files kept in this byte; current files refuse them.
enum class Encoding : uint16_t {
  PLAIN = 0,
  BITPACK = 1,
  DELTA_BITPACK = 2,
};

// True for a codec byte this build can undo.
inline constexpr bool is_known_codec(uint8_t value) { return value <= static_cast<uint8_t>(Codec::kLz4); }

// The 48-byte little-endian record, identical on disk and in memory:
//
//   offset  width  field
//        0      2  kind      SectionKind value
//        2      1  encoding  Encoding value
//        3      1  codec     Codec value
//        4      4  reserved  must be 0
//        8      8  offset    absolute file offset of the stored bytes
//       16      8  stored    bytes in the file (after the codec)
//       24      8  encoded   bytes once the codec is undone
//       32      8  plain     bytes once the encoding is undone
//       40      8  checksum  XXH3-64 of the stored bytes
//
// The fields hold the values exactly as read, unknown ones included; the
// resolver decides what is acceptable.
struct SectionEntry {
  uint16_t kind = 0;
  uint8_t encoding = 0;
  uint8_t codec = 0;
  uint32_t reserved = 0;
  uint64_t offset = 0;
  uint64_t stored = 0;
  uint64_t encoded = 0;
  uint64_t plain = 0;
  uint64_t checksum = 0;

  static constexpr size_t kBytes = 48;

  // Reads kBytes bytes at p; the caller has checked that they exist.
  static SectionEntry decode(const uint8_t* p);
  // Writes kBytes bytes at p.
  void encode(uint8_t* p) const;
};
using SectionEntryLayout =
    RecordFields<SectionEntry, &SectionEntry::kind, &SectionEntry::encoding, &SectionEntry::codec,
                 &SectionEntry::reserved, &SectionEntry::offset, &SectionEntry::stored, &SectionEntry::encoded,
                 &SectionEntry::plain, &SectionEntry::checksum>;

inline SectionEntry SectionEntry::decode(const uint8_t* p) { return SectionEntryLayout::read(p); }
inline void SectionEntry::encode(uint8_t* p) const { SectionEntryLayout::encode(*this, p); }

namespace chunk {

// How rows map to physical values.
enum class SelectionKind : uint8_t {
  CONSTANT = 0,  // one physical value stands for every row
  IDENTITY = 1,  // row i is value i; no selection section
  STORED = 2,    // a selection section maps each row to a value index
};

}  // namespace chunk

}  // namespace tovik
