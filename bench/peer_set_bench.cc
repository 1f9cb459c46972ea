// The format library on the data set the peers write and read (the Node
// script bench/peers/peers_bench.cjs), so that bench/report.py can set the
// two side by side: 10 M rows (TOVIK_PEER_ROWS to change), `id` INT64
// sequential, `x` FLOAT64 in [0, 1), `s` VARCHAR from 1,000 words of 5 to 15
// letters, row groups of 1 M rows, drawn from the same LCG as the Node
// script's and bench/standard_data_bench.cc's.
//
//   BM_PeerSetWrite   every row group through one FileWriter, to a file
//                     (output:1, as the peers write) or into a byte vector
//                     (output:0), ending with the file complete
//   BM_PeerSetRead    the file mapped into memory, a FileReader opened on
//                     its bytes, and every row group read with all its columns
//
// Bytes per second count the raw data as the peers' figures do: 8 bytes per
// `id` and `x` row and the string bytes of `s`, over CPU seconds (the real
// time is in the output too; raw_bytes gives the wall-clock rate). The
// counter file_bytes is the file's size. Each configuration runs once untimed before its first
// repetition, so that every timed run is warm.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/standard_data.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"
#include "zarnel/tables.h"

namespace {

using standard_data::dense_column;
using standard_data::Lcg;
using standard_data::string_column;

constexpr uint64_t kGroupRows = 1'000'000;

uint64_t total_rows() {
  const char* env = std::getenv("TOVIK_PEER_ROWS");
  const uint64_t rows = env != nullptr ? std::strtoull(env, nullptr, 10) : 0;
  return rows > 0 ? rows : 10 * kGroupRows;
}

// The row groups: the generator restarts for each, so `x` and `s` are the
// same in every whole row group and only `id` differs.
struct DataSet {
  std::vector<CxxMorsel> groups;
  uint64_t raw_bytes = 0;
};

const DataSet& data_set() {
  static const DataSet d = [] {
    DataSet out;
    const uint64_t rows = total_rows();
    Lcg lcg;
    std::vector<std::string> words(1000);
    for (std::string& w : words) {
      w.resize(5 + lcg.next() % 11);
      for (char& c : w) c = static_cast<char>('a' + lcg.next() % 26);
    }
    const uint64_t first = rows < kGroupRows ? rows : kGroupRows;
    std::vector<double> xs(first);
    std::vector<const std::string*> ss(first);
    for (uint64_t i = 0; i < first; ++i) {
      xs[i] = static_cast<double>(lcg.next()) / 9007199254740992.0;
      ss[i] = &words[lcg.next() % words.size()];
    }
    CxxColumn whole_x, whole_s;
    for (uint64_t start = 0; start < rows; start += kGroupRows) {
      const uint64_t n = rows - start < kGroupRows ? rows - start : kGroupRows;
      std::vector<int64_t> ids(n);
      for (uint64_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(start + i);
      CxxMorsel m;
      m.names = {"id", "x", "s"};
      m.columns.push_back(dense_column(INT64, ids.data(), n * 8, static_cast<uint32_t>(n)));
      if (n == first && whole_x.owner) {
        m.columns.push_back(whole_x);
        m.columns.push_back(whole_s);
      } else {
        m.columns.push_back(dense_column(FLOAT64, xs.data(), n * 8, static_cast<uint32_t>(n)));
        m.columns.push_back(string_column({ss.begin(), ss.begin() + static_cast<std::ptrdiff_t>(n)}));
        if (n == first) {
          whole_x = m.columns[1];
          whole_s = m.columns[2];
        }
      }
      m.row_count = static_cast<uint32_t>(n);
      for (uint64_t i = 0; i < n; ++i) out.raw_bytes += 16 + ss[i]->size();
      out.groups.push_back(std::move(m));
    }
    return out;
  }();
  return d;
}

tovik::WriteOptions options_for(int64_t accel, int64_t codec) {
  tovik::WriteOptions o;
  o.read_acceleration = accel != 0;
  o.codec = codec != 0 ? tovik::Codec::kZstd : tovik::Codec::kNone;
  o.zstd_level = codec != 0 ? 1 : 0;
  return o;
}

std::string scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp ? tmp : "/tmp");
}

std::string file_name(int64_t accel, int64_t codec) {
  return scratch_dir() + "/tovik-peer-set-" + std::to_string(::getpid()) + "-" + std::to_string(accel) +
         std::to_string(codec) + ".tovik";
}

