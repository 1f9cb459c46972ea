/*
 * Keeps the registry of fuzz targets, counts the out-of-memory statuses they note, and runs each
 * input in a heap copy of exactly its size. A whole-file input runs as given, then runs again
 * resealed if resealing changes its bytes. read_rewritten traps unless a rewritten file opens and,
 * with must_read, each of its first four row groups reads or runs out of memory.
 */
#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <memory>

#include "tests/support/reseal.h"
#include "tovik/src/read/reader.h"

namespace tovik::fuzz {
namespace {

std::vector<Target>& registry() {
  // A function-local static is built on first use, so register_target can run from other files'
  // static initializers.
  static std::vector<Target> all;
  return all;
}

int64_t g_out_of_memory = 0;

void run_exact(const uint8_t* data, size_t size, void (*body)(const uint8_t*, size_t)) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  std::copy(data, data + size, copy.get());
  body(copy.get(), size);
}

}  // namespace

int register_target(const char* name, TargetBody body) {
  registry().push_back({name, body});
  return static_cast<int>(registry().size()) - 1;
}

const std::vector<Target>& targets() { return registry(); }

void note(const Status& status) {
  if (status.code == static_cast<int>(StatusCode::OutOfMemory)) ++g_out_of_memory;
}

void read_rewritten(const std::vector<uint8_t>& file, bool must_read) {
  FileReader reader;
  if (!open_reader(file.data(), file.size(), &reader).ok()) __builtin_trap();
  for (uint32_t r = 0; r < reader.metadata().row_groups.size() && r < 4; ++r) {
    CxxMorsel m;
    const Status read = read_morsel(reader, r, {}, &m);
    note(read);
    if (must_read && !read.ok() && read.code != static_cast<int>(StatusCode::OutOfMemory)) __builtin_trap();
  }
}

int64_t out_of_memory_answers() { return g_out_of_memory; }
void reset_answers() { g_out_of_memory = 0; }

void as_given_and_resealed(const uint8_t* data, size_t size, void (*body)(const uint8_t*, size_t)) {
  run_exact(data, size, body);
  std::vector<uint8_t> resealed(data, data + size);
  if (test::reseal(&resealed) && !std::equal(resealed.begin(), resealed.end(), data)) {
    run_exact(resealed.data(), resealed.size(), body);
  }
}

// For example, an input of 1,000 bytes gives 64,000 plus 67,108,864 bytes.
uint64_t allocation_bound(size_t size) { return uint64_t{64} * size + (uint64_t{64} << 20); }

}  // namespace tovik::fuzz
