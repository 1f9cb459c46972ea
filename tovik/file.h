// A file as a whole: its version from its first bytes (tovik::probe_version),
// what this build reads and writes and what to do with other versions
// (tovik::supported_versions_string, tovik::migration_advice), the checksum
// the format records (tovik::checksum_xxh3_64), and a whole file loaded from
// or stored at a path (tovik::read_file, tovik::write_file).
//
// write_file puts a finished image at a path so that the path holds either
// its old content or the complete new image: the bytes go to
// "<path>.tovik-partial" (created without following a symlink), which a
// rename then moves over the path. The partial file is held under an
// exclusive lock until then, so a write of a path that another write (this
// one, or a FileWriter's path output, in any process) is under way on is
// refused (code 7) and changes nothing. A file name of 242 to 255 bytes
// cannot be written: the partial name, 14 bytes longer, would pass the 255
// a folder allows (code 7, "File name too long"). A write_file that fails
// removes its partial file once it took it as its own; one that created it
// but failed before that (taking its lock, checking that the name still
// names it, or emptying it) leaves it empty and unlocked, and the next
// write of the path takes it over. read_file loads a whole regular file into
// a byte vector, refusing one too small to be a file of the format. Failures
// are code 7 naming the step, the path and the system's error text, except a
// file that is too small (code 2) and, for read_file, no memory for the
// file's bytes (code 11, once the memory kept between calls went back and
// they were asked for once more); read_file closes the file whatever
// happens. write_file lets std::bad_alloc through when its copies of the
// path cannot be made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/status.h"

namespace tovik {

// The version from a file's first 8 bytes; only those are read. The version
// is not range-checked, so a caller can dispatch on versions it cannot read.
TOVIK_EXPORT Status probe_version(const uint8_t* head, size_t len, uint16_t* out_version);

// Writes the advice for a file of `version` into buf, cut to size - 1 bytes
// and NUL-terminated. Nothing is written when buf is null or size is 0.
TOVIK_EXPORT void migration_advice(uint16_t version, char* buf, size_t size);

// "tovik format: writes v3, reads v2..v3": built once, valid for the whole
// process.
TOVIK_EXPORT const char* supported_versions_string();

// XXH3-64 (default secret, no seed) of [data, data + size).
TOVIK_EXPORT uint64_t checksum_xxh3_64(const void* data, size_t size);

// A failed write leaves no temporary file behind and the path untouched.
// Another write of the same path under way: code 7, "cannot write to
// '<path>': another write to it is in progress". The destination is checked
// first: an empty path, or one that names an
// existing directory, device, FIFO or socket, is refused (code 7) before
// anything is created. A final symbolic link is replaced, never followed.
TOVIK_EXPORT Status write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// On success *out holds the file. A short read empties *out; any earlier
// failure leaves it as it was.
TOVIK_EXPORT Status read_file(const std::string& path, std::vector<uint8_t>* out);

}  // namespace tovik
