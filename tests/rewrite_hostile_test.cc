// Hostile bytes through migration, patching and ranged reads: small files of
// both versions, every truncation and single-byte flips (every one for the
// ranged reads; for the rewrites, which cost most, a sample that thins out
// only long runs of flips that are accepted), each flip both as it is (the
// checksums stop most) and with every checksum recomputed so that it
// reaches the parsers behind them. Every call must end in a status;
// a rewrite that succeeds must give a file that reads back. The sanitizer
// build catches any read outside the buffer, which is copied into an
// allocation of exactly its size, and every single allocation above 64 times
// the input's size plus 64 MiB is refused, so a declared size cannot drive a
// huge allocation quietly: the only acceptable answer to a refusal is code
// 11.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/corruption.h"
#include "tests/support/reseal.h"
#include "tests/support/v2_builder.h"
#include "tests/support/writer_test_util.h"
#include "tovik/rewrite.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/read/ranged.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/rewrite/patch.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"

namespace tovik {
namespace {

namespace b = tovik::test::v2;
namespace at = zarnel::alloc_testing;

constexpr int kOutOfMemory = static_cast<int>(StatusCode::OutOfMemory);

// A successful rewrite must open. A migrated file was decoded and written
// anew, so it must also read back (memory may still run out); patching
// copies sections without decoding them, so a damaged chunk it carried over
// need only end in a status.
void expect_reads_back(const std::vector<uint8_t>& file, const char* what, bool decoded) {
  FileReader reader;
  const Status opened = open_reader(file.data(), file.size(), &reader);
  ASSERT_TRUE(opened.ok()) << what << ": " << opened.message;
  for (uint32_t r = 0; r < reader.metadata().row_groups.size(); ++r) {
    CxxMorsel m;
    const Status read = read_morsel(reader, r, {}, &m);
    if (decoded) {
      EXPECT_TRUE(read.ok() || read.code == kOutOfMemory) << what << ": " << read.message;
    }
  }
}

// Runs `call` over an exact-size copy of `bytes` under the allocation bound;
// `call` returns the status whose code answers a refused allocation. True when
// the call succeeded.
template <typename Call>
bool bounded(const std::vector<uint8_t>& bytes, Call&& call) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  at::fail_above(uint64_t{64} * bytes.size() + (uint64_t{64} << 20));
  const Status s = call(copy.get(), bytes.size());
  const int64_t refused = at::refused();
  at::disarm();
  if (refused > 0) {
    EXPECT_EQ(s.code, kOutOfMemory) << "a refused allocation must be code 11: " << s.message;
  }
  return s.ok();
}

Status migrate(const uint8_t* file, size_t size) {
  WriteOptions posture;
  posture.read_acceleration = true;
  std::vector<uint8_t> out;
  const Status s = migrate_file(file, size, posture, &out);
  if (s.ok()) expect_reads_back(out, "migrated", true);
  return s;
}

// A one-row donor, patched into the source with its first column dropped
// and its last renamed.
std::vector<uint8_t> donor_file() {
  std::vector<uint8_t> out;
  EXPECT_TRUE(
      write_morsel(test::morsel({{"added", test::string_column({"a donor past twelve bytes"})}}), {}, &out).ok());
  return out;
}

Status patch_with(const uint8_t* file, size_t size, const std::vector<uint8_t>& donor) {
  FileMetadata md;
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::string>> renames;
  if (read_metadata(file, size, &md).ok() && md.columns.size() > 1) {
    drop.push_back(md.columns.front().name);
    renames.emplace_back(md.columns.back().name, "renamed");
  }
  std::vector<uint8_t> out;
  const Status s = patch_columns(file, size, drop, renames, {donor}, &out);
  if (s.ok()) expect_reads_back(out, "patched", false);
  return s;
}

// The ranged conversation over the whole object: tail, footer, every
// directory, every section, each row group. The first status that is not
// success is returned.
Status ranged(const uint8_t* file, size_t size) {
  if (size < kFileTailBytes) return Status(StatusCode::Truncated, "short");
  const uint8_t* tail = file + size - kFileTailBytes;
  uint64_t offset = 0, length = 0;
  TOVIK_RETURN_IF_ERROR(footer_extent(tail, kFileTailBytes, size, &offset, &length));
  if (offset > size || length > size - offset) return Status(StatusCode::Malformed, "footer outside");
  FileReader reader;
  TOVIK_RETURN_IF_ERROR(open_reader_ranged(tail, kFileTailBytes, file + offset, length, offset, size, &reader));
  std::vector<ByteRange> plan;
  TOVIK_RETURN_IF_ERROR(plan_directory_fetch(reader, {}, true, {}, &plan));
  const std::vector<FetchedRange> whole = {FetchedRange{0, size, file}};
  TOVIK_RETURN_IF_ERROR(attach_directories(&reader, {}, whole));
  std::vector<uint32_t> row_groups;
  for (uint32_t r = 0; r < reader.metadata().row_groups.size() && r < 4; ++r) row_groups.push_back(r);
  TOVIK_RETURN_IF_ERROR(plan_fetch(reader, {}, row_groups, {}, &plan));
  for (uint32_t r : row_groups) {
    CxxMorsel m;
    TOVIK_RETURN_IF_ERROR(read_morsel(reader, r, {}, whole, &m));
  }
  return Status();
}

// Every truncation, and every byte flipped by 0xFF as given and resealed.
template <typename Call>
void sweep(const std::vector<uint8_t>& file, Call&& call) {
  test::for_each_truncation(file, [&](const std::vector<uint8_t>& cut) { bounded(cut, call); });
  test::for_each_flip(file, {uint8_t{0xFF}}, [&](std::vector<uint8_t>& flipped) {
    bounded(flipped, call);
    test::reseal(&flipped);
    bounded(flipped, call);
  });
}

// sweep()'s copies for the calls that cost most (a rewrite decodes, writes
// and reads back the whole file), fewer where they repeat one another. Every
// truncation: each loses the tail and stops there at once. The flips, as
// given and resealed, are where the time goes, and most of it on flips that
// are accepted, in runs (values, names, statistics, and sections a patch
// copies unread): every byte is flipped until sixteen in a row were accepted,
// then one byte in four until one is refused, when the bytes skipped are
// flipped as well. So a field of four bytes or more that refuses a flip is
// always reached, and every run of accepted bytes is still sampled. A flip
// that no checksum covers gives one copy both ways, run once; one that the
// reseal undoes (a checksum's own byte) gives the file itself, run once.
template <typename Call>
void sampled_sweep(const std::vector<uint8_t>& file, Call&& call) {
  test::for_each_truncation(file, [&](const std::vector<uint8_t>& cut) { bounded(cut, call); });
  bool whole_done = false;
  // Whether a flip of byte i was accepted, as given or resealed.
  const auto flip = [&](size_t i) {
    std::vector<uint8_t> as_given = file;
    as_given[i] ^= 0xFF;
    std::vector<uint8_t> resealed = as_given;
    test::reseal(&resealed);
    bool accepted = bounded(as_given, call);
    if (resealed == as_given) return accepted;
    if (resealed == file && std::exchange(whole_done, true)) return true;
    return bounded(resealed, call) || accepted;
  };
  size_t accepted_in_a_row = 0;
  size_t next = 0;  // the first byte not flipped yet
  for (size_t i = 0; i < file.size();) {
    const bool accepted = flip(i);
    if (!accepted) {
      for (size_t skipped = next; skipped < i; ++skipped) flip(skipped);
    }
    next = i + 1;
    accepted_in_a_row = accepted ? accepted_in_a_row + 1 : 0;
    i += accepted_in_a_row >= 16 ? 4 : 1;
  }
}

// The dense shape of every type of the test builder (and the elided strings
// and ARRAYs), `per_file` columns to a small version-2 file of one row group.
std::vector<std::vector<uint8_t>> version_two_files(size_t per_file) {
  std::vector<std::vector<uint8_t>> files;
  std::vector<b::ColumnData> group;
  std::vector<std::string> names;
  for (const b::NamedColumn& c : b::every_type_and_shape()) {
    const bool dense = c.name.find("dense") != std::string::npos || c.name.find("ARRAY") != std::string::npos ||
                       c.name.find("elided") != std::string::npos;
    if (!dense) continue;
    names.push_back(std::string(1, static_cast<char>('a' + group.size())));
    group.push_back(c.data);
    if (group.size() == per_file) {
      files.push_back(b::build_file(names, {group}));
      group.clear();
      names.clear();
    }
  }
  if (!group.empty()) files.push_back(b::build_file(names, {group}));
  return files;
}

// The same files migrated with read acceleration on, the codecs taking
// turns.
std::vector<std::vector<uint8_t>> version_three_files(size_t per_file) {
  std::vector<std::vector<uint8_t>> out;
  const Codec codecs[] = {Codec::kNone, Codec::kZstd, Codec::kLz4};
  const std::vector<std::vector<uint8_t>> v2 = version_two_files(per_file);
  for (size_t i = 0; i < v2.size(); ++i) {
    WriteOptions posture;
    posture.read_acceleration = true;
    posture.codec = codecs[i % 3];
    posture.zstd_level = posture.codec == Codec::kZstd ? 1 : 0;
    std::vector<uint8_t> v3;
    EXPECT_TRUE(migrate_file(v2[i].data(), v2[i].size(), posture, &v3).ok());
    out.push_back(std::move(v3));
  }
  return out;
}

TEST(RewriteHostile, MigrationOfFlipsAndTruncationsEndsInAStatus) {
  for (const std::vector<uint8_t>& file : version_two_files(10)) {
    ASSERT_LE(file.size(), 8192u);
    sampled_sweep(file, migrate);
  }
}

TEST(RewriteHostile, PatchingOfFlipsAndTruncationsEndsInAStatus) {
  const std::vector<uint8_t> donor = donor_file();
  auto patch_source = [&](const uint8_t* file, size_t size) { return patch_with(file, size, donor); };
  for (const std::vector<uint8_t>& file : version_three_files(10)) {
    ASSERT_LE(file.size(), 8192u);
    sampled_sweep(file, patch_source);
  }
  // The donor is hostile too.
  const std::vector<uint8_t> source = version_three_files(10).front();
  sampled_sweep(donor, [&](const uint8_t* d, size_t size) {
    return patch_with(source.data(), source.size(), {d, d + size});
  });
}

TEST(RewriteHostile, RangedReadsOfEveryFlipAndTruncationEndInAStatus) {
  for (const std::vector<uint8_t>& file : version_three_files(10)) sweep(file, ranged);
  // A version-2 file is refused by the ranged path at the footer.
  for (const std::vector<uint8_t>& file : version_two_files(40)) {
    bounded(file, [](const uint8_t* f, size_t size) {
      const Status s = ranged(f, size);
      EXPECT_EQ(s.code, static_cast<int>(StatusCode::UnsupportedVersion)) << s.message;
      return s;
    });
  }
}

}  // namespace
}  // namespace tovik
