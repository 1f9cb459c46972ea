#include "tovik/src/read/decode.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/encoding/codecs.h"
#include "zarnel/xxh3.h"

namespace tovik::chunk {
namespace {

using ull = unsigned long long;

// The decoders have fixed decoded shapes: a bit-pack body is count u32
// values, a delta body count items of 4 or 8 bytes. A section whose plain size
// disagrees would write past (or short of) its destination, so it is refused
// before any decoder runs. PLAIN copies the source whole, so the source must
// hold exactly the plain bytes.
Status check_shape(Encoding encoding, uint64_t source_length, uint64_t plain_length, const char* column, uint32_t count,
                   size_t item_width) {
  switch (encoding) {
    case Encoding::PLAIN:
      if (source_length != plain_length) {
        return format_status(StatusCode::Malformed,
                             "column '%s': PLAIN section holds %llu bytes but declares %llu plain bytes", column,
                             static_cast<ull>(source_length), static_cast<ull>(plain_length));
      }
      return Status();
    case Encoding::BITPACK: {
      const uint64_t needed = uint64_t{4} * count;
      if (plain_length != needed) {
        return format_status(StatusCode::Malformed,
                             "column '%s': bit-packed section declares %llu plain bytes but %u values decode to %llu",
                             column, static_cast<ull>(plain_length), count, static_cast<ull>(needed));
      }
      return Status();
    }
    case Encoding::DELTA_BITPACK: {
      if (item_width != 4 && item_width != 8) {
        return format_status(StatusCode::Malformed, "column '%s': delta section cannot decode to %zu-byte items",
                             column, item_width);
      }
      const uint64_t needed = uint64_t{item_width} * count;
      if (plain_length != needed) {
        return format_status(
            StatusCode::Malformed,
            "column '%s': delta section declares %llu plain bytes but %u values of %zu bytes decode to %llu", column,
            static_cast<ull>(plain_length), count, item_width, static_cast<ull>(needed));
      }
      return Status();
    }
  }
  return format_status(StatusCode::UnsupportedEncoding, "column '%s': unhandled encoding %u", column,
                       static_cast<unsigned>(encoding));
}

// Decoding once the shape is known to fit.
Status decode_checked(Encoding encoding, const uint8_t* source, uint64_t source_length, uint64_t plain_length,
                      uint32_t count, size_t item_width, void* destination) {
  switch (encoding) {
    case Encoding::PLAIN:
      if (plain_length != 0) std::memcpy(destination, source, plain_length);
      return Status();
    case Encoding::BITPACK: return bitpack_decode_codes(source, source_length, count, destination);
    case Encoding::DELTA_BITPACK: return delta_bitpack_decode(source, source_length, count, item_width, destination);
  }
  return Status();  // unreachable: check_shape refused every other value
}

// A copy of the fields decoding uses, taken once from the reference.
struct Section {
  const uint8_t* data;
  uint64_t stored;
  uint64_t encoded;
  uint64_t plain;
  Encoding encoding;
  Codec codec;
};

Section section_of(const SectionRef& ref) {
  return {ref.data, ref.stored, ref.encoded, ref.plain, ref.encoding, ref.codec};
}

// Everything that can be checked before a destination is sized or written:
// the codec is known, the shape fits, and a codec's payload declares the size
// it must expand to (zstd's frame header, LZ4's ceiling).
Status check_section(const Section& s, const char* column, uint32_t count, size_t item_width) {
  if (!is_known_codec(static_cast<uint8_t>(s.codec))) {
    return format_status(StatusCode::UnsupportedEncoding, "column '%s': unhandled codec %u", column,
                         static_cast<unsigned>(s.codec));
  }
  // Without codec the encoding reads the stored bytes; with one it reads
  // what the codec produces: the plain bytes for PLAIN, else the encoded.
  const uint64_t expanded = s.encoding == Encoding::PLAIN ? s.plain : s.encoded;
  const uint64_t source_length = s.codec == Codec::kNone ? s.stored : expanded;
  TOVIK_RETURN_IF_ERROR(check_shape(s.encoding, source_length, s.plain, column, count, item_width));
  // The encoded form is never larger than the plain one, so a temporary of
  // encoded bytes is backed by the destination the caller already holds.
  if (s.encoded > s.plain) {
    return format_status(StatusCode::Malformed,
                         "column '%s': section declares %llu encoded bytes, more than its %llu plain bytes", column,
                         static_cast<ull>(s.encoded), static_cast<ull>(s.plain));
  }
  if (s.codec == Codec::kZstd) return zstd_check_declared_size(s.data, s.stored, expanded);
  if (s.codec == Codec::kLz4) return lz4_check_declared_sizes(s.stored, expanded);
  return Status();
}

// Decoding once check_section has passed.
Status decode_section(const Section& s, uint32_t count, size_t item_width, void* destination) {
  if (s.codec == Codec::kNone) {
    return decode_checked(s.encoding, s.data, s.stored, s.plain, count, item_width, destination);
  }
  const auto decompress = s.codec == Codec::kZstd ? zstd_decode : lz4_decode;
  if (s.encoding == Encoding::PLAIN) return decompress(s.data, s.stored, s.plain, destination);
  // Encoded and compressed: the one case that needs a temporary, of exactly
  // the encoded size (at most the plain size the caller already holds).
  ZarnelBytes temporary;
  TOVIK_RETURN_IF_ERROR(allocate_buffer(s.encoded, 0, &temporary, s.encoded));
  TOVIK_RETURN_IF_ERROR(decompress(s.data, s.stored, s.encoded, temporary.get()));
  return decode_checked(s.encoding, temporary.get(), s.encoded, s.plain, count, item_width, destination);
}

// Zone-map checks on a header copy: rows per zone, zone count against the
// chunk's rows, size against the zone count.
Status check_zone_header(const char* column, uint32_t chunk_rows, uint32_t zones, uint32_t length, uint64_t plain) {
  if (chunk_rows == 0) {
    return format_status(StatusCode::Malformed, "column '%s': zone map declares zero rows per chunk", column);
  }
  const uint64_t required = (uint64_t{chunk_rows} + length - 1) / chunk_rows;
  if (zones != required) {
    return format_status(StatusCode::Malformed,
                         "column '%s': zone map declares %u chunks but %u rows at %u rows per chunk require %llu",
                         column, zones, length, chunk_rows, static_cast<ull>(required));
  }
  const uint64_t required_bytes = kZoneMapHeaderBytes + uint64_t{kZoneBytes} * zones;
  if (plain != required_bytes) {
    return format_status(StatusCode::Malformed, "column '%s': zone map is %llu bytes but %u chunks require %llu",
                         column, static_cast<ull>(plain), zones, static_cast<ull>(required_bytes));
  }
  return Status();
}

}  // namespace

Status decode_encoded(Encoding encoding, const uint8_t* source, uint64_t source_length, uint64_t plain_length,
                      const char* column, uint32_t count, size_t item_width, void* destination) {
  TOVIK_RETURN_IF_ERROR(check_shape(encoding, source_length, plain_length, column, count, item_width));
  return decode_checked(encoding, source, source_length, plain_length, count, item_width, destination);
}

Status check_section_backed(const SectionRef& ref, const char* column, uint32_t count, size_t item_width) {
  return check_section(section_of(ref), column, count, item_width);
}

namespace {
// The test seam copy_observe reports to; null outside the tests.
std::atomic<CopyObserver*> copy_observer_slot{nullptr};
}  // namespace

void set_copy_observer(CopyObserver* observer) { copy_observer_slot.store(observer, std::memory_order_relaxed); }

void copy_observe(const uint8_t* from, size_t size) {
  // One relaxed load when no test watches.
  if (CopyObserver* observer = copy_observer_slot.load(std::memory_order_relaxed)) observer->copied(from, size);
}

void PendingHash::start(const SectionRef& ref) {
  pending_ = ref.checksum_pending;
  copies_ = ref.checksum_pending && ref.bytes_may_change;
  data_ = ref.data;
  stored_ = ref.stored;
  checksum_ = ref.checksum;
  kind_ = ref.kind;
  hashed_ = 0;
  if (pending_) XXH3_64bits_reset(&state_);
}

void PendingHash::through(uint64_t end) {
  if (!pending_ || end <= hashed_) return;
  end = std::min(end, stored_);
  const size_t n = static_cast<size_t>(end - hashed_);
  XXH3_64bits_update(&state_, data_ + hashed_, n);
  checksum_observe(data_ + hashed_, n);
  // The next bytes are asked for from memory while this run is used.
  const uint64_t ahead = std::min<uint64_t>(stored_, end + (end - hashed_));
  for (uint64_t at = end; at < ahead; at += 64) _mm_prefetch(reinterpret_cast<const char*>(data_ + at), _MM_HINT_T0);
  hashed_ = end;
}

void PendingHash::copy_through(uint64_t end, uint8_t* to) {
  end = std::min(end, stored_);
  if (end <= hashed_) return;
  const size_t n = static_cast<size_t>(end - hashed_);
  std::memcpy(to, data_ + hashed_, n);
  copy_observe(data_ + hashed_, n);
  if (pending_) {
    XXH3_64bits_update(&state_, to, n);
    checksum_observe(to, n);
  }
  hashed_ = end;
}

void PendingHash::prefetch(uint64_t length) const {
  const uint64_t end = hashed_ + std::min(length, stored_ - hashed_);
  for (uint64_t at = hashed_; at < end; at += 64) _mm_prefetch(reinterpret_cast<const char*>(data_ + at), _MM_HINT_T0);
}

Status PendingHash::finish(const char* column) {
  if (!pending_) return Status();
  if (copies_) {
    // Bytes past the last one used still count; they are hashed in copies
    // all the same, so that no checksum is ever taken over changing bytes.
    uint8_t bounce[4096];
    while (hashed_ < stored_) copy_through(hashed_ + sizeof bounce, bounce);
  } else {
    through(stored_);
  }
  const uint64_t computed = XXH3_64bits_digest(&state_);
  if (computed != checksum_) return checksum_failure(column, kind_, checksum_, computed);
  return Status();
}

Status for_each_checked_block(const SectionRef& ref, const char* column, size_t block_bytes,
                              const std::function<void(uint64_t, size_t)>& use) {
  PendingHash hash(ref);
  for (uint64_t at = 0; at < ref.stored;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ref.stored - at, block_bytes));
    hash.through(at + n);
    use(at, n);
    at += n;
  }
  return hash.finish(column);
}

