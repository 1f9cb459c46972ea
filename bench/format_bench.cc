// The format library beside its own building blocks, on the standard data set
// (bench/standard_data.h), one thread, printed as one plain-text table.
//
//   format_bench [--rows N] [--runs K] [--reads] [--bytes-may-change] [--copies] [--codec C]
//
// N rows (default 10,000,000) in row groups of 1 M rows (the last one may be
// shorter); every figure is the best and the median of K runs (default 5, at
// least 5). MB/s counts raw data: 10^6 bytes, 8 per INT64 or FLOAT64 row and
// the string bytes of a string column. Each figure also stands as a ratio to
// a baseline measured in the same run on the same bytes: memcpy, XXH3-64,
// ZSTD_compress / ZSTD_decompress and LZ4_compress_default /
// LZ4_decompress_safe of the no-codec file's own data sections.
//
// --reads prints the baselines and the reads alone, for work on the reader.
// --bytes-may-change reads as from a buffer another thread may write (what
// the Python module asks for any buffer but bytes): every checksummed run is
// hashed and used only in a private copy. Each warm read is then also timed
// in turn with the same read of bytes that cannot change, run for run, and
// per call: each read of one row group timed alone, the two kinds in turn.
// --copies prints those two comparisons alone (no baselines, writes or fresh
// processes).
// --codec C (none, lz4, zstd-1 or zstd-3) times the writes and warm reads of
// that codec alone.
//
// "fresh" figures come from a child process (this program run again) that
// pays every first touch of its memory; peak memory is the child's peak
// resident size above what it held before the measured step.
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include "zarnel/xxh3.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/child_process.h"
#include "bench/standard_data.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/read/v3_state.h"
#include "tovik/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  uint64_t rows = 10000000;
  int runs = 5;
  bool reads_only = false;
  bool bytes_may_change = false;
  bool copies_only = false;
  int codec = -1;  // index into kCodecs, -1 for every codec
};

Settings settings;
std::string self_path;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "format_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const tovik::Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.message);
}

double seconds_of(const std::function<void()>& body) {
  const auto t0 = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Timing {
  double best = 0;    // seconds
  double median = 0;  // seconds
};

Timing summarize(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return Timing{t.front(), t[t.size() / 2]};
}

// Each run lasts at least this long: a body much shorter than the clock's
// resolution and the timer's own cost is called several times per run and
// the run's time divided among the calls.
constexpr double kMinRunSeconds = 0.02;

Timing repeat(const std::function<void()>& body) {
  const double once = seconds_of(body);  // also the warm-up
  const int calls =
      once >= kMinRunSeconds ? 1 : static_cast<int>(std::min(1e6, kMinRunSeconds / std::max(once, 1e-9))) + 1;
  std::vector<double> t;
  for (int r = 0; r < settings.runs; ++r) {
    t.push_back(seconds_of([&] {
                  for (int c = 0; c < calls; ++c) body();
                }) /
                calls);
  }
  return summarize(t);
}

// How many calls make one run of `body` last kMinRunSeconds; the first call
// is the warm-up.
int calls_per_run(const std::function<void()>& body) {
  const double once = seconds_of(body);
  return once >= kMinRunSeconds ? 1 : static_cast<int>(std::min(1e6, kMinRunSeconds / std::max(once, 1e-9))) + 1;
}

// `body` and `baseline` timed in turn, a run of each per round and the order
// swapped every round, so that both see the machine of the same minutes:
// this machine's speed drifts by a fifth and more over the minutes of a
// table, which a baseline timed once at its top would put into the ratio.
std::pair<Timing, Timing> repeat_paired(const std::function<void()>& body, const std::function<void()>& baseline) {
  const int body_calls = calls_per_run(body);
  const int baseline_calls = calls_per_run(baseline);
  std::vector<double> t, b;
  auto run = [](const std::function<void()>& f, int calls) {
    return seconds_of([&] {
             for (int c = 0; c < calls; ++c) f();
           }) /
           calls;
  };
  for (int r = 0; r < settings.runs; ++r) {
    if (r % 2 == 0) {
      t.push_back(run(body, body_calls));
      b.push_back(run(baseline, baseline_calls));
    } else {
      b.push_back(run(baseline, baseline_calls));
      t.push_back(run(body, body_calls));
    }
  }
  return {summarize(t), summarize(b)};
}

// Keeps the compiler from dropping a copy whose result is never read.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }
void keep_size(size_t n) { asm volatile("" : : "r"(n) : "memory"); }

double mbps(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }

// ---------------------------------------------------------------------------
// The data set

struct DataSet {
  std::vector<CxxMorsel> groups;
  uint64_t rows = 0;
  uint64_t string_bytes = 0;
};

DataSet build_data(uint64_t rows, uint32_t group_rows = standard_data::kRowGroupRows) {
  DataSet d;
  d.rows = rows;
  for (uint64_t at = 0, k = 0; at < rows; at += group_rows, ++k) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(group_rows, rows - at));
    uint64_t text = 0;
    d.groups.push_back(standard_data::standard_batch(static_cast<uint32_t>(k), n, &text));
    d.string_bytes += text;
  }
  return d;
}

// The columns of a data set a measurement uses: every column, or one.
struct ColumnSet {
  const char* label;
  int column;  // -1 for every column
};

const ColumnSet kColumnSets[] = {{"all", -1}, {"id", 0}, {"x", 1}, {"s", 2}};

