// A program outside the tovik tree: writes one INT64 column into an
// in-memory file, reads it back and checks the values.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tovik/src/read/reader.h"
#include "tovik/src/write/writer.h"
#include "zarnel/tables.h"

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
  std::vector<uint8_t> file;
  tovik::Status st = tovik::write_morsel(batch, options, &file);
  if (!st.ok()) {
    std::fprintf(stderr, "write_morsel: %s\n", st.message.c_str());
    return 1;
  }
  CxxMorsel read;
  st = tovik::read_morsel(file.data(), file.size(), 0, tovik::ReadOptions{}, &read);
  if (!st.ok()) {
    std::fprintf(stderr, "read_morsel: %s\n", st.message.c_str());
    return 1;
  }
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
