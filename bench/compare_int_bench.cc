// Compare throughput of the narrow integers, UINT64 and BOOL over 1,000,000
// rows in the dense, dictionary and constant shapes, against plain row loops
// of the same operations: one bit set per row, read through the selection,
// with a validity test per row, into a freshly allocated bitmap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

// Items are counted as kRows logical rows, whatever the shape stores.
constexpr uint32_t kRows = 1000000;

// One Input serves every type, since the values are read through view at whatever width the type
// has.
struct Input {
  std::vector<uint64_t> words;  // values of any width, read as the type's
  zarnel::testing::Selection sel;
  std::vector<uint8_t> validity;

  // The same words, selection and validity back every view. nulls only decides whether the
  // validity is attached or left null.
  ZarnelVector view(ZarnelType type, bool nulls) const {
    return ZarnelVector{words.data(), sel.codes.data(), sel.data_length, kRows, nulls ? validity.data() : nullptr,
                        type,         sel.flags};
  }
};

// Values of `type` drawn from [0, 16), so that a test against 7 holds for
// about half the rows and no branch on the outcome predicts well; BOOL gets
// random bits.
void fill_values(Input& in, ZarnelType type, uint32_t count, std::mt19937_64& rng) {
  // BOOL gets width 0 as a marker, because its values are bits rather than whole bytes.
  const uint32_t width = type == BOOL ? 0 : fixed_item_width(type);
  // count + 1 words always covers count values of up to 8 bytes each, with one spare word. For
  // BOOL the words give 64 bits each, far more than count bits.
  in.words.assign(uint64_t{count} + 1, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(in.words.data());
  if (width == 0) {
    // Each BOOL bit is random, so about half the bits are set.
    for (uint64_t& w : in.words) w = rng();
    return;
  }
  for (uint64_t j = 0; j < count; ++j) {
    // The value lies in [0, 16), so it fits in any width and its low bytes carry all of it. For
    // INT8, the value 9 becomes the single byte 9.
    const uint64_t value = rng() % 16;
    std::memcpy(bytes + j * width, &value, width);  // little-endian: the low bytes
  }
}

// The selection is drawn before the values from the same generator, so changing the call order
// changes the data. The seed is a parameter so the left and right sides can differ.
Input make_input(Shape shape, ZarnelType type, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Input in;
  in.sel = zarnel::testing::make_selection(shape, kRows, rng);
  fill_values(in, type, in.sel.data_length, rng);
  // The validity is always built, even when a benchmark runs without nulls, so setup is the same
  // in both cases.
  in.validity = zarnel::testing::bitmap(zarnel::testing::some_nulls(kRows));
  return in;
}

void finish(benchmark::State& state) { state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows); }

// Slot 19: type in arg 0, shape in arg 1, nulls in arg 2, and in arg 3 the
// scalar 7 (about half the rows pass) or -1 (every row passes, so that a
// branch on the outcome predicts perfectly).
void BM_CompareScalar(benchmark::State& state) {
  const auto type = static_cast<ZarnelType>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  const Input in = make_input(shape, type, 1);
  const ZarnelVector v = in.view(type, state.range(2) != 0);
  const zarnel::CompareScalarKernel kernel = zarnel::kernel_table()[type].compare_scalar;
  // BOOL ignores arg 3 and compares with 0, so GT passes exactly the rows whose bit is 1.
  const int64_t scalar = type == BOOL ? 0 : state.range(3);
  state.SetLabel(zarnel::testing::shape_name(shape));
  for (auto _ : state) {
    KernelResult r = kernel(v, scalar, CompareOp::GT);
    benchmark::DoNotOptimize(r.data);
  }
  finish(state);
}

// Slot 20: type in arg 0, left shape in arg 1 (the right one is dense),
// nulls in arg 2 (on both sides).
void BM_CompareVector(benchmark::State& state) {
  const auto type = static_cast<ZarnelType>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  // Seeds 2 and 3 give the two sides different data, so LT is true on some rows and false on
  // others.
  const Input left = make_input(shape, type, 2);
  const Input right = make_input(Shape::kDense, type, 3);
  const bool nulls = state.range(2) != 0;
  const ZarnelVector l = left.view(type, nulls);
  // The same nulls flag attaches a validity to both sides.
  const ZarnelVector r = right.view(type, nulls);
  const zarnel::CompareVectorKernel kernel = zarnel::kernel_table()[type].compare_vector;
  state.SetLabel(zarnel::testing::shape_name(shape));
  for (auto _ : state) {
    KernelResult result = kernel(l, r, CompareOp::LT);
    benchmark::DoNotOptimize(result.data);
  }
  finish(state);
}

// INT32 against a dictionary of 250,000 values (one test per value, then
// one byte-map read per row); nulls in arg 0.
Input large_dictionary() {
  // Codes are uniform over 250,000 entries, so each stored value is read by about four rows on
  // average and all of them are read in random order.
  std::mt19937_64 rng(4);
  Input in;
  in.sel.data_length = 250000;
  in.sel.codes.resize(kRows);
  for (uint32_t& c : in.sel.codes) c = static_cast<uint32_t>(rng() % in.sel.data_length);
  // Only the 250,000 dictionary values are filled, read as INT32.
  fill_values(in, INT32, in.sel.data_length, rng);
  in.validity = zarnel::testing::bitmap(zarnel::testing::some_nulls(kRows));
  return in;
}

