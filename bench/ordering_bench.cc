// Value ordering of large columns: a dense INT64 column with few distinct
// values (sampled, deduplicated, then one sort over the distinct values),
// and string columns that are either repetitive (ordered) or nearly all
// distinct (the bottom-k estimate says no).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tovik/src/write/ordering.h"
#include "zarnel/string_builder.h"

namespace {

std::vector<uint32_t> identity(uint32_t n) {
  std::vector<uint32_t> s(n);
  for (uint32_t i = 0; i < n; ++i) s[i] = i;
  return s;
}

void run(benchmark::State& state, const ZarnelVector& v, bool expect_ordered) {
  for (auto _ : state) {
    tovik::OrderedColumn r;
    tovik::Status st = tovik::order_column(v, nullptr, "bench", &r);
    if (!st.ok() || r.ok != expect_ordered) {
      state.SkipWithError("unexpected ordering outcome");
      break;
    }
    benchmark::DoNotOptimize(r.codes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * v.length);
}

void BM_OrderInt64(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const auto distinct = static_cast<uint32_t>(state.range(1));
  std::mt19937_64 rng(1);
  std::vector<int64_t> pool(distinct);
  for (int64_t& x : pool) x = static_cast<int64_t>(rng());
  std::vector<int64_t> values(n);
  for (int64_t& x : values) x = pool[rng() % distinct];
  std::vector<uint32_t> selection = identity(n);
  ZarnelVector v;
  v.data = values.data();
  v.selection = selection.data();
  v.data_length = n;
  v.length = n;
  v.type = INT64;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  run(state, v, true);
}
BENCHMARK(BM_OrderInt64)->Args({1 << 20, 1000})->Unit(benchmark::kMillisecond);

// n strings drawn from `distinct` values; every third value is long enough
// for the arena.
void BM_OrderStrings(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const auto distinct = static_cast<uint32_t>(state.range(1));
  std::mt19937_64 rng(2);
  std::vector<std::string> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t k = distinct == n ? i : rng() % distinct;
    values[i] = "city-" + std::to_string(k);
    if (k % 3 == 0) values[i] += " and its surrounding district";
  }
  const ZarnelBlock block = string_data_from(values);
  if (block == nullptr) {
    state.SkipWithError("out of memory");
    return;
  }
  std::vector<uint32_t> selection = identity(n);
  ZarnelVector v;
  v.data = block.get();
  v.selection = selection.data();
  v.data_length = n;
  v.length = n;
  v.type = VARCHAR;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  run(state, v, distinct != n);
}
BENCHMARK(BM_OrderStrings)->Args({1 << 20, 1000})->Args({1 << 20, 1 << 20})->Unit(benchmark::kMillisecond);

}  // namespace
