// Recomputes every checksum of a possibly damaged file image in place, so
// that a mutation gets past the checksums to the parsers behind them.
//
// Walks the image the way the readers do but trusts nothing: every record
// that lies outside the image, or that cannot be found because an earlier
// field is damaged, is skipped, and whatever can still be found is resealed.
// Inner checksums go first (sections, then the directory blocks or row-group
// footers that record them, then the footer that records those, then the
// tail), so each one covers the bytes as finally written.
#pragma once

#include <cstdint>
#include <vector>

namespace tovik::test {

// Reseals a version-2 or version-3 image; any other bytes are left alone.
// Returns true when at least the tail's footer checksum was rewritten.
bool reseal(std::vector<uint8_t>* image);

}  // namespace tovik::test
