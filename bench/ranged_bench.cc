// Ranged reads of the standard data set, as a remote caller sees them: the
// requests and bytes each workload fetches under three fetch policies, and
// the time those would take on a simulated object store (a fixed cost per
// request plus a per-stream transfer rate, computed from the counts, never
// slept), against fetching the whole file in one request. The benchmark's own
// time is the library's CPU work: opening, planning, attaching and decoding
// from ranges already in memory.
//
// Data set: 10 row groups of 1,000,000 rows, `id` INT64 sequential, `x`
// FLOAT64 random, `s` VARCHAR drawn from 1,000 words of 5 to 15 letters,
// written once with read acceleration (ordering, statistics, bloom filters,
// zone maps) and no codec.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/kernel_test_support.h"
#include "tovik/src/read/ranged.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/vector.h"

namespace {

constexpr uint32_t kRowGroups = 10;
constexpr uint32_t kRowsPerGroup = 1000000;
constexpr double kRequestMs = 20.0;          // simulated cost of one request
constexpr double kBytesPerMs = 100e6 / 1e3;  // 100 MB/s per stream

std::vector<std::string> vocabulary() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> length(5, 15);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> words(1000);
  for (std::string& w : words) {
    w.resize(static_cast<size_t>(length(rng)));
    for (char& c : w) c = static_cast<char>(letter(rng));
  }
  return words;
}

struct Owned {
  std::vector<uint32_t> selection;
  std::vector<int64_t> ids;
  std::vector<double> xs;
  ZarnelBlock strings;
};

CxxColumn column(ZarnelType type, const void* data, const std::vector<uint32_t>& selection) {
  ZarnelVector v;
  v.data = data;
  v.selection = selection.data();
  v.data_length = static_cast<uint32_t>(selection.size());
  v.length = v.data_length;
  v.type = type;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return CxxColumn{v, nullptr};
}

std::vector<uint8_t> write_data_set() {
  const std::vector<std::string> words = vocabulary();
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> real(-1e6, 1e6);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);

  tovik::WriteOptions options;
  options.read_acceleration = true;
  tovik::FileWriter writer;
  std::vector<uint8_t> file;
  tovik::Status st = writer.begin(options, &file);
  Owned o;
  o.selection.resize(kRowsPerGroup);
  for (uint32_t i = 0; i < kRowsPerGroup; ++i) o.selection[i] = i;
  o.ids.resize(kRowsPerGroup);
  o.xs.resize(kRowsPerGroup);
  std::vector<std::string> s(kRowsPerGroup);
  for (uint32_t g = 0; g < kRowGroups && st.ok(); ++g) {
    for (uint32_t i = 0; i < kRowsPerGroup; ++i) {
      o.ids[i] = int64_t{g} * kRowsPerGroup + i;
      o.xs[i] = real(rng);
      s[i] = words[pick(rng)];
    }
    o.strings = zarnel::testing::string_block(s);
    CxxMorsel batch;
    batch.names = {"id", "x", "s"};
    batch.columns = {column(INT64, o.ids.data(), o.selection), column(FLOAT64, o.xs.data(), o.selection),
                     column(VARCHAR, o.strings.get(), o.selection)};
    batch.row_count = kRowsPerGroup;
    st = writer.add_row_group(batch);
  }
  if (st.ok()) st = writer.finish();
  if (!st.ok()) {
    std::fprintf(stderr, "ranged_bench: writing the data set failed: %s\n", st.message.c_str());
    file.clear();
  }
  return file;
}

const std::vector<uint8_t>& data_set() {
  static const std::vector<uint8_t> file = write_data_set();
  return file;
}

// What a caller fetches, request by request. The ranges point into the file
// in memory, so the timed work is the library's alone.
struct Fetcher {
  const std::vector<uint8_t>* file;
  int64_t requests = 0;
  uint64_t bytes = 0;

  tovik::FetchedRange fetch(uint64_t offset, uint64_t length) {
    ++requests;
    bytes += length;
    return tovik::FetchedRange{offset, length, file->data() + offset};
  }
  std::vector<tovik::FetchedRange> fetch(const std::vector<tovik::ByteRange>& plan) {
    std::vector<tovik::FetchedRange> out;
    for (const tovik::ByteRange& r : plan) out.push_back(fetch(r.offset, r.length));
    return out;
  }
  double simulated_ms() const {
    return static_cast<double>(requests) * kRequestMs + static_cast<double>(bytes) / kBytesPerMs;
  }
};

