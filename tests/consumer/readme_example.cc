// Writes a batch of one INT64 column into memory and reads it back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tovik/reader.h"
#include "tovik/writer.h"
#include "zarnel/tables.h"

int main() {
  const int64_t values[] = {7, -3, 1000000007};
  auto owner = std::make_shared<VectorOwner>();  // keeps the column's buffers
  owner->values.reset(zarnel_traced_malloc(sizeof values));
  std::memcpy(owner->values.get(), values, sizeof values);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), 3, INT64, nullptr);
  CxxMorsel batch;  // its rows are its columns' vector.length
  batch.names = {"n"};
  batch.columns = {CxxColumn{owner->vector, owner}};

  tovik::WriteOptions options;
  options.codec = tovik::Codec::kZstd;
  options.zstd_level = 3;  // zstd needs a level, 1 to 22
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
  // The rows are each column's vector.length: read.row_count stays 0.
  const ZarnelVector& v = read.columns[0].vector;
  if (v.length != 3) return 1;
  for (uint32_t i = 0; i < v.length; ++i) {
    const int64_t value = static_cast<const int64_t*>(v.data)[v.selection[i]];
    std::printf("row %u: %lld\n", i, static_cast<long long>(value));
    if (value != values[i]) return 1;
  }
  return 0;
}
