/*
 * Encodes and decodes the 16-byte head and 24-byte tail that bracket every file, and checks a
 * whole file's envelope before any footer is parsed. check_envelope and check_envelope_copy_footer
 * both run check_envelope_impl, which copies head and tail into structs, checks magic, reserved
 * bytes and head–tail agreement, then hands the tail to check_tail_fields. check_tail_fields is
 * shared with check_tail; it bounds the footer and yields its offset, after which the footer's
 * XXH3 checksum is verified. probe_version reads only the first bytes. Version failures carry
 * migration_advice's text through unsupported_version_status.
 */
#include "tovik/src/format/envelope.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tovik/src/bytes.h"
#include "tovik/src/encoding/checksum.h"

namespace tovik {

namespace {

// Field offsets within the head and the tail.
constexpr size_t kHeadVersion = 4;
// Head layout: magic at 0–3, version u16 at 4–5, endianness at 6, checksum algorithm at 7,
// reserved u64 at 8–15.
constexpr size_t kHeadEndianness = 6;
constexpr size_t kHeadChecksum = 7;
constexpr size_t kHeadReserved = 8;

// Tail layout: footer length u32 at 0–3, footer checksum u64 at 4–11, version u16 at 12–13,
// endianness at 14, checksum algorithm at 15, reserved u32 at 16–19, magic at 20–23.
constexpr size_t kTailFooterLength = 0;
constexpr size_t kTailFooterChecksum = 4;
constexpr size_t kTailVersion = 12;
constexpr size_t kTailEndianness = 14;
constexpr size_t kTailChecksum = 15;
constexpr size_t kTailReserved = 16;
constexpr size_t kTailMagic = 20;

// These tie the last field of each record to its size (8 + 8 = 16, 20 + 4 = 24), so moving an
// offset without resizing the record fails the build.
static_assert(kHeadReserved + 8 == kFileHeadBytes);
static_assert(kTailMagic + kFileMagicBytes == kFileTailBytes);

bool is_magic(const uint8_t (&magic)[4]) { return std::memcmp(magic, kFileMagic, kFileMagicBytes) == 0; }

// The tail's own checks, on fields already copied out of the caller's bytes.
Status check_tail_fields(const FileTail& tail, uint64_t object_size, uint64_t* footer_offset) {
  // Magic is checked first, so an unrelated object is reported as NotTovik rather than with a
  // version or endianness message.
  if (!is_magic(tail.magic)) return Status(StatusCode::NotTovik, "not a .tovik file (tail magic mismatch)");
  // The status carries migration_advice's text for this version.
  if (!is_readable_version(tail.version)) return unsupported_version_status(tail.version);
  if (tail.endianness != kLittleEndian) {
    return format_status(StatusCode::WrongEndianness,
                         "file declares endianness %u; this build reads only little-endian (%u). The format copies "
                         "buffers verbatim, so byte-swapping is not a correct recovery.",
                         unsigned{tail.endianness}, unsigned{kLittleEndian});
  }
  if (tail.checksum_algorithm != kChecksumXxh3) {
    return format_status(StatusCode::UnknownChecksum,
                         "file uses checksum algorithm %u; this build implements only %u (XXH3-64), so its integrity "
                         "cannot be verified",
                         unsigned{tail.checksum_algorithm}, unsigned{kChecksumXxh3});
  }
  if (tail.reserved != 0) {
    return format_status(StatusCode::Malformed,
                         "tail reserved bytes are %u, not 0 \u2014 either the file is corrupt or it was written by a "
                         "version this build has misidentified",
                         tail.reserved);
  }
  // Callers check the size first; the guard keeps the subtraction sound for
  // any caller that did not.
  if (object_size < kMinFileBytes) {
    return format_status(StatusCode::Truncated, "object is %llu bytes; the smallest well-formed .tovik file is %zu",
                         static_cast<unsigned long long>(object_size), kMinFileBytes);
  }
  // Cannot underflow: object_size is at least 104 here, so room is at least 64.
  const uint64_t room = object_size - kEnvelopeBytes;
  // Example: a 104-byte object has room 64, so a footer length of 65 is refused and 64 is
  // accepted.
  if (tail.footer_length > room) {
    return format_status(StatusCode::Truncated,
                         "footer claims %u bytes but only %llu are available between the head and the tail",
                         tail.footer_length, static_cast<unsigned long long>(room));
  }
  // The footer ends right where the tail begins; for 104 bytes and a 64-byte footer the offset is
  // 104 − 24 − 64 = 16, just after the head.
  if (footer_offset != nullptr) *footer_offset = object_size - kFileTailBytes - tail.footer_length;
  return Status();
}

}  // namespace

// Reads exactly kFileHeadBytes at p; the caller guarantees they exist. Nothing is validated here.
FileHead decode_file_head(const uint8_t* p) {
  FileHead h;
  std::memcpy(h.magic, p, kFileMagicBytes);
  h.version = load_u16(p + kHeadVersion);
  h.endianness = load_u8(p + kHeadEndianness);
  h.checksum_algorithm = load_u8(p + kHeadChecksum);
  h.reserved = load_u64(p + kHeadReserved);
  return h;
}

// Reads exactly kFileTailBytes at p, using the same offsets encode_file_tail writes.
FileTail decode_file_tail(const uint8_t* p) {
  FileTail t;
  t.footer_length = load_u32(p + kTailFooterLength);
  t.footer_checksum = load_u64(p + kTailFooterChecksum);
  t.version = load_u16(p + kTailVersion);
  t.endianness = load_u8(p + kTailEndianness);
  t.checksum_algorithm = load_u8(p + kTailChecksum);
  t.reserved = load_u32(p + kTailReserved);
  std::memcpy(t.magic, p + kTailMagic, kFileMagicBytes);
  return t;
}

// Writes kFileHeadBytes at out with the offsets decode_file_head reads.
void encode_file_head(const FileHead& head, uint8_t* out) {
  std::memcpy(out, head.magic, kFileMagicBytes);
  store_u16(out + kHeadVersion, head.version);
  store_u8(out + kHeadEndianness, head.endianness);
  store_u8(out + kHeadChecksum, head.checksum_algorithm);
  store_u64(out + kHeadReserved, head.reserved);
}

void encode_file_tail(const FileTail& tail, uint8_t* out) {
  store_u32(out + kTailFooterLength, tail.footer_length);
  store_u64(out + kTailFooterChecksum, tail.footer_checksum);
  store_u16(out + kTailVersion, tail.version);
  store_u8(out + kTailEndianness, tail.endianness);
  store_u8(out + kTailChecksum, tail.checksum_algorithm);
  store_u32(out + kTailReserved, tail.reserved);
  std::memcpy(out + kTailMagic, tail.magic, kFileMagicBytes);
}

namespace {

// The envelope checks. With `copy` set, the footer is copied out of the file
// once and the checksum is computed over the copy, so the bytes a parser
// later reads from the copy are exactly the bytes that were verified.
Status check_envelope_impl(const uint8_t* file, size_t size, uint16_t* version, uint64_t* footer_offset,
                           uint32_t* footer_length, std::vector<uint8_t>* copy) {
  if (file == nullptr) return Status(StatusCode::Malformed, "file buffer is null");
  // At least 104 bytes keeps the tail read below in bounds and ensures head and tail do not
  // overlap.
  if (size < kMinFileBytes) {
    return format_status(StatusCode::Truncated, "object is %zu bytes; the smallest well-formed .tovik file is %zu",
                         size, kMinFileBytes);
  }
  // Both records are copied out once; every later check and use reads the
  // copies, so bytes that change underneath cannot slip past a check.
  const FileHead head = decode_file_head(file);
  // Only the head's magic is checked here; the tail's magic is checked in check_tail_fields.
  if (!is_magic(head.magic)) return Status(StatusCode::NotTovik, "not a .tovik file (head magic mismatch)");
  if (head.reserved != 0) {
    return format_status(StatusCode::Malformed,
                         "head reserved bytes are %llu, not 0 \u2014 either the file is corrupt or it was written by a "
                         "version this build has misidentified",
                         static_cast<unsigned long long>(head.reserved));
  }
  const FileTail tail = decode_file_tail(file + size - kFileTailBytes);
  // Agreement is checked before the tail's own checks, so once those pass they vouch for the
  // head's version, endianness and checksum algorithm too. A head of v3 with a tail of v9 is
  // therefore Malformed, not UnsupportedVersion.
  if (head.version != tail.version || head.endianness != tail.endianness ||
      head.checksum_algorithm != tail.checksum_algorithm) {
    return format_status(StatusCode::Malformed,
                         "head and tail disagree (version %u/%u, endianness %u/%u, checksum %u/%u) \u2014 the file is "
                         "inconsistent with itself",
                         unsigned{head.version}, unsigned{tail.version}, unsigned{head.endianness},
                         unsigned{tail.endianness}, unsigned{head.checksum_algorithm},
                         unsigned{tail.checksum_algorithm});
  }
  uint64_t offset = 0;
  // Repeats the size check already done above, and bounds the footer so that file + offset plus
  // footer_length stays inside the object.
  TOVIK_RETURN_IF_ERROR(check_tail_fields(tail, size, &offset));
  // The footer lies inside the object: check_tail_fields bounded its length
  // by the room between head and tail.
  const uint8_t* footer = file + offset;
  std::vector<uint8_t> footer_copy;
  if (copy != nullptr) {
    footer_copy.assign(footer, footer + tail.footer_length);
    footer = footer_copy.data();
  }
  // Runs over the copy when one was made, so the verified bytes are the ones handed back.
  const uint64_t computed = checksum_xxh3_64(footer, tail.footer_length);
  if (computed != tail.footer_checksum) {
    return format_status(StatusCode::ChecksumMismatch,
                         "footer checksum mismatch: recorded %llu, computed %llu \u2014 the directory is corrupt and "
                         "every offset in it is suspect",
                         static_cast<unsigned long long>(tail.footer_checksum),
                         static_cast<unsigned long long>(computed));
  }
  // Outputs are written only after every check passes; on any failure each out-parameter keeps its
  // old value.
  if (version != nullptr) *version = head.version;
  if (footer_offset != nullptr) *footer_offset = offset;
  if (footer_length != nullptr) *footer_length = tail.footer_length;
  if (copy != nullptr) *copy = std::move(footer_copy);
  return Status();
}

}  // namespace

// The footer is verified in place; a caller that later reads it from the file relies on those
// bytes not changing.
Status check_envelope(const uint8_t* file, size_t size, uint16_t* version, uint64_t* footer_offset,
                      uint32_t* footer_length) {
  return check_envelope_impl(file, size, version, footer_offset, footer_length, nullptr);
}

Status check_envelope_copy_footer(const uint8_t* file, size_t size, uint16_t* version, uint64_t* footer_offset,
                                  std::vector<uint8_t>* footer) {
  // Refused because a null copy is how check_envelope_impl is told not to copy.
  if (footer == nullptr) return Status(StatusCode::Malformed, "check_envelope_copy_footer: footer is null");
  return check_envelope_impl(file, size, version, footer_offset, nullptr, footer);
}

// Checks a tail on its own, given the object's size: magic, version, flags and footer bounds, but
// no head agreement and no checksum.
Status check_tail(const uint8_t* tail, uint64_t object_size, uint64_t* footer_offset) {
  if (tail == nullptr) return Status(StatusCode::Malformed, "check_tail: tail is null");
  return check_tail_fields(decode_file_tail(tail), object_size, footer_offset);
}

Status probe_version(const uint8_t* head, size_t len, uint16_t* out_version) {
  if (out_version == nullptr) return Status(StatusCode::Malformed, "probe_version: out_version is null");
  // A null head is reported as Truncated, the same as too few bytes.
  if (head == nullptr || len < kProbeBytes) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "probe_version: need at least %zu bytes, got %zu", kProbeBytes, len);
    return Status(StatusCode::Truncated, std::string(buffer));
  }
  // Only magic is checked; the version returned at offset 4 may be outside the readable range, and
  // deciding that is left to the caller.
  if (std::memcmp(head, kFileMagic, kFileMagicBytes) != 0) {
    return Status(StatusCode::NotTovik, "probe_version: not a .tovik file (magic mismatch)");
  }
  *out_version = load_u16(head + kHeadVersion);
  return Status();
}

