// String take and dictionary encode over 1,000,000 rows of the standard data
// set's strings (1,000 words of 5 to 15 letters; those of 13 letters and more
// live in the arena), each beside a plain loop in the same binary that builds
// the very result the kernel builds: the same block bytes, codes and shape.
// Before timing, each benchmark checks that the two results agree.
//
// Take: half as many random rows as the dense input has values, so that the
// dense input takes the gathering path (each payload stored once, in
// first-use order); the dictionary (the 1,000 words, random codes) and
// constant inputs keep their dictionary. The reference take keeps a
// std::vector of new offsets per physical value. The reference encoder keys a
// std::unordered_map<std::string_view, uint32_t> by the strings' bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "zarnel/kernel_table.h"

namespace {

namespace zt = zarnel::testing;
using zt::Shape;

constexpr uint32_t kRows = 1'000'000;
constexpr uint32_t kTaken = kRows / 2;
constexpr uint32_t kNone = 0xFFFFFFFFu;

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    std::mt19937_64 rng(1000);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      std::string s(5 + rng() % 11, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      out.push_back(s);
    }
    return out;
  }();
  return w;
}

struct Input {
  ZarnelBlock block;
  zt::Selection sel;
  ZarnelVector view;

  explicit Input(Shape shape) {
    std::mt19937_64 rng(7);
    const std::vector<std::string>& w = words();
    sel.codes.resize(kRows);
    std::vector<std::string> values;
    switch (shape) {
      case Shape::kConstant:
        sel.data_length = 1;
        values = {w[0]};
        break;
      case Shape::kDictionary:
        sel.data_length = static_cast<uint32_t>(w.size());
        for (uint32_t& c : sel.codes) c = static_cast<uint32_t>(rng() % w.size());
        values = w;
        break;
      default:
        sel.data_length = kRows;
        for (uint32_t i = 0; i < kRows; ++i) sel.codes[i] = i;
        sel.flags = SEL_IDENTITY | SEL_PERMUTATION;
        values.resize(kRows);
        for (std::string& v : values) v = w[rng() % w.size()];
        break;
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

void label(benchmark::State& state, Shape shape, uint32_t rows) {
  state.SetLabel(zt::shape_name(shape));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// A result built by a reference loop: the block and, for a dictionary-shaped
// result, the codes.
struct Built {
  std::unique_ptr<uint8_t[]> block;
  std::vector<uint32_t> codes;
};

StringData* start_block(Built& b, uint64_t slot_count, uint64_t arena_bytes) {
  const uint64_t head = 56 + 16 * (slot_count == 0 ? 1 : slot_count);
  b.block.reset(new uint8_t[head + arena_bytes]);
  std::memset(b.block.get(), 0, head);
  auto* h = reinterpret_cast<StringData*>(b.block.get());
  h->slots = reinterpret_cast<StringSlot*>(b.block.get() + 56);
  h->arena = arena_bytes == 0 ? nullptr : b.block.get() + head;
  h->slot_count = slot_count;
  h->arena_used = arena_bytes;
  h->arena_length = arena_bytes;
  h->type = VARCHAR;
  return h;
}

// The reference take, without validity: a dense input gathers each payload
// once in first-use order, any other keeps the dictionary and writes codes.
Built reference_take(const ZarnelVector& v, const std::vector<uint32_t>& rows) {
  const auto* in = static_cast<const StringData*>(v.data);
  const auto n = static_cast<uint32_t>(rows.size());
  Built b;
  if (n >= v.data_length) {
    StringData* h = start_block(b, v.data_length, in->arena_used);
    std::memcpy(h->slots, in->slots, 16 * uint64_t{v.data_length});
    if (in->arena_used > 0) std::memcpy(h->arena, in->arena, in->arena_used);
    b.codes.resize(n);
    for (uint32_t i = 0; i < n; ++i) b.codes[i] = v.selection[rows[i]];
    return b;
  }
  std::vector<uint32_t> offset(v.data_length, kNone);
  std::vector<uint32_t> first_use;
  uint64_t arena = 0;
  for (uint32_t r : rows) {
    const uint32_t p = v.selection[r];
    const StringSlot& s = in->slots[p];
    if (s.is_inline() || offset[p] != kNone) continue;
    offset[p] = static_cast<uint32_t>(arena);
    arena += s.length();
    first_use.push_back(p);
  }
  StringData* h = start_block(b, n, arena);
  for (uint32_t p : first_use) {
    std::memcpy(h->arena + offset[p], in->arena + in->slots[p].offset(), in->slots[p].length());
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t p = v.selection[rows[i]];
    StringSlot s = in->slots[p];
    if (!s.is_inline()) s.lane[3] = offset[p];
    h->slots[i] = s;
  }
  return b;
}

// The reference encoder, without validity.
Built reference_encode(const ZarnelVector& v) {
  const auto* in = static_cast<const StringData*>(v.data);
  Built b;
  b.codes.resize(v.length);
  std::unordered_map<std::string_view, uint32_t> seen;
  std::vector<uint32_t> first_use;
  for (uint32_t i = 0; i < v.length; ++i) {
    const uint32_t p = v.selection[i];
    const StringSlot& s = in->slots[p];
    const std::string_view key(reinterpret_cast<const char*>(s.payload(in->arena)), s.length());
    const auto [it, added] = seen.emplace(key, static_cast<uint32_t>(first_use.size()));
    if (added) first_use.push_back(p);
    b.codes[i] = it->second;
  }
  uint64_t arena = 0;
  for (uint32_t p : first_use) {
    if (!in->slots[p].is_inline()) arena += in->slots[p].length();
  }
  StringData* h = start_block(b, first_use.size(), arena);
  uint64_t used = 0;
  for (size_t j = 0; j < first_use.size(); ++j) {
    StringSlot s = in->slots[first_use[j]];
    if (!s.is_inline()) {
      std::memcpy(h->arena + used, in->arena + s.offset(), s.length());
      s.lane[3] = static_cast<uint32_t>(used);
      used += s.length();
    }
    h->slots[j] = s;
  }
  return b;
}

// Empty when the kernel's result and the reference's hold the same block
// (header counts, slots, arena bytes) and the same codes.
std::string compare(const KernelResult& r, const Built& b) {
  const auto* k = static_cast<const StringData*>(r.data);
  const auto* h = reinterpret_cast<const StringData*>(b.block.get());
  if (k->slot_count != h->slot_count || k->arena_used != h->arena_used || k->type != h->type ||
      k->payloads_elided != h->payloads_elided) {
    return "headers differ";
  }
  if (std::memcmp(k->slots, h->slots, 16 * k->slot_count) != 0) return "slots differ";
  if (k->arena_used > 0 && std::memcmp(k->arena, h->arena, k->arena_used) != 0) return "arenas differ";
  if (b.codes.empty() != (r.owns_selection == 0)) return "shapes differ";
  if (!b.codes.empty() && std::memcmp(r.selection, b.codes.data(), 4 * b.codes.size()) != 0) return "codes differ";
  return "";
}

void BM_StrTake(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const std::vector<uint32_t> rows = random_rows(kTaken);
  const zarnel::TakeKernel take = zarnel::kernel_table()[VARCHAR].take;
  const std::string differ = compare(take(in.view, rows.data(), kTaken), reference_take(in.view, rows));
  if (!differ.empty()) state.SkipWithError(("reference and kernel: " + differ).c_str());
  for (auto _ : state) {
    KernelResult r = take(in.view, rows.data(), kTaken);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape, kTaken);
}

void BM_StrTakeReference(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const std::vector<uint32_t> rows = random_rows(kTaken);
  for (auto _ : state) {
    Built b = reference_take(in.view, rows);
    benchmark::DoNotOptimize(b.block.get());
  }
  label(state, shape, kTaken);
}

void BM_StrDictionaryEncode(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  const zarnel::UnaryKernel encode = zarnel::kernel_table()[VARCHAR].dictionary_encode;
  const std::string differ = compare(encode(in.view), reference_encode(in.view));
  if (!differ.empty()) state.SkipWithError(("reference and kernel: " + differ).c_str());
  for (auto _ : state) {
    KernelResult r = encode(in.view);
    benchmark::DoNotOptimize(r.data);
  }
  label(state, shape, kRows);
}

void BM_StrDictionaryEncodeUnorderedMap(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input in(shape);
  for (auto _ : state) {
    Built b = reference_encode(in.view);
    benchmark::DoNotOptimize(b.block.get());
  }
  label(state, shape, kRows);
}

void AllShapes(benchmark::internal::Benchmark* b) {
  for (Shape s : {Shape::kDense, Shape::kDictionary, Shape::kConstant}) b->Arg(static_cast<int64_t>(s));
}

BENCHMARK(BM_StrTake)->Apply(AllShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrTakeReference)->Apply(AllShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrDictionaryEncode)->Apply(AllShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrDictionaryEncodeUnorderedMap)->Apply(AllShapes)->Unit(benchmark::kMillisecond);

}  // namespace
