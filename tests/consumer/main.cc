// A program outside the tovik tree, built from the public headers alone:
// checks the processor as a program must before any kernel runs, writes one
// INT64 column into an in-memory file, probes its version, renames the column
// in place, then reads the file back, checks the name and the values, and
// asks the membership kernel (slot 22) which rows hold a value of a set built
// here.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tovik/file.h"
#include "tovik/reader.h"
#include "tovik/rewrite.h"
#include "tovik/writer.h"
#include "zarnel/cpu.h"
#include "zarnel/hash.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

// Against the installed package the library's rooms are out of reach: only
// the front door and zarnel's public headers are installed.
#if defined(TOVIK_CONSUMER_INSTALLED) && (__has_include("tovik/src/status.h") || __has_include("zarnel/cpuid.h"))
#error "an internal header of the library is reachable from the installed package"
#endif

namespace {

bool check(const tovik::Status& st, const char* what) {
  if (st.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, st.message.c_str());
  return false;
}

}  // namespace

int main() {
  wexlorn_check_simd_env_or_abort();
  if (wexlorn_cpu_supports_avx2() != 1 || wexlorn_cpu_supports_neon() != 0) {
    std::fprintf(stderr, "the processor checks say AVX2 %d, NEON %d on the processor the libraries run on\n",
                 wexlorn_cpu_supports_avx2(), wexlorn_cpu_supports_neon());
    return 1;
  }
  const int64_t values[] = {7, -3, 1000000007, 0, 42};
  const uint32_t rows = 5;

  auto owner = std::make_shared<VectorOwner>();
  owner->values.reset(zarnel_traced_malloc(sizeof values));
  std::memcpy(owner->values.get(), values, sizeof values);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), rows, INT64, nullptr);
  CxxMorsel batch;
  batch.names = {"n"};
  batch.columns = {CxxColumn{owner->vector, owner}};

  tovik::WriteOptions options;
  options.codec = tovik::Codec::kZstd;
  options.zstd_level = 3;
  std::vector<uint8_t> written;
  if (!check(tovik::write_morsel(batch, options, &written), "write_morsel")) return 1;
  uint16_t version = 0;
  if (!check(tovik::probe_version(written.data(), written.size(), &version), "probe_version")) return 1;
  if (version != 3) {
    std::fprintf(stderr, "probe_version says %u, the writer writes 3\n", unsigned{version});
    return 1;
  }
  std::vector<uint8_t> file;
  if (!check(tovik::patch_columns(written.data(), written.size(), {}, {{"n", "m"}}, {}, &file), "patch_columns")) {
    return 1;
  }

  tovik::FileMetadata metadata;
  if (!check(tovik::read_metadata(file.data(), file.size(), &metadata), "read_metadata")) return 1;
  if (metadata.columns.size() != 1 || metadata.columns[0].name != "m") {
    std::fprintf(stderr, "the renamed column is not \"m\"\n");
    return 1;
  }
  CxxMorsel read;
  if (!check(tovik::read_morsel(file.data(), file.size(), 0, tovik::ReadOptions{}, &read), "read_morsel")) return 1;
  const ZarnelVector& v = read.columns.at(0).vector;
  if (v.length != rows) {
    std::fprintf(stderr, "read %u rows, wrote %u\n", v.length, rows);
    return 1;
  }
  for (uint32_t i = 0; i < rows; ++i) {
    const int64_t got = static_cast<const int64_t*>(v.data)[v.selection[i]];
    if (got != values[i]) {
      std::fprintf(stderr, "row %u: read %lld, wrote %lld\n", i, static_cast<long long>(got),
                   static_cast<long long>(values[i]));
      return 1;
    }
  }

  // A set of the row hashes (slot 0) of 7, 42 and 99: the membership kernel
  // finds rows 0 and 4 of the column in it, and no other.
  const zarnel::TypeKernels& kernels = zarnel::kernel_table()[INT64];
  const int64_t members[] = {7, 42, 99};
  const ZarnelVector member_vector = zarnel_vector_from_dense(members, 3, INT64, nullptr);
  uint64_t hashes[3];
  kernels.hash_rows(member_vector, hashes, 3);
  DovrinSet set(16);
  for (uint64_t hash : hashes) set.insert(hash);
  const KernelResult found = kernels.isin(v, set);
  const uint8_t* bits = static_cast<const uint8_t*>(found.data);
  for (uint32_t i = 0; i < rows; ++i) {
    const bool member = (bits[i / 8] >> (i % 8)) & 1;
    if (member != (i == 0 || i == 4)) {
      std::fprintf(stderr, "row %u: isin says %d\n", i, int{member});
      return 1;
    }
  }
  std::printf("consumer: %zu bytes, version %u, %u rows read back\n", file.size(), unsigned{version}, rows);
  return 0;
}
