// The format library's chief header: the versions this build writes and
// reads, the migration contract for the others, the envelope's magic and
// sizes, and the status and envelope interfaces every reader and writer uses.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tovik