// snprintf cuts each message to size − 1 bytes and always ends it with a NUL. Example: version 1
// gives "run the binary that writes v2 first, then each version up to v3 (2 migration steps in
// total)".
void migration_advice(uint16_t version, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  if (is_readable_version(version)) {
    std::snprintf(buf, size, "file is v%u; this build reads v%u..v%u \u2014 no migration needed", unsigned{version},
                  unsigned{kMinReadVersion}, unsigned{kMaxReadVersion});
  } else if (version > kMaxReadVersion) {
    std::snprintf(buf, size,
                  "file is v%u but this build writes v%u and reads v%u..v%u. The file is NEWER than this build "
                  "\u2014 upgrade tovik; no retained older binary can read it.",
                  unsigned{version}, unsigned{kWriteVersion}, unsigned{kMinReadVersion}, unsigned{kMaxReadVersion});
  } else {
    // The step count is at least 2 for every version below the read range,
    // so the word is always plural.
    std::snprintf(buf, size,
                  "file is v%u but this build reads v%u..v%u. Migrate it forward one version at a time using the "
                  "retained tovik binaries: run the binary that writes v%u first, then each version up to v%u (%u "
                  "migration step%s in total). No single binary can do this in one hop.",
                  unsigned{version}, unsigned{kMinReadVersion}, unsigned{kMaxReadVersion}, version + 1u,
                  unsigned{kWriteVersion}, migration_steps(version), "s");
  }
}

