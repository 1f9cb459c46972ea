// Section decoding and zone maps.
//
// A resolved and checksummed section (section.h) is turned back into its
// plain bytes in two steps: the codec is undone (codecs.h), then the encoding
// (bitpack.h). Every size is checked against what the section and the
// destination can hold before a byte is written or a buffer is sized, so no
// section writes past its destination and no declared size drives an
// allocation its bytes do not back.
//
// Zone-map section (an index section), little-endian once decoded:
//
//   offset  width       field
//        0      4       chunk_rows   rows per zone, not 0
//        4      4       zone count   ceil(length / chunk_rows), length = the chunk's rows
//        8  16 * zones  zones        per zone: min_ordinal (i64), max_ordinal (i64)
//
// The section is exactly 8 + 16 * zones bytes. Zone i covers the rows
// [i * chunk_rows, min((i + 1) * chunk_rows, length)); a zone without a valid
// row holds the all-null sentinel {INT64_MAX, INT64_MIN}, every other zone has
// min_ordinal <= max_ordinal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tovik/src/format/metadata.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/read/section.h"
#include "tovik/src/status.h"
#include "zarnel/xxh3.h"

namespace tovik {

namespace chunk {

// Undoes the encoding of [source, source + source_length) into destination,
// which holds plain_length bytes. count and item_width describe the decoded
// form (values and their width). Before anything is written the shape must
// fit (code 7 otherwise): PLAIN copies exactly plain_length bytes and needs
// source_length == plain_length; BITPACK decodes count u32 values and needs
// plain_length == 4 * count; DELTA_BITPACK needs an item width of 4 or 8 and
// plain_length == item_width * count. Any other encoding: code 9. The
// decoders' own failures are returned as they are; the destination may then
// be partly written.
Status decode_encoded(Encoding encoding, const uint8_t* source, uint64_t source_length, uint64_t plain_length,
                      const char* column, uint32_t count, size_t item_width, void* destination);

// Everything about a resolved section that can be checked before a
// destination is sized for its declared plain bytes: the codec is known; the
// encoding's decoded shape fits `count` values of `item_width` bytes (as for
// decode_encoded); the encoded form is no larger than the plain one; and a
// codec's payload backs the size it must expand to (a readable zstd frame
// header declaring exactly that size, LZ4's ceiling). Without a codec the
// resolver has already found the stored bytes in the byte source. Code 7
// (9 for an unknown codec or encoding) otherwise. decode_into and
// materialize run it themselves; callers that allocate from ref.plain run it
// first.
Status check_section_backed(const SectionRef& ref, const char* column, uint32_t count, size_t item_width);

// Decodes a resolved section into destination, which holds ref.plain bytes:
// without codec straight from the stored bytes; a compressed PLAIN section is
// decompressed straight into destination; a compressed encoded section is
// decompressed into a temporary of exactly its encoded size (freed on every
// path) and decoded from there. A codec above 2: code 9. Sizes are checked
// (shape, the codec's declared sizes) before the temporary is allocated or
// destination written. count and item_width as for decode_encoded (0 and 0
// for bytes without a value shape, such as the validity bitmap). A section
// whose checksum is pending (uncompressed PLAIN or BITPACK) is checked as it
// is decoded: each block is copied into the destination and hashed there
// (PLAIN), or hashed and unpacked (BITPACK; out of a hashed copy of the
// block when its bytes may change). On code 6 the destination holds
// unchecked bytes, which the caller drops.
Status decode_into(const SectionRef& ref, const char* column, uint32_t count, size_t item_width, void* destination);

// Bytes hashed and then used while they are still in the cache: small
// enough that a block and what is made of it stay in L2, large enough that
// the streaming hash's per-call cost vanishes.
constexpr size_t kCheckBlockBytes = size_t{1} << 15;

// Hashes a section's stored bytes front to back while they are used, for a
// section whose checksum is pending; does nothing for any other. Bytes are
// only ever copied or unpacked before finish() confirms them, and what was
// made of them is dropped when it fails. Bytes that may change
// (SectionRef::bytes_may_change) are hashed only in copies: copy_through
// copies a block out before hashing it, and the caller uses only that copy.
class PendingHash {
 public:
  PendingHash() = default;
  explicit PendingHash(const SectionRef& ref) { start(ref); }
  PendingHash(const PendingHash&) = delete;
  PendingHash& operator=(const PendingHash&) = delete;

