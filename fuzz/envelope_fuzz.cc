// The envelope and the footer: where the footer lies, and the file's
// metadata from the footer alone.
#include "fuzz/fuzz_target.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/reader.h"

namespace {

void read_envelope(const uint8_t* data, size_t size) {
  using namespace tovik;
  FileMetadata md;
  fuzz::note(read_metadata(data, size, &md));
  uint16_t version = 0;
  (void)probe_version(data, size, &version);
  if (size >= kFileTailBytes) {
    uint64_t offset = 0, length = 0;
    // The tail alone, and the tail as the last bytes of a longer fetch.
    (void)footer_extent(data + size - kFileTailBytes, kFileTailBytes, size, &offset, &length);
    (void)footer_extent(data, size, size, &offset, &length);
  }
}

}  // namespace

TOVIK_FUZZ_TARGET(envelope) { tovik::fuzz::as_given_and_resealed(data, size, read_envelope); }