uint64_t raw_bytes(const DataSet& d, int column) {
  const uint64_t fixed = 8 * d.rows;
  switch (column) {
    case 0:
    case 1: return fixed;
    case 2: return d.string_bytes;
    default: return 2 * fixed + d.string_bytes;
  }
}

CxxMorsel project(const CxxMorsel& m, int column) {
  if (column < 0) return m;
  CxxMorsel out;
  out.columns.push_back(m.columns[static_cast<size_t>(column)]);
  out.names.push_back(m.names[static_cast<size_t>(column)]);
  out.row_count = m.row_count;
  return out;
}

// ---------------------------------------------------------------------------
// Writing

struct Codec {
  const char* label;
  tovik::Codec codec;
  int32_t level;
};

const Codec kCodecs[] = {{"none", tovik::Codec::kNone, 0},
                         {"lz4", tovik::Codec::kLz4, 0},
                         {"zstd-1", tovik::Codec::kZstd, 1},
                         {"zstd-3", tovik::Codec::kZstd, 3}};

enum class Output { kWriteMorsel, kBuffer, kPathScratch, kBufferToPath, kStream };

struct OutputKind {
  const char* label;
  Output output;
};

const OutputKind kOutputs[] = {{"write_morsel", Output::kWriteMorsel},
                               {"buffer", Output::kBuffer},
                               {"path+scratch", Output::kPathScratch},
                               {"buffer>path", Output::kBufferToPath},
                               {"stream", Output::kStream}};

// A stream that takes every byte and keeps none: the writer's own cost.
class DiscardStream : public tovik::OutputStream {
 public:
  tovik::Status write(const void*, size_t len) override {
    bytes += len;
    return tovik::Status();
  }
  uint64_t bytes = 0;
};

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != 0 ? t : "/tmp";
}

std::string temp_path(const char* what) {
  return temp_dir() + "/format_bench." + std::to_string(::getpid()) + "." + what;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (w <= 0) die("cannot write " + path);
    at += static_cast<size_t>(w);
  }
  ::close(fd);
}

std::vector<uint8_t> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  std::vector<uint8_t> bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t r = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (r <= 0) die("cannot read " + path);
    at += static_cast<size_t>(r);
  }
  ::close(fd);
  return bytes;
}

tovik::WriteOptions options_for(const Codec& codec, bool accel) {
  tovik::WriteOptions o;
  o.read_acceleration = accel;
  o.codec = codec.codec;
  o.zstd_level = codec.level;
  return o;
}

// Writes the groups (projected on `column`) through one output; returns the
// bytes written (for write_morsel, the sum of its files).
uint64_t write_once(const std::vector<CxxMorsel>& groups, int column, Output output, tovik::WriteOptions options) {
  if (output == Output::kWriteMorsel) {
    uint64_t total = 0;
    for (const CxxMorsel& g : groups) {
      std::vector<uint8_t> out;
      check(tovik::write_morsel(project(g, column), options, &out), "write_morsel");
      total += out.size();
    }
    return total;
  }
  tovik::FileWriter w;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> prefix;
  DiscardStream stream;
  const std::string path = temp_path("out");
  switch (output) {
    case Output::kBuffer:
    case Output::kBufferToPath: check(w.begin(options, &buffer), "begin"); break;
    case Output::kPathScratch:
      options.scratch_path = temp_path("scratch");
      check(w.begin(options, path), "begin");
      break;
    case Output::kStream: check(w.begin(options, &stream, &prefix), "begin"); break;
    case Output::kWriteMorsel: break;
  }
  for (const CxxMorsel& g : groups) check(w.add_row_group(project(g, column)), "add_row_group");
  check(w.finish(), "finish");
  uint64_t size = 0;
  switch (output) {
    case Output::kBuffer: size = buffer.size(); break;
    case Output::kBufferToPath:
      write_file(path, buffer);
      size = buffer.size();
      break;
    case Output::kPathScratch: {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) die("cannot stat " + path);
      size = static_cast<uint64_t>(st.st_size);
    } break;
    case Output::kStream: size = prefix.size() + stream.bytes; break;
    case Output::kWriteMorsel: break;
  }
  if (output == Output::kPathScratch || output == Output::kBufferToPath) ::unlink(path.c_str());
  return size;
}

std::vector<uint8_t> write_buffer(const std::vector<CxxMorsel>& groups, int column,
                                  const tovik::WriteOptions& options) {
  tovik::FileWriter w;
  std::vector<uint8_t> out;
  check(w.begin(options, &out), "begin");
  for (const CxxMorsel& g : groups) check(w.add_row_group(project(g, column)), "add_row_group");
  check(w.finish(), "finish");
  return out;
}

// ---------------------------------------------------------------------------
// Reading

// Reads every row group of the file, every column or one, through one reader.
void read_all(const std::vector<uint8_t>& file, int column, bool bytes_may_change = settings.bytes_may_change) {
  tovik::FileReader reader;
  check(tovik::open_reader(file.data(), file.size(), &reader), "open_reader");
  tovik::ReadOptions options;
  options.bytes_may_change = bytes_may_change;
  if (column >= 0) options.columns.push_back(reader.metadata().columns[static_cast<size_t>(column)].name);
  for (uint32_t g = 0; g < reader.metadata().row_groups.size(); ++g) {
    CxxMorsel out;
    check(tovik::read_morsel(reader, g, options, &out), "read_morsel");
  }
}