Status settle_opened(PendingHash* hash, const SectionRef* ref, const char* column, Status opened) {
  if (opened.ok() || !hash->copies()) return settle_pending(ref, column, opened);
  // The header was read from a hashed copy: the rest is hashed in copies
  // too, so that damage is told from the very bytes that were refused.
  TOVIK_RETURN_IF_ERROR(hash->finish(column));
  return opened;
}

namespace {

// A pending uncompressed BITPACK section unpacked into `to` a cache-sized
// run of values at a time, each run's packed bytes hashed just before they
// are unpacked. When the bytes may change, the header and each run's bytes
// are first copied out, hashed there and used only from there; a run starts
// on a whole 64-value block, so its bytes begin on a whole byte.
Status unpack_pending(const SectionRef& ref, const char* column, uint32_t count, uint8_t* to) {
  PendingHash hash(ref);
  uint8_t header[kBitpackHeaderSize];
  const uint8_t* head = ref.data;
  if (hash.copies() && ref.stored >= kBitpackHeaderSize) {
    hash.copy_through(kBitpackHeaderSize, header);
    head = header;
  }
  PackedCodes codes;
  TOVIK_RETURN_IF_ERROR(settle_opened(&hash, &ref, column, bitpack_open_codes(head, ref.stored, count, &codes)));
  constexpr uint32_t kRunValues = kCheckBlockBytes / 4;
  std::unique_ptr<uint8_t[]> window;
  if (hash.copies()) window = std::make_unique_for_overwrite<uint8_t[]>(kCheckBlockBytes);
  for (uint32_t first = 0; first < count;) {
    const uint32_t n = std::min<uint32_t>(count - first, kRunValues);
    const uint64_t end = bitpack_section_bytes(codes, first + n);
    if (hash.copies()) {
      // At most kRunValues codes of at most 32 bits: the window holds them.
      hash.copy_through(end, window.get());
      bitpack_unpack_codes(PackedCodes{window.get(), n, codes.width}, 0, n, to + uint64_t{first} * 4);
    } else {
      hash.through(end);
      bitpack_unpack_codes(codes, first, n, to + uint64_t{first} * 4);
    }
    first += n;
  }
  return hash.finish(column);
}

}  // namespace

