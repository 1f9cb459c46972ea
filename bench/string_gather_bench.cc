// String take and dictionary encode over 1,000,000 rows (half of the values
// longer than 12 bytes, so that they live in the arena), each beside a plain
// loop in the same binary: the reference take copies slot and payload row by
// row into a block sized beforehand, and the reference encoder keys a
// std::unordered_map by the strings' bytes. Take runs on dense, dictionary
// (1,000 values) and constant inputs; encode on dense and dictionary ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarnel/kernel_table.h"
#include "zarnel/kernels/kernel_test_support.h"

namespace {

namespace zt = zarnel::testing;
using zt::Shape;

constexpr uint32_t kRows = 1'000'000;

struct Input {
  ZarnelBlock block;
  zt::Selection sel;
  ZarnelVector view;

  explicit Input(Shape shape) {
    std::mt19937_64 rng(7);
    sel.codes.resize(kRows);
    switch (shape) {
      case Shape::kConstant:
        sel.data_length = 1;
        break;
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
    std::vector<std::string> values(sel.data_length);
    for (std::string& v : values) {
      const uint64_t x = rng() % 1000;
      v = x % 2 == 0 ? "v" + std::to_string(x) : "a longer value number " + std::to_string(x);
    }
    block = zt::string_block(values);
    view = ZarnelVector{block.get(), sel.codes.data(), sel.data_length, kRows, nullptr, VARCHAR, sel.flags};
  }
};

std::vector<uint32_t> random_rows(uint32_t count) {
  std::mt19937_64 rng(11);
  std::vector<uint32_t> rows(count);
  for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % kRows);
  return rows;
}

void label(benchmark::State& state, Shape shape, uint32_t rows = kRows) {
  state.SetLabel(zt::shape_name(shape));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// Half as many rows as a dense input has values, so that the dense input
// takes the gathering path; the others keep their dictionary.
void BM_StrTake(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const std::vector<uint32_t> rows = random_rows(kRows / 2);
  const zarnel::TakeKernel take = zarnel::kernel_table()[VARCHAR].take;
  for (auto _ : state) {
    KernelResult r = take(in.view, rows.data(), kRows / 2);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape, kRows / 2);
}

void BM_StrTakeReference(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const std::vector<uint32_t> rows = random_rows(kRows / 2);
  const auto* h = static_cast<const StringData*>(in.view.data);
  for (auto _ : state) {
    uint64_t arena = 0;
    for (uint32_t r : rows) {
      const StringSlot& s = h->slots[in.sel.codes[r]];
      if (!s.is_inline()) arena += s.length();
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[56 + 16 * uint64_t{kRows / 2} + arena]);
    auto* slots = reinterpret_cast<StringSlot*>(out.get() + 56);
    uint8_t* a = out.get() + 56 + 16 * uint64_t{kRows / 2};
    uint64_t used = 0;
    for (uint32_t i = 0; i < kRows / 2; ++i) {
      StringSlot s = h->slots[in.sel.codes[rows[i]]];
      if (!s.is_inline()) {
        std::memcpy(a + used, h->arena + s.offset(), s.length());
        s.lane[3] = static_cast<uint32_t>(used);
        used += s.length();
      }
      slots[i] = s;
    }
    benchmark::DoNotOptimize(out.get());
  }
  label(state, shape, kRows / 2);
}

void BM_StrDictionaryEncode(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const zarnel::UnaryKernel encode = zarnel::kernel_table()[VARCHAR].dictionary_encode;
  for (auto _ : state) {
    KernelResult r = encode(in.view);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape);
}

void BM_StrDictionaryEncodeUnorderedMap(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const auto* h = static_cast<const StringData*>(in.view.data);
  for (auto _ : state) {
    std::unordered_map<std::string_view, uint32_t> seen;
    std::vector<uint32_t> codes(kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
      const StringSlot& s = h->slots[in.sel.codes[i]];
      const std::string_view key(reinterpret_cast<const char*>(s.payload(h->arena)), s.length());
      codes[i] = seen.emplace(key, static_cast<uint32_t>(seen.size())).first->second;
    }
    benchmark::DoNotOptimize(codes.data());
  }
  label(state, shape);
}

void AllShapes(benchmark::internal::Benchmark* b) {
  for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) b->Arg(static_cast<int64_t>(s));
}

BENCHMARK(BM_StrTake)->Apply(AllShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrTakeReference)->Apply(AllShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrDictionaryEncode)->Apply(AllShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrDictionaryEncodeUnorderedMap)->Apply(AllShapes)->Unit(benchmark::kMillisecond);

}  // namespace