namespace {

// "tovik format: writes v%u, reads v%u..v%u" of the three versions, made by
// the compiler, so that no call has anything to set up (a one-time guard
// would be a lock that no fork handler takes).
constexpr std::array<char, 64> versions_text() {
  // The zero-filled array holds no more than this text, so the unused zeros terminate it as a C
  // string.
  std::array<char, 64> text{};
  size_t n = 0;
  const auto put = [&](const char* s) {
    while (*s != '\0') text[n++] = *s++;
  };
  // Digits are gathered lowest first and written out in reverse; for 12 the digits are '2', '1'
  // and the output is "12". The do–while makes 0 print as "0".
  const auto put_number = [&](unsigned value) {
    char digits[8] = {};
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) text[n++] = digits[--count];
  };
  put("tovik format: writes v");
  put_number(kWriteVersion);
  put(", reads v");
  put_number(kMinReadVersion);
  put("..v");
  put_number(kMaxReadVersion);
  return text;
}

// constinit requires this to be a compile-time constant, so no dynamic initialization runs before
// its first use.
constinit const std::array<char, 64> kVersionsText = versions_text();

}  // namespace

// The pointer refers to static storage and stays valid for the whole program.
const char* supported_versions_string() { return kVersionsText.data(); }

// The message is cut to fit kAdviceBuffer, and the code is always UnsupportedVersion, whatever
// branch migration_advice takes.
Status unsupported_version_status(uint16_t version) {
  char buffer[kAdviceBuffer];
  migration_advice(version, buffer, sizeof buffer);
  return Status(StatusCode::UnsupportedVersion, std::string(buffer));
}

}  // namespace tovik