// Single reads of one row group from bytes that may change and in place, in
// turn and the order swapped every pair, each timed alone (wall-clock) into
// an output of its own that is freed after the clock stops: what one call
// costs, which a run of many reads back to back averages away. Every row
// group as long as the first is read in each round.
struct PerCall {
  Timing copied;                 // seconds per call
  Timing in_place;               // seconds per call
  double pair_ratio_median = 0;  // the median over pairs of copied / in place
  size_t calls = 0;              // of each kind
};

PerCall per_call_paired(const std::vector<uint8_t>& file, int column) {
  tovik::FileReader reader;
  check(tovik::open_reader(file.data(), file.size(), &reader), "open_reader");
  tovik::ReadOptions in_place;
  if (column >= 0) in_place.columns.push_back(reader.metadata().columns[static_cast<size_t>(column)].name);
  tovik::ReadOptions copied = in_place;
  copied.bytes_may_change = true;
  std::vector<uint32_t> groups;
  const auto& row_groups = reader.metadata().row_groups;
  for (uint32_t g = 0; g < row_groups.size(); ++g) {
    if (row_groups[g].row_count == row_groups[0].row_count) groups.push_back(g);
  }
  auto one = [&](uint32_t g, const tovik::ReadOptions& options) {
    CxxMorsel out;
    const auto t0 = Clock::now();
    check(tovik::read_morsel(reader, g, options, &out), "read_morsel");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  one(groups[0], copied);  // warm-ups
  one(groups[0], in_place);
  std::vector<double> c, p, ratios;
  const int rounds = std::max(20, 4 * settings.runs);
  for (int r = 0; r < rounds; ++r) {
    for (uint32_t g : groups) {
      if (c.size() % 2 == 0) {
        c.push_back(one(g, copied));
        p.push_back(one(g, in_place));
      } else {
        p.push_back(one(g, in_place));
        c.push_back(one(g, copied));
      }
      ratios.push_back(c.back() / p.back());
    }
  }
  PerCall f;
  f.copied = summarize(c);
  f.in_place = summarize(p);
  f.pair_ratio_median = summarize(ratios).median;
  f.calls = c.size();
  return f;
}

// ---------------------------------------------------------------------------
// Child processes

// The peak resident size is reset (Linux clear_refs "5") so that the child's
// VmHWM afterwards is the peak of the measured step alone.
uint64_t proc_status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t v = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::strtoull(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return v;
}

void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, "5", 1) != 1) {
    }
    ::close(fd);
  }
}

struct ChildResult {
  double seconds = 0;
  uint64_t peak_bytes = 0;  // above the resident size before the step
  uint64_t bytes = 0;       // file size written, or decoded bytes read
};

ChildResult run_child(const std::vector<std::string>& args) {
  std::vector<std::string> all = {self_path, "--rows", std::to_string(settings.rows)};
  if (settings.bytes_may_change) all.push_back("--bytes-may-change");
  all.insert(all.end(), args.begin(), args.end());
  std::string text;
  if (!bench::run_child_process(std::move(all), &text)) die("child failed: " + args.front());
  ChildResult r;
  unsigned long long peak = 0, bytes = 0;
  if (std::sscanf(text.c_str(), "%lf %llu %llu", &r.seconds, &peak, &bytes) != 3) die("child said: " + text);
  r.peak_bytes = peak;
  r.bytes = bytes;
  return r;
}

struct ChildFigures {
  Timing time;
  uint64_t peak_bytes = 0;  // the largest over the runs
  uint64_t bytes = 0;
};

ChildFigures repeat_child(const std::vector<std::string>& args) {
  std::vector<double> t;
  ChildFigures f;
  for (int r = 0; r < settings.runs; ++r) {
    const ChildResult c = run_child(args);
    t.push_back(c.seconds);
    f.peak_bytes = std::max(f.peak_bytes, c.peak_bytes);
    f.bytes = c.bytes;
  }
  f.time = summarize(t);
  return f;
}

// A fresh process's runs and the warm runs of the same work in the same
// rounds, alternating, as repeat_paired times a figure and its baseline.
std::pair<ChildFigures, Timing> repeat_child_paired(const std::vector<std::string>& args,
                                                    const std::function<void()>& warm) {
  const int warm_calls = calls_per_run(warm);
  std::vector<double> t, w;
  ChildFigures f;
  auto child = [&] {
    const ChildResult c = run_child(args);
    t.push_back(c.seconds);
    f.peak_bytes = std::max(f.peak_bytes, c.peak_bytes);
    f.bytes = c.bytes;
  };
  auto warm_run = [&] {
    w.push_back(seconds_of([&] {
                  for (int c = 0; c < warm_calls; ++c) warm();
                }) /
                warm_calls);
  };
  for (int r = 0; r < settings.runs; ++r) {
    if (r % 2 == 0) {
      child();
      warm_run();
    } else {
      warm_run();
      child();
    }
  }
  f.time = summarize(t);
  return {f, summarize(w)};
}

void child_report(double seconds, uint64_t before_kib, uint64_t bytes) {
  const uint64_t peak = proc_status_kib("VmHWM");
  std::printf("%.9f %llu %llu\n", seconds,
              static_cast<unsigned long long>(peak > before_kib ? (peak - before_kib) * 1024 : 0),
              static_cast<unsigned long long>(bytes));
}

