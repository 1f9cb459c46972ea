// Throughput of the bit-pack and delta encodings, in plain bytes per second,
// beside a plain copy of the same bytes as the memory-speed yardstick.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "tovik/src/encoding/bitpack.h"

namespace {

// Each benchmark handles 1,048,576 items, which is 4 MiB of plain data at 32 bits an item.
constexpr uint32_t kCount = 1 << 20;

// A width of 64 gets its own case because shifting a 64-bit one by 64 is undefined. For example, w
// = 3 gives 7.
uint64_t low_mask(unsigned w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

// The codes are random values below 2^width, drawn with seed 1, so every benchmark run encodes the
// same codes for a given width.
std::vector<uint32_t> codes_of_width(unsigned width) {
  std::mt19937_64 rng(1);
  std::vector<uint32_t> codes(kCount);
  for (auto& c : codes) c = static_cast<uint32_t>(rng() & low_mask(width));
  return codes;
}

// The run starts at a random value, and each step adds a random delta below 2^width. The encoded
// deltas therefore fit in width bits; for width 8, each step adds between 0 and 255.
template <typename T>
std::vector<T> run_of_delta_width(unsigned width) {
  std::mt19937_64 rng(2);
  std::vector<T> items(kCount);
  T v = static_cast<T>(rng());
  for (auto& x : items) {
    x = v;
    // The addition is done in T and wraps modulo its width, so a uint32_t run with width 20 can
    // wrap past the top and start again from small values.
    v = static_cast<T>(v + static_cast<T>(rng() & low_mask(width)));
  }
  return items;
}

// Throughput is reported in plain, unencoded bytes, so encode and decode rates compare directly
// with BM_PlainCopy, whatever size the encoded form has.
void set_bytes(benchmark::State& state, size_t plain_bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain_bytes));
}

void BM_PlainCopy(benchmark::State& state) {
  // The source holds a constant, since only the copy's speed matters here.
  std::vector<uint32_t> src(kCount, 7), dst(kCount);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kCount * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, kCount * 4);
}
BENCHMARK(BM_PlainCopy);

void BM_BitpackEncodeCodes(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(0));
  const auto codes = codes_of_width(width);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // 1 << width is one more than the largest code drawn. The widths used stop at 31, so it still
    // fits in uint32_t.
    benchmark::DoNotOptimize(tovik::bitpack_encode_codes(codes.data(), kCount, uint32_t{1} << width, &out));
  }
  // Each code counts as 4 plain bytes, the size of its uint32_t.
  set_bytes(state, kCount * 4);
}
BENCHMARK(BM_BitpackEncodeCodes)->Arg(1)->Arg(4)->Arg(7)->Arg(12)->Arg(17)->Arg(24)->Arg(31);

void BM_BitpackEncodeU32(benchmark::State& state) {
  const auto values = codes_of_width(static_cast<unsigned>(state.range(0)));
  std::vector<uint8_t> out;
  // The same out vector is reused across iterations.
  for (auto _ : state) benchmark::DoNotOptimize(tovik::bitpack_encode_u32(values.data(), kCount, &out));
  set_bytes(state, kCount * 4);
}
BENCHMARK(BM_BitpackEncodeU32)->Arg(4)->Arg(17);

void BM_BitpackDecodeCodes(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(0));
  const auto codes = codes_of_width(width);
  std::vector<uint8_t> section;
  // The section is encoded once before timing, so each decode iteration reads the same bytes.
  tovik::bitpack_encode_codes(codes.data(), kCount, uint32_t{1} << width, &section);
  std::vector<uint32_t> out(kCount);
  for (auto _ : state) {
    // out is fully overwritten each iteration. ClobberMemory keeps the stores from being
    // discarded.
    benchmark::DoNotOptimize(tovik::bitpack_decode_codes(section.data(), section.size(), kCount, out.data()));
    benchmark::ClobberMemory();
  }
  set_bytes(state, kCount * 4);
}
BENCHMARK(BM_BitpackDecodeCodes)->Arg(1)->Arg(4)->Arg(7)->Arg(12)->Arg(17)->Arg(24)->Arg(31);

template <typename T>
void BM_DeltaEncode(benchmark::State& state) {
  const auto items = run_of_delta_width<T>(static_cast<unsigned>(state.range(0)));
  std::vector<uint8_t> out;
  // sizeof(T) tells the encoder the item width, which is 4 or 8 here.
  for (auto _ : state) benchmark::DoNotOptimize(tovik::delta_bitpack_encode(items.data(), kCount, sizeof(T), &out));
  set_bytes(state, kCount * sizeof(T));
}
// Widths for 32-bit items stop at 20, while 64-bit items go up to 60.
BENCHMARK_TEMPLATE(BM_DeltaEncode, uint32_t)->Arg(1)->Arg(8)->Arg(20);
BENCHMARK_TEMPLATE(BM_DeltaEncode, uint64_t)->Arg(1)->Arg(8)->Arg(20)->Arg(40)->Arg(60);

template <typename T>
void BM_DeltaDecode(benchmark::State& state) {
  const auto items = run_of_delta_width<T>(static_cast<unsigned>(state.range(0)));
  std::vector<uint8_t> section;
  // The run is encoded once before timing, at the same width and item size as the decode.
  tovik::delta_bitpack_encode(items.data(), kCount, sizeof(T), &section);
  std::vector<T> out(kCount);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tovik::delta_bitpack_decode(section.data(), section.size(), kCount, sizeof(T), out.data()));
    benchmark::ClobberMemory();
  }
  set_bytes(state, kCount * sizeof(T));
}
BENCHMARK_TEMPLATE(BM_DeltaDecode, uint32_t)->Arg(1)->Arg(8)->Arg(20);
BENCHMARK_TEMPLATE(BM_DeltaDecode, uint64_t)->Arg(1)->Arg(8)->Arg(20)->Arg(40)->Arg(60);

}  // namespace
