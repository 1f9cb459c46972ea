// Throughput of set membership, order keys and the bitwise kernels over
// 1,000,000 rows in the dense, dictionary and constant shapes, with and
// without a validity, each beside a plain loop of the same operation:
//   membership of INT64 rows in a set of 1,000 values (DovrinSet through
//   slot 22) against std::unordered_set<int64_t>::count, about half the rows
//   members;
//   order keys of INT64 and FLOAT64 rows against a loop that writes the same
//   keys;
//   and and left shift of INT64 rows against a loop of the same operation,
//   into a reused buffer and into a fresh block per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/hash.h"
#include "zarnel/kernel_result.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernels/order_key.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

constexpr uint32_t kRows = 1'000'000;
constexpr int64_t kSetValues = 1000;

struct Input {
  zarnel::testing::Selection sel;
  std::vector<int64_t> values;
  std::vector<uint8_t> validity;
  ZarnelVector view;
};

// Shape in arg 0, nulls in arg 1; values in [0, 2000), so that about half of
// them are among the set's values 0, 2, 4, ..., 1998.
Input make_input(const benchmark::State& state, ZarnelType type) {
  std::mt19937_64 rng(2);
  Input in;
  const Shape shape = static_cast<Shape>(state.range(0));
  in.sel = zarnel::testing::make_selection(shape, kRows, rng);
  in.values.resize(in.sel.data_length);
  for (int64_t& v : in.values) v = static_cast<int64_t>(rng() % (2 * kSetValues));
  if (type == FLOAT64) {
    for (int64_t& v : in.values) v = static_cast<int64_t>(rng());  // random bit patterns, both signs
  }
  in.validity = zarnel::testing::bitmap(zarnel::testing::some_nulls(kRows));
  const uint32_t* selection = shape == Shape::kDense ? zarnel_identity_sel(kRows) : in.sel.codes.data();
  in.view = ZarnelVector{
      in.values.data(), selection, in.sel.data_length, kRows, state.range(1) != 0 ? in.validity.data() : nullptr, type,
      in.sel.flags};
  return in;
}

void label(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.SetLabel(zarnel::testing::shape_name(static_cast<Shape>(state.range(0))));
}

inline bool valid_row(const ZarnelVector& v, uint32_t r) {
  return v.validity == nullptr || ((v.validity[r >> 3] >> (r & 7)) & 1) != 0;
}

// ---------------------------------------------------------------------------
// Membership.

void BM_Isin(benchmark::State& state) {
  const Input in = make_input(state, INT64);
  DovrinSet set(2048);
  for (int64_t k = 0; k < kSetValues; ++k) set.insert(zarnel::mix64(static_cast<uint64_t>(2 * k)));
  const zarnel::IsinKernel isin = zarnel::kernel_table()[INT64].isin;
  for (auto _ : state) {
    KernelResult r = isin(in.view, set);
    benchmark::DoNotOptimize(r.data);
    benchmark::ClobberMemory();
  }
  label(state);
}

__attribute__((noinline)) void plain_isin(const ZarnelVector& v, const std::unordered_set<int64_t>& set,
                                          uint8_t* bits) {
  std::memset(bits, 0, (v.length + 7) / 8);
  const auto* x = static_cast<const int64_t*>(v.data);
  for (uint32_t r = 0; r < v.length; ++r) {
    const bool member = valid_row(v, r) && set.count(x[v.selection[r]]) != 0;
    bits[r >> 3] |= static_cast<uint8_t>(member << (r & 7));
  }
}