// --child-write OUTPUT CODEC ACCEL COLUMN: builds the data set, then writes it once.
int child_write(char** argv) {
  const int output = std::atoi(argv[0]);
  const int codec = std::atoi(argv[1]);
  const bool accel = std::atoi(argv[2]) != 0;
  const int column = std::atoi(argv[3]);
  const DataSet d = build_data(settings.rows);
  const uint64_t before = proc_status_kib("VmRSS");
  reset_peak();
  uint64_t size = 0;
  const double s = seconds_of(
      [&] { size = write_once(d.groups, column, kOutputs[output].output, options_for(kCodecs[codec], accel)); });
  child_report(s, before, size);
  return 0;
}

// --child-read PATH COLUMN ROW_GROUP: reads the file into memory, then every
// row group (ROW_GROUP -1) or one, every column (COLUMN -1) or one.
int child_read(char** argv) {
  const std::vector<uint8_t> file = read_file(argv[0]);
  const int column = std::atoi(argv[1]);
  const int row_group = std::atoi(argv[2]);
  // The process-wide identity selection every dense column shares is grown
  // once per process, not per read: it is not the read's memory.
  (void)zarnel_identity_sel(standard_data::kRowGroupRows);
  const uint64_t before = proc_status_kib("VmRSS");
  reset_peak();
  uint64_t decoded = 0;
  const double s = seconds_of([&] {
    if (row_group < 0) {
      read_all(file, column);
      return;
    }
    tovik::FileReader reader;
    check(tovik::open_reader(file.data(), file.size(), &reader), "open_reader");
    tovik::ReadOptions options;
    options.bytes_may_change = settings.bytes_may_change;
    if (column >= 0) options.columns.push_back(reader.metadata().columns[static_cast<size_t>(column)].name);
    CxxMorsel out;
    check(tovik::read_morsel(reader, static_cast<uint32_t>(row_group), options, &out), "read_morsel");
    // What the batch holds: values, string slots and arenas, validity.
    for (const CxxColumn& c : out.columns) {
      const ZarnelVector& v = c.vector;
      if (v.type == VARCHAR) {
        const auto* block = static_cast<const StringData*>(v.data);
        decoded += block->slot_count * sizeof(StringSlot) + block->arena_length;
      } else {
        decoded += uint64_t{v.data_length} * 8;
      }
    }
  });
  child_report(s, before, decoded);
  return 0;
}

// ---------------------------------------------------------------------------
// Baselines over the no-codec file's own data sections

struct Sections {
  std::vector<std::pair<const uint8_t*, size_t>> spans;
  uint64_t bytes = 0;
};

Sections data_sections(const tovik::FileReader& reader, int column) {
  Sections s;
  const tovik::v3::ReaderState& state = *reader_impl(reader)->v3_state;
  std::vector<uint32_t> nodes;
  for (size_t c = 0; c < state.top_level.size(); ++c) {
    if (column >= 0 && static_cast<int>(c) != column) continue;
    tovik::v3::collect_node_ordinals(state, state.top_level[c], &nodes);
  }
  for (uint32_t n : nodes) {
    const tovik::v3::ColumnNode& node = state.nodes[n];
    for (const tovik::ChunkRecord& chunk : node.chunks) {
      for (uint32_t i = chunk.required_first; i < chunk.required_first + chunk.required_count; ++i) {
        const tovik::SectionEntry& e = node.sections[i];
        if (e.stored == 0) continue;
        s.spans.emplace_back(reader_impl(reader)->bytes + e.offset, static_cast<size_t>(e.stored));
        s.bytes += e.stored;
      }
    }
  }
  return s;
}

struct Baselines {
  Timing memcpy_time, xxh3, lz4_c, lz4_d, zstd1_c, zstd1_d, zstd3_c, zstd3_d;
  // The copy, the compressions and the decompressions again, for timing in
  // turn with a write or a read; they hold the buffers they work on.
  std::function<void()> copy, lz4_compress, zstd1_compress, zstd3_compress, lz4_decompress, zstd1_decompress,
      zstd3_decompress;
};

