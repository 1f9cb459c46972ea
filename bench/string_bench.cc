// String predicates over 1,000,000 rows drawn from 1,000 words of 5 to 15
// letters (those of 13 letters and more live in the arena): s == constant,
// s < constant and lo <= s <= hi, dense, dictionary-shaped (the 1,000 words,
// random codes) and constant, beside a plain loop over std::string_view rows
// that packs the same bits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace {

using zarnel::testing::Shape;

constexpr uint32_t kRows = 1000000;

enum Op : int64_t { kEq, kLt, kBetween };

const char* op_name(Op op) {
  switch (op) {
    case kEq: return "s == c";
    case kLt: return "s < c";
    case kBetween: return "lo <= s <= hi";
  }
  return "?";
}

struct Data {
  std::vector<std::string> words;   // 1,000, 5 to 15 letters
  std::vector<std::string> sorted;  // the same, in order
  std::vector<uint32_t> row_word;   // the word of each row
  std::string constant, lo, hi;
};

const Data& data() {
  static const Data d = [] {
    Data x;
    std::mt19937_64 rng(1000);
    for (int i = 0; i < 1000; ++i) {
      std::string w(5 + rng() % 11, 'a');
      for (char& c : w) c = static_cast<char>('a' + rng() % 26);
      x.words.push_back(w);
    }
    x.sorted = x.words;
    std::sort(x.sorted.begin(), x.sorted.end());
    x.row_word.resize(kRows);
    for (uint32_t& w : x.row_word) w = static_cast<uint32_t>(rng() % 1000);
    x.constant = x.sorted[500];
    x.lo = x.sorted[250];
    x.hi = x.sorted[750];
    return x;
  }();
  return d;
}

