// Row-hash throughput per type and shape: the dense INT64 path (the values
// are the keys), keys formed through the selection, with nulls, and strings
// keyed inline, from the arena, and once per dictionary value. A plain
// row-by-row loop is the reference the blocked kernels must beat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/hash.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/row_hash.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

std::vector<uint64_t> random_words(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> words(n);
  for (auto& w : words) w = rng();
  return words;
}

void run(benchmark::State& state, const ZarnelVector& v) {
  const zarnel::HashRowsKernel hash = zarnel::kernel_table()[v.type].hash_rows;
  std::vector<uint64_t> out(v.length);
  for (auto _ : state) {
    hash(v, out.data(), v.length);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.length));
}

// Fixed-width values: type in arg 0, shape in arg 1, nulls in arg 2.
void BM_FixedWidth(benchmark::State& state) {
  const auto type = static_cast<ZarnelType>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  constexpr uint32_t kRows = 1 << 16;
  std::mt19937_64 rng(2);
  const zarnel::testing::Selection sel = zarnel::testing::make_selection(shape, kRows, rng);
  const std::vector<uint64_t> values = random_words(uint64_t{sel.data_length} * 2 + 1);
  const std::vector<uint8_t> validity = zarnel::testing::bitmap(zarnel::testing::some_nulls(kRows));
  const ZarnelVector v{
      values.data(), sel.codes.data(), sel.data_length, kRows, state.range(2) != 0 ? validity.data() : nullptr,
      type,          sel.flags};
  state.SetLabel(zarnel::testing::shape_name(shape));
  run(state, v);
}

// Strings of one length (arg 0), dense or as a 7-value dictionary (arg 1).
void BM_Strings(benchmark::State& state) {
  constexpr uint32_t kRows = 1 << 16;
  const size_t length = static_cast<size_t>(state.range(0));
  const bool dictionary = state.range(1) != 0;
  const uint32_t count = dictionary ? 7 : kRows;
  std::mt19937_64 rng(3);
  std::vector<std::string> strings(count, std::string(length, ' '));
  for (std::string& s : strings) {
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  }
  const ZarnelBlock block = zarnel::testing::string_block(strings);
  std::vector<uint32_t> codes(kRows);
  for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % 7);
  const ZarnelVector v = dictionary ? zarnel_vector_from_dict(block.get(), 7, codes.data(), kRows, VARCHAR, nullptr)
                                    : zarnel_vector_from_dense(block.get(), kRows, VARCHAR, nullptr);
  run(state, v);
}

// The reference: one mix per row, read through the selection.
__attribute__((noinline, optimize("no-tree-vectorize"))) void row_by_row(const ZarnelVector& v, uint64_t* out,
                                                                         uint32_t n) {
  const auto* values = static_cast<const uint64_t*>(v.data);
  for (uint32_t i = 0; i < n; ++i) out[i] = zarnel::mix64(values[v.selection[i]]);
}

void BM_RowByRowReference(benchmark::State& state) {
  constexpr uint32_t kRows = 1 << 16;
  const std::vector<uint64_t> values = random_words(kRows);
  const ZarnelVector v = zarnel_vector_from_dense(values.data(), kRows, INT64, nullptr);
  std::vector<uint64_t> out(kRows);
  for (auto _ : state) {
    row_by_row(v, out.data(), kRows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

constexpr int64_t kDense = static_cast<int64_t>(Shape::kDense);
constexpr int64_t kStored = static_cast<int64_t>(Shape::kStoredSelection);
constexpr int64_t kDictionary = static_cast<int64_t>(Shape::kDictionary);

}  // namespace

BENCHMARK(BM_FixedWidth)
    ->ArgNames({"type", "shape", "nulls"})
    ->Args({INT64, kDense, 0})
    ->Args({INT64, kDense, 1})
    ->Args({INT64, kStored, 0})
    ->Args({INT32, kDense, 0})
    ->Args({INT8, kDictionary, 1})
    ->Args({FLOAT64, kDense, 0})
    ->Args({INTERVAL, kDense, 0})
    ->Args({INT128_T103, kDense, 0})
    ->Args({BOOL, kDense, 0});
BENCHMARK(BM_Strings)->ArgNames({"length", "dictionary"})->Args({8, 0})->Args({40, 0})->Args({40, 1});
BENCHMARK(BM_RowByRowReference);