Baselines measure_baselines(const Sections& sections, uint64_t raw) {
  Baselines b;
  auto buffers = std::make_shared<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>(raw, raw);
  std::vector<uint8_t>& plain = buffers->first;
  {
    size_t at = 0;
    for (const auto& [p, n] : sections.spans) {
      const size_t k = std::min(n, plain.size() - at);
      std::memcpy(plain.data() + at, p, k);
      at += k;
    }
  }
  b.copy = [buffers] {
    std::memcpy(buffers->second.data(), buffers->first.data(), buffers->first.size());
    keep(buffers->second.data());
  };
  b.memcpy_time = repeat(b.copy);
  b.xxh3 = repeat([&] {
    volatile uint64_t h = XXH3_64bits(plain.data(), plain.size());
    (void)h;
  });
  // One compressed copy of the sections per codec, kept for the later runs.
  struct Packed {
    std::vector<std::vector<uint8_t>> packed, unpacked;
    std::vector<size_t> sizes;
  };
  auto lz4_kept = std::make_shared<Packed>();
  auto zstd1_kept = std::make_shared<Packed>();
  auto zstd3_kept = std::make_shared<Packed>();
  std::vector<std::vector<uint8_t>> packed(sections.spans.size());
  std::vector<std::vector<uint8_t>> unpacked(sections.spans.size());
  for (size_t i = 0; i < sections.spans.size(); ++i) {
    // LZ4's bound passes zstd's on incompressible bytes: short of it,
    // LZ4_compress_default gives up and its decompression times nothing.
    const size_t n = sections.spans[i].second;
    packed[i].resize(
        std::max<size_t>(ZSTD_compressBound(n), static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)))));
    unpacked[i].resize(sections.spans[i].second);
  }
  std::vector<size_t> sizes(sections.spans.size());
  auto zstd = [&](int level, Timing* c, Timing* d, const std::shared_ptr<Packed>& kept, std::function<void()>* pack,
                  std::function<void()>* again) {
    std::shared_ptr<ZSTD_CCtx> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    *c = repeat([&] {
      for (size_t i = 0; i < sections.spans.size(); ++i)
        sizes[i] = ZSTD_compressCCtx(cctx.get(), packed[i].data(), packed[i].size(), sections.spans[i].first,
                                     sections.spans[i].second, level);
    });
    *kept = Packed{packed, unpacked, sizes};
    // Compresses into a scratch copy of its own, so that the kept one stays.
    auto scratch = std::make_shared<std::vector<std::vector<uint8_t>>>(packed);
    *pack = [spans = sections.spans, scratch, cctx, level] {
      for (size_t i = 0; i < spans.size(); ++i)
        keep_size(ZSTD_compressCCtx(cctx.get(), (*scratch)[i].data(), (*scratch)[i].size(), spans[i].first,
                                    spans[i].second, level));
    };
    std::shared_ptr<ZSTD_DCtx> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    *again = [kept, dctx] {
      for (size_t i = 0; i < kept->packed.size(); ++i)
        ZSTD_decompressDCtx(dctx.get(), kept->unpacked[i].data(), kept->unpacked[i].size(), kept->packed[i].data(),
                            kept->sizes[i]);
      keep(kept->unpacked.data());
    };
    *d = repeat(*again);
  };
  zstd(1, &b.zstd1_c, &b.zstd1_d, zstd1_kept, &b.zstd1_compress, &b.zstd1_decompress);
  zstd(3, &b.zstd3_c, &b.zstd3_d, zstd3_kept, &b.zstd3_compress, &b.zstd3_decompress);
  b.lz4_c = repeat([&] {
    for (size_t i = 0; i < sections.spans.size(); ++i)
      sizes[i] = static_cast<size_t>(LZ4_compress_default(
          reinterpret_cast<const char*>(sections.spans[i].first), reinterpret_cast<char*>(packed[i].data()),
          static_cast<int>(sections.spans[i].second), static_cast<int>(packed[i].size())));
  });
  *lz4_kept = Packed{packed, unpacked, sizes};
  auto lz4_scratch = std::make_shared<std::vector<std::vector<uint8_t>>>(packed);
  b.lz4_compress = [spans = sections.spans, lz4_scratch] {
    for (size_t i = 0; i < spans.size(); ++i)
      keep_size(static_cast<size_t>(LZ4_compress_default(
          reinterpret_cast<const char*>(spans[i].first), reinterpret_cast<char*>((*lz4_scratch)[i].data()),
          static_cast<int>(spans[i].second), static_cast<int>((*lz4_scratch)[i].size()))));
  };
  b.lz4_decompress = [lz4_kept] {
    for (size_t i = 0; i < lz4_kept->packed.size(); ++i)
      LZ4_decompress_safe(reinterpret_cast<const char*>(lz4_kept->packed[i].data()),
                          reinterpret_cast<char*>(lz4_kept->unpacked[i].data()), static_cast<int>(lz4_kept->sizes[i]),
                          static_cast<int>(lz4_kept->unpacked[i].size()));
    keep(lz4_kept->unpacked.data());
  };
  b.lz4_d = repeat(b.lz4_decompress);
  return b;
}

const std::function<void()>& compress_body(const Baselines& b, int codec) {
  switch (codec) {
    case 1: return b.lz4_compress;
    case 2: return b.zstd1_compress;
    case 3: return b.zstd3_compress;
    default: return b.copy;
  }
}

const std::function<void()>& decompress_body(const Baselines& b, int codec) {
  switch (codec) {
    case 1: return b.lz4_decompress;
    case 2: return b.zstd1_decompress;
    case 3: return b.zstd3_decompress;
    default: return b.copy;
  }
}

const char* compress_baseline_name(int codec) {
  static const char* names[] = {"memcpy", "LZ4_compress", "ZSTD_compress-1", "ZSTD_compress-3"};
  return names[codec];
}

const char* decompress_baseline_name(int codec) {
  static const char* names[] = {"memcpy", "LZ4_decompress", "ZSTD_decompress", "ZSTD_decompress"};
  return names[codec];
}

// ---------------------------------------------------------------------------
// Printing

// A rate in MB/s that keeps to its 10-character column whatever its size.
std::string rate_text(double mb_per_s) {
  char text[32];
  std::snprintf(text, sizeof text, mb_per_s < 1e7 ? "%.1f" : "%.3e", mb_per_s);
  return text;
}

// The figure's speed over the baseline's, with two decimals (one from 10x,
// none from 100x); under 0.01x the two are too far apart to compare.
std::string ratio_text(double r) {
  if (r < 0.005) return "<0.01x";
  char text[32];
  std::snprintf(text, sizeof text, r >= 99.95 ? "%.0fx" : r >= 9.995 ? "%.1fx" : "%.2fx", r);
  return text;
}

