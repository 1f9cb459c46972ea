// Concurrency: what several threads may do at once, checked for results
// here and for data races under ThreadSanitizer (./dev tsan runs this file's
// tests first in a fresh process, so the first uses below really are the
// first). Every thread starts at one barrier so that the first calls
// overlap.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/writer_test_util.h"
#include "tovik/src/format/file_io.h"
#include "tovik/src/read/reader.h"
#include "tovik/writer.h"
#include "zarnel/kernel_table.h"
#include "zarnel/tables.h"

namespace tovik {
namespace {

constexpr int kThreads = 8;

template <typename Body>
void on_threads(Body&& body) {
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& th : threads) th.join();
}

// A batch that differs by thread: a dictionary-shaped column, strings, an
// ARRAY, nulls; its reading needs the shared selection and validity tables.
CxxMorsel batch_of(int t) {
  const int64_t base = 100 * t;
  return test::morsel({
      {"v", test::int64_column({base, base + 1, base + 2, base + 2}, {1, 0, 1, 1})},
      {"s", test::string_column({"t" + std::to_string(t), "a string past twelve bytes", "", "x"})},
      {"d", test::dict_column<int32_t>(INT32, {t, -t}, {1, 0, 0, 1})},
      {"l", test::array_column({0, 2, 2, 3, 4}, test::fixed_column<int16_t>(INT16, {1, 2, 3, 4}))},
  });
}

void expect_batch(const CxxMorsel& read, int t, const std::string& what) {
  const CxxMorsel want = batch_of(t);
  ASSERT_EQ(read.columns.size(), want.columns.size()) << what;
  for (size_t c = 0; c < want.columns.size(); ++c) {
    test::expect_same_rows(read.columns[c], want.columns[c], what + " column " + std::to_string(c));
  }
}

TEST(Threads, FirstUseOfTheKernelTableAndTheSharedTables) {
  std::vector<const void*> tables(kThreads);
  on_threads([&](int t) {
    tables[t] = &zarnel::kernel_table();
    // Sizes that grow from thread to thread, so that the tables are
    // replaced while others read them.
    const uint32_t n = 1000u * static_cast<uint32_t>(t + 1);
    const uint32_t* identity = zarnel_identity_sel(n);
    const uint32_t* zeros = zarnel_zero_sel(n);
    const uint8_t* validity = zarnel_zero_validity(n);
    for (uint32_t i = 0; i < n; i += 97) {
      EXPECT_EQ(identity[i], i);
      EXPECT_EQ(zeros[i], 0u);
      EXPECT_EQ(validity[i / 8], 0u);
    }
  });
  for (const void* table : tables) EXPECT_EQ(table, tables[0]);
  EXPECT_NE(zarnel::kernel_table()[INT64].compare_scalar, nullptr);
}

TEST(Threads, ReadsThroughCopiesOfOneReader) {
  WriteOptions options;
  options.read_acceleration = true;
  options.block_row_groups = 2;
  FileWriter writer;
  std::vector<uint8_t> file;
  ASSERT_TRUE(writer.begin(options, &file).ok());
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(writer.add_row_group(batch_of(t)).ok());
  ASSERT_TRUE(writer.finish().ok());
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  on_threads([&](int t) {
    const FileReader copy = reader;  // every copy shares the version's state
    for (int round = 0; round < 3; ++round) {
      const int r = (t + round) % kThreads;
      CxxMorsel m;
      const Status s = read_morsel(copy, static_cast<uint32_t>(r), {}, &m);
      ASSERT_TRUE(s.ok()) << s.message;
      expect_batch(m, r, "row group " + std::to_string(r));
      RowGroupMetadata rg;
      ASSERT_TRUE(read_row_group_metadata(file.data(), file.size(), static_cast<uint32_t>(r), &rg).ok());
    }
  });
}

TEST(Threads, WritersOnSeparateFiles) {
  test::TempDir dir;
  on_threads([&](int t) {
    WriteOptions options;
    options.read_acceleration = t % 2 == 0;
    options.codec = static_cast<Codec>(t % 3);
    options.zstd_level = options.codec == Codec::kZstd ? 1 : 0;
    const std::string path = dir.file("f" + std::to_string(t));
    options.scratch_path = dir.file("scratch" + std::to_string(t));
    FileWriter writer;
    ASSERT_TRUE(writer.begin(options, path).ok());
    ASSERT_TRUE(writer.add_row_group(batch_of(t)).ok());
    ASSERT_TRUE(writer.finish().ok());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_file(path, &bytes).ok());
    CxxMorsel m;
    ASSERT_TRUE(read_morsel(bytes.data(), bytes.size(), 0, {}, &m).ok());
    expect_batch(m, t, path);
  });
}

}  // namespace
}  // namespace tovik
