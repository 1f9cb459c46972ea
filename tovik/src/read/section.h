// Section entries and their resolution.
//
// A column chunk is stored as a handful of sections, each located, sized and
// checksummed by one 48-byte SectionEntry. A chunk head names two slices of
// its node's entry array: the required slice (what rebuilds the column) and
// the index slice (bloom filter, zone map). The SectionResolver finds a
// section of a given kind in a slice and checks it completely (entry fields,
// extent containment, availability of its bytes, checksum) before any byte of
// it is handed out, so a present SectionRef always points at verified bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovik/src/read/chunk.h"
#include "tovik/src/status.h"
#include "zarnel/alloc.h"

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

enum class Codec : uint8_t {
  kNone = 0,
  kZstd = 1,
  kLz4 = 2,
};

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
static_assert(sizeof(SectionEntry) == SectionEntry::kBytes);
static_assert(offsetof(SectionEntry, kind) == 0);
static_assert(offsetof(SectionEntry, encoding) == 2);
static_assert(offsetof(SectionEntry, codec) == 3);
static_assert(offsetof(SectionEntry, reserved) == 4);
static_assert(offsetof(SectionEntry, offset) == 8);
static_assert(offsetof(SectionEntry, stored) == 16);
static_assert(offsetof(SectionEntry, encoded) == 24);
static_assert(offsetof(SectionEntry, plain) == 32);
static_assert(offsetof(SectionEntry, checksum) == 40);

// Bytes of a file that a reader can read from. Not owned: the bytes must stay
// alive and unchanged while the operation that receives them runs. A whole
// file in memory is the one range {0, size, bytes}.
struct FetchedRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  const uint8_t* data = nullptr;
};

namespace chunk {

// The region [offset, offset + length) of a file.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Maps file offsets to the bytes a reader holds. Does not own the bytes.
class ByteSource {
 public:
  ByteSource() = default;
  // Sorts the ranges by offset; ranges with equal offsets keep their order.
  explicit ByteSource(std::vector<FetchedRange> ranges);

  // The byte at `offset` inside a range that covers [offset, offset + length)
  // whole, or null when none does. Ranges may overlap; the range with the
  // nearest start at or before `offset` is tried first. Bytes split across
  // two adjacent ranges are not found. Never overflows, whatever the values.
  const uint8_t* find(uint64_t offset, uint64_t length) const;

  const std::vector<FetchedRange>& ranges() const { return ranges_; }

 private:
  std::vector<FetchedRange> ranges_;
};

// The result of a resolution. Absent: all zero with present false.
struct SectionRef {
  bool present = false;
  const uint8_t* data = nullptr;  // the stored bytes, inside the byte source
  uint64_t stored = 0;
  uint64_t encoded = 0;
  uint64_t plain = 0;
  Encoding encoding = Encoding::PLAIN;
  uint8_t codec = 0;
};

// Finds and checks the sections of one column node. Holds pointers only: the
// owner keeps the byte source, the entries and the label alive. Only reads,
// so several threads may resolve through one resolver at once.
class SectionResolver {
 public:
  // label names the data extent in messages, e.g. "column 'x''s extent" or
  // "row group 3's region".
  SectionResolver(const ByteSource* source, const std::vector<SectionEntry>* entries, Extent data_extent,
                  Extent index_extent, const char* label, uint16_t version);

  // Code 7 unless entries [first, first + count) exist. prefix is "" or
  // "index "; column is used in messages only.
  Status check_slice(uint32_t first, uint32_t count, const char* prefix, const char* column) const;
  // check_slice of the head's required slice.
  Status check_data_slice(const ChunkHead& head, const char* column) const;
  // The required slice exists and holds only kinds this build can rebuild a
  // column from (index kinds in it are skipped).
  Status check_kinds(const ChunkHead& head, const char* column) const;
  // Checks one entry (fields, extent, bytes, checksum), the data extent or,
  // when `index`, the index extent. Writes out only on success.
  Status resolve(const SectionEntry& entry, const char* column, bool index, SectionRef* out) const;
  // The section of `kind` in the required slice; absent is not an error.
  // Two sections of one kind are. out is cleared first.
  Status find(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* out) const;
  // The section of `kind` in the index slice; a required kind anywhere in
  // that slice is refused. out is cleared first.
  Status find_index(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* out) const;

  const ByteSource* source() const { return source_; }
  const std::vector<SectionEntry>* entries() const { return entries_; }
  const Extent& data_extent() const { return data_extent_; }
  const Extent& index_extent() const { return index_extent_; }
  const char* label() const { return label_; }
  uint16_t version() const { return version_; }

 private:
  Status find_in_slice(uint32_t first, uint32_t count, bool index, const char* column, SectionKind kind,
                       SectionRef* out) const;

  const ByteSource* source_;
  const std::vector<SectionEntry>* entries_;
  Extent data_extent_;
  Extent index_extent_;
  const char* label_;
  uint16_t version_;
};

// A zeroed block from the traced allocator of `size` rounded up to a multiple
// of `alignment` (a size of 0 becomes the alignment, or 1 when alignment is
// 0), stored in *out, whose previous block is released. Code 11 when the
// block cannot be had; out is untouched then.
Status allocate_buffer(size_t size, size_t alignment, ZarnelBytes* out);

}  // namespace chunk
}  // namespace tovik
