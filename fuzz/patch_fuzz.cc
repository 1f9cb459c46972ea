// Column patching with a fuzzed source and a fuzzed donor. The input:
//
//   0 u8 operations | 1 u32 donor length D | 5 the donor (D bytes) |
//   5 + D the source file (the rest)
//
// Operation bits: 1 drops the source's first column, 2 renames its last
// one, 4 adds the donor's column. Names come from the source's footer when
// it can be read. Both the given bytes and a copy with the source and the
// donor each resealed are patched; a patched result must read back.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tests/support/reseal.h"
#include "tovik/src/bytes.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/rewrite/patch.h"

namespace {

constexpr size_t kFrameBytes = 5;

void patch(uint8_t operations, const std::vector<uint8_t>& donor, const std::vector<uint8_t>& source) {
  using namespace tovik;
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::string>> renames;
  FileMetadata md;
  if (read_metadata(source.data(), source.size(), &md).ok() && !md.columns.empty()) {
    if (operations & 1) drop.push_back(md.columns.front().name);
    if (operations & 2) renames.emplace_back(md.columns.back().name, "renamed");
  }
  std::vector<std::vector<uint8_t>> donors;
  if (operations & 4) donors.push_back(donor);
  std::vector<uint8_t> out;
  const Status patched = patch_columns(source.data(), source.size(), drop, renames, donors, &out);
  fuzz::note(patched);
  if (!patched.ok()) return;
  fuzz::read_rewritten(out, false);
}

}  // namespace

TOVIK_FUZZ_TARGET(patch) {
  if (size < kFrameBytes) return;
  const uint8_t operations = data[0];
  const uint64_t donor_length = tovik::load_u32(data + 1);
  if (donor_length > size - kFrameBytes) return;
  // Exact-size copies, so that a read past either is a sanitizer report.
  std::vector<uint8_t> donor(data + kFrameBytes, data + kFrameBytes + donor_length);
  std::vector<uint8_t> source(data + kFrameBytes + donor_length, data + size);
  donor.shrink_to_fit();
  source.shrink_to_fit();
  patch(operations, donor, source);
  tovik::test::reseal(&donor);
  tovik::test::reseal(&source);
  patch(operations, donor, source);
}
