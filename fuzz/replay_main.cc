// Replays the committed inputs of every fuzz target, or of the targets named
// on the command line: each file of fuzz/corpus/<target>/ and
// fuzz/regressions/<target>/ once, under the sanitizers of the build.
//
// Every single allocation above 64 times the input's size plus 64 MiB is
// refused, through the traced allocator's seam and through operator new;
// a refusal fails the input unless the library answered some call with code
// 11 (out of memory). Each input runs twice, and the second run must leave
// as many traced blocks live as the first (the first may make the tables
// that live for the process).
//
//   fuzz_replay [--dir DIR] [target...]
//
// DIR (default: the source tree's fuzz/) holds corpus/ and regressions/.
// A path to a file instead of a target name replays that one file through
// every target.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tests/support/replaced_new.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"

namespace {

// The bound applied to operator new; 0 while no input is running.
size_t g_new_bound = 0;
int64_t g_new_refused = 0;

}  // namespace

void* replaced_operator_new(size_t size) {
  if (g_new_bound != 0 && size > g_new_bound) {
    ++g_new_refused;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace {

namespace fs = std::filesystem;
namespace at = zarnel::alloc_testing;

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One input through one target; false (with a message) on a failure the
// sanitizers do not report themselves.
bool replay(const tovik::fuzz::Target& target, const fs::path& path) {
  std::vector<uint8_t> bytes = read_bytes(path);
  bytes.shrink_to_fit();
  try {
    target.body(bytes.data(), bytes.size());
  } catch (const std::exception&) {
  }
  const int64_t blocks = at::live_blocks();
  tovik::fuzz::reset_answers();
  const uint64_t bound = tovik::fuzz::allocation_bound(bytes.size());
  g_new_refused = 0;
  at::fail_above(bound);
  g_new_bound = bound;
  try {
    target.body(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    g_new_bound = 0;
    at::disarm();
    std::fprintf(stderr, "%s %s: exception escaped: %s\n", target.name, path.c_str(), e.what());
    return false;
  }
  g_new_bound = 0;
  const int64_t refused = at::refused() + g_new_refused;
  at::disarm();
  bool ok = true;
  if (refused > 0 && tovik::fuzz::out_of_memory_answers() == 0) {
    std::fprintf(stderr, "%s %s: %lld allocation(s) above %llu bytes, and no call answered code 11\n", target.name,
                 path.c_str(), static_cast<long long>(refused), static_cast<unsigned long long>(bound));
    ok = false;
  }
  if (at::live_blocks() != blocks) {
    std::fprintf(stderr, "%s %s: %lld traced block(s) not freed\n", target.name, path.c_str(),
                 static_cast<long long>(at::live_blocks() - blocks));
    ok = false;
  }
  return ok;
}

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = TOVIK_FUZZ_DIR;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      wanted.push_back(argv[i]);
    }
  }
  int failures = 0;
  size_t inputs = 0;
  for (const std::string& w : wanted) {
    if (!fs::is_regular_file(w)) continue;
    for (const tovik::fuzz::Target& target : tovik::fuzz::targets()) failures += !replay(target, w);
    ++inputs;
  }
  for (const tovik::fuzz::Target& target : tovik::fuzz::targets()) {
    const bool named = wanted.empty() || std::find(wanted.begin(), wanted.end(), target.name) != wanted.end();
    if (!named) continue;
    size_t count = 0;
    for (const char* kind : {"corpus", "regressions"}) {
      for (const fs::path& path : files_under(dir / kind / target.name)) {
        failures += !replay(target, path);
        ++count;
      }
    }
    if (count == 0) {
      std::fprintf(stderr, "%s: no inputs under %s\n", target.name, dir.c_str());
      ++failures;
    }
    std::fprintf(stderr, "%s: %zu inputs replayed\n", target.name, count);
    inputs += count;
  }
  std::fprintf(stderr, "%zu inputs, %d failures\n", inputs, failures);
  return failures == 0 ? 0 : 1;
}