void BM_Kernel(benchmark::State& state) {
  const auto op = static_cast<Op>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  const Data& d = data();
  std::vector<std::string> physical;
  std::vector<uint32_t> selection(kRows);
  switch (shape) {
    case Shape::kConstant: physical.push_back(d.words[d.row_word[0]]); break;
    case Shape::kDictionary:
      physical = d.words;
      selection = d.row_word;
      break;
    default:
      for (uint32_t i = 0; i < kRows; ++i) {
        physical.push_back(d.words[d.row_word[i]]);
        selection[i] = i;
      }
      break;
  }
  const ZarnelBlock block = zarnel::testing::string_block(physical);
  const ZarnelBlock probes = zarnel::testing::string_block({d.constant, d.lo, d.hi});
  const auto* probe = static_cast<const StringData*>(probes.get());
  const ZarnelVector v{block.get(), selection.data(), static_cast<uint32_t>(physical.size()),          kRows,
                       nullptr,     VARCHAR,          shape == Shape::kDense ? uint8_t{3} : uint8_t{0}};
  const zarnel::TypeKernels& k = zarnel::kernel_table()[VARCHAR];
  zarnel_identity_sel(kRows);
  for (auto _ : state) {
    KernelResult r;
    switch (op) {
      case kEq: r = k.str_compare_scalar(v, &probe->slots[0], probe->arena, CompareOp::EQ); break;
      case kLt: r = k.str_compare_scalar(v, &probe->slots[0], probe->arena, CompareOp::LT); break;
      case kBetween:
        r = k.str_between(v, &probe->slots[1], probe->arena, &probe->slots[2], probe->arena, true, true);
        break;
    }
    benchmark::DoNotOptimize(r.data);
  }
  state.SetLabel(std::string(op_name(op)) + ", " + zarnel::testing::shape_name(shape));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

// The plain loops' packing: test(row) for every row, eight rows to a byte,
// into a bitmap allocated per run.
template <class Test>
std::unique_ptr<uint8_t[]> plain_bits(const std::vector<std::string_view>& rows, const Test& test) {
  std::unique_ptr<uint8_t[]> bits(new uint8_t[kRows / 8]());
  uint8_t* out = bits.get();
  for (uint32_t j = 0; j < kRows / 8; ++j) {
    uint32_t byte = 0;
    for (uint32_t k = 0; k < 8; ++k) byte |= static_cast<uint32_t>(test(rows[8 * j + k])) << k;
    out[j] = static_cast<uint8_t>(byte);
  }
  return bits;
}

// The plain loop: one string_view per row, the operator of the standard
// library, eight rows packed per byte into a bitmap allocated per run.
void BM_Reference(benchmark::State& state) {
  const auto op = static_cast<Op>(state.range(0));
  const Data& d = data();
  std::vector<std::string_view> rows(kRows);
  for (uint32_t i = 0; i < kRows; ++i) rows[i] = d.words[d.row_word[i]];
  const std::string_view c = d.constant, lo = d.lo, hi = d.hi;
  for (auto _ : state) {
    const auto bits = plain_bits(rows, [&](std::string_view s) {
      switch (op) {
        case kEq: return s == c;
        case kLt: return s < c;
        case kBetween: return lo <= s && s <= hi;
      }
      return false;
    });
    benchmark::DoNotOptimize(bits.get());
  }
  state.SetLabel(std::string(op_name(op)) + ", string_view loop");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void KernelArgs(benchmark::internal::Benchmark* b) {
  for (int64_t op : {kEq, kLt, kBetween}) {
    for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) b->Args({op, static_cast<int64_t>(s)});
  }
}

// Every row ties with the constant on the four-byte prefix, so every row's
// order is settled past it: s < c and s <= c over 1,000,000 dense rows of
// 1,000 words "abcd" + 1 to 11 letters (those of 13 letters and more in the
// arena), beside a plain loop of memcmp over the common length, then the
// lengths, packing the same bits. arg 0: 0 for LT, 1 for LE.
struct TieData {
  std::vector<std::string> physical;
  std::string constant;
};

const TieData& tie_data() {
  static const TieData t = [] {
    TieData x;
    std::mt19937_64 rng(1001);
    std::vector<std::string> words;
    for (int i = 0; i < 1000; ++i) {
      std::string w = "abcd" + std::string(1 + rng() % 11, 'a');
      for (size_t c = 4; c < w.size(); ++c) w[c] = static_cast<char>('a' + rng() % 26);
      words.push_back(w);
    }
    for (uint32_t i = 0; i < kRows; ++i) x.physical.push_back(words[rng() % 1000]);
    std::sort(words.begin(), words.end());
    x.constant = words[500];
    return x;
  }();
  return t;
}

void BM_TieKernel(benchmark::State& state) {
  const TieData& t = tie_data();
  const ZarnelBlock block = zarnel::testing::string_block(t.physical);
  const ZarnelBlock probes = zarnel::testing::string_block({t.constant});
  const auto* probe = static_cast<const StringData*>(probes.get());
  const ZarnelVector v{block.get(), zarnel_identity_sel(kRows), kRows, kRows, nullptr, VARCHAR, uint8_t{3}};
  const zarnel::TypeKernels& k = zarnel::kernel_table()[VARCHAR];
  const CompareOp op = state.range(0) == 0 ? CompareOp::LT : CompareOp::LE;
  for (auto _ : state) {
    KernelResult r = k.str_compare_scalar(v, &probe->slots[0], probe->arena, op);
    benchmark::DoNotOptimize(r.data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void BM_TieReference(benchmark::State& state) {
  const TieData& t = tie_data();
  std::vector<std::string_view> rows(t.physical.begin(), t.physical.end());
  const std::string_view c = t.constant;
  const bool le = state.range(0) != 0;
  for (auto _ : state) {
    const auto bits = plain_bits(rows, [&](std::string_view s) {
      int order = std::memcmp(s.data(), c.data(), std::min(s.size(), c.size()));
      if (order == 0) order = s.size() == c.size() ? 0 : (s.size() < c.size() ? -1 : 1);
      return le ? order <= 0 : order < 0;
    });
    benchmark::DoNotOptimize(bits.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

BENCHMARK(BM_TieKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TieReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kernel)->Apply(KernelArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference)->Arg(kEq)->Arg(kLt)->Arg(kBetween)->Unit(benchmark::kMillisecond);

}  // namespace