void BM_CompareScalarLargeDictionary(benchmark::State& state) {
  const Input in = large_dictionary();
  const ZarnelVector v = in.view(INT32, state.range(0) != 0);
  for (auto _ : state) {
    KernelResult r = zarnel::kernel_table()[INT32].compare_scalar(v, 7, CompareOp::GT);
    benchmark::DoNotOptimize(r.data);
  }
  finish(state);
}

// The references: a plain loop per row, as one would write it first.
template <class C>
__attribute__((noinline)) uint8_t* plain_scalar_loop(const ZarnelVector& v, int64_t scalar) {
  // The bitmap takes ceil(length / 8) bytes plus 8 spare; for a million rows that is 125,008. The
  // caller frees it with zarnel_traced_free.
  const uint64_t bytes = (uint64_t{v.length} + 7) / 8 + 8;
  auto* bits = static_cast<uint8_t*>(zarnel_traced_malloc(bytes));
  std::memset(bits, 0, bytes);
  const auto* data = static_cast<const C*>(v.data);
  for (uint32_t r = 0; r < v.length; ++r) {
    // A null row is skipped, and its bit stays 0 from the memset.
    if (v.validity != nullptr && !((v.validity[r / 8] >> (r % 8)) & 1)) continue;
    bool pass;
    // UINT64 compares unsigned, so the scalar -1 becomes 2^64 - 1 and no row passes, which still
    // lets a branch on the outcome predict perfectly. The other types widen to int64_t and compare
    // signed.
    if constexpr (std::is_same_v<C, uint64_t>) {
      pass = data[v.selection[r]] > static_cast<uint64_t>(scalar);
    } else {
      pass = static_cast<int64_t>(data[v.selection[r]]) > scalar;
    }
    // Row r sets bit r % 8 of byte r / 8; for example, row 13 sets bit 5 of byte 1.
    if (pass) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return bits;
}

template <class C>
__attribute__((noinline)) uint8_t* plain_vector_loop(const ZarnelVector& l, const ZarnelVector& rv) {
  // The bitmap is sized as in plain_scalar_loop and follows the left side's length.
  const uint64_t bytes = (uint64_t{l.length} + 7) / 8 + 8;
  auto* bits = static_cast<uint8_t*>(zarnel_traced_malloc(bytes));
  std::memset(bits, 0, bytes);
  const auto* ld = static_cast<const C*>(l.data);
  const auto* rd = static_cast<const C*>(rv.data);
  for (uint32_t r = 0; r < l.length; ++r) {
    if (l.validity != nullptr && !((l.validity[r / 8] >> (r % 8)) & 1)) continue;
    // A row can pass only when it is valid on both sides.
    if (rv.validity != nullptr && !((rv.validity[r / 8] >> (r % 8)) & 1)) continue;
    // Each side is read through its own selection, so a dictionary left side compares with a dense
    // right side row by row.
    if (ld[l.selection[r]] < rd[rv.selection[r]]) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return bits;
}

// C must be the element type that matches T. The args are shape, nulls and scalar, in that order.
template <class C, ZarnelType T>
void BM_PlainScalarLoop(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in = make_input(shape, T, 1);
  const ZarnelVector v = in.view(T, state.range(1) != 0);
  state.SetLabel(zarnel::testing::shape_name(shape));
  for (auto _ : state) {
    // Arg 2 is the scalar, so -1 and 7 reproduce the kernel benchmark's two outcome mixes.
    uint8_t* bits = plain_scalar_loop<C>(v, state.range(2));
    benchmark::DoNotOptimize(bits);
    // The bitmap is freed inside the loop, so each iteration pays for one allocation and one
    // release.
    zarnel_traced_free(bits);
  }
  finish(state);
}

template <class C, ZarnelType T>
void BM_PlainVectorLoop(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input left = make_input(shape, T, 2);
  const Input right = make_input(Shape::kDense, T, 3);
  const bool nulls = state.range(1) != 0;
  const ZarnelVector l = left.view(T, nulls);
  const ZarnelVector r = right.view(T, nulls);
  state.SetLabel(zarnel::testing::shape_name(shape));
  for (auto _ : state) {
    uint8_t* bits = plain_vector_loop<C>(l, r);
    benchmark::DoNotOptimize(bits);
    zarnel_traced_free(bits);
  }
  finish(state);
}

void BM_PlainScalarLoopLargeDictionary(benchmark::State& state) {
  // This uses the same dictionary input as BM_CompareScalarLargeDictionary, so the two timings
  // compare directly.
  const Input in = large_dictionary();
  const ZarnelVector v = in.view(INT32, state.range(0) != 0);
  for (auto _ : state) {
    uint8_t* bits = plain_scalar_loop<int32_t>(v, 7);
    benchmark::DoNotOptimize(bits);
    zarnel_traced_free(bits);
  }
  finish(state);
}

// The BOOL data is read as packed bits, lowest bit first: row r reads bit j % 8 of byte j / 8
// through its selection code j.
__attribute__((noinline)) uint8_t* plain_bool_loop(const ZarnelVector& v, bool m) {
  const uint64_t bytes = (uint64_t{v.length} + 7) / 8 + 8;
  auto* bits = static_cast<uint8_t*>(zarnel_traced_malloc(bytes));
  std::memset(bits, 0, bytes);
  const auto* data = static_cast<const uint8_t*>(v.data);
  for (uint32_t r = 0; r < v.length; ++r) {
    if (v.validity != nullptr && !((v.validity[r / 8] >> (r % 8)) & 1)) continue;
    const uint32_t j = v.selection[r];
    // m is promoted to 0 or 1, so with m false a row passes exactly when its bit is 1.
    if (((data[j / 8] >> (j % 8)) & 1) > m) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return bits;
}

void BM_PlainBoolLoop(benchmark::State& state) {
  const Input in = make_input(Shape::kDense, BOOL, 1);
  const ZarnelVector v = in.view(BOOL, state.range(0) != 0);
  for (auto _ : state) {
    // false matches the scalar 0 that BM_CompareScalar uses for BOOL.
    uint8_t* bits = plain_bool_loop(v, false);
    benchmark::DoNotOptimize(bits);
    zarnel_traced_free(bits);
  }
  finish(state);
}

// These integer forms of the shapes let the Args lists below be written as plain int64_t values.
constexpr int64_t kDense = static_cast<int64_t>(Shape::kDense);
constexpr int64_t kDictionary = static_cast<int64_t>(Shape::kDictionary);
constexpr int64_t kConstant = static_cast<int64_t>(Shape::kConstant);

}  // namespace

// Only the 13 listed combinations run, not the full product of types, shapes, nulls and scalars.
BENCHMARK(BM_CompareScalar)
    ->ArgNames({"type", "shape", "nulls", "scalar"})
    ->Args({INT32, kDense, 0, 7})
    ->Args({INT32, kDense, 1, 7})
    ->Args({INT32, kDictionary, 0, 7})
    ->Args({INT32, kDictionary, 1, 7})
    ->Args({INT32, kConstant, 1, 7})
    ->Args({INT8, kDense, 0, 7})
    ->Args({UINT16, kDense, 1, 7})
    ->Args({UINT64, kDense, 0, 7})
    ->Args({UINT64, kDense, 1, 7})
    ->Args({BOOL, kDense, 0, 7})
    ->Args({BOOL, kDense, 1, 7})
    ->Args({INT32, kDense, 0, -1})
    ->Args({UINT64, kDense, 0, -1});
// Nulls and the dictionary and constant shapes are tried only for INT32; UINT8 and UINT64 run
// dense.
BENCHMARK(BM_CompareVector)
    ->ArgNames({"type", "shape", "nulls"})
    ->Args({INT32, kDense, 0})
    ->Args({INT32, kDense, 1})
    ->Args({INT32, kDictionary, 0})
    ->Args({INT32, kConstant, 0})
    ->Args({UINT8, kDense, 0})
    ->Args({UINT64, kDense, 0})
    ->Args({UINT64, kDense, 1});
// These combinations mirror the INT32 runs of BM_CompareScalar, including the scalar -1 case.
BENCHMARK_TEMPLATE(BM_PlainScalarLoop, int32_t, INT32)
    ->ArgNames({"shape", "nulls", "scalar"})
    ->Args({kDense, 0, -1})
    ->Args({kDense, 0, 7})
    ->Args({kDense, 1, 7})
    ->Args({kDictionary, 0, 7})
    ->Args({kConstant, 1, 7});
BENCHMARK_TEMPLATE(BM_PlainVectorLoop, int32_t, INT32)
    ->ArgNames({"shape", "nulls"})
    ->Args({kDense, 0})
    ->Args({kDense, 1});
BENCHMARK_TEMPLATE(BM_PlainVectorLoop, uint64_t, UINT64)->ArgNames({"shape", "nulls"})->Args({kDense, 0});
BENCHMARK_TEMPLATE(BM_PlainScalarLoop, uint64_t, UINT64)
    ->ArgNames({"shape", "nulls", "scalar"})
    ->Args({kDense, 0, -1})
    ->Args({kDense, 0, 7})
    ->Args({kDense, 1, 7});
// The large-dictionary kernel and its plain loop both run with and without nulls.
BENCHMARK(BM_CompareScalarLargeDictionary)->ArgName("nulls")->Arg(0)->Arg(1);
BENCHMARK(BM_PlainScalarLoopLargeDictionary)->ArgName("nulls")->Arg(0)->Arg(1);
BENCHMARK(BM_PlainBoolLoop)->ArgName("nulls")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_PlainScalarLoop, int8_t, INT8)->ArgNames({"shape", "nulls", "scalar"})->Args({kDense, 0, 7});
BENCHMARK_TEMPLATE(BM_PlainVectorLoop, uint8_t, UINT8)->ArgNames({"shape", "nulls"})->Args({kDense, 0});
