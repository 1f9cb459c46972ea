// What the memory kept between calls (zarnel/kept_memory.h) holds after one
// write_morsel of the standard data set (bench/standard_data.h: `id` INT64
// sequential, `x` FLOAT64 random, `s` VARCHAR drawn from 1,000 words of 5 to
// 15 letters) in a fresh process, for each codec and posture: the figures
// the README quotes.
//
//   kept_memory_bench [--rows N]
//
// N rows (default 1,000,000) in one row group. Each line comes from a child
// (this program run again) that builds the batch, reads what is kept, writes
// the batch once into a vector and reads what is kept again. The figures
// depend on the data, the options and the C library's allocator; what the
// libraries promise is the bound, zarnel::kKeptBytes (64 MiB).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/child_process.h"
#include "bench/standard_data.h"
#include "tovik/writer.h"
#include "zarnel/kept_memory.h"

namespace {

struct Posture {
  const char* codec_label;
  tovik::Codec codec;
  int32_t zstd_level;
  bool read_acceleration;
};

constexpr Posture kPostures[] = {
    {"none", tovik::Codec::kNone, 0, false},
    {"zstd-3", tovik::Codec::kZstd, 3, false},
    {"none", tovik::Codec::kNone, 0, true},
    {"zstd-3", tovik::Codec::kZstd, 3, true},
};

constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kept_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// The child: prints "<kept bytes before> <kept bytes after> <kept blocks
// after> <file bytes>".
int child(uint32_t rows, size_t posture) {
  const Posture& p = kPostures[posture];
  const CxxMorsel batch = standard_data::standard_batch(0, rows);
  const uint64_t before = zarnel::kept_bytes();
  tovik::WriteOptions options;
  options.codec = p.codec;
  options.zstd_level = p.zstd_level;
  options.read_acceleration = p.read_acceleration;
  std::vector<uint8_t> file;
  const tovik::Status st = tovik::write_morsel(batch, options, &file);
  if (!st.ok()) die("write_morsel: " + st.message);
  std::printf("%llu %llu %zu %zu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(zarnel::kept_bytes()), zarnel::kept_blocks(), file.size());
  return 0;
}

std::string run_child(const std::string& self, uint32_t rows, size_t posture) {
  std::string text;
  if (!bench::run_child_process({self, "--rows", std::to_string(rows), "--child", std::to_string(posture)}, &text)) {
    die("a child failed");
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rows = standard_data::kRowGroupRows;
  long posture = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--child" && i + 1 < argc) {
      posture = std::strtol(argv[++i], nullptr, 10);
    } else {
      die("usage: kept_memory_bench [--rows N]");
    }
  }
  if (rows == 0) die("--rows must be at least 1");
  if (posture >= 0) {
    if (static_cast<size_t>(posture) >= std::size(kPostures)) die("no such posture");
    return child(rows, static_cast<size_t>(posture));
  }
  std::string self = "/proc/self/exe";
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));

  std::printf(
      "Memory kept after one write_morsel in a fresh process: the standard data set, %u rows in one row\n"
      "group (id INT64 sequential, x FLOAT64 random, s VARCHAR of 1,000 words of 5 to 15 letters).\n"
      "The figures depend on the data and the options; the bound is %.0f MiB in at most %zu blocks.\n",
      rows, static_cast<double>(zarnel::kKeptBytes) / kMiB, zarnel::kKeptSlots);
  std::printf("%-8s %-18s %12s %12s %8s %10s\n", "codec", "read_acceleration", "kept before", "kept after", "blocks",
              "file MiB");
  for (size_t i = 0; i < std::size(kPostures); ++i) {
    const std::string text = run_child(self, rows, i);
    unsigned long long before = 0, after = 0, file = 0;
    size_t blocks = 0;
    if (std::sscanf(text.c_str(), "%llu %llu %zu %llu", &before, &after, &blocks, &file) != 4)
      die("a child said: " + text);
    std::printf("%-8s %-18s %8.1f MiB %8.1f MiB %8zu %10.1f\n", kPostures[i].codec_label,
                kPostures[i].read_acceleration ? "on" : "off", static_cast<double>(before) / kMiB,
                static_cast<double>(after) / kMiB, blocks, static_cast<double>(file) / kMiB);
  }
  return 0;
}
