// Bloom filter building over a string column (distinct-hash set plus block
// setting) and probing (one XXH64 and one 32-byte block per value).
#include <benchmark/benchmark.h>

#include <new>
#include <string>
#include <vector>

#include "tovik/src/encoding/bloom.h"
#include "zarnel/string_builder.h"

namespace {

// n inline strings of up to 12 bytes, `distinct` of them different.
struct Column {
  // block owns the string data, and vector only points into it, so vector is usable only while
  // this Column lives.
  ZarnelBlock block;
  ZarnelVector vector{};

  // Value i is "v" followed by i mod distinct, so each value repeats n / distinct times. For n =
  // 65536 and distinct = 64, each of the 64 values appears 1024 times. The longest value,
  // "v1048575", has 8 bytes.
  Column(uint32_t n, uint32_t distinct) {
    std::vector<std::string> values(n);
    for (uint32_t i = 0; i < n; ++i) values[i] = "v" + std::to_string(i % distinct);
    block = string_data_from(values);
    // A null block means the strings could not be stored, and this is reported as bad_alloc.
    if (block == nullptr) throw std::bad_alloc();
    vector.data = block.get();
    vector.data_length = n;
    vector.type = VARCHAR;
  }
};

void BM_BloomBuild(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const auto distinct = static_cast<uint32_t>(state.range(1));
  Column column(n, distinct);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovik::bloom_build(column.vector, 0.05, &out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_BloomBuild)->Args({8192, 8192})->Args({65536, 65536})->Args({65536, 64})->Args({1 << 20, 1 << 20});

void BM_BloomProbe(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Column column(n, n);
  std::vector<uint8_t> filter;
  tovik::bloom_build(column.vector, 0.01, &filter);
  std::vector<std::string> probes;
  // The probes are "v0", "v2" up to "v8190". Both column sizes hold every value below 8192, so
  // every probe is a member and no miss is measured.
  for (uint32_t i = 0; i < 4096; ++i) probes.push_back("v" + std::to_string(i * 2));
  size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : probes) {
      bool maybe = false;
      (void)tovik::bloom_probe(filter.data(), filter.size(), p.data(), static_cast<uint32_t>(p.size()), &maybe);
      // hits accumulates the answers and is passed to DoNotOptimize after the loop, so the probe
      // calls cannot be dropped.
      hits += maybe;
    }
  }
  benchmark::DoNotOptimize(hits);
  // Each iteration counts as 4096 items, one per probe.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_BloomProbe)->Arg(8192)->Arg(1 << 20);

}  // namespace
