// FLOAT64 sum, minimum, compare with a scalar (x < c), a range test
// (lo <= x < hi) and a compare of two vectors (x < y, y dense) over 1,000,000 rows in the dense, dictionary and
// constant shapes, each beside a plain loop of the same operation over a dense array: a sequential double sum, an IEEE
// minimum, and one bit per row ORed into a zeroed bitmap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "bench/huge_input.h"
#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

constexpr uint32_t kRows = 1000000;
constexpr double kScalar = 12.5, kLo = -250, kHi = 500;

enum Kernel : int64_t { kSum, kMin, kLess, kRange, kLessVector };

struct Input {
  bench_input::HugeVector<double> values;
  bench_input::HugeVector<double> others;  // the dense right operand of a two-vector compare
  zarnel::testing::Selection sel;
};

// Numbers only, so that the plain IEEE loops compute the same answers.
Input make_input(Shape shape) {
  std::mt19937_64 rng(11);
  Input in;
  in.sel = zarnel::testing::make_selection(shape, kRows, rng);
  std::uniform_real_distribution<double> dist(-1000, 1000);
  in.values.resize(in.sel.data_length);
  for (double& x : in.values) x = dist(rng);
  in.others.resize(kRows);
  for (double& x : in.others) x = dist(rng);
  return in;
}

void BM_Kernel(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  const Input in = make_input(shape);
  const zarnel::TypeKernels& k = zarnel::kernel_table()[FLOAT64];
  const ZarnelVector v{in.values.data(), in.sel.codes.data(), in.sel.data_length, kRows, nullptr,
                       FLOAT64,          in.sel.flags};
  const ZarnelVector w{in.others.data(), zarnel_identity_sel(kRows),    kRows, kRows, nullptr,
                       FLOAT64,          SEL_IDENTITY | SEL_PERMUTATION};
  for (auto _ : state) {
    double out = 0;
    KernelResult r;
    switch (kernel) {
      case kSum: benchmark::DoNotOptimize(k.float_sum(v, &out)); break;
      case kMin: benchmark::DoNotOptimize(k.float_min(v, &out)); break;
      case kLess: r = k.float_compare_scalar(v, kScalar, CompareOp::LT); break;
      case kRange: r = k.float_between(v, kLo, kHi, true, false); break;
      case kLessVector: r = k.compare_vector(v, w, CompareOp::LT); break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(r.data);
  }
  state.SetLabel(zarnel::testing::shape_name(shape));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["huge_mib"] = bench_input::huge_page_mib();
}

void BM_Reference(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const Input in = make_input(Shape::kDense);
  const double* x = in.values.data();
  const double* y = in.others.data();
  // Run-time operands, as the kernels see them.
  double c = kScalar, lo = kLo, hi = kHi;
  benchmark::DoNotOptimize(c);
  benchmark::DoNotOptimize(lo);
  benchmark::DoNotOptimize(hi);
  const size_t bytes = (kRows + 7) / 8;
  for (auto _ : state) {
    double out = 0;
    std::unique_ptr<uint8_t[]> bits;
    switch (kernel) {
      case kSum:
        for (uint32_t i = 0; i < kRows; ++i) out += x[i];
        break;
      case kMin:
        out = std::numeric_limits<double>::infinity();
        for (uint32_t i = 0; i < kRows; ++i) out = x[i] < out ? x[i] : out;
        break;
      case kLess:
        bits.reset(new uint8_t[bytes]);
        std::memset(bits.get(), 0, bytes);
        for (uint32_t i = 0; i < kRows; ++i) bits[i / 8] |= static_cast<uint8_t>((x[i] < c) << (i % 8));
        break;
      case kRange:
        bits.reset(new uint8_t[bytes]);
        std::memset(bits.get(), 0, bytes);
        for (uint32_t i = 0; i < kRows; ++i) bits[i / 8] |= static_cast<uint8_t>((lo <= x[i] && x[i] < hi) << (i % 8));
        break;
      case kLessVector:
        bits.reset(new uint8_t[bytes]);
        std::memset(bits.get(), 0, bytes);
        for (uint32_t i = 0; i < kRows; ++i) bits[i / 8] |= static_cast<uint8_t>((x[i] < y[i]) << (i % 8));
        break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(bits.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (int64_t k = kSum; k <= kLessVector; ++k) {
    for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) b->Args({k, static_cast<int64_t>(s)});
  }
}

BENCHMARK(BM_Kernel)->Apply(kernel_args);
BENCHMARK(BM_Reference)->DenseRange(kSum, kLessVector);

}  // namespace
