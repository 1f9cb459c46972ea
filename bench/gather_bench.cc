// Gathers and dictionary encode over 1,000,000 INT64 rows, each beside a
// plain loop that does the same work in the same binary: take of random
// row numbers (dense, dictionary and constant inputs), materialize, and
// dictionary encode of 1,000 distinct values against a std::unordered_map
// encoder. The reference loops allocate their output each time, as the
// kernels do, so that both pay for fresh pages alike. The taken row numbers
// are 32-bit, as the take kernel's interface has them, drawn uniformly from
// the 1,000,000 rows (bench/numpy_bench.py takes the same distribution with
// NumPy's native 64-bit indices).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/huge_input.h"
#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace {

namespace zt = zarnel::testing;
using zt::Shape;

constexpr uint32_t kRows = 1'000'000;

// An INT64 input of kRows rows in one shape (arg), with 1,000 values for a
// dictionary, and its owned buffers.
struct Input {
  bench_input::HugeVector<int64_t> values;
  zt::Selection sel;
  std::vector<uint8_t> validity;
  ZarnelVector view;

  Input(Shape shape, bool nulls) {
    std::mt19937_64 rng(7);
    sel.codes.resize(kRows);
    switch (shape) {
      case Shape::kConstant: sel.data_length = 1; break;
      case Shape::kDictionary:
        sel.data_length = 1000;
        for (uint32_t& c : sel.codes) c = static_cast<uint32_t>(rng() % 1000);
        break;
      default:
        sel.data_length = kRows;
        for (uint32_t i = 0; i < kRows; ++i) sel.codes[i] = i;
        sel.flags = SEL_IDENTITY | SEL_PERMUTATION;
        break;
    }
    values.resize(sel.data_length);
    for (int64_t& v : values) v = static_cast<int64_t>(rng() % 1000) * 0x10001;
    if (nulls) validity = zt::bitmap(zt::some_nulls(kRows));
    view = ZarnelVector{values.data(), sel.codes.data(), sel.data_length, kRows, nulls ? validity.data() : nullptr,
                        INT64,         sel.flags};
  }
};

bench_input::HugeVector<uint32_t> random_rows() {
  std::mt19937_64 rng(11);
  bench_input::HugeVector<uint32_t> rows(kRows);
  for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % kRows);
  return rows;
}

void label(benchmark::State& state, Shape shape, bool nulls) {
  state.SetLabel(std::string(zt::shape_name(shape)) + (nulls ? ", nulls" : ""));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["huge_mib"] = bench_input::huge_page_mib();
}

// arg 0: shape, arg 1: nulls.
void BM_Take(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape, state.range(1) != 0);
  const bench_input::HugeVector<uint32_t> rows = random_rows();
  const zarnel::TakeKernel take = zarnel::kernel_table()[INT64].take;
  for (auto _ : state) {
    KernelResult r = take(in.view, rows.data(), kRows);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape, state.range(1) != 0);
}

// The same rows gathered one by one into a dense buffer; a dense input is
// read as values[row], as a plain loop over a plain array would.
void BM_TakeReference(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape, state.range(1) != 0);
  const bench_input::HugeVector<uint32_t> rows = random_rows();
  const ZarnelVector& v = in.view;
  const bool dense = (v.flags & SEL_IDENTITY) != 0;
  // One output block for every iteration, touched before the first, as the
  // kernel's allocator keeps its own: fresh pages would be paid for in page
  // faults inside the timing.
  std::unique_ptr<int64_t[]> out(new int64_t[kRows]);
  std::memset(out.get(), 0, sizeof(out[0]) * kRows);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> valid;
    const auto* values = static_cast<const int64_t*>(v.data);
    const auto physical = [&](uint32_t r) { return dense ? r : v.selection[r]; };
    if (v.validity == nullptr) {
      if (dense) {
        for (uint32_t i = 0; i < kRows; ++i) out[i] = values[rows[i]];
      } else {
        for (uint32_t i = 0; i < kRows; ++i) out[i] = values[v.selection[rows[i]]];
      }
    } else {
      valid.reset(new uint8_t[kRows / 8]());
      for (uint32_t i = 0; i < kRows; ++i) {
        const bool ok = (v.validity[rows[i] / 8] >> (rows[i] % 8)) & 1;
        out[i] = ok ? values[physical(rows[i])] : 0;
        valid[i / 8] |= static_cast<uint8_t>(ok << (i % 8));
      }
    }
    benchmark::DoNotOptimize(out.get());
    benchmark::DoNotOptimize(valid.get());
  }
  label(state, shape, state.range(1) != 0);
}

void BM_Materialize(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape, state.range(1) != 0);
  const zarnel::UnaryKernel materialize = zarnel::kernel_table()[INT64].materialize;
  for (auto _ : state) {
    KernelResult r = materialize(in.view);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape, state.range(1) != 0);
}

void BM_MaterializeReference(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape, state.range(1) != 0);
  const ZarnelVector& v = in.view;
  // One output block for every iteration, touched before the first, as the
  // kernel's allocator keeps its own: fresh pages would be paid for in page
  // faults inside the timing.
  std::unique_ptr<int64_t[]> out(new int64_t[kRows]);
  std::memset(out.get(), 0, sizeof(out[0]) * kRows);
  for (auto _ : state) {
    const auto* values = static_cast<const int64_t*>(v.data);
    if (v.validity == nullptr) {
      for (uint32_t i = 0; i < kRows; ++i) out[i] = values[v.selection[i]];
    } else {
      for (uint32_t i = 0; i < kRows; ++i) out[i] = ((v.validity[i / 8] >> (i % 8)) & 1) ? values[v.selection[i]] : 0;
    }
    benchmark::DoNotOptimize(out.get());
  }
  label(state, shape, state.range(1) != 0);
}

void BM_DictionaryEncode(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape, state.range(1) != 0);
  const zarnel::UnaryKernel encode = zarnel::kernel_table()[INT64].dictionary_encode;
  for (auto _ : state) {
    KernelResult r = encode(in.view);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape, state.range(1) != 0);
}

// First-seen codes through std::unordered_map, values and codes in vectors.
void BM_DictionaryEncodeUnorderedMap(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape, state.range(1) != 0);
  const ZarnelVector& v = in.view;
  for (auto _ : state) {
    std::unordered_map<int64_t, uint32_t> map;
    map.reserve(256);
    std::vector<int64_t> values;
    std::vector<uint32_t> codes(kRows);
    const auto* data = static_cast<const int64_t*>(v.data);
    for (uint32_t i = 0; i < kRows; ++i) {
      if (v.validity != nullptr && !((v.validity[i / 8] >> (i % 8)) & 1)) {
        codes[i] = 0;
        continue;
      }
      const int64_t x = data[v.selection[i]];
      const auto [it, fresh] = map.try_emplace(x, static_cast<uint32_t>(values.size()));
      if (fresh) values.push_back(x);
      codes[i] = it->second;
    }
    benchmark::DoNotOptimize(codes.data());
    benchmark::DoNotOptimize(values.data());
  }
  label(state, shape, state.range(1) != 0);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) {
    for (int nulls : {0, 1}) b->Args({static_cast<int64_t>(s), nulls});
  }
}

BENCHMARK(BM_Take)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeReference)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Materialize)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaterializeReference)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEncode)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEncodeUnorderedMap)->Apply(Shapes)->Unit(benchmark::kMillisecond);

}  // namespace