  // Starts over on `ref`'s stored bytes; the bytes must outlive the hash.
  void start(const SectionRef& ref);
  // Whether the stored bytes may change, so that they must be used only
  // from copies made by copy_through.
  bool copies() const { return copies_; }
  // Hashes, where they are, the stored bytes before `end` (at most the
  // stored size) that are not hashed yet. Only for bytes that cannot change.
  void through(uint64_t end);
  // Copies the stored bytes [hashed so far, end) to `to`, then hashes the
  // copy. For a section whose checksum is not pending, only the copy.
  void copy_through(uint64_t end, uint8_t* to);
  // Asks memory for the `length` stored bytes after those hashed so far,
  // so that the next copy_through finds them in the cache. A hint only:
  // nothing is hashed or used.
  void prefetch(uint64_t length) const;
  // Hashes the rest (through a private copy when the bytes may change),
  // then code 6 unless the digest is the recorded checksum.
  Status finish(const char* column);

 private:
  bool pending_ = false;
  bool copies_ = false;
  const uint8_t* data_ = nullptr;
  uint64_t stored_ = 0;
  uint64_t checksum_ = 0;
  uint16_t kind_ = 0;
  uint64_t hashed_ = 0;
  XXH3_state_t state_;
};

// Sees each run copied out of a section's stored bytes (copy_observe),
// just after the copy and before it is hashed. Tests use it to
// change the source between the two; nothing else sets one.
class CopyObserver {
 public:
  virtual void copied(const uint8_t* from, size_t size) = 0;

 protected:
  ~CopyObserver() = default;
};

// Installs `observer` (null removes it) for every thread. Not to be changed
// while another thread may be reading.
void set_copy_observer(CopyObserver* observer);

// Tells the observer, if one is installed, that [from, from + size) of a
// section's stored bytes was just copied out to be hashed and used: every
// loop that copies checksummed bytes before hashing them calls it between
// the copy and the hash.
void copy_observe(const uint8_t* from, size_t size);

// settle_pending for a section whose header was read through `hash` (a
// bit-pack header, `opened` the outcome of opening it): when its bytes may
// change, the rest is hashed in copies after the header's copy, and code 6
// comes first when the digest fails.
Status settle_opened(PendingHash* hash, const SectionRef* ref, const char* column, Status opened);

// For a section whose checksum is pending and whose bytes cannot change:
// calls use(offset, length) on consecutive blocks of its stored bytes
// (block_bytes each, the last one shorter), each hashed just before it is
// used in place, then compares the digest with the recorded checksum: code 6
// when they differ. `use` must only copy or store the bytes, never act on
// their values, and the caller drops what it made of them on failure, so
// nothing of a damaged section escapes.
Status for_each_checked_block(const SectionRef& ref, const char* column, size_t block_bytes,
                              const std::function<void(uint64_t, size_t)>& use);

// Replaces *out by the section's plain bytes: for PLAIN sections (bloom
// filters, zone maps, the arena). An encoded section declaring plain bytes is
// refused by the shape check. Every check that needs no destination runs
// before *out is resized, so a refused section never sizes it.
Status materialize(const SectionRef& ref, const char* column, std::vector<uint8_t>* out);

// Parses a chunk's zone-map section (ref may be absent: out then stays empty)
// against the chunk's row count. out is reset first; on failure it may hold
// part of the map, which the caller discards. The section's size is bounded
// by 8 + 16 * (the zones the chunk's rows allow) before anything is allocated.
Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out);

}  // namespace chunk
}  // namespace tovik
