// Narrow-integer arithmetic over 1,000,000 rows in the dense, dictionary and
// constant shapes, each beside a plain checked loop of the same operation
// over a dense array (the overflow builtins, one flag ORed per row), which the
// dense kernels should match.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

constexpr uint32_t kRows = 1000000;

// Kernels under test; arg 0 picks one, arg 1 the shape.
enum Kernel : int64_t {
  kAddInt32,         // fixed_int_add<INT32>: widening, no test
  kSubUint32,        // fixed_int_sub<UINT32>: the borrow ORed into the flag
  kDivInt32,         // fixed_int_div<INT32>: divisor tested before dividing
  kAddScalarInt16,   // fixed_int_add_scalar<INT16>: range test per row
  kMulScalarUint32,  // fixed_int_mul_scalar<UINT32>: range test per row
  kDivScalarInt32,   // fixed_int_div_scalar<INT32>
};

struct Input {
  std::vector<uint32_t> left, right;  // physical values, as 32-bit words
  zarnel::testing::Selection lsel, rsel;
};

// Values that never fail: left >= right, right nonzero, small magnitudes.
Input make_input(Shape shape) {
  std::mt19937_64 rng(7);
  Input in;
  in.lsel = zarnel::testing::make_selection(shape, kRows, rng);
  in.rsel = zarnel::testing::make_selection(shape, kRows, rng);
  in.left.resize(in.lsel.data_length);
  in.right.resize(in.rsel.data_length);
  for (uint32_t& v : in.left) v = 20000 + static_cast<uint32_t>(rng() % 10000);
  for (uint32_t& v : in.right) v = 1 + static_cast<uint32_t>(rng() % 10000);
  return in;
}

ZarnelVector view(const std::vector<uint32_t>& data, const zarnel::testing::Selection& sel, ZarnelType type) {
  return ZarnelVector{data.data(), sel.codes.data(), sel.data_length, kRows, nullptr, type, sel.flags};
}

void BM_Kernel(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  const Input in = make_input(shape);
  const zarnel::KernelTable& table = zarnel::kernel_table();
  const ZarnelVector i32l = view(in.left, in.lsel, INT32), i32r = view(in.right, in.rsel, INT32);
  const ZarnelVector u32l = view(in.left, in.lsel, UINT32), u32r = view(in.right, in.rsel, UINT32);
  // INT16 values: the low halves of the 32-bit words, read as a 16-bit array.
  std::vector<int16_t> narrow(in.left.begin(), in.left.end());
  const ZarnelVector i16{narrow.data(), in.lsel.codes.data(), in.lsel.data_length, kRows, nullptr,
                         INT16,         in.lsel.flags};
  zarnel_identity_sel(kRows);
  for (auto _ : state) {
    KernelResult r;
    switch (kernel) {
      case kAddInt32: r = table[INT32].add(i32l, i32r); break;
      case kSubUint32: r = table[UINT32].sub(u32l, u32r); break;
      case kDivInt32: r = table[INT32].div(i32l, i32r); break;
      case kAddScalarInt16: r = table[INT16].add_scalar(i16, 1234); break;
      case kMulScalarUint32: r = table[UINT32].mul_scalar(u32l, 77); break;
      case kDivScalarInt32: r = table[INT32].div_scalar(i32l, 7); break;
    }
    benchmark::DoNotOptimize(r.data);
  }
  state.SetLabel(zarnel::testing::shape_name(shape));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

// The plain checked loop of the same operation over dense arrays, into a
// buffer allocated per run as the kernels do.
void BM_Reference(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const Input in = make_input(Shape::kDense);
  const std::vector<int16_t> narrow(in.left.begin(), in.left.end());
  // The scalars are run-time values, as the kernels see them.
  int64_t add_s = 1234, mul_s = 77, div_s = 7;
  benchmark::DoNotOptimize(add_s);
  benchmark::DoNotOptimize(mul_s);
  benchmark::DoNotOptimize(div_s);
  // One output block for every iteration, touched before the first, as the
  // kernel's allocator keeps its own: fresh pages would be paid for in page
  // faults inside the timing.
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[kRows]);
  std::memset(buffer.get(), 0, sizeof(buffer[0]) * kRows);
  for (auto _ : state) {
    uint64_t* out = buffer.get();
    auto* out32 = reinterpret_cast<uint32_t*>(out);
    bool fails = false;
    switch (kernel) {
      case kAddInt32:
        for (uint32_t i = 0; i < kRows; ++i) {
          int64_t r;
          fails |= __builtin_add_overflow(int64_t{static_cast<int32_t>(in.left[i])},
                                          int64_t{static_cast<int32_t>(in.right[i])}, &r);
          out[i] = static_cast<uint64_t>(r);
        }
        break;
      case kSubUint32:
        for (uint32_t i = 0; i < kRows; ++i) {
          uint64_t r;
          fails |= __builtin_sub_overflow(uint64_t{in.left[i]}, uint64_t{in.right[i]}, &r);
          out[i] = r;
        }
        break;
      case kDivInt32:
        for (uint32_t i = 0; i < kRows; ++i) {
          const int64_t d = static_cast<int32_t>(in.right[i]);
          fails |= d == 0;
          out[i] = static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.left[i])} / (d == 0 ? 1 : d));
        }
        break;
      case kAddScalarInt16:
        for (uint32_t i = 0; i < kRows; ++i) {
          int64_t r;
          fails |= __builtin_add_overflow(int64_t{narrow[i]}, add_s, &r);
          fails |= static_cast<uint64_t>(r) + 0x80000000u > 0xFFFFFFFFu;
          out32[i] = static_cast<uint32_t>(r);
        }
        break;
      case kMulScalarUint32:
        for (uint32_t i = 0; i < kRows; ++i) {
          uint64_t r;
          fails |= __builtin_mul_overflow(uint64_t{in.left[i]}, static_cast<uint64_t>(mul_s), &r);
          out[i] = r;
        }
        break;
      case kDivScalarInt32:
        for (uint32_t i = 0; i < kRows; ++i)
          out[i] = static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.left[i]) / static_cast<int32_t>(div_s)});
        break;
    }
    benchmark::DoNotOptimize(fails);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (int64_t k = kAddInt32; k <= kDivScalarInt32; ++k) {
    for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) b->Args({k, static_cast<int64_t>(s)});
  }
}

BENCHMARK(BM_Kernel)->Apply(kernel_args);
BENCHMARK(BM_Reference)->DenseRange(kAddInt32, kDivScalarInt32);

}  // namespace
