// Gathers and dictionary encode over 1,000,000 INT64 rows, each beside a
// plain loop that does the same work in the same binary: take of random
// row numbers (dense, dictionary and constant inputs), materialize, and
// dictionary encode of 1,000 distinct values against a std::unordered_map
// encoder. The reference loops allocate their output each time, as the
// kernels do, so that both pay for fresh pages alike. The taken row numbers
// are 32-bit, as the take kernel's interface has them, drawn uniformly from
// the 1,000,000 rows (bench/numpy_bench.py takes the same distribution with
// NumPy's native 64-bit indices). The take that keeps a dictionary is also
// timed over dictionaries of 100 to 10,000,000 values, where the scratch
// that marks the used values grows from a few cache lines past the core's
// own caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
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

// An INT64 dictionary of `values` values (arg 0) under twice as many rows
// as are taken, at least 2 * kRows, with codes drawn at random; arg 1: nulls
// (some_nulls over the input rows). The taken rows, max(kRows, values) of
// them, are drawn at random from the input's rows, so that the take keeps
// the dictionary (as many taken rows as values): a dictionary of kRows
// values and more keeps about 63 % of them and compacts, a small one keeps
// every value.
struct LargeDictionary {
  uint32_t taken;
  bench_input::HugeVector<int64_t> values;
  bench_input::HugeVector<uint32_t> codes;
  bench_input::HugeVector<uint32_t> rows;
  std::vector<uint8_t> validity;
  ZarnelVector view;

  LargeDictionary(uint32_t d, bool nulls) : taken(std::max(kRows, d)), values(d), codes(2 * uint64_t{taken}) {
    std::mt19937_64 rng(13);
    for (int64_t& v : values) v = static_cast<int64_t>(rng());
    for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % d);
    const auto length = static_cast<uint32_t>(codes.size());
    rows.resize(taken);
    for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % length);
    if (nulls) validity = zt::bitmap(zt::some_nulls(length));
    view = ZarnelVector{values.data(), codes.data(), d, length, nulls ? validity.data() : nullptr, INT64, 0};
  }
};

void large_dictionary_label(benchmark::State& state, const LargeDictionary& in) {
  state.SetLabel(std::to_string(in.values.size()) + " values" + (in.validity.empty() ? "" : ", nulls"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * in.taken);
}

// arg 0: values, arg 1: nulls.
void BM_TakeLargeDictionary(benchmark::State& state) {
  const LargeDictionary in(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  const zarnel::TakeKernel take = zarnel::kernel_table()[INT64].take;
  for (auto _ : state) {
    KernelResult r = take(in.view, in.rows.data(), in.taken);
    benchmark::DoNotOptimize(r.data);
  }
  large_dictionary_label(state, in);
}

// The same rows gathered densely through the selection, as a plain loop
// would take them.
void BM_TakeLargeDictionaryReference(benchmark::State& state) {
  const LargeDictionary in(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  const ZarnelVector& v = in.view;
  const uint32_t n = in.taken;
  std::unique_ptr<int64_t[]> out(new int64_t[n]);
  std::memset(out.get(), 0, sizeof(out[0]) * n);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> valid;
    const auto* values = static_cast<const int64_t*>(v.data);
    const uint32_t* rows = in.rows.data();
    if (v.validity == nullptr) {
      for (uint32_t i = 0; i < n; ++i) out[i] = values[v.selection[rows[i]]];
    } else {
      valid.reset(new uint8_t[(n + 7) / 8]());
      for (uint32_t i = 0; i < n; ++i) {
        const bool ok = (v.validity[rows[i] / 8] >> (rows[i] % 8)) & 1;
        out[i] = ok ? values[v.selection[rows[i]]] : 0;
        valid[i / 8] |= static_cast<uint8_t>(ok << (i % 8));
      }
    }
    benchmark::DoNotOptimize(out.get());
    benchmark::DoNotOptimize(valid.get());
  }
  large_dictionary_label(state, in);
}

// 524,288 is the largest dictionary whose used values are marked in a byte
// map (kUsedByteMapMaxValues), 1,000,000 and up take the bitset.
void DictionarySizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"values", "nulls"});
  for (int64_t d : {100, 10'000, 100'000, 262'144, 524'288, 1'000'000, 10'000'000}) {
    for (int nulls : {0, 1}) b->Args({d, nulls});
  }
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
BENCHMARK(BM_TakeLargeDictionary)->Apply(DictionarySizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeLargeDictionaryReference)->Apply(DictionarySizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Materialize)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaterializeReference)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEncode)->Apply(Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEncodeUnorderedMap)->Apply(Shapes)->Unit(benchmark::kMillisecond);

}  // namespace
