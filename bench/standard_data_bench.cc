// The format library on the standard data set (bench/standard_data.h), as the
// Python module's benchmark (bench/python_bench.py) repeats it through Python.
// Row groups of 1 M rows.
//
//   BM_StdWriteMorsel   one row group through tovik::write_morsel
//   BM_StdFileWriter    10 row groups into one buffer through FileWriter,
//                       read acceleration off and on, no codec and zstd-1
//   BM_StdRawZstd1      ZSTD_compress level 1 of each section the no-codec
//                       file of BM_StdFileWriter stores, read acceleration
//                       off and on: the bound of its zstd-1 write
//   BM_StdReadMorsel    one row group through the whole-buffer read_morsel
//   BM_StdWriteMorselReused  as BM_StdWriteMorsel, into one vector kept
//                       across calls (its memory is mapped already)
//   BM_StdWriteMorselSteady  as BM_StdWriteMorsel, spill posture and no
//                       codec, for 100,000 and 1,000,000 rows, with the
//                       minor page faults per call: what a caller that
//                       writes one batch after another pays (the Python
//                       bench repeats it through the module)
//   BM_StdFileWriterRows     1, 10 and 30 row groups into one buffer: the
//                       cost per row as the file grows
//   BM_StdFileWriterBetween  10-row-group files, each written after other
//                       work that takes and drops memory (a read of another
//                       file and a 256 MiB buffer touched whole), or back to
//                       back; only the writes are timed
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/standard_data.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/read/v3_state.h"
#include "tovik/writer.h"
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

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void BM_StdWriteMorselSteady(benchmark::State& state) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  const CxxMorsel batch = standard_batch(0, rows);
  const tovik::WriteOptions options = options_for(0, 0);
  const long faults = minor_faults();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    tovik::Status s = tovik::write_morsel(batch, options, &out);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
  state.counters["faults_per_call"] =
      static_cast<double>(minor_faults() - faults) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_StdWriteMorselSteady)->ArgName("rows")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_StdWriteMorselReused(benchmark::State& state) {
  const CxxMorsel batch = standard_batch(0);
  const tovik::WriteOptions options = options_for(state.range(0), state.range(1));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    tovik::Status s = tovik::write_morsel(batch, options, &out);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_StdWriteMorselReused)
    ->ArgNames({"accel", "codec"})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// One file of all the batches into a fresh buffer, freed before returning.
void write_file_once(benchmark::State& state, const std::vector<CxxMorsel>& batches,
                     const tovik::WriteOptions& options) {
  std::vector<uint8_t> out;
  tovik::FileWriter w;
  tovik::Status s = w.begin(options, &out);
  for (const CxxMorsel& b : batches)
    if (s.ok()) s = w.add_row_group(b);
  if (s.ok()) s = w.finish();
  if (!s.ok()) state.SkipWithError(s.message.c_str());
  benchmark::DoNotOptimize(out.data());
}