void BM_PlainIsinUnorderedSet(benchmark::State& state) {
  const Input in = make_input(state, INT64);
  std::unordered_set<int64_t> set;
  for (int64_t k = 0; k < kSetValues; ++k) set.insert(2 * k);
  std::vector<uint8_t> bits(kRows / 8 + 8);
  for (auto _ : state) {
    plain_isin(in.view, set, bits.data());
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  label(state);
}

// ---------------------------------------------------------------------------
// Order keys.

template <ZarnelType T>
void BM_OrderKey(benchmark::State& state) {
  const Input in = make_input(state, T);
  std::vector<int64_t> out(kRows);
  const zarnel::OrderKeyKernel key = zarnel::kernel_table()[T].order_key;
  for (auto _ : state) {
    key(in.view, out.data(), kRows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  label(state);
}

template <ZarnelType T>
__attribute__((noinline)) void plain_order_key(const ZarnelVector& v, int64_t* out) {
  const auto* x = static_cast<const int64_t*>(v.data);
  for (uint32_t r = 0; r < v.length; ++r) {
    const int64_t value = x[v.selection[r]];
    const int64_t key = T == FLOAT64 ? (value < 0 ? value ^ INT64_MAX : value) : value;
    out[r] = valid_row(v, r) ? key : INT64_MIN;
  }
}

template <ZarnelType T>
void BM_PlainOrderKey(benchmark::State& state) {
  const Input in = make_input(state, T);
  std::vector<int64_t> out(kRows);
  for (auto _ : state) {
    plain_order_key<T>(in.view, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  label(state);
}

// ---------------------------------------------------------------------------
// Bitwise: left dense, right in the shape of the arguments.

enum BitOp : int64_t { kAnd, kShl };

void BM_Bitwise(benchmark::State& state) {
  const Input right = make_input(state, INT64);
  std::vector<int64_t> left(kRows, 0x5555);
  const ZarnelVector l = zarnel_vector_from_dense(left.data(), kRows, INT64, nullptr);
  const zarnel::TypeKernels& k = zarnel::kernel_table()[INT64];
  const zarnel::BinaryKernel kernel = state.range(2) == kAnd ? k.bit_and : k.shl;
  ZarnelVector counts = right.view;
  std::vector<int64_t> small(right.values);
  for (int64_t& c : small) c &= 63;
  counts.data = small.data();
  for (auto _ : state) {
    KernelResult r = kernel(l, counts);
    benchmark::DoNotOptimize(r.data);
    benchmark::ClobberMemory();
  }
  label(state);
}

__attribute__((noinline)) void plain_bitwise(const int64_t* left, const ZarnelVector& right, bool shift, int64_t* out) {
  const auto* x = static_cast<const int64_t*>(right.data);
  for (uint32_t r = 0; r < right.length; ++r) {
    const int64_t c = x[right.selection[r]];
    out[r] =
        shift ? (valid_row(right, r) ? static_cast<int64_t>(static_cast<uint64_t>(left[r]) << c) : 0) : left[r] & c;
  }
}

// The plain loops' operands: the left column, and the right one's values cut
// to shift counts below 64 (in the right column's own shape).
struct PlainOperands {
  Input right;
  std::vector<int64_t> left = std::vector<int64_t>(kRows, 0x5555);
  std::vector<int64_t> small;
  ZarnelVector counts;

  explicit PlainOperands(benchmark::State& state) : right(make_input(state, INT64)), small(right.values) {
    for (int64_t& c : small) c &= 63;
    counts = right.view;
    counts.data = small.data();
  }
};

void BM_PlainBitwise(benchmark::State& state) {
  const PlainOperands in(state);
  const std::vector<int64_t>& left = in.left;
  const ZarnelVector& counts = in.counts;
  std::vector<int64_t> out(kRows);
  for (auto _ : state) {
    plain_bitwise(left.data(), counts, state.range(2) == kShl, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  label(state);
}

// The same loop into a block from the traced allocator per call, as a
// kernel's result is: allocating and releasing 8 MB is part of the kernel's
// cost.
void BM_PlainBitwiseFreshOutput(benchmark::State& state) {
  const PlainOperands in(state);
  const std::vector<int64_t>& left = in.left;
  const ZarnelVector& counts = in.counts;
  for (auto _ : state) {
    ZarnelBytes out = zarnel::alloc_buffer(uint64_t{kRows} * sizeof(int64_t));
    plain_bitwise(left.data(), counts, state.range(2) == kShl, reinterpret_cast<int64_t*>(out.get()));
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  label(state);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) {
    for (int nulls : {0, 1}) b->Args({static_cast<int64_t>(s), nulls});
  }
}

void bit_shapes(benchmark::internal::Benchmark* b) {
  for (int64_t op : {kAnd, kShl}) {
    for (Shape s : {Shape::kDense, Shape::kConstant}) {
      for (int nulls : {0, 1}) b->Args({static_cast<int64_t>(s), nulls, op});
    }
  }
}

BENCHMARK(BM_Isin)->Apply(shapes);
BENCHMARK(BM_PlainIsinUnorderedSet)->Apply(shapes);
BENCHMARK(BM_OrderKey<INT64>)->Apply(shapes);
BENCHMARK(BM_PlainOrderKey<INT64>)->Apply(shapes);
BENCHMARK(BM_OrderKey<FLOAT64>)->Apply(shapes);
BENCHMARK(BM_PlainOrderKey<FLOAT64>)->Apply(shapes);
BENCHMARK(BM_Bitwise)->Apply(bit_shapes);
BENCHMARK(BM_PlainBitwise)->Apply(bit_shapes);
BENCHMARK(BM_PlainBitwiseFreshOutput)->Apply(bit_shapes);

}  // namespace