struct Workload {
  std::vector<std::string> columns;
  std::vector<uint32_t> row_groups;
};

Workload workload(int64_t which) {
  if (which == 0) return {{"x"}, {5}};
  Workload all;
  for (uint32_t g = 0; g < kRowGroups; ++g) all.row_groups.push_back(g);
  return all;
}

tovik::FetchPolicy policy(int64_t which) {
  switch (which) {
    case 1: return tovik::FetchPolicy{0, 0};    // only touching ranges merge
    case 2: return tovik::FetchPolicy{4.0, 0};  // generous gaps, no cap
    default: return tovik::FetchPolicy{};       // the default
  }
}

// The whole conversation: tail, footer, directory blocks, sections, reads.
tovik::Status ranged_read(const Workload& w, const tovik::FetchPolicy& p, Fetcher* f, uint64_t* rows) {
  const uint64_t size = f->file->size();
  const tovik::FetchedRange tail = f->fetch(size - 24, 24);
  uint64_t footer_offset = 0, footer_length = 0;
  tovik::Status st = tovik::footer_extent(tail.data, 24, size, &footer_offset, &footer_length);
  if (!st.ok()) return st;
  const tovik::FetchedRange footer = f->fetch(footer_offset, footer_length);
  tovik::FileReader reader;
  st = tovik::open_reader_ranged(tail.data, 24, footer.data, footer_length, footer_offset, size, &reader);
  if (!st.ok()) return st;
  std::vector<tovik::ByteRange> plan;
  st = tovik::plan_directory_fetch(reader, w.columns, false, p, &plan);
  if (!st.ok()) return st;
  st = tovik::attach_directories(&reader, w.columns, f->fetch(plan));
  if (!st.ok()) return st;
  st = tovik::plan_fetch(reader, w.columns, w.row_groups, p, &plan);
  if (!st.ok()) return st;
  const std::vector<tovik::FetchedRange> fetched = f->fetch(plan);
  tovik::ReadOptions options;
  options.columns = w.columns;
  for (uint32_t g : w.row_groups) {
    CxxMorsel m;
    st = tovik::read_morsel(reader, g, options, fetched, &m);
    if (!st.ok()) return st;
    *rows += m.columns.empty() ? 0 : m.columns[0].vector.length;
  }
  return st;
}

void BM_RangedRead(benchmark::State& state) {
  const std::vector<uint8_t>& file = data_set();
  if (file.empty()) return state.SkipWithError("no data set");
  const Workload w = workload(state.range(0));
  const tovik::FetchPolicy p = policy(state.range(1));
  Fetcher last{&file};
  uint64_t rows = 0;
  for (auto _ : state) {
    Fetcher f{&file};
    rows = 0;
    const tovik::Status st = ranged_read(w, p, &f, &rows);
    if (!st.ok()) return state.SkipWithError(st.message.c_str());
    last = f;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["requests"] = static_cast<double>(last.requests);
  state.counters["fetched_MB"] = static_cast<double>(last.bytes) / 1e6;
  state.counters["store_ms"] = last.simulated_ms();
}

// The same workload from the whole file fetched in one request.
void BM_WholeFile(benchmark::State& state) {
  const std::vector<uint8_t>& file = data_set();
  if (file.empty()) return state.SkipWithError("no data set");
  const Workload w = workload(state.range(0));
  uint64_t rows = 0;
  for (auto _ : state) {
    tovik::FileReader reader;
    tovik::Status st = tovik::open_reader(file.data(), file.size(), &reader);
    if (!st.ok()) return state.SkipWithError(st.message.c_str());
    tovik::ReadOptions options;
    options.columns = w.columns;
    rows = 0;
    for (uint32_t g : w.row_groups) {
      CxxMorsel m;
      st = tovik::read_morsel(reader, g, options, &m);
      if (!st.ok()) return state.SkipWithError(st.message.c_str());
      rows += m.columns.empty() ? 0 : m.columns[0].vector.length;
    }
  }
  Fetcher f{&file};
  f.fetch(0, file.size());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["requests"] = 1;
  state.counters["fetched_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["store_ms"] = f.simulated_ms();
}

// workload: 0 = column x of row group 5, 1 = every column of every row group;
// policy: 0 default (ratio 0.25, 64 MiB cap), 1 touching ranges only, 2 ratio 4 uncapped.
BENCHMARK(BM_RangedRead)
    ->ArgNames({"workload", "policy"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFile)->ArgNames({"workload"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
