// Throughput of the array mix against a plain scalar loop, out of place and in
// place, from L1-resident arrays to ones that spill to memory; and a row-hash
// sketch of a 1 M-row column as the writer builds one per column: random
// doubles, sequential integers, and strings drawn from 1,000 words.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zarnel/hash.h"
#include "zarnel/kmv.h"
#include "zarnel/string_builder.h"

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

void sketch_column(benchmark::State& state, const ZarnelVector& v) {
  for (auto _ : state) {
    zarnel::RowHashSketch sketch;
    zarnel::sketch_rows(v, &sketch);
    benchmark::DoNotOptimize(sketch.hashes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.length));
}

constexpr uint32_t kSketchRows = 1 << 20;

void BM_SketchRows(benchmark::State& state) {
  const auto type = static_cast<ZarnelType>(state.range(0));
  std::mt19937_64 rng(3);
  std::vector<uint32_t> selection(kSketchRows);
  for (uint32_t i = 0; i < kSketchRows; ++i) selection[i] = i;
  std::vector<uint64_t> fixed(kSketchRows);
  ZarnelBlock strings;
  if (type == FLOAT64) {
    for (uint64_t& x : fixed) x = std::bit_cast<uint64_t>(static_cast<double>(rng() >> 11) / 9007199254740992.0);
  } else if (type == INT64) {
    for (uint32_t i = 0; i < kSketchRows; ++i) fixed[i] = i;
  } else {
    std::vector<std::string> words(1000);
    for (std::string& w : words)
      w = std::string(5 + rng() % 11, static_cast<char>('a' + rng() % 26)) + std::to_string(rng() % 1000);
    std::vector<std::string> values(kSketchRows);
    for (std::string& s : values) s = words[rng() % words.size()];
    strings = string_data_from(values);
  }
  ZarnelVector v;
  v.data = type == VARCHAR ? static_cast<const void*>(strings.get()) : fixed.data();
  v.selection = selection.data();
  v.data_length = kSketchRows;
  v.length = kSketchRows;
  v.type = type;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  sketch_column(state, v);
}

}  // namespace

BENCHMARK(BM_SketchRows)->ArgName("type")->Arg(FLOAT64)->Arg(INT64)->Arg(VARCHAR)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hash<simd_hash_i64>)->Name("BM_SimdHashI64")->Arg(7)->Arg(1024)->Arg(65536)->Arg(1 << 22);
BENCHMARK(BM_SimdHashI64InPlace)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Hash<scalar_hash>)->Name("BM_ScalarMix")->Arg(1024)->Arg(65536)->Arg(1 << 22);
