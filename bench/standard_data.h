// The standard data set shared by the format benchmarks and the Python
// module's benchmark (bench/python_bench.py): `id` INT64 sequential, `x`
// FLOAT64 random in [0, 1), `s` VARCHAR drawn from 1,000 words of 5 to 15
// letters. The values come from the same 64-bit LCG as the Python script's,
// so both sides write the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zarnel/alloc.h"
#include "zarnel/string_builder.h"
#include "zarnel/tables.h"
#include "zarnel/vector.h"

namespace standard_data {

inline constexpr uint32_t kRowGroupRows = 1000000;

struct Lcg {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  }
};

inline CxxColumn dense_column(ZarnelType type, const void* values, size_t bytes, uint32_t rows) {
  auto owner = std::make_shared<VectorOwner>();
  owner->values.reset(zarnel_traced_malloc(bytes ? bytes : 1));
  std::memcpy(owner->values.get(), values, bytes);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), rows, type, nullptr);
  return CxxColumn{owner->vector, owner};
}

// Throws std::bad_alloc when the block cannot be allocated.
inline CxxColumn string_column(const std::vector<const std::string*>& values) {
  std::vector<std::string_view> views(values.size());
  for (size_t i = 0; i < values.size(); ++i) views[i] = *values[i];
  auto owner = std::make_shared<VectorOwner>();
  owner->values = string_data_from(views);
  if (owner->values == nullptr) throw std::bad_alloc();
  owner->vector = zarnel_vector_from_dense(owner->values.get(), static_cast<uint32_t>(views.size()), VARCHAR, nullptr);
  return CxxColumn{owner->vector, owner};
}

// Row group k of the data set: ids from k * rows; x and s are the same in
// every row group. *string_bytes, when given, receives the bytes of s.
inline CxxMorsel standard_batch(uint32_t k, uint32_t rows = kRowGroupRows, uint64_t* string_bytes = nullptr) {
  Lcg lcg;
  std::vector<std::string> words(1000);
  for (std::string& w : words) {
    w.resize(5 + lcg.next() % 11);
    for (char& c : w) c = static_cast<char>('a' + lcg.next() % 26);
  }
  std::vector<int64_t> ids(rows);
  std::vector<double> xs(rows);
  std::vector<const std::string*> ss(rows);
  uint64_t text = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<int64_t>(uint64_t{k} * rows + i);
    xs[i] = static_cast<double>(lcg.next()) / 9007199254740992.0;
    ss[i] = &words[lcg.next() % words.size()];
    text += ss[i]->size();
  }
  if (string_bytes != nullptr) *string_bytes = text;
  CxxMorsel m;
  m.names = {"id", "x", "s"};
  m.columns.push_back(dense_column(INT64, ids.data(), ids.size() * 8, rows));
  m.columns.push_back(dense_column(FLOAT64, xs.data(), xs.size() * 8, rows));
  m.columns.push_back(string_column(ss));
  m.row_count = rows;
  return m;
}

}  // namespace standard_data
