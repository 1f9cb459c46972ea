// Throughput of the INT64 predicates most often pushed down: `x > c` (the
// GT compare body) and `lo <= x <= hi` (the INT64 range test), over 1,000,000
// rows in the dense, dictionary and constant shapes, with and without a
// validity, beside plain row-by-row loops of the same tests into a zeroed
// bitmap. The narrow range tests run dense for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/between.h"
#include "zarnel/kernels/compare_scalar_body.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

constexpr uint32_t kRows = 1'000'000;
constexpr int64_t kLo = -(int64_t{1} << 40);
constexpr int64_t kHi = int64_t{1} << 40;

// Values spread so that about half of them pass each test.
template <class C>
std::vector<C> random_values(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<C> values(n);
  for (C& v : values) v = static_cast<C>(rng());
  return values;
}

std::vector<int64_t> int64_values(size_t n) {
  std::vector<int64_t> values = random_values<int64_t>(n);
  for (int64_t& v : values) v >>= 22;  // within [-2^41, 2^41)
  return values;
}

struct Input {
  zarnel::testing::Selection sel;
  std::vector<int64_t> values;
  std::vector<uint8_t> validity;
  ZarnelVector view;
};

// Shape in arg 0, nulls in arg 1.
Input make_input(const benchmark::State& state) {
  std::mt19937_64 rng(2);
  Input in;
  in.sel = zarnel::testing::make_selection(static_cast<Shape>(state.range(0)), kRows, rng);
  in.values = int64_values(in.sel.data_length);
  in.validity = zarnel::testing::bitmap(zarnel::testing::some_nulls(kRows));
  const Shape shape = static_cast<Shape>(state.range(0));
  const uint32_t* selection = shape == Shape::kDense ? zarnel_identity_sel(kRows) : in.sel.codes.data();
  in.view = ZarnelVector{
      in.values.data(), selection, in.sel.data_length, kRows, state.range(1) != 0 ? in.validity.data() : nullptr, INT64,
      in.sel.flags};
  return in;
}

template <class Kernel>
void run(benchmark::State& state, const ZarnelVector& v, Kernel&& kernel) {
  for (auto _ : state) {
    KernelResult r = kernel(v);
    benchmark::DoNotOptimize(r.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * v.length);
  state.SetLabel(zarnel::testing::shape_name(static_cast<Shape>(state.range(0))));
}

void BM_GreaterThan(benchmark::State& state) {
  const Input in = make_input(state);
  run(state, in.view, [](const ZarnelVector& v) { return zarnel::compare_scalar_gt(v, 12345); });
}

void BM_Between(benchmark::State& state) {
  const Input in = make_input(state);
  const zarnel::BetweenKernel between = zarnel::kernel_table()[INT64].between;
  run(state, in.view, [between](const ZarnelVector& v) { return between(v, kLo, kHi, true, true); });
}

// The plain loops: one test per row through the selection, bit ORed into a
// zeroed bitmap, the validity ANDed per row.
template <class Test>
__attribute__((noinline)) void plain_loop(const ZarnelVector& v, uint8_t* bits, const Test& test) {
  std::memset(bits, 0, (v.length + 7) / 8);
  const auto* x = static_cast<const int64_t*>(v.data);
  for (uint32_t r = 0; r < v.length; ++r) {
    bool pass = test(x[v.selection[r]]);
    if (v.validity != nullptr) pass = pass && ((v.validity[r >> 3] >> (r & 7)) & 1) != 0;
    bits[r >> 3] |= static_cast<uint8_t>(pass << (r & 7));
  }
}

template <class Test>
void run_plain(benchmark::State& state, const Test& test) {
  const Input in = make_input(state);
  std::vector<uint8_t> bits(kRows / 8 + 8);
  for (auto _ : state) {
    plain_loop(in.view, bits.data(), test);
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.SetLabel(zarnel::testing::shape_name(static_cast<Shape>(state.range(0))));
}

void BM_PlainGreaterThan(benchmark::State& state) {
  run_plain(state, [](int64_t x) { return x > 12345; });
}

void BM_PlainBetween(benchmark::State& state) {
  run_plain(state, [](int64_t x) { return x >= kLo && x <= kHi; });
}

// The narrow instances, dense without validity: type in arg 0.
void BM_NarrowBetween(benchmark::State& state) {
  const auto type = static_cast<ZarnelType>(state.range(0));
  const std::vector<uint64_t> raw = random_values<uint64_t>(kRows);  // enough bytes for any width
  const ZarnelVector v{raw.data(), zarnel_identity_sel(kRows),    kRows, kRows, nullptr,
                       type,       SEL_IDENTITY | SEL_PERMUTATION};
  const zarnel::BetweenKernel between = zarnel::kernel_table()[type].between;
  for (auto _ : state) {
    KernelResult r = between(v, -100, 100, true, false);
    benchmark::DoNotOptimize(r.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

// The plain packed loop of the UINT64 instance above: the unsigned test of
// eight values to a byte, into a bitmap allocated per run as the kernel's is.
void BM_PlainPackedU64Between(benchmark::State& state) {
  const std::vector<uint64_t> raw = random_values<uint64_t>(kRows);
  uint64_t lo = static_cast<uint64_t>(-100), hi = 100;  // the kernel's bounds as unsigned
  benchmark::DoNotOptimize(lo);
  benchmark::DoNotOptimize(hi);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> bits(new uint8_t[kRows / 8]);
    for (uint32_t g = 0; g < kRows / 8; ++g) {
      uint32_t byte = 0;
      for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t x = raw[g * 8 + i];
        byte |= static_cast<uint32_t>(x >= lo && x < hi) << i;
      }
      bits[g] = static_cast<uint8_t>(byte);
    }
    benchmark::DoNotOptimize(bits.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) {
    for (int nulls : {0, 1}) b->Args({static_cast<int64_t>(s), nulls});
  }
}

BENCHMARK(BM_GreaterThan)->Apply(shapes);
BENCHMARK(BM_PlainGreaterThan)->Apply(shapes);
BENCHMARK(BM_Between)->Apply(shapes);
BENCHMARK(BM_PlainBetween)->Apply(shapes);
BENCHMARK(BM_NarrowBetween)->Arg(INT8)->Arg(INT16)->Arg(INT32)->Arg(UINT8)->Arg(UINT16)->Arg(UINT32)->Arg(UINT64);
BENCHMARK(BM_PlainPackedU64Between);

}  // namespace
