// The ranged path over a whole file held by the harness: the tail, the
// footer, the directory plan and attachment, the chunk plan and the ranged
// read, with the planned ranges fetched exactly, split in two, and cut one
// byte short.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/ranged.h"
#include "tovik/src/read/reader.h"

namespace {

constexpr uint32_t kMaxRowGroups = 8;

enum class Fetch { kExact, kSplit, kShort };

// What a store would hand back for `plan` over [data, data + size): ranges
// past the object are cut at its end.
std::vector<tovik::FetchedRange> fetch(const uint8_t* data, size_t size, const std::vector<tovik::ByteRange>& plan,
                                       Fetch how) {
  std::vector<tovik::FetchedRange> out;
  for (const tovik::ByteRange& r : plan) {
    if (r.offset >= size) continue;
    const uint64_t length = std::min<uint64_t>(r.length, size - r.offset);
    if (how == Fetch::kSplit && length >= 2) {
      const uint64_t half = length / 2;
      out.push_back({r.offset, half, data + r.offset});
      out.push_back({r.offset + half, length - half, data + r.offset + half});
    } else if (how == Fetch::kShort && length >= 1) {
      out.push_back({r.offset, length - 1, data + r.offset});
    } else {
      out.push_back({r.offset, length, data + r.offset});
    }
  }
  return out;
}

void read_ranged(const uint8_t* data, size_t size, Fetch how, bool first_column_only) {
  using namespace tovik;
  if (size < kFileTailBytes) return;
  uint64_t footer_offset = 0, footer_length = 0;
  const size_t tail_length = std::min<size_t>(size, 64);
  const uint8_t* tail = data + size - tail_length;
  if (!footer_extent(tail, tail_length, size, &footer_offset, &footer_length).ok()) return;
  if (footer_offset > size || footer_length > size - footer_offset) return;
  FileReader reader;
  Status opened =
      open_reader_ranged(tail, tail_length, data + footer_offset, footer_length, footer_offset, size, &reader);
  fuzz::note(opened);
  if (!opened.ok()) return;

  std::vector<std::string> columns;
  if (first_column_only && !reader.metadata().columns.empty()) columns.push_back(reader.metadata().columns[0].name);
  const FetchPolicy policy;
  std::vector<ByteRange> directories;
  if (!plan_directory_fetch(reader, columns, how == Fetch::kSplit, policy, &directories).ok()) return;
  const Status attached = attach_directories(&reader, columns, fetch(data, size, directories, how));
  fuzz::note(attached);
  // A failed attachment leaves the rest detached: planning must refuse them.
  std::vector<uint32_t> row_groups;
  const uint32_t declared = static_cast<uint32_t>(reader.metadata().row_groups.size());
  for (uint32_t r = 0; r < std::min(declared + 1, kMaxRowGroups); ++r) row_groups.push_back(r);
  std::vector<ByteRange> chunks;
  if (!plan_fetch(reader, columns, row_groups, policy, &chunks).ok()) {
    row_groups.pop_back();
    if (!plan_fetch(reader, columns, row_groups, policy, &chunks).ok()) return;
  }
  const std::vector<FetchedRange> fetched = fetch(data, size, chunks, how);
  ReadOptions options;
  options.columns = columns;
  for (uint32_t r : row_groups) {
    CxxMorsel m;
    fuzz::note(read_morsel(reader, r, options, fetched, &m));
  }
}

void read_every_way(const uint8_t* data, size_t size) {
  read_ranged(data, size, Fetch::kExact, false);
  read_ranged(data, size, Fetch::kSplit, true);
  read_ranged(data, size, Fetch::kShort, false);
}

}  // namespace

TOVIK_FUZZ_TARGET(ranged) { tovik::fuzz::as_given_and_resealed(data, size, read_every_way); }