void BM_StdFileWriter(benchmark::State& state) {
  std::vector<CxxMorsel> batches;
  for (uint32_t k = 0; k < kRowGroups; ++k) batches.push_back(standard_batch(k));
  const tovik::WriteOptions options = options_for(state.range(0), state.range(1));
  for (auto _ : state) write_file_once(state, batches, options);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows * kRowGroups);
}
BENCHMARK(BM_StdFileWriter)
    ->ArgNames({"accel", "codec"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_StdFileWriterRows(benchmark::State& state) {
  const auto groups = static_cast<uint32_t>(state.range(0));
  std::vector<CxxMorsel> batches;
  for (uint32_t k = 0; k < groups; ++k) batches.push_back(standard_batch(k));
  const tovik::WriteOptions options = options_for(0, state.range(1));
  for (auto _ : state) write_file_once(state, batches, options);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows * groups);
}
BENCHMARK(BM_StdFileWriterRows)
    ->ArgNames({"groups", "codec"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({30, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({30, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// The sections a file stores for its chunks, in file order.
std::vector<std::pair<const uint8_t*, size_t>> stored_sections(const tovik::FileReader& reader) {
  std::vector<std::pair<const uint8_t*, size_t>> spans;
  const tovik::v3::ReaderState& state = *reader_impl(reader)->v3_state;
  std::vector<uint32_t> nodes;
  for (uint32_t top : state.top_level) tovik::v3::collect_node_ordinals(state, top, &nodes);
  for (uint32_t n : nodes) {
    const tovik::v3::ColumnNode& node = state.nodes[n];
    for (const tovik::ChunkRecord& chunk : node.chunks) {
      for (uint32_t i = chunk.required_first; i < chunk.required_first + chunk.required_count; ++i) {
        const tovik::SectionEntry& e = node.sections[i];
        if (e.stored != 0) spans.emplace_back(reader_impl(reader)->bytes + e.offset, static_cast<size_t>(e.stored));
      }
    }
  }
  return spans;
}

void BM_StdRawZstd1(benchmark::State& state) {
  std::vector<CxxMorsel> batches;
  for (uint32_t k = 0; k < kRowGroups; ++k) batches.push_back(standard_batch(k));
  std::vector<uint8_t> file;
  tovik::FileWriter w;
  tovik::Status s = w.begin(options_for(state.range(0), 0), &file);
  for (const CxxMorsel& b : batches)
    if (s.ok()) s = w.add_row_group(b);
  if (s.ok()) s = w.finish();
  tovik::FileReader reader;
  if (s.ok()) s = tovik::open_reader(file.data(), file.size(), &reader);
  if (!s.ok()) {
    state.SkipWithError(s.message.c_str());
    return;
  }
  const auto spans = stored_sections(reader);
  std::vector<std::vector<uint8_t>> packed(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) packed[i].resize(ZSTD_compressBound(spans[i].second));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  uint64_t in = 0, out = 0;
  for (auto _ : state) {
    in = out = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      const size_t n = ZSTD_compressCCtx(cctx, packed[i].data(), packed[i].size(), spans[i].first, spans[i].second, 1);
      in += spans[i].second;
      out += ZSTD_isError(n) ? 0 : n;
    }
    benchmark::DoNotOptimize(packed.data());
  }
  ZSTD_freeCCtx(cctx);
  state.counters["sections_MB"] = static_cast<double>(in) / 1e6;
  state.counters["packed_MB"] = static_cast<double>(out) / 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows * kRowGroups);
}
BENCHMARK(BM_StdRawZstd1)->ArgNames({"accel"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Work between two writes that takes memory and hands it back: a whole read
// of another file, and a fresh 256 MiB buffer written through and freed.
void other_work(const std::vector<uint8_t>& other_file) {
  CxxMorsel read;
  tovik::Status s = tovik::read_morsel(other_file.data(), other_file.size(), 0, tovik::ReadOptions{}, &read);
  benchmark::DoNotOptimize(s.code);
  benchmark::DoNotOptimize(read.columns.data());
  constexpr size_t kBuffer = size_t{256} << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBuffer]);
  std::memset(buffer.get(), 1, kBuffer);
  benchmark::DoNotOptimize(buffer.get());
  benchmark::ClobberMemory();
}

void BM_StdFileWriterBetween(benchmark::State& state) {
  std::vector<CxxMorsel> batches;
  for (uint32_t k = 0; k < kRowGroups; ++k) batches.push_back(standard_batch(k));
  const tovik::WriteOptions options = options_for(state.range(0), state.range(1));
  const bool between = state.range(2) != 0;
  std::vector<uint8_t> other_file;
  tovik::Status s = tovik::write_morsel(standard_batch(7), options, &other_file);
  if (!s.ok()) state.SkipWithError(s.message.c_str());
  for (auto _ : state) {
    if (between) {
      state.PauseTiming();
      other_work(other_file);
      state.ResumeTiming();
    }
    write_file_once(state, batches, options);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows * kRowGroups);
}
BENCHMARK(BM_StdFileWriterBetween)
    ->ArgNames({"accel", "codec", "between"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(10)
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
