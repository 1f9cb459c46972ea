// Throughput of the array mix against a plain scalar loop, out of place and in
// place, from L1-resident arrays to ones that spill to memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zarnel/hash.h"

namespace {

std::vector<uint64_t> random_keys(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

// The reference the vector path must beat; kept out of line and unvectorised
// so the compiler does not turn it into the thing being compared.
__attribute__((noinline, optimize("no-tree-vectorize"))) void scalar_hash(const uint64_t* src, uint64_t* dst,
                                                                          size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = zarnel::mix64(src[i]);
}

template <void (*Hash)(const uint64_t*, uint64_t*, size_t)>
void BM_Hash(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint64_t> src = random_keys(n);
  std::vector<uint64_t> dst(n);
  for (auto _ : state) {
    Hash(src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(uint64_t)));
}

void BM_SimdHashI64InPlace(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> keys = random_keys(n);
  for (auto _ : state) {
    simd_hash_i64(keys.data(), keys.data(), n);
    benchmark::DoNotOptimize(keys.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_Hash<simd_hash_i64>)->Name("BM_SimdHashI64")->Arg(7)->Arg(1024)->Arg(65536)->Arg(1 << 22);
BENCHMARK(BM_SimdHashI64InPlace)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Hash<scalar_hash>)->Name("BM_ScalarMix")->Arg(1024)->Arg(65536)->Arg(1 << 22);
