// The file envelope shared by every version of the format: a 16-byte head at
// offset 0 and a 24-byte tail in the last bytes, which together name the
// version, byte order and checksum algorithm and locate and checksum the
// footer that sits right before the tail. Its constants (the versions, the
// magic, the sizes) are below.
//
//   head, 16 bytes at 0            tail, 24 bytes at size - 24
//   [0, 4)   magic "TOVI"          [0, 4)   footer_length u32
//   [4, 6)   version u16           [4, 12)  footer_checksum u64 (unaligned)
//   6        endianness (0)        [12, 14) version u16 (the head's)
//   7        checksum algo (0)     14       endianness (the head's)
//   [8, 16)  reserved u64 (0)      15       checksum algo (the head's)
//                                  [16, 20) reserved u32 (0)
//                                  [20, 24) magic "TOVI"
//
// The footer occupies [size - 24 - footer_length, size - 24).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovik/file.h"
#include "tovik/src/status.h"

namespace tovik {

// Versions. This build writes exactly one version and reads a contiguous
// range ending at it. A file older than the range is migrated forward one
// version at a time with the retained binary that writes each next version;
// a newer file cannot be read by this build or by any older one.
inline constexpr uint16_t kWriteVersion = 3;
inline constexpr uint16_t kMinReadVersion = 2;
inline constexpr uint16_t kMaxReadVersion = 3;

inline constexpr bool is_readable_version(uint32_t version) {
  return version >= kMinReadVersion && version <= kMaxReadVersion;
}

// Forward migrations, one retained binary each, that bring a file older than
// the read range up to the version this build writes.
inline constexpr uint32_t migration_steps(uint32_t version) {
  return version < kWriteVersion ? kWriteVersion - version : 0;
}

// The ASCII bytes "TOVI" open the head and close the tail.
inline constexpr uint8_t kFileMagic[4] = {'T', 'O', 'V', 'I'};
inline constexpr size_t kFileMagicBytes = sizeof kFileMagic;

// Byte order and checksum algorithm: 0 is the only value of each.
inline constexpr uint8_t kLittleEndian = 0;
inline constexpr uint8_t kChecksumXxh3 = 0;

// The envelope: a head at offset 0, a tail in the last bytes, the footer
// right before the tail. The head's first bytes alone name the version.
inline constexpr size_t kFileHeadBytes = 16;
inline constexpr size_t kFileTailBytes = 24;
inline constexpr size_t kEnvelopeBytes = kFileHeadBytes + kFileTailBytes;
inline constexpr size_t kProbeBytes = 8;

// The smallest object accepted as a file: head and tail with room for a
// 64-byte footer header between them.
inline constexpr size_t kMinFileBytes = 104;

// The head's fields, decoded. Field by field from the bytes; the struct's own
// layout is not the file's.
struct FileHead {
  uint8_t magic[4] = {};
  uint16_t version = 0;
  uint8_t endianness = 0;
  uint8_t checksum_algorithm = 0;
  uint64_t reserved = 0;
};

// The tail's fields, decoded.
struct FileTail {
  uint32_t footer_length = 0;
  uint64_t footer_checksum = 0;
  uint16_t version = 0;
  uint8_t endianness = 0;
  uint8_t checksum_algorithm = 0;
  uint32_t reserved = 0;
  uint8_t magic[4] = {};
};

// Decoding reads exactly 16 (head) or 24 (tail) bytes at p; encoding writes
// exactly that many at out. Nothing is checked here.
FileHead decode_file_head(const uint8_t* p);
FileTail decode_file_tail(const uint8_t* p);
// Code 3 with the migration advice for the version.
Status unsupported_version_status(uint16_t version);

void encode_file_head(const FileHead& head, uint8_t* out);
void encode_file_tail(const FileTail& tail, uint8_t* out);

// The whole-file check, run before any offset of the file is trusted: size,
// head magic, head reserved bytes, head/tail agreement, the tail check below,
// then the footer checksum. Reads only [file, file + size). On success stores
// the version, the footer offset and the footer length through the non-null
// outputs; on failure stores nothing.
Status check_envelope(const uint8_t* file, size_t size, uint16_t* version, uint64_t* footer_offset,
                      uint32_t* footer_length);

// check_envelope for readers that go on to parse the footer: the footer is
// copied out of the file once, the checksum is verified over the copy, and
// the copy is handed back in *footer (its length is the footer's). A buffer
// that changes underneath after the check cannot change what is parsed.
Status check_envelope_copy_footer(const uint8_t* file, size_t size, uint16_t* version, uint64_t* footer_offset,
                                  std::vector<uint8_t>* footer);

// The check of the 24 tail bytes alone, given the size of the object they
// end (at least 104; a smaller size is refused as truncated). Reads only those
// 24 bytes. On success stores the footer offset through a non-null output.
Status check_tail(const uint8_t* tail, uint64_t object_size, uint64_t* footer_offset);

}  // namespace tovik
