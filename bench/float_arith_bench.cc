// FLOAT64 add (and FLOAT32 add, FLOAT64 modulo) of two vectors over
// 1,000,000 rows with the left operand dense, dictionary-shaped or constant
// and the right dense, beside plain loops over dense arrays: a bare IEEE
// add, and the same add with the canonical form written out.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernels/float_arith.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

constexpr uint32_t kRows = 1000000;

template <class C>
struct Input {
  std::vector<C> left, right;
  zarnel::testing::Selection lsel, rsel;
};

template <class C>
Input<C> make_input(Shape shape) {
  std::mt19937_64 rng(109);
  Input<C> in;
  in.lsel = zarnel::testing::make_selection(shape, kRows, rng);
  in.rsel = zarnel::testing::make_selection(Shape::kDense, kRows, rng);
  std::uniform_real_distribution<double> dist(-1000, 1000);
  // Each value array is sized by its selection's data_length, not by kRows, so a left side that is
  // not dense can hold a different number of values than it has rows.
  in.left.resize(in.lsel.data_length);
  in.right.resize(in.rsel.data_length);
  // Values are drawn as doubles in [-1000, 1000) and then cast, so the FLOAT32 runs add rounded
  // copies of the same draws.
  for (C& v : in.left) v = static_cast<C>(dist(rng));
  for (C& v : in.right) v = static_cast<C>(dist(rng));
  return in;
}

template <class C>
ZarnelVector view(const std::vector<C>& data, const zarnel::testing::Selection& sel) {
  // The type tag follows the element size: a 4-byte C gives FLOAT32, and any other size gives
  // FLOAT64.
  return ZarnelVector{
      data.data(), sel.codes.data(), sel.data_length, kRows, nullptr, sizeof(C) == 4 ? FLOAT32 : FLOAT64, sel.flags};
}

// arg 0: the left shape.
template <class C, KernelResult (*Kernel)(const ZarnelVector&, const ZarnelVector&)>
void BM_Kernel(benchmark::State& state) {
  // Inputs and views are built once, outside the timed loop, so each iteration times only the
  // kernel call.
  const Input<C> in = make_input<C>(static_cast<Shape>(state.range(0)));
  const ZarnelVector l = view(in.left, in.lsel), r = view(in.right, in.rsel);
  for (auto _ : state) {
    KernelResult res = Kernel(l, r);
    // Marking the result's data as used keeps the compiler from dropping the kernel call.
    benchmark::DoNotOptimize(res.data);
  }
  // Every iteration counts kRows items whatever the left shape is, so rates are per logical row.
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(zarnel::testing::shape_name(static_cast<Shape>(state.range(0))));
}
constexpr int64_t kShapes[] = {static_cast<int64_t>(Shape::kDense), static_cast<int64_t>(Shape::kDictionary),
                               static_cast<int64_t>(Shape::kConstant)};
// ArgsProduct over the three shapes registers three runs of this add, one per left shape.
BENCHMARK(BM_Kernel<double, &zarnel::float_add<FLOAT64>>)
    ->ArgsProduct({{std::begin(kShapes), std::end(kShapes)}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kernel<float, &zarnel::float_add<FLOAT32>>)
    ->ArgsProduct({{std::begin(kShapes), std::end(kShapes)}})
    ->Unit(benchmark::kMicrosecond);
// Modulo is registered only with the dense left shape.
BENCHMARK(BM_Kernel<double, &zarnel::float_mod<FLOAT64>>)->Arg(kShapes[0])->Unit(benchmark::kMicrosecond);

// The plain loops over dense arrays, writing into one reused buffer.
void BM_PlainAdd(benchmark::State& state) {
  const Input<double> in = make_input<double>(Shape::kDense);
  // The output buffer is allocated once before the loop, so the timing leaves out allocation.
  std::vector<double> out(kRows);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kRows; ++i) out[i] = in.left[i] + in.right[i];
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainAdd)->Unit(benchmark::kMicrosecond);

void BM_PlainAddCanonical(benchmark::State& state) {
  const Input<double> in = make_input<double>(Shape::kDense);
  std::vector<double> out(kRows);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kRows; ++i) {
      const double x = in.left[i] + in.right[i];
      // A NaN sum becomes one fixed NaN bit pattern, and a negative zero becomes 0.0 because -0.0
      // == 0 is true. Every other sum passes through unchanged.
      out[i] = std::isnan(x) ? std::bit_cast<double>(uint64_t{0x7FF8000000000000}) : x == 0 ? 0.0 : x;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainAddCanonical)->Unit(benchmark::kMicrosecond);

}  // namespace
