// The format library on the standard data set, as the Python module's
// benchmark (bench/python_bench.py) repeats it through Python: `id` INT64
// sequential, `x` FLOAT64 random in [0, 1), `s` VARCHAR drawn from 1,000
// words of 5 to 15 letters. Row groups of 1 M rows. The values come from the
// same 64-bit LCG as the Python script's, so both sides write the same bytes.
//
//   BM_StdWriteMorsel   one row group through tovik::write_morsel
//   BM_StdFileWriter    10 row groups into one buffer through FileWriter
//   BM_StdReadMorsel    one row group through the whole-buffer read_morsel
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/src/read/reader.h"
#include "tovik/src/write/writer.h"
#include "zarnel/string_builder.h"
#include "zarnel/tables.h"

namespace {

constexpr uint32_t kRows = 1000000;
constexpr uint32_t kRowGroups = 10;

struct Lcg {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  }
};

CxxColumn dense_column(ZarnelType type, const void* values, size_t bytes, uint32_t rows) {
  auto owner = std::make_shared<VectorOwner>();
  owner->values.reset(zarnel_traced_malloc(bytes ? bytes : 1));
  std::memcpy(owner->values.get(), values, bytes);
  owner->vector = zarnel_vector_from_dense(owner->values.get(), rows, type, nullptr);
  return CxxColumn{owner->vector, owner};
}

CxxColumn string_column(const std::vector<std::string_view>& values) {
  auto owner = std::make_shared<VectorOwner>();
  owner->values = string_data_from(values);
  if (owner->values == nullptr) throw std::bad_alloc();
  owner->vector = zarnel_vector_from_dense(owner->values.get(), static_cast<uint32_t>(values.size()), VARCHAR, nullptr);
  return CxxColumn{owner->vector, owner};
}

// Row group k of the standard data set: ids from k * rows; x and s are the
// same in every row group.
CxxMorsel standard_batch(uint32_t k, uint32_t rows = kRows) {
  Lcg lcg;
  std::vector<std::string> words(1000);
  for (std::string& w : words) {
    w.resize(5 + lcg.next() % 11);
    for (char& c : w) c = static_cast<char>('a' + lcg.next() % 26);
  }
  std::vector<int64_t> ids(rows);
  std::vector<double> xs(rows);
  std::vector<std::string_view> ss(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<int64_t>(uint64_t{k} * rows + i);
    xs[i] = static_cast<double>(lcg.next()) / 9007199254740992.0;
    ss[i] = words[lcg.next() % words.size()];
  }
  CxxMorsel m;
  m.names = {"id", "x", "s"};
  m.columns.push_back(dense_column(INT64, ids.data(), ids.size() * 8, rows));
  m.columns.push_back(dense_column(FLOAT64, xs.data(), xs.size() * 8, rows));
  m.columns.push_back(string_column(ss));
  m.row_count = rows;
  return m;
}

tovik::WriteOptions options_for(int64_t accel, int64_t codec) {
  tovik::WriteOptions o;
  o.read_acceleration = accel != 0;
  o.codec = static_cast<tovik::Codec>(codec);
  o.zstd_level = codec == 1 ? 1 : 0;
  return o;
}

void BM_StdWriteMorsel(benchmark::State& state) {
  const CxxMorsel batch = standard_batch(0);
  const tovik::WriteOptions options = options_for(state.range(0), state.range(1));
  for (auto _ : state) {
    std::vector<uint8_t> out;
    tovik::Status s = tovik::write_morsel(batch, options, &out);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_StdWriteMorsel)->ArgNames({"accel", "codec"})->Args({0, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_StdFileWriter(benchmark::State& state) {
  std::vector<CxxMorsel> batches;
  for (uint32_t k = 0; k < kRowGroups; ++k) batches.push_back(standard_batch(k));
  const tovik::WriteOptions options = options_for(state.range(0), state.range(1));
  for (auto _ : state) {
    std::vector<uint8_t> out;
    tovik::FileWriter w;
    tovik::Status s = w.begin(options, &out);
    for (const CxxMorsel& b : batches)
      if (s.ok()) s = w.add_row_group(b);
    if (s.ok()) s = w.finish();
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows * kRowGroups);
}
BENCHMARK(BM_StdFileWriter)->ArgNames({"accel", "codec"})->Args({0, 0})->Unit(benchmark::kMillisecond);

void BM_StdReadMorsel(benchmark::State& state) {
  std::vector<uint8_t> file;
  tovik::Status s = tovik::write_morsel(standard_batch(0), options_for(state.range(0), state.range(1)), &file);
  if (!s.ok()) state.SkipWithError(s.message.c_str());
  for (auto _ : state) {
    CxxMorsel out;
    s = tovik::read_morsel(file.data(), file.size(), 0, tovik::ReadOptions{}, &out);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(out.columns.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_StdReadMorsel)->ArgNames({"accel", "codec"})->Args({0, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
