// The format library on the standard data set (bench/standard_data.h), as the
// Python module's benchmark (bench/python_bench.py) repeats it through Python.
// Row groups of 1 M rows.
//
//   BM_StdWriteMorsel   one row group through tovik::write_morsel
//   BM_StdFileWriter    10 row groups into one buffer through FileWriter,
//                       read acceleration off and on, no codec and zstd-1
//   BM_StdReadMorsel    one row group through the whole-buffer read_morsel
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/standard_data.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/write/writer.h"
#include "zarnel/string_builder.h"
#include "zarnel/tables.h"

namespace {

constexpr uint32_t kRows = standard_data::kRowGroupRows;
constexpr uint32_t kRowGroups = 10;

using standard_data::standard_batch;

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
BENCHMARK(BM_StdFileWriter)
    ->ArgNames({"accel", "codec"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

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
