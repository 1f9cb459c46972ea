/*
 * Resolves and verifies the sections of a column chunk. SectionResolver checks that a head's slice
 * exists, then scans it for the wanted kind. resolve_entry validates the entry's fields, sizes and
 * extent containment, locates its bytes through ByteSource::find, and hashes them with xxh3-64.
 * Large uncompressed PLAIN or BITPACK sections found with deferral keep their checksum pending,
 * and verify_pending, pending_damage and settle_pending settle that check later. When the source's
 * bytes may change, hashed bytes are copied first and the SectionRef keeps that copy alive;
 * allocate_buffer supplies zero-padded, alignment-rounded decode buffers.
 */
#include "tovik/src/read/section.h"

#include <algorithm>
#include <cstring>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"
#include "zarnel/huge_pages.h"

namespace tovik {

namespace chunk {

namespace {

using ull = unsigned long long;

// Below this a section is checked where it is found: a second pass over it
// costs less than keeping its check pending.
constexpr uint64_t kDeferredMinBytes = uint64_t{1} << 16;

// A private copy of `length` stored bytes (at least one byte is allocated),
// made before they are hashed when the caller may change them. Code 11 when
// it cannot be had.
Status copy_stored(const uint8_t* bytes, uint64_t length, std::shared_ptr<const uint8_t>* out) {
  // A zero length still allocates one byte, so success always leaves a live block; for length 0
  // the memcpy below is skipped.
  uint8_t* block = static_cast<uint8_t*>(zarnel_traced_malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (block == nullptr) {
    return format_status(StatusCode::OutOfMemory, "failed to allocate %llu bytes", static_cast<ull>(length));
  }
  // The deleter frees through the traced allocator, and it runs when the last SectionRef sharing
  // the copy is destroyed.
  out->reset(block, [](const uint8_t* p) { zarnel_traced_free(const_cast<uint8_t*>(p)); });
  if (length > 0) std::memcpy(block, bytes, static_cast<size_t>(length));
  return Status();
}

}  // namespace

Status checksum_failure(const char* column, unsigned kind, uint64_t recorded, uint64_t computed) {
  return format_status(StatusCode::ChecksumMismatch,
                       "column '%s': section kind %u fails its checksum (recorded %llu, computed %llu)", column, kind,
                       static_cast<ull>(recorded), static_cast<ull>(computed));
}

Status verify_pending(SectionRef* ref, const char* column) {
  // An absent or already verified ref has checksum_pending false, so it costs no hashing and a
  // second call is a no-op.
  if (!ref->checksum_pending) return Status();
  std::shared_ptr<const uint8_t> copy;
  if (ref->bytes_may_change) TOVIK_RETURN_IF_ERROR(copy_stored(ref->data, ref->stored, &copy));
  // The copy is hashed when one was made, so the bytes checked are exactly the bytes later read
  // through data.
  const uint8_t* hashed = copy ? copy.get() : ref->data;
  const uint64_t computed = checksum_xxh3_64(hashed, static_cast<size_t>(ref->stored));
  // On a mismatch the ref is left untouched and still pending.
  if (computed != ref->checksum) return checksum_failure(column, ref->kind, ref->checksum, computed);
  // The ref is repointed at what was hashed and takes ownership of the copy, so data stays valid
  // after this call returns.
  ref->data = hashed;
  if (copy) ref->copy = std::move(copy);
  ref->checksum_pending = false;
  ref->bytes_may_change = false;
  return Status();
}

Status pending_damage(const SectionRef& ref, const char* column) {
  if (!ref.checksum_pending) return Status();
  // Only the status is kept: the bytes are hashed where they are, whether
  // they may change or not, since nothing of them is used.
  const uint64_t computed = checksum_xxh3_64(ref.data, static_cast<size_t>(ref.stored));
  if (computed != ref.checksum) return checksum_failure(column, ref.kind, ref.checksum, computed);
  return Status();
}

Status settle_pending(const SectionRef* ref, const char* column, Status error) {
  // An OK status passes through unhashed; only a real refusal pays for the pending check, whose
  // failure then replaces the error.
  if (error.ok()) return error;
  TOVIK_RETURN_IF_ERROR(pending_damage(*ref, column));
  return error;
}

ByteSource::ByteSource(std::vector<FetchedRange> ranges, bool bytes_may_change)
    : ranges_(std::move(ranges)), bytes_may_change_(bytes_may_change) {
  // find walks backwards from the first later start, so among ranges with equal offsets the one
  // given last is tried first.
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const FetchedRange& a, const FetchedRange& b) { return a.offset < b.offset; });
}

const uint8_t* ByteSource::find(uint64_t offset, uint64_t length) const {
  // after is the first range starting strictly beyond offset.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                [](uint64_t off, const FetchedRange& r) { return off < r.offset; });
  // Every range before `after` starts at or before offset; nearest first.
  for (auto it = after; it != ranges_.begin();) {
    const FetchedRange& r = *--it;
    // r.offset is at most offset here, so skip cannot underflow.
    const uint64_t skip = offset - r.offset;
    // Containment is tested without computing offset + length. For a range at 100 of length 50, a
    // query at 120 of length 30 has skip 20 ≤ 50 - 30 and is served at data + 20; length 31 fails.
    if (r.length >= length && r.length - length >= skip) {
      // A range without bytes can serve nothing; look further back.
      if (r.data == nullptr) continue;
      return r.data + skip;
    }
  }
  // resolve_entry tolerates null only for a zero-length section.
  return nullptr;
}

SectionResolver::SectionResolver(const ByteSource* source, const std::vector<SectionEntry>* entries, Extent data_extent,
                                 Extent index_extent, const char* label, uint16_t version)
    : source_(source),
      entries_(entries),
      data_extent_(data_extent),
      index_extent_(index_extent),
      label_(label),
      version_(version) {}

Status SectionResolver::check_slice(uint32_t first, uint32_t count, const char* prefix, const char* column) const {
  // The sum is taken in 64 bits so it cannot wrap: first 0xFFFFFFFF with count 2 gives end
  // 0x100000001, which exceeds any entry count.
  const uint64_t end = uint64_t{first} + count;
  const size_t available = entries_->size();
  if (end > available) {
    return format_status(StatusCode::Malformed, "column '%s' references %ssections [%u, %llu) but only %zu exist",
                         column, prefix, first, static_cast<ull>(end), available);
  }
  return Status();
}

Status SectionResolver::check_data_slice(const ChunkHead& head, const char* column) const {
  return check_slice(head.required_first, head.required_count, "", column);
}

Status SectionResolver::check_kinds(const ChunkHead& head, const char* column) const {
  const uint32_t first = head.required_first;
  const uint32_t count = head.required_count;
  TOVIK_RETURN_IF_ERROR(check_slice(first, count, "", column));
  for (uint64_t i = first; i < uint64_t{first} + count; ++i) {
    const uint16_t kind = (*entries_)[i].kind;
    if (is_index_kind(kind)) continue;
    // kStringSlots is tested before the known ranges, so it is refused whether or not its value
    // lies inside one of them.
    if (kind == section_kind_value(SectionKind::kStringSlots)) {
      return format_status(StatusCode::Malformed,
                           "column '%s' carries the v1 kStringSlots section in a v%u file, which stores slot lanes",
                           column, unsigned{version_});
    }
    // Known required kinds form two contiguous value ranges, kData through kValidity and kArena
    // through kSlotLane3; any other non-index kind is UnsupportedSection.
    const bool known =
        (kind >= section_kind_value(SectionKind::kData) && kind <= section_kind_value(SectionKind::kValidity)) ||
        (kind >= section_kind_value(SectionKind::kArena) && kind <= section_kind_value(SectionKind::kSlotLane3));
    if (!known) {
      return format_status(StatusCode::UnsupportedSection,
                           "column '%s' carries required section kind %u, which this build does not implement; "
                           "the column cannot be reconstructed without it",
                           column, unsigned{kind});
    }
  }
  return Status();
}

Status SectionResolver::resolve_entry(const SectionEntry& entry, const char* column, bool index, bool defer,
                                      SectionRef* out) const {
  // One copy: every check and the result use these values only.
  const SectionEntry e = entry;
  const unsigned kind = e.kind;

  if (e.reserved != 0) {
    return format_status(StatusCode::Malformed, "column '%s': section kind %u has reserved bytes %u, not 0", column,
                         kind, unsigned{e.reserved});
  }
  // Values 3 and 4 are Malformed because they carry their v1 meaning; anything above 4 is
  // unsupported rather than malformed.
  if (e.encoding == 3 || e.encoding == 4) {
    return format_status(StatusCode::Malformed,
                         "column '%s': section kind %u uses v1 codec-as-encoding value %u in a v%u file", column, kind,
                         unsigned{e.encoding}, unsigned{version_});
  }
  if (e.encoding > 4) {
    return format_status(StatusCode::UnsupportedEncoding,
                         "column '%s': section kind %u uses encoding %u, which this build does not implement", column,
                         kind, unsigned{e.encoding});
  }
  // Past the checks above, the encoding value is 0, 1 or 2.
  const Encoding encoding = static_cast<Encoding>(e.encoding);
  // PLAIN requires encoded == plain, and other encodings require encoded ≤ plain. Without a codec,
  // stored must equal encoded; with one, the codec only has to be known.
  if (encoding == Encoding::PLAIN) {
    if (e.encoded != e.plain) {
      return format_status(StatusCode::Malformed,
                           "column '%s': section kind %u is PLAIN but declares %llu encoded bytes and %llu plain bytes",
                           column, kind, static_cast<ull>(e.encoded), static_cast<ull>(e.plain));
    }
  } else if (e.encoded > e.plain) {
    return format_status(StatusCode::Malformed,
                         "column '%s': section kind %u declares %llu encoded bytes, more than its %llu plain bytes",
                         column, kind, static_cast<ull>(e.encoded), static_cast<ull>(e.plain));
  }
  if (e.codec == static_cast<uint8_t>(Codec::kNone)) {
    if (e.stored != e.encoded) {
      return format_status(
          StatusCode::Malformed,
          "column '%s': section kind %u has no codec but declares %llu stored bytes and %llu encoded bytes", column,
          kind, static_cast<ull>(e.stored), static_cast<ull>(e.encoded));
    }
  } else if (!is_known_codec(e.codec)) {
    return format_status(StatusCode::UnsupportedEncoding,
                         "column '%s': section kind %u uses codec %u, which this build does not implement", column,
                         kind, unsigned{e.codec});
  }

  // Containment in [start, start + length), written so that nothing wraps
  // even when the extent or the entry sit near the top of the 64-bit range.
  const Extent extent = index ? index_extent_ : data_extent_;
  // For an extent at 1000 of length 500, an entry at 1400 is inside with stored 100 (400 ≤ 500 and
  // 100 ≤ 100), but not with stored 101.
  const bool inside = e.offset >= extent.offset && e.offset - extent.offset <= extent.length &&
                      e.stored <= extent.length - (e.offset - extent.offset);
  if (!inside) {
    return format_status(
        StatusCode::Malformed, "column '%s': section kind %u spans [%llu, %llu) which is outside %s%s [%llu, %llu)",
        column, kind, static_cast<ull>(e.offset), static_cast<ull>(e.offset + e.stored), label_,
        index ? " (index)" : "", static_cast<ull>(extent.offset), static_cast<ull>(extent.offset + extent.length));
  }

  const uint8_t* bytes = source_->find(e.offset, e.stored);
  // A zero-length section needs no fetched range, so null bytes are accepted for it.
  if (bytes == nullptr && e.stored > 0) {
    return format_status(StatusCode::Malformed, "column '%s': section kind %u at [%llu, %llu) lies in no fetched range",
                         column, kind, static_cast<ull>(e.offset), static_cast<ull>(e.offset + e.stored));
  }

  // Deferral needs all four conditions. A 65535-byte PLAIN section stays below kDeferredMinBytes
  // (65536), so it is hashed here even when reached through find_unverified.
  const bool pending = defer && (encoding == Encoding::PLAIN || encoding == Encoding::BITPACK) &&
                       e.codec == static_cast<uint8_t>(Codec::kNone) && e.stored >= kDeferredMinBytes;
  std::shared_ptr<const uint8_t> copy;
  if (!pending) {
    // Bytes that may change are hashed and then used from one copy.
    if (source_->bytes_may_change()) {
      // If the copy cannot be allocated, the OutOfMemory status returns before out is written.
      TOVIK_RETURN_IF_ERROR(copy_stored(bytes, e.stored, &copy));
      bytes = copy.get();
    }
    const uint64_t computed = checksum_xxh3_64(bytes, static_cast<size_t>(e.stored));
    if (computed != e.checksum) return checksum_failure(column, kind, e.checksum, computed);
  }

  // out is written only after every check has passed; find_in_slice has already cleared it, so a
  // failed resolution leaves it absent.
  out->present = true;
  out->data = bytes;
  out->stored = e.stored;
  out->encoded = e.encoded;
  out->plain = e.plain;
  out->encoding = encoding;
  out->codec = static_cast<Codec>(e.codec);
  out->checksum_pending = pending;
  // Refs checked here already point into their copy, so this flag tells verify_pending whether it
  // must still copy before hashing.
  out->bytes_may_change = pending && source_->bytes_may_change();
  out->checksum = e.checksum;
  out->kind = e.kind;
  out->copy = std::move(copy);
  return Status();
}

Status SectionResolver::find(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* out) const {
  return find_in_slice(head.required_first, head.required_count, false, false, column, kind, out);
}

Status SectionResolver::find_unverified(const ChunkHead& head, const char* column, SectionKind kind,
                                        SectionRef* out) const {
  return find_in_slice(head.required_first, head.required_count, false, true, column, kind, out);
}

Status SectionResolver::find_index(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* out) const {
  return find_in_slice(head.index_first, head.index_count, true, false, column, kind, out);
}

Status SectionResolver::find_in_slice(uint32_t first, uint32_t count, bool index, bool defer, const char* column,
                                      SectionKind kind, SectionRef* out) const {
  *out = SectionRef();
  const char* prefix = index ? "index " : "";
  TOVIK_RETURN_IF_ERROR(check_slice(first, count, prefix, column));
  const uint16_t wanted = section_kind_value(kind);
  // The scan continues past a match so that duplicates are caught and, in the index slice, every
  // entry's kind is vetted.
  for (uint64_t i = first; i < uint64_t{first} + count; ++i) {
    const SectionEntry& e = (*entries_)[i];
    const uint16_t k = e.kind;
    // Readers skip index kinds they do not know, so a required kind hiding in
    // the index slice would silently vanish: refuse it wherever it sits.
    if (index && !is_index_kind(k)) {
      return format_status(StatusCode::Malformed,
                           "column '%s': required section kind %u appears in the index slice, where an unknown kind "
                           "would be skipped",
                           column, unsigned{k});
    }
    if (k != wanted) continue;
    // out still holds the first match, whose checksum may be pending.
    if (out->present) {
      // The first one's bytes were due to be checked before this was seen.
      const Status twice = format_status(StatusCode::Malformed, "column '%s' has two %ssections of kind %u", column,
                                         prefix, unsigned{wanted});
      // A checksum failure of the first section is reported ahead of the duplication.
      return settle_pending(out, column, twice);
    }
    // Only the first match is resolved; an error in it ends the scan at once.
    TOVIK_RETURN_IF_ERROR(resolve_entry(e, column, index, defer, out));
  }
  return Status();
}

Status allocate_buffer(size_t size, size_t alignment, ZarnelBytes* out, size_t overwritten) {
  size_t rounded = size;
  // Rounding up to a multiple of the alignment: size 10 with alignment 8 has rem 2 and becomes 16.
  // Alignment 0 or 1 leaves size as is.
  if (alignment > 1) {
    const size_t rem = size % alignment;
    if (rem != 0 && __builtin_add_overflow(size, alignment - rem, &rounded)) {
      // No block of that size can exist; report the size that was asked for.
      return format_status(StatusCode::OutOfMemory, "failed to allocate %zu bytes", size);
    }
  }
  // A zero size still gets a block: one alignment unit, or a single byte when alignment is 0.
  if (rounded == 0) rounded = alignment != 0 ? alignment : 1;
  void* block = zarnel_traced_malloc(rounded);
  if (block == nullptr) {
    return format_status(StatusCode::OutOfMemory, "failed to allocate %zu bytes", rounded);
  }
  // What the caller overwrites is not zeroed, so a large buffer is first
  // touched by its decoder alone.
  zarnel::advise_huge_pages(block, rounded);
  // Padding past size is always zeroed. With size 10, alignment 8 and overwritten 20, keep is 10
  // and bytes 10 to 15 are cleared.
  const size_t keep = std::min(overwritten, size);
  std::memset(static_cast<uint8_t*>(block) + keep, 0, rounded - keep);
  // out is reset only here, after every failure path has returned, so a failed call leaves it as
  // it was.
  out->reset(static_cast<uint8_t*>(block));
  return Status();
}

}  // namespace chunk
}  // namespace tovik