tovik::Status write_file(const tovik::WriteOptions& base, bool to_path, const std::string& path,
                         std::vector<uint8_t>* buffer) {
  tovik::WriteOptions options = base;
  tovik::FileWriter w;
  tovik::Status s;
  if (to_path) {
    options.scratch_path = path + ".scratch";
    s = w.begin(options, path);
  } else {
    s = w.begin(options, buffer);
  }
  for (const CxxMorsel& g : data_set().groups)
    if (s.ok()) s = w.add_row_group(g);
  if (s.ok()) s = w.finish();
  return s;
}

bool first_run(int64_t a, int64_t b, int64_t c, int64_t d) {
  static std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, bool> seen;
  return !std::exchange(seen[{a, b, c, d}], true);
}

// Minor page faults this process has taken so far: a run that takes its
// memory fresh from the system pays one per page it touches.
int64_t minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void finish(benchmark::State& state, uint64_t file_bytes, int64_t faults) {
  state.counters["minor_faults"] =
      static_cast<double>(faults) / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_set().raw_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total_rows()));
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  state.counters["raw_bytes"] = static_cast<double>(data_set().raw_bytes);
}

// accel in arg 0, codec (0 none, 1 zstd level 1) in arg 1, output in arg 2
// (0 a byte vector, 1 a file).
void BM_PeerSetWrite(benchmark::State& state) {
  const tovik::WriteOptions options = options_for(state.range(0), state.range(1));
  const bool to_path = state.range(2) != 0;
  const std::string path = file_name(state.range(0), state.range(1)) + (to_path ? "" : ".unused");
  data_set();
  std::vector<uint8_t> buffer;
  if (first_run(0, state.range(0), state.range(1), state.range(2))) {
    const tovik::Status s = write_file(options, to_path, path, &buffer);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
  }
  uint64_t size = 0;
  const int64_t faults_before = minor_faults();
  for (auto _ : state) {
    const tovik::Status s = write_file(options, to_path, path, &buffer);
    if (!s.ok()) {
      state.SkipWithError(s.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  const int64_t faults = minor_faults() - faults_before;
  if (to_path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    size = static_cast<uint64_t>(f.tellg());
    std::remove(path.c_str());
  } else {
    size = buffer.size();
  }
  finish(state, size, faults);
}

// The file mapped read-only and its pages populated in one call, as a reader
// of a local file would take it: the bytes are the page cache's own, with
// no copy and no fault per page.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

tovik::Status read_all(const std::string& path) {
  const MappedFile file(path);
  if (file.data() == nullptr) return tovik::io_status("cannot map", path);
  tovik::FileReader reader;
  tovik::Status s = tovik::open_reader(file.data(), file.size(), &reader);
  for (uint32_t g = 0; s.ok() && g < reader.metadata().row_groups.size(); ++g) {
    CxxMorsel out;
    s = tovik::read_morsel(reader, g, tovik::ReadOptions{}, &out);
    benchmark::DoNotOptimize(out.columns.data());
  }
  return s;
}

// The files read: each written once, when first asked for, and removed when
// the process ends.
struct ReadFiles {
  std::map<std::pair<int64_t, int64_t>, std::string> paths;
  ~ReadFiles() {
    for (const auto& [key, path] : paths) std::remove(path.c_str());
  }
};

tovik::Status file_to_read(int64_t accel, int64_t codec, std::string* path) {
  static ReadFiles files;
  auto it = files.paths.find({accel, codec});
  if (it != files.paths.end()) {
    *path = it->second;
    return tovik::Status{};
  }
  *path = file_name(accel, codec) + ".read";
  std::vector<uint8_t> unused;
  tovik::Status s = write_file(options_for(accel, codec), true, *path, &unused);
  if (s.ok()) s = read_all(*path);  // the untimed warm run
  if (s.ok()) files.paths[{accel, codec}] = *path;
  return s;
}

// accel in arg 0, codec in arg 1.
void BM_PeerSetRead(benchmark::State& state) {
  std::string path;
  tovik::Status s = file_to_read(state.range(0), state.range(1), &path);
  if (!s.ok()) state.SkipWithError(s.message.c_str());
  const int64_t faults_before = minor_faults();
  for (auto _ : state) {
    if (!s.ok()) break;
    s = read_all(path);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
  }
  const int64_t faults = minor_faults() - faults_before;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  finish(state, s.ok() ? static_cast<uint64_t>(f.tellg()) : 0, faults);
}

BENCHMARK(BM_PeerSetWrite)
    ->ArgNames({"accel", "codec", "output"})
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSetRead)
    ->ArgNames({"accel", "codec"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
