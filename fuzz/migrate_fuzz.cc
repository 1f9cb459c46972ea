// Migration of a version-2 file, with the result read back when it was
// made. The input's first byte picks the posture (bit 0 read acceleration,
// the rest the codec modulo 3); the file is the rest, read as given and
// resealed.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tovik/options.h"
#include "tovik/rewrite.h"

namespace {

uint8_t g_pick = 0;

void migrate(const uint8_t* data, size_t size) {
  using namespace tovik;
  WriteOptions posture;
  const uint8_t pick = g_pick;
  posture.read_acceleration = (pick & 1) != 0;
  posture.codec = static_cast<Codec>((pick >> 1) % 3);
  if (posture.codec == Codec::kZstd) posture.zstd_level = 1;
  std::vector<uint8_t> out;
  const Status migrated = migrate_file(data, size, posture, &out);
  fuzz::note(migrated);
  if (!migrated.ok()) return;
  // A migrated file must read back; only memory may run out.
  fuzz::read_rewritten(out, true);
}

}  // namespace

TOVIK_FUZZ_TARGET(migrate) {
  if (size == 0) return;
  g_pick = data[0];
  tovik::fuzz::as_given_and_resealed(data + 1, size - 1, migrate);
}
