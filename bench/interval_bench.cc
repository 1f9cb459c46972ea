// The INTERVAL kernels over 1,000,000 rows in the dense, dictionary and
// constant shapes: the range test, the compare with a scalar and of two
// vectors (LT) and the addition of two vectors, each beside a plain loop of
// the same work over dense arrays with the same output shape (keys packed
// eight rows to a bitmap byte; sums into an array of intervals).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernels/between.h"
#include "zarnel/kernels/compare_wide.h"
#include "zarnel/kernels/gather.h"
#include "zarnel/kernels/interval_arith.h"
#include "zarnel/tables.h"

namespace {

using zarnel::IntervalValue;
using zarnel::testing::Shape;

constexpr uint32_t kRows = 1'000'000;
constexpr int64_t kMonth = 2592000000000;
// About half the keys lie in [kLo, kHi] and below kScalar.
constexpr int64_t kLo = -(int64_t{60} * kMonth);
constexpr int64_t kHi = int64_t{60} * kMonth;
constexpr int64_t kScalar = 0;

enum Kernel : int64_t { kBetween, kCompareScalar, kCompareVector, kAdd };

struct Input {
  std::vector<IntervalValue> left, right;
  zarnel::testing::Selection lsel, rsel;
};

// Months in [-120, 120), micros within a month either way.
Input make_input(Shape shape) {
  std::mt19937_64 rng(31);
  Input in;
  in.lsel = zarnel::testing::make_selection(shape, kRows, rng);
  in.rsel = zarnel::testing::make_selection(Shape::kDense, kRows, rng);
  const auto fill = [&rng](std::vector<IntervalValue>& values, uint32_t count) {
    values.resize(count);
    for (IntervalValue& v : values) {
      v.months = static_cast<int64_t>(rng() % 240) - 120;
      v.micros = static_cast<int64_t>(rng() % (2 * kMonth)) - kMonth;
    }
  };
  fill(in.left, in.lsel.data_length);
  fill(in.right, in.rsel.data_length);
  return in;
}

ZarnelVector view(const std::vector<IntervalValue>& data, const zarnel::testing::Selection& sel) {
  return ZarnelVector{data.data(), sel.codes.data(), sel.data_length, kRows, nullptr, INTERVAL, sel.flags};
}

// arg 0: the kernel; arg 1: the left operand's shape (the right one is dense).
void BM_Kernel(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(1));
  const Input in = make_input(shape);
  const ZarnelVector l = view(in.left, in.lsel), r = view(in.right, in.rsel);
  zarnel_identity_sel(kRows);
  for (auto _ : state) {
    KernelResult res;
    switch (state.range(0)) {
      case kBetween: res = zarnel::interval_between(l, kLo, kHi, true, true); break;
      case kCompareScalar: res = zarnel::interval_compare_scalar(l, kScalar, CompareOp::LT); break;
      case kCompareVector: res = zarnel::interval_compare_vector(l, r, CompareOp::LT); break;
      default: res = zarnel::interval_add(l, r); break;
    }
    benchmark::DoNotOptimize(res.data);
    benchmark::ClobberMemory();
  }
  state.SetLabel(zarnel::testing::shape_name(shape));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_Kernel)
    ->ArgsProduct({{kBetween, kCompareScalar, kCompareVector, kAdd},
                   {static_cast<int64_t>(Shape::kDense), static_cast<int64_t>(Shape::kDictionary),
                    static_cast<int64_t>(Shape::kConstant)}})
    ->Unit(benchmark::kMicrosecond);

int64_t key(IntervalValue v) {
  return static_cast<int64_t>(static_cast<uint64_t>(v.months) * static_cast<uint64_t>(kMonth) +
                              static_cast<uint64_t>(v.micros));
}

// Eight keys' outcomes to a byte.
template <class Test>
__attribute__((noinline)) void plain_bits(uint8_t* bits, const Test& test) {
  for (uint32_t g = 0; g < kRows / 8; ++g) {
    uint32_t byte = 0;
    for (uint32_t i = 0; i < 8; ++i) byte |= static_cast<uint32_t>(test(g * 8 + i)) << i;
    bits[g] = static_cast<uint8_t>(byte);
  }
}

// arg 0: the kernel whose work the loop does, over dense arrays.
void BM_Plain(benchmark::State& state) {
  const Input in = make_input(Shape::kDense);
  const IntervalValue* a = in.left.data();
  const IntervalValue* b = in.right.data();
  int64_t lo = kLo, hi = kHi, s = kScalar;  // run-time values, as the kernels see them
  benchmark::DoNotOptimize(lo);
  benchmark::DoNotOptimize(hi);
  benchmark::DoNotOptimize(s);
  // Outputs allocated once: the kernels' allocator hands a result the block
  // the previous one freed, so neither side pays for fresh pages.
  std::vector<IntervalValue> sums(kRows);
  std::vector<uint8_t> bits(kRows / 8);
  for (auto _ : state) {
    if (state.range(0) == kAdd) {
      IntervalValue* o = sums.data();
      for (uint32_t i = 0; i < kRows; ++i) {
        o[i] = {static_cast<int64_t>(static_cast<uint64_t>(a[i].months) + static_cast<uint64_t>(b[i].months)),
                static_cast<int64_t>(static_cast<uint64_t>(a[i].micros) + static_cast<uint64_t>(b[i].micros))};
      }
      benchmark::DoNotOptimize(o);
    } else {
      switch (state.range(0)) {
        case kBetween:
          plain_bits(bits.data(), [a, lo, hi](uint32_t i) { return key(a[i]) >= lo && key(a[i]) <= hi; });
          break;
        case kCompareScalar: plain_bits(bits.data(), [a, s](uint32_t i) { return key(a[i]) < s; }); break;
        default: plain_bits(bits.data(), [a, b](uint32_t i) { return key(a[i]) < key(b[i]); }); break;
      }
      benchmark::DoNotOptimize(bits.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_Plain)->DenseRange(kBetween, kAdd)->Unit(benchmark::kMicrosecond);

}  // namespace
