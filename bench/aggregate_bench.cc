// INT64 wrapping sum, minimum and maximum, and the INT8 sum, over 1,000,000
// dense rows without nulls, each sum beside a plain loop of the same wrapping
// sum over the same array. The INT64 values spread over [-2^41, 2^41), as
// NumPy's sum beside it (bench/numpy_bench.py) reads them; the INT8 values
// take every byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench/huge_input.h"
#include "zarnel/kernels/aggregate.h"
#include "zarnel/tables.h"

namespace {

constexpr uint32_t kRows = 1000000;

// arg 0: 0 i64_sum, 1 i64_min, 2 i64_max; 3 the INT8 sum.
enum Kernel : int64_t { kSumInt64, kMinInt64, kMaxInt64, kSumInt8 };

const char* const kLabels[] = {"INT64 sum", "INT64 min", "INT64 max", "INT8 sum"};

bench_input::HugeVector<int64_t> make_input() {
  std::mt19937_64 rng(41);
  bench_input::HugeVector<int64_t> values(kRows);
  for (int64_t& v : values) v = static_cast<int64_t>(rng() % (uint64_t{1} << 42)) - (int64_t{1} << 41);
  return values;
}

bench_input::HugeVector<int8_t> make_bytes() {
  std::mt19937_64 rng(43);
  bench_input::HugeVector<int8_t> values(kRows);
  for (int8_t& v : values) v = static_cast<int8_t>(rng());
  return values;
}

void BM_Kernel(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const bench_input::HugeVector<int64_t> values = make_input();
  const bench_input::HugeVector<int8_t> bytes = make_bytes();
  const ZarnelVector v = zarnel_vector_from_dense(values.data(), kRows, INT64, nullptr);
  const ZarnelVector narrow = zarnel_vector_from_dense(bytes.data(), kRows, INT8, nullptr);
  for (auto _ : state) {
    int64_t out = 0;
    switch (kernel) {
      case kSumInt64: benchmark::DoNotOptimize(zarnel::i64_sum(v, &out)); break;
      case kMinInt64: benchmark::DoNotOptimize(zarnel::i64_min(v, &out)); break;
      case kMaxInt64: benchmark::DoNotOptimize(zarnel::i64_max(v, &out)); break;
      case kSumInt8: benchmark::DoNotOptimize(zarnel::fixed_int_sum<INT8>(narrow, &out)); break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kLabels[kernel]);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["huge_mib"] = bench_input::huge_page_mib();
}
BENCHMARK(BM_Kernel)->DenseRange(kSumInt64, kSumInt8)->Unit(benchmark::kMicrosecond);

// The plain loop of a sum (its kernel's arg): unsigned, so that it wraps as
// the kernel's does.
template <class C>
uint64_t plain_sum(const bench_input::HugeVector<C>& values) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kRows; ++i) sum += static_cast<uint64_t>(values[i]);
  return sum;
}

void BM_Reference(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const bench_input::HugeVector<int64_t> values = make_input();
  const bench_input::HugeVector<int8_t> bytes = make_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel == kSumInt8 ? plain_sum(bytes) : plain_sum(values));
  }
  state.SetLabel(kLabels[kernel]);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Reference)->Arg(kSumInt64)->Arg(kSumInt8)->Unit(benchmark::kMicrosecond);

}  // namespace