Status decode_into(const SectionRef& ref, const char* column, uint32_t count, size_t item_width, void* destination) {
  const Section s = section_of(ref);
  if (ref.checksum_pending) {
    // Only uncompressed PLAIN and BITPACK sections are ever pending.
    TOVIK_RETURN_IF_ERROR(settle_pending(&ref, column, check_section(s, column, count, item_width)));
    uint8_t* to = static_cast<uint8_t*>(destination);
    if (s.codec == Codec::kNone && s.encoding == Encoding::BITPACK) return unpack_pending(ref, column, count, to);
    if (s.codec == Codec::kNone && s.encoding == Encoding::PLAIN) {
      // Each block is copied into place first and hashed there, while it is
      // still in the cache: the bytes hashed are the bytes kept, whatever
      // becomes of the source meanwhile.
      PendingHash hash(ref);
      for (uint64_t at = 0; at < s.stored;) {
        const uint64_t n = std::min<uint64_t>(s.stored - at, kCheckBlockBytes);
        hash.copy_through(at + n, to + at);
        at += n;
      }
      return hash.finish(column);
    }
    SectionRef settled = ref;
    TOVIK_RETURN_IF_ERROR(verify_pending(&settled, column));
    return decode_section(section_of(settled), count, item_width, destination);
  }
  TOVIK_RETURN_IF_ERROR(check_section(s, column, count, item_width));
  return decode_section(s, count, item_width, destination);
}

