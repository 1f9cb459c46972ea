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
#include <memory>
#include <vector>

#include "tovik/ranged.h"
#include "tovik/src/format/records.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/status.h"
#include "zarnel/alloc.h"

namespace tovik {

namespace chunk {

// The region [offset, offset + length) of a file.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Maps file offsets to the bytes a reader holds. Does not own the bytes.
//
// With bytes_may_change, the caller's bytes may be written while they are
// read (a writable buffer another thread holds too): every checksummed run
// is then copied out before it is hashed and used only from that copy, so a
// value that did not pass its checksum can never be returned. Without it the
// bytes are hashed and used in place, which only bytes that stay unchanged
// for the call allow.
class ByteSource {
 public:
  ByteSource() = default;
  // Sorts the ranges by offset; ranges with equal offsets keep their order.
  explicit ByteSource(std::vector<FetchedRange> ranges, bool bytes_may_change = false);

  // The byte at `offset` inside a range that covers [offset, offset + length)
  // whole, or null when none does. Ranges may overlap; the range with the
  // nearest start at or before `offset` is tried first. Bytes split across
  // two adjacent ranges are not found. Never overflows, whatever the values.
  const uint8_t* find(uint64_t offset, uint64_t length) const;

  const std::vector<FetchedRange>& ranges() const { return ranges_; }
  bool bytes_may_change() const { return bytes_may_change_; }

 private:
  std::vector<FetchedRange> ranges_;
  bool bytes_may_change_ = false;
};

// The result of a resolution. Absent: all zero with present false.
struct SectionRef {
  bool present = false;
  // The stored bytes: inside the byte source, or, when its bytes may change
  // and the section was checked where it was found, inside `copy`.
  const uint8_t* data = nullptr;
  uint64_t stored = 0;
  uint64_t encoded = 0;
  uint64_t plain = 0;
  Encoding encoding = Encoding::PLAIN;
  Codec codec = Codec::kNone;
  // Set only by find_unverified: the stored bytes are not yet checked
  // against `checksum`. decode_into checks them while it decodes them, and
  // verify_pending checks them on any path that does not decode.
  bool checksum_pending = false;
  // Set only with checksum_pending, over a byte source whose bytes may
  // change: every block is then copied before it is hashed, and only the
  // copy is used.
  bool bytes_may_change = false;
  uint64_t checksum = 0;
  uint16_t kind = 0;
  // The private copy of the stored bytes that was hashed, which `data`
  // points into; shared by the copies of this reference.
  std::shared_ptr<const uint8_t> copy;
};

// The code 6 a section of `kind` whose bytes hash to `computed` fails with.
Status checksum_failure(const char* column, unsigned kind, uint64_t recorded, uint64_t computed);

// Code 6 unless the bytes of a section found by find_unverified match their
// recorded checksum; nothing to do for a verified (or absent) section. On
// success the section counts as verified; when its bytes may change, they
// are first copied out and the reference then points at the copy that was
// hashed (code 11 when it cannot be had).
Status verify_pending(SectionRef* ref, const char* column);

// Code 6 when the bytes of a section whose checksum is pending fail it; for
// a path that refuses the section and uses none of its bytes.
Status pending_damage(const SectionRef& ref, const char* column);

// The error a pending section's bytes take precedence over: its checksum
// failure when they fail it, else `error` unchanged. Used on every path that
// refuses a section found by find_unverified before it was decoded, so that
// a damaged section is reported as damaged whatever else is wrong with it.
Status settle_pending(const SectionRef* ref, const char* column, Status error);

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
  Status resolve(const SectionEntry& entry, const char* column, bool index, SectionRef* out) const {
    return resolve_entry(entry, column, index, false, out);
  }
  // The section of `kind` in the required slice; absent is not an error.
  // Two sections of one kind are. out is cleared first.
  Status find(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* out) const;
  // As find, except that a large uncompressed PLAIN or BITPACK section is
  // handed out with its checksum pending (SectionRef::checksum_pending): its
  // decode is a copy or an unpacking into a destination its checked header
  // sizes, which no byte value can misdirect, so the bytes are checked in
  // the same pass that decodes them. Any other section is checked here
  // (over a private copy when the source's bytes may change).
  Status find_unverified(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* out) const;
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
  Status resolve_entry(const SectionEntry& entry, const char* column, bool index, bool defer, SectionRef* out) const;
  Status find_in_slice(uint32_t first, uint32_t count, bool index, bool defer, const char* column, SectionKind kind,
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
// 0), stored in *out, whose previous block is released. The first
// `overwritten` bytes (at most size) are left unzeroed: the caller, a
// decoder, writes every one of them. Code 11 when the block cannot be had;
// out is untouched then.
Status allocate_buffer(size_t size, size_t alignment, ZarnelBytes* out, size_t overwritten = 0);

}  // namespace chunk
}  // namespace tovik
