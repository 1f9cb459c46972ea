// Dropping one column of the standard data set (10 M rows in row groups of
// 1 M: `id` INT64 sequential, `x` FLOAT64 random, `s` VARCHAR drawn from
// 1,000 words of 5 to 15 letters; zstd-1, read acceleration on) by patching,
// against a memcpy of the bytes the patch keeps and against writing the kept
// columns anew. Every benchmark reports bytes per second over the kept bytes,
// so the patch's rate divided by memcpy's is the fraction of memcpy reached.
// The patch checks every kept section's checksum as it copies it, so memcpy
// with XXH3 over the same bytes is shown as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/src/rewrite/patch.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace {

constexpr uint32_t kRows = 10'000'000;
constexpr uint32_t kRowGroupRows = 1'000'000;

// One row group of the data set.
struct RowGroup {
  std::vector<uint32_t> identity;
  std::vector<int64_t> ids;
  std::vector<double> xs;
  ZarnelBlock strings;
};

struct DataSet {
  std::vector<RowGroup> groups;
  std::vector<uint8_t> file;
  uint64_t kept_bytes = 0;  // the kept columns' data and index extents
};

ZarnelVector vector_of(const RowGroup& g, ZarnelType type, const void* data) {
  ZarnelVector v;
  v.data = data;
  v.selection = g.identity.data();
  v.data_length = kRowGroupRows;
  v.length = kRowGroupRows;
  v.type = type;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return v;
}

CxxMorsel batch_of(const RowGroup& g, bool with_x) {
  CxxMorsel m;
  m.columns.push_back(CxxColumn{vector_of(g, INT64, g.ids.data()), nullptr});
  m.names.push_back("id");
  if (with_x) {
    m.columns.push_back(CxxColumn{vector_of(g, FLOAT64, g.xs.data()), nullptr});
    m.names.push_back("x");
  }
  m.columns.push_back(CxxColumn{vector_of(g, VARCHAR, g.strings.get()), nullptr});
  m.names.push_back("s");
  m.row_count = kRowGroupRows;
  return m;
}

tovik::WriteOptions standard_options() {
  tovik::WriteOptions options;
  options.read_acceleration = true;
  options.codec = tovik::Codec::kZstd;
  options.zstd_level = 1;
  return options;
}

std::vector<uint8_t> write_groups(const DataSet& d, bool with_x) {
  tovik::FileWriter writer;
  std::vector<uint8_t> out;
  tovik::Status s = writer.begin(standard_options(), &out);
  for (const RowGroup& g : d.groups) {
    if (s.ok()) s = writer.add_row_group(batch_of(g, with_x));
  }
  if (s.ok()) s = writer.finish();
  if (!s.ok()) out.clear();
  return out;
}

const DataSet& data_set() {
  static const DataSet* d = [] {
    auto* d = new DataSet;
    std::mt19937_64 random(20261214);
    std::vector<std::string> words(1000);
    uint64_t arena = 0;
    for (std::string& w : words) {
      w.resize(5 + random() % 11);
      for (char& c : w) c = static_cast<char>('a' + random() % 26);
      if (w.size() > 12) arena += w.size();
    }
    // Every long word once in each block's arena; slots point at it.
    for (uint32_t first = 0; first < kRows; first += kRowGroupRows) {
      RowGroup& g = d->groups.emplace_back();
      g.identity.resize(kRowGroupRows);
      g.ids.resize(kRowGroupRows);
      g.xs.resize(kRowGroupRows);
      for (uint32_t i = 0; i < kRowGroupRows; ++i) {
        g.identity[i] = i;
        g.ids[i] = int64_t{first} + i;
        g.xs[i] = std::uniform_real_distribution<double>(-1e6, 1e6)(random);
      }
      const uint64_t bytes = string_data_block_size(kRowGroupRows, arena);
      auto* base = static_cast<uint8_t*>(zarnel_traced_malloc(bytes));
      std::memset(base, 0, bytes);
      g.strings = ZarnelBlock(base);
      auto* block = reinterpret_cast<StringData*>(base);
      block->slots = reinterpret_cast<StringSlot*>(base + kStringDataHeader);
      block->arena = base + kStringDataHeader + sizeof(StringSlot) * size_t{kRowGroupRows};
      block->slot_count = kRowGroupRows;
      block->arena_used = block->arena_length = arena;
      block->type = VARCHAR;
      std::vector<uint32_t> at(words.size(), 0);
      uint32_t offset = 0;
      for (size_t w = 0; w < words.size(); ++w) {
        if (words[w].size() <= 12) continue;
        std::memcpy(block->arena + offset, words[w].data(), words[w].size());
        at[w] = offset;
        offset += static_cast<uint32_t>(words[w].size());
      }
      for (uint32_t i = 0; i < kRowGroupRows; ++i) {
        const size_t w = random() % words.size();
        block->slots[i] = make_string_slot(reinterpret_cast<const uint8_t*>(words[w].data()),
                                           static_cast<uint32_t>(words[w].size()), at[w]);
      }
    }
    d->file = write_groups(*d, true);
    tovik::PatchInput input;
    if (tovik::open_patch_input(d->file.data(), d->file.size(), "file", &input).ok()) {
      for (uint32_t top : input.state.top_level) {
        const tovik::v3::ColumnNode& node = input.state.nodes[top];
        if (node.name == "x") continue;
        d->kept_bytes += node.summary.data_length + node.summary.index_length;
      }
    }
    return d;
  }();
  return *d;
}

void BM_PatchDropColumn(benchmark::State& state) {
  const DataSet& d = data_set();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    const tovik::Status s = tovik::patch_columns(d.file.data(), d.file.size(), {"x"}, {}, {}, &out);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.kept_bytes));
  state.counters["file_bytes"] = static_cast<double>(d.file.size());
  state.counters["kept_bytes"] = static_cast<double>(d.kept_bytes);
}

void BM_MemcpyKeptBytes(benchmark::State& state) {
  const DataSet& d = data_set();
  std::vector<uint8_t> out(d.file.size());
  for (auto _ : state) {
    std::memcpy(out.data(), d.file.data(), d.kept_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.kept_bytes));
}

// The floor of a copy that checks what it copied: memcpy and XXH3 over the
// kept bytes, a megabyte at a time.
void BM_MemcpyAndChecksumKeptBytes(benchmark::State& state) {
  const DataSet& d = data_set();
  std::vector<uint8_t> out(d.file.size());
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t at = 0; at < d.kept_bytes; at += kPiece) {
      const size_t n = static_cast<size_t>(std::min(kPiece, d.kept_bytes - at));
      std::memcpy(out.data() + at, d.file.data() + at, n);
      sum ^= tovik::checksum_xxh3_64(out.data() + at, n);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.kept_bytes));
}

void BM_WriteKeptColumnsAnew(benchmark::State& state) {
  const DataSet& d = data_set();
  for (auto _ : state) {
    std::vector<uint8_t> out = write_groups(d, false);
    if (out.empty()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.kept_bytes));
}

BENCHMARK(BM_PatchDropColumn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyKeptBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyAndChecksumKeptBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteKeptColumnsAnew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