Status materialize(const SectionRef& ref, const char* column, std::vector<uint8_t>* out) {
  // A pending section is checked first, over a private copy when its bytes
  // may change; everything after reads the bytes that were hashed.
  SectionRef settled = ref;
  TOVIK_RETURN_IF_ERROR(verify_pending(&settled, column));
  const Section s = section_of(settled);
  if (s.plain == 0) {
    out->clear();
    return Status();
  }
  TOVIK_RETURN_IF_ERROR(check_section(s, column, 0, 0));
  out->assign(s.plain, 0);
  return decode_section(s, 0, 0, out->data());
}

Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out) {
  *out = ZoneMap{};
  if (!ref.present) return Status();
  const char* column = node.name.c_str();
  const uint32_t length = node.head.length;
  const Section s = section_of(ref);
  if (s.plain < kZoneMapHeaderBytes) {
    return format_status(StatusCode::Malformed, "column '%s': zone map is too small to hold its header", column);
  }

  // Bound the size before anything is allocated. Stored as it is, the header
  // can be read in place and the map checked whole; compressed, its size can
  // only be held to the most zones the chunk's rows allow (one per row).
  if (s.codec == Codec::kNone && s.encoding == Encoding::PLAIN && s.stored == s.plain) {
    const uint32_t chunk_rows = load_u32(s.data);
    const uint32_t zones = load_u32(s.data + 4);
    TOVIK_RETURN_IF_ERROR(check_zone_header(column, chunk_rows, zones, length, s.plain));
  } else {
    const uint64_t most = kZoneMapHeaderBytes + uint64_t{kZoneBytes} * length;
    if (s.plain > most) {
      return format_status(StatusCode::Malformed, "column '%s': zone map is %llu bytes but %u rows allow at most %llu",
                           column, static_cast<ull>(s.plain), length, static_cast<ull>(most));
    }
  }

  std::vector<uint8_t> bytes;
  TOVIK_RETURN_IF_ERROR(materialize(ref, column, &bytes));
  // Checked again on the private copy: only these bytes are used from here.
  const uint32_t chunk_rows = load_u32(bytes.data());
  const uint32_t zones = load_u32(bytes.data() + 4);
  TOVIK_RETURN_IF_ERROR(check_zone_header(column, chunk_rows, zones, length, bytes.size()));

  out->chunk_rows = chunk_rows;
  out->chunks.resize(zones);
  const uint8_t* zone = bytes.data() + kZoneMapHeaderBytes;
  for (uint32_t i = 0; i < zones; ++i, zone += kZoneBytes) {
    out->chunks[i] = {load_i64(zone), load_i64(zone + 8)};
  }
  for (uint32_t i = 0; i < zones; ++i) {
    const auto [lo, hi] = out->chunks[i];
    const bool all_null = lo == kAllNullZoneMin && hi == kAllNullZoneMax;
    if (!all_null && hi < lo) {
      return format_status(StatusCode::Malformed,
                           "column '%s': zone map chunk %u spans ordinals [%lld, %lld], which is inverted without "
                           "being the all-null sentinel",
                           column, i, static_cast<long long>(lo), static_cast<long long>(hi));
    }
  }
  return Status();
}

}  // namespace tovik::chunk