void header(const char* title) {
  std::printf("\n== %s\n", title);
  std::printf("%-34s %-6s %-5s %10s %10s %9s  %-16s %10s\n", "measurement", "codec", "accel", "best MB/s", "med MB/s",
              "x base", "base", "size MB");
}

void row(const std::string& what, const char* codec, const char* accel, uint64_t raw, const Timing& t,
         const Timing& base, const char* base_name, double size_mb) {
  const double ratio = t.best > 0 ? base.best / t.best : 0;
  char size[32] = "";
  if (size_mb > 0) std::snprintf(size, sizeof size, "%10.2f", size_mb);
  std::printf("%-34s %-6s %-5s %10s %10s %9s  %-16s %10s\n", what.c_str(), codec, accel,
              rate_text(mbps(raw, t.best)).c_str(), rate_text(mbps(raw, t.median)).c_str(), ratio_text(ratio).c_str(),
              base_name, size);
  std::fflush(stdout);
}

void baseline_row(const char* name, const char* accel, uint64_t raw, const Timing& t) {
  std::printf("%-34s %-6s %-5s %10s %10s %9s  %-16s\n", name, "", accel, rate_text(mbps(raw, t.best)).c_str(),
              rate_text(mbps(raw, t.median)).c_str(), "baseline", "");
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// What reading from copies costs over reading in place: in the loop of the
// table (runs of whole-file reads, each run at least kMinRunSeconds, the two
// kinds alternating run for run) and per call.
// Both lines below the rows give the time of a read of bytes that may change
// over the time of the same read in place.
void copies_rows(const std::vector<uint8_t>& file, int column, const char* codec, const char* posture, uint64_t raw) {
  const auto [copied, in_place] =
      repeat_paired([&] { read_all(file, column, true); }, [&] { read_all(file, column, false); });
  row("read warm, bytes may change", codec, posture, raw, copied, in_place, "read in place", 0);
  row("read warm, in place (its pair)", codec, posture, raw, in_place, in_place, "", 0);
  std::printf("%-34s %.3fx best, %.3fx median\n", "  time over in place, loop", copied.best / in_place.best,
              copied.median / in_place.median);
  const PerCall call = per_call_paired(file, column);
  std::printf(
      "%-34s %.3fx best, %.3fx median, %.3fx median of pairs (%zu calls of each: %.3f / %.3f ms,\n"
      "%-34s in place %.3f / %.3f ms)\n",
      "  time over in place, per call", call.copied.best / call.in_place.best,
      call.copied.median / call.in_place.median, call.pair_ratio_median, call.calls, call.copied.best * 1e3,
      call.copied.median * 1e3, "", call.in_place.best * 1e3, call.in_place.median * 1e3);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The table

void run_table() {
  std::printf("format_bench: %llu rows in row groups of %u, %d runs, one thread\n",
              static_cast<unsigned long long>(settings.rows), standard_data::kRowGroupRows, settings.runs);
  std::printf(
      "MB/s of raw data (10^6 bytes: 8 per id and x row, the string bytes of s), wall-clock, best and\n"
      "median of the runs; a run of a short step repeats it to last %.0f ms. 'x base' is the figure's best\n"
      "speed over the best of the baseline named beside it: memcpy, XXH3, a codec over the no-codec\n"
      "file's data sections of the same posture (acceleration off or on), or the warm figure for a\n"
      "fresh process. Every figure's baseline is timed in turn with it, run for run and the order\n"
      "swapped each round, so that both see the machine of the same minutes (the baseline rows are\n"
      "their first measure only). The file is in memory; every read opens one FileReader and reads\n"
      "every row group of it.\n",
      kMinRunSeconds * 1e3);
  const DataSet data = build_data(settings.rows);
  const uint64_t raw_all = raw_bytes(data, -1);
  std::printf("raw data: %.1f MB (id %.1f, x %.1f, s %.1f)\n", mb(raw_all), mb(raw_bytes(data, 0)),
              mb(raw_bytes(data, 1)), mb(raw_bytes(data, 2)));

  // The whole data set in every codec and posture: what the reads read, and
  // (no codec, no acceleration) the sections the baselines run over.
  std::vector<std::vector<uint8_t>> files[2];
  for (int accel = 0; accel < 2; ++accel) {
    for (int c = 0; c < 4; ++c)
      files[accel].push_back(write_buffer(data.groups, -1, options_for(kCodecs[c], accel != 0)));
  }
  if (settings.copies_only) {
    for (const ColumnSet& cs : kColumnSets) {
      header((std::string("columns: ") + cs.label + " — reads of bytes that may change against the same reads in place")
                 .c_str());
      for (int accel = 0; accel < 2; ++accel) {
        for (int c = 0; c < 4; ++c) {
          if (settings.codec >= 0 && c != settings.codec) continue;
          copies_rows(files[accel][static_cast<size_t>(c)], cs.column, kCodecs[c].label, accel ? "on" : "off",
                      raw_bytes(data, cs.column));
        }
      }
    }
    return;
  }
  // Each posture lays its sections out its own way (acceleration packs and
  // encodes more), so each is set beside the codecs over its own sections.
  tovik::FileReader plain_readers[2];
  for (int accel = 0; accel < 2; ++accel) {
    check(tovik::open_reader(files[accel][0].data(), files[accel][0].size(), &plain_readers[accel]), "open_reader");
  }

  for (const ColumnSet& cs : kColumnSets) {
    const uint64_t raw = raw_bytes(data, cs.column);
    const Baselines bases[2] = {measure_baselines(data_sections(plain_readers[0], cs.column), raw),
                                measure_baselines(data_sections(plain_readers[1], cs.column), raw)};

    std::string title = std::string("columns: ") + cs.label +
                        " — baselines over the no-codec file's data sections of each posture (first measure)";
    header(title.c_str());
    for (int accel = 0; accel < 2; ++accel) {
      const Baselines& base = bases[accel];
      const char* posture = accel ? "on" : "off";
      baseline_row("memcpy", posture, raw, base.memcpy_time);
      baseline_row("XXH3-64", posture, raw, base.xxh3);
      baseline_row("LZ4_compress_default", posture, raw, base.lz4_c);
      baseline_row("LZ4_decompress_safe", posture, raw, base.lz4_d);
      baseline_row("ZSTD_compress level 1", posture, raw, base.zstd1_c);
      baseline_row("ZSTD_decompress (level 1)", posture, raw, base.zstd1_d);
      baseline_row("ZSTD_compress level 3", posture, raw, base.zstd3_c);
      baseline_row("ZSTD_decompress (level 3)", posture, raw, base.zstd3_d);
    }

    // Every output for the whole data set; the buffer alone for one column
    // written alone.
    for (int accel = 0; accel < 2 && !settings.reads_only; ++accel) {
      for (int c = 0; c < 4; ++c) {
        if (settings.codec >= 0 && c != settings.codec) continue;
        for (int o = 0; o < 5; ++o) {
          if (cs.column >= 0 && kOutputs[o].output != Output::kBuffer) continue;
          uint64_t size = 0;
          const auto [t, paired] = repeat_paired(
              [&] {
                size = write_once(data.groups, cs.column, kOutputs[o].output, options_for(kCodecs[c], accel != 0));
              },
              compress_body(bases[accel], c));
          row(std::string("write ") + kOutputs[o].label, kCodecs[c].label, accel ? "on" : "off", raw, t, paired,
              compress_baseline_name(c), mb(size));
        }
      }
    }
    // Reads of these columns out of the whole file.
    for (int accel = 0; accel < 2; ++accel) {
      for (int c = 0; c < 4; ++c) {
        if (settings.codec >= 0 && c != settings.codec) continue;
        const std::vector<uint8_t>& file = files[accel][static_cast<size_t>(c)];
        const auto [warm, paired] = repeat_paired([&] { read_all(file, cs.column); }, decompress_body(bases[accel], c));
        // A one-column read takes only that column's sections out of the
        // whole file, so the whole file's size would say nothing of it.
        row("read warm", kCodecs[c].label, accel ? "on" : "off", raw, warm, paired, decompress_baseline_name(c),
            cs.column >= 0 ? 0 : mb(file.size()));
        if (settings.bytes_may_change) copies_rows(file, cs.column, kCodecs[c].label, accel ? "on" : "off", raw);
        if (accel != 0) continue;
        const std::string path = temp_path("read");
        write_file(path, file);
        const auto [fresh, warm_again] = repeat_child_paired({"--child-read", path, std::to_string(cs.column), "-1"},
                                                             [&] { read_all(file, cs.column); });
        ::unlink(path.c_str());
        row("read fresh process", kCodecs[c].label, "off", raw, fresh.time, warm_again, "warm read", 0);
      }
    }
  }

  if (settings.reads_only) return;

  // Fresh-process writes of the whole data set, with their peak memory.
  header("fresh process: writing every column (peak = resident growth of the child)");
  for (int c : {0, 2}) {
    for (int o = 0; o < 5; ++o) {
      const auto [f, warm] =
          repeat_child_paired({"--child-write", std::to_string(o), std::to_string(c), "0", "-1"},
                              [&] { write_once(data.groups, -1, kOutputs[o].output, options_for(kCodecs[c], false)); });
      row(std::string("write ") + kOutputs[o].label + " fresh", kCodecs[c].label, "off", raw_all, f.time, warm,
          "warm write", mb(f.bytes));
      std::printf("%-34s peak %.1f MB = %.2f x the file\n", "", mb(f.peak_bytes),
                  f.bytes ? static_cast<double>(f.peak_bytes) / static_cast<double>(f.bytes) : 0.0);
    }
  }

  // Peak memory of reading one row group, against its decoded size.
  header(
      "fresh process: reading row group 0 (peak = resident growth of the child, shared identity selection excluded)");
  for (const ColumnSet& cs : kColumnSets) {
    for (int c : {0, 2}) {
      const std::string path = temp_path("one");
      write_file(path, files[0][static_cast<size_t>(c)]);
      const ChildFigures f = repeat_child({"--child-read", path, std::to_string(cs.column), "0"});
      ::unlink(path.c_str());
      std::printf("%-34s %-6s peak %8.1f MB, decoded %8.1f MB: %.2f x\n",
                  (std::string("read one row group, ") + cs.label).c_str(), kCodecs[c].label, mb(f.peak_bytes),
                  mb(f.bytes), f.bytes ? static_cast<double>(f.peak_bytes) / static_cast<double>(f.bytes) : 0.0);
    }
  }

  // Cost growth.
  std::printf("\n== cost growth (ns per row, buffer output, accel off)\n");
  std::printf("%-12s %-6s %12s %12s %12s %12s\n", "rows", "codec", "write warm", "write fresh", "read warm",
              "read fresh");
  for (uint64_t rows : {settings.rows / 10, settings.rows * 4 / 10, settings.rows}) {
    if (rows == 0) continue;
    const DataSet d = rows == settings.rows ? DataSet{} : build_data(rows);
    const DataSet& use = rows == settings.rows ? data : d;
    for (int c : {0, 2}) {
      const tovik::WriteOptions options = options_for(kCodecs[c], false);
      const Timing warm = repeat([&] { write_once(use.groups, -1, Output::kBuffer, options); });
      const Settings saved = settings;
      settings.rows = rows;
      const ChildFigures fresh = repeat_child({"--child-write", "1", std::to_string(c), "0", "-1"});
      const std::vector<uint8_t> file = write_buffer(use.groups, -1, options);
      const Timing read_warm = repeat([&] { read_all(file, -1); });
      const std::string path = temp_path("growth");
      write_file(path, file);
      const ChildFigures read_fresh = repeat_child({"--child-read", path, "-1", "-1"});
      ::unlink(path.c_str());
      settings = saved;
      const double n = static_cast<double>(rows);
      std::printf("%-12llu %-6s %12.1f %12.1f %12.1f %12.1f\n", static_cast<unsigned long long>(rows), kCodecs[c].label,
                  warm.best * 1e9 / n, fresh.time.best * 1e9 / n, read_warm.best * 1e9 / n,
                  read_fresh.time.best * 1e9 / n);
      std::fflush(stdout);
    }
  }

  // One column against 100 columns, the same number of values.
  std::printf("\n== 1 column against 100 columns (FLOAT64, one row group, no codec, ns per value)\n");
  {
    const uint32_t values = static_cast<uint32_t>(std::min<uint64_t>(settings.rows, 10000000));
    for (uint32_t columns : {1u, 100u}) {
      const uint32_t rows = values / columns;
      const CxxMorsel source = standard_data::standard_batch(0, rows);
      CxxMorsel m;
      for (uint32_t j = 0; j < columns; ++j) {
        m.columns.push_back(source.columns[1]);
        m.names.push_back("x" + std::to_string(j));
      }
      m.row_count = rows;
      const tovik::WriteOptions options = options_for(kCodecs[0], false);
      std::vector<uint8_t> file;
      const Timing w = repeat([&] { file = write_buffer({m}, -1, options); });
      const Timing r = repeat([&] { read_all(file, -1); });
      const double n = static_cast<double>(uint64_t{rows} * columns);
      std::printf("%4u columns x %9u rows: write %6.2f, read %6.2f\n", columns, rows, w.best * 1e9 / n,
                  r.best * 1e9 / n);
    }
  }

  // A file of 1,000 row groups: one reader against the one-shot read.
  const uint32_t small_group =
      static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(settings.rows, 1000000) / 1000));
  std::printf("\n== a file of 1,000 row groups of %u rows (3 columns, no codec)\n", small_group);
  {
    const DataSet d = build_data(uint64_t{small_group} * 1000, small_group);
    const std::vector<uint8_t> file = write_buffer(d.groups, -1, options_for(kCodecs[0], false));
    const Timing open = repeat([&] {
      tovik::FileReader reader;
      check(tovik::open_reader(file.data(), file.size(), &reader), "open_reader");
    });
    const Timing through_reader = repeat([&] { read_all(file, -1); });
    const Timing one_shot = repeat([&] {
      for (uint32_t g = 0; g < 1000; ++g) {
        CxxMorsel out;
        check(tovik::read_morsel(file.data(), file.size(), g, tovik::ReadOptions{}, &out), "read_morsel");
      }
    });
    std::printf("open_reader %.2f ms; read all through one FileReader %.2f ms; one-shot read_morsel x1000 %.2f ms\n",
                open.best * 1e3, through_reader.best * 1e3, one_shot.best * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  self_path = "/proc/self/exe";
  {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self_path.assign(buf, static_cast<size_t>(n));
  }
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      settings.rows = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      settings.runs = std::max(5, std::atoi(argv[++i]));
    } else if (a == "--reads") {
      settings.reads_only = true;
    } else if (a == "--bytes-may-change") {
      settings.bytes_may_change = true;
    } else if (a == "--copies") {
      settings.bytes_may_change = true;
      settings.copies_only = true;
    } else if (a == "--codec" && i + 1 < argc) {
      const std::string label = argv[++i];
      settings.codec = -1;
      for (int c = 0; c < 4; ++c) {
        if (label == kCodecs[c].label) settings.codec = c;
      }
      if (settings.codec < 0) die("--codec takes none, lz4, zstd-1 or zstd-3");
    } else if (a == "--child-write" && i + 4 < argc) {
      return child_write(argv + i + 1);
    } else if (a == "--child-read" && i + 3 < argc) {
      return child_read(argv + i + 1);
    } else {
      std::fprintf(stderr,
                   "usage: format_bench [--rows N] [--runs K] [--reads] [--bytes-may-change] [--copies] [--codec C]\n");
      return 2;
    }
  }
  if (settings.rows == 0) die("--rows must be at least 1");
  run_table();
  return 0;
}
