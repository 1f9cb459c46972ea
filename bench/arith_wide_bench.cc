// 64-bit arithmetic and INT64 compares over 1,000,000 rows in the dense,
// dictionary and constant shapes, beside plain loops of the same operation
// over a dense array (checked add with one flag ORed per row; a compare
// packed one bit per row).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/huge_input.h"
#include "tests/support/kernel_test_support.h"
#include "zarnel/kernels/arith_wide.h"
#include "zarnel/kernels/compare_wide.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

// A million rows makes kRows / 8 exactly 125,000, so the packed compare loop below fills whole
// bytes and leaves no tail rows to handle.
constexpr uint32_t kRows = 1000000;

// The left values follow the left selection, so there are data_length of them; the right side is
// always dense with kRows values.
struct Input {
  bench_input::HugeVector<int64_t> left, right;
  zarnel::testing::Selection lsel, rsel;
};

// Seed 21 is fixed, so every run sees the same data. The left selection is drawn before the right
// one and before any values, so reordering these calls changes every input.
Input make_input(Shape shape) {
  std::mt19937_64 rng(21);
  Input in;
  in.lsel = zarnel::testing::make_selection(shape, kRows, rng);
  // Only the left side varies in shape, so a timing difference between shapes comes from the left
  // operand alone.
  in.rsel = zarnel::testing::make_selection(Shape::kDense, kRows, rng);
  in.left.resize(in.lsel.data_length);
  in.right.resize(in.rsel.data_length);
  // Values fall in [0, 999,999], so a sum of two is at most 1,999,998 and adding 7 stays far below
  // the INT64 limits. The checked add therefore never reports overflow.
  for (int64_t& v : in.left) v = static_cast<int64_t>(rng() % 1000000);
  for (int64_t& v : in.right) v = static_cast<int64_t>(rng() % 1000000);
  return in;
}

// The view borrows pointers into data and sel and owns nothing, so the Input must outlive it. The
// logical length is always kRows, whatever data_length the shape gives.
ZarnelVector view(const bench_input::HugeVector<int64_t>& data, const zarnel::testing::Selection& sel) {
  return ZarnelVector{data.data(), sel.codes.data(), sel.data_length, kRows, nullptr, INT64, sel.flags};
}

// arg 0: 0 i64_add, 1 i64_add_scalar, 2 compare_vector LT; arg 1: the left shape.
void BM_Kernel(benchmark::State& state) {
  // The input is built outside the timed loop, so only the kernel call is measured.
  const Input in = make_input(static_cast<Shape>(state.range(1)));
  const ZarnelVector l = view(in.left, in.lsel), r = view(in.right, in.rsel);
  for (auto _ : state) {
    KernelResult res;
    // Arg 0 picks the kernel: 0 is the add, 1 is the add of the scalar 7, and any other value is
    // the LT compare.
    switch (state.range(0)) {
      case 0: res = zarnel::i64_add(l, r); break;
      case 1: res = zarnel::i64_add_scalar(l, 7); break;
      default: res = zarnel::compare_vector(l, r, CompareOp::LT); break;
    }
    benchmark::DoNotOptimize(res.data);
  }
  // Items are logical rows, kRows per iteration, so a dictionary or constant shape with fewer
  // stored values still counts a million.
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["huge_mib"] = bench_input::huge_page_mib();
  state.SetLabel(zarnel::testing::shape_name(static_cast<Shape>(state.range(1))));
}
// The product of three kernels and three shapes gives nine runs.
BENCHMARK(BM_Kernel)
    ->ArgsProduct({{0, 1, 2},
                   {static_cast<int64_t>(Shape::kDense), static_cast<int64_t>(Shape::kDictionary),
                    static_cast<int64_t>(Shape::kConstant)}})
    ->Unit(benchmark::kMicrosecond);

// The plain loops over dense arrays.
void BM_PlainAdd(benchmark::State& state) {
  const Input in = make_input(Shape::kDense);
  // The output is allocated once, outside the loop, so no allocation is timed here.
  std::vector<int64_t> out(kRows);
  for (auto _ : state) {
    uint32_t fails = 0;
    // The overflow flag is ORed in without an early exit, so the loop has no branch.
    // __builtin_add_overflow stores the wrapped sum in out[i] and returns true on overflow.
    for (uint32_t i = 0; i < kRows; ++i) fails |= __builtin_add_overflow(in.left[i], in.right[i], &out[i]);
    benchmark::DoNotOptimize(fails);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainAdd)->Unit(benchmark::kMicrosecond);

void BM_PlainCompare(benchmark::State& state) {
  const Input in = make_input(Shape::kDense);
  // The buffer is one byte larger than needed, but only the first kRows / 8 bytes are written.
  std::vector<uint8_t> bits(kRows / 8 + 1);
  for (auto _ : state) {
    for (uint32_t g = 0; g < kRows / 8; ++g) {
      uint32_t byte = 0;
      // Bit i of byte g holds row g * 8 + i, lowest bit first.
      for (uint32_t i = 0; i < 8; ++i) byte |= static_cast<uint32_t>(in.left[g * 8 + i] < in.right[g * 8 + i]) << i;
      bits[g] = static_cast<uint8_t>(byte);
    }
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainCompare)->Unit(benchmark::kMicrosecond);

}  // namespace
