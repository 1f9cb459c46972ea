// INT64 wrapping sum, minimum and maximum over 1,000,000 dense rows without
// nulls, beside a plain loop of the same wrapping sum over the same array.
// The values spread over [-2^41, 2^41), as NumPy's sum beside it
// (bench/numpy_bench.py) reads them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench/huge_input.h"
#include "zarnel/kernels/aggregate.h"
#include "zarnel/tables.h"

namespace {

constexpr uint32_t kRows = 1000000;

bench_input::HugeVector<int64_t> make_input() {
  std::mt19937_64 rng(41);
  bench_input::HugeVector<int64_t> values(kRows);
  for (int64_t& v : values) v = static_cast<int64_t>(rng() % (uint64_t{1} << 42)) - (int64_t{1} << 41);
  return values;
}

// arg 0: 0 i64_sum, 1 i64_min, 2 i64_max.
void BM_Kernel(benchmark::State& state) {
  const bench_input::HugeVector<int64_t> values = make_input();
  const ZarnelVector v = zarnel_vector_from_dense(values.data(), kRows, INT64, nullptr);
  for (auto _ : state) {
    int64_t out = 0;
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(zarnel::i64_sum(v, &out)); break;
      case 1: benchmark::DoNotOptimize(zarnel::i64_min(v, &out)); break;
      default: benchmark::DoNotOptimize(zarnel::i64_max(v, &out)); break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["huge_mib"] = bench_input::huge_page_mib();
}
BENCHMARK(BM_Kernel)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The plain loop of the sum (arg 0, as the sum's): unsigned, so that it
// wraps as the kernel's does.
void BM_Reference(benchmark::State& state) {
  const bench_input::HugeVector<int64_t> values = make_input();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kRows; ++i) sum += static_cast<uint64_t>(values[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Reference)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
