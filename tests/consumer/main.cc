// A program outside the tovik tree, built from the public headers alone:
// writes one INT64 column into an in-memory file, renames the column in
// place, then reads the file back and checks the name and the values.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tovik/reader.h"
#include "tovik/rewrite.h"
#include "tovik/writer.h"
#include "zarnel/tables.h"

namespace {

bool check(const tovik::Status& st, const char* what) {
  if (st.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, st.message.c_str());
  return false;
}

}  // namespace

int main() {
  const int64_t values[] = {7, -3, 1000000007, 0, 42};
  const uint32_t rows = 5;

  auto owner = std::make_shared<VectorOwner>();
  owner->values.reset(zarnel_traced_malloc(sizeof values));
  std::memcpy(owner->values.get(), values, sizeof values);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), rows, INT64, nullptr);
  CxxMorsel batch;
  batch.row_count = rows;
  batch.names = {"n"};
  batch.columns = {CxxColumn{owner->vector, owner}};

  tovik::WriteOptions options;
  options.codec = tovik::Codec::kZstd;
  options.zstd_level = 3;
  std::vector<uint8_t> written;
  if (!check(tovik::write_morsel(batch, options, &written), "write_morsel")) return 1;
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
  std::printf("consumer: %zu bytes, %u rows read back\n", file.size(), rows);
  return 0;
}
