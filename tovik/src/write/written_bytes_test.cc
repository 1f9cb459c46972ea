// The writer's output is fixed down to the byte: these digests of files of
// the standard data set pin it for every codec and posture, so that a faster
// staging, encoding or compression path cannot change what lands on disk.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/standard_data.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/format/envelope.h"
#include "tovik/writer.h"
#include "zarnel/kept_memory.h"

namespace tovik {
namespace {

// Three row groups: the lead column stages past a node's first buffer into
// segments, and every string lane is large enough to be compressed.
constexpr uint32_t kRows = 120000;
constexpr uint32_t kGroups = 3;

struct Posture {
  Codec codec;
  int32_t level;
  bool accel;
  uint64_t file_digest;    // kGroups row groups through FileWriter
  uint64_t morsel_digest;  // row group 0 through write_morsel
};

const Posture kPostures[] = {
    {Codec::kNone, 0, false, 0x64516cd06d3982e8ull, 0xc53a9881ec921f30ull},
    {Codec::kNone, 0, true, 0x6834a154aa67ac0aull, 0x89fb39c9a6a9052aull},
    {Codec::kZstd, 1, false, 0xf419d1433ea3eb37ull, 0xc9ff1f9bb8084d41ull},
    {Codec::kZstd, 1, true, 0x928e68d7f15edd1aull, 0xf80ccd21f54222c1ull},
    {Codec::kLz4, 0, false, 0xc5264a4932ca098bull, 0x87e9835d1336e9f8ull},
    {Codec::kLz4, 0, true, 0xfa940ab91475a3a6ull, 0xa167143cc453d9d1ull},
};

WriteOptions options_of(const Posture& p) {
  WriteOptions o;
  o.codec = p.codec;
  o.zstd_level = p.level;
  o.read_acceleration = p.accel;
  return o;
}

TEST(WrittenBytes, StandardDataFilesKeepTheirDigests) {
  std::vector<CxxMorsel> groups;
  for (uint32_t k = 0; k < kGroups; ++k) groups.push_back(standard_data::standard_batch(k, kRows));
  for (const Posture& p : kPostures) {
    SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(p.codec) << " accel " << p.accel);
    std::vector<uint8_t> file;
    FileWriter w;
    Status s = w.begin(options_of(p), &file);
    for (const CxxMorsel& g : groups)
      if (s.ok()) s = w.add_row_group(g);
    if (s.ok()) s = w.finish();
    ASSERT_TRUE(s.ok()) << s.message;
    std::vector<uint8_t> single;
    ASSERT_TRUE(write_morsel(groups[0], options_of(p), &single).ok());
    const uint64_t file_digest = checksum_xxh3_64(file.data(), file.size());
    const uint64_t morsel_digest = checksum_xxh3_64(single.data(), single.size());
    EXPECT_EQ(file_digest, p.file_digest);
    EXPECT_EQ(morsel_digest, p.morsel_digest);
  }
}

// A file built in the caller's memory is the vector's file; the memory is
// asked for once, with the file's size.
TEST(WrittenBytes, CallersMemoryHoldsTheSameFile) {
  const CxxMorsel batch = standard_data::standard_batch(0, 20000);
  for (const Posture& p : kPostures) {
    SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(p.codec) << " accel " << p.accel);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(write_morsel(batch, options_of(p), &expected).ok());
    std::vector<uint8_t> memory;
    int calls = 0;
    const Status s = write_morsel(batch, options_of(p), [&](size_t n) {
      ++calls;
      memory.assign(n, 0xEE);
      return memory.data();
    });
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(memory, expected);
  }
}

TEST(WrittenBytes, CallersMemoryRefusals) {
  const CxxMorsel batch = standard_data::standard_batch(0, 1000);
  // No memory: code 11, and the writer takes nothing more.
  std::vector<uint8_t> head;
  FileWriter w;
  ASSERT_TRUE(w.begin(WriteOptions{}, &head).ok());
  ASSERT_TRUE(w.add_row_group(batch).ok());
  Status s = w.finish([](size_t) -> uint8_t* { return nullptr; });
  EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::OutOfMemory));
  EXPECT_FALSE(w.finish().ok());
  // An empty callback, and a path output, are refused before anything is laid out.
  FileWriter empty;
  ASSERT_TRUE(empty.begin(WriteOptions{}, &head).ok());
  ASSERT_TRUE(empty.add_row_group(batch).ok());
  EXPECT_EQ(empty.finish(OutputBuffer{}).code, static_cast<int32_t>(StatusCode::Malformed));
  EXPECT_TRUE(empty.finish().ok());
  EXPECT_GT(head.size(), 0u);
}

// The caller's memory may come from where the memory kept between calls
// lies: a callback that refuses while some is kept is called once more, with
// the same size, after all of it went back. With nothing kept its refusal
// stands.
TEST(WrittenBytes, CallersMemoryIsAskedOnceMoreAfterTheKeptMemoryWentBack) {
  const CxxMorsel batch = standard_data::standard_batch(0, 1000);
  std::vector<uint8_t> expected;
  ASSERT_TRUE(write_morsel(batch, WriteOptions{}, &expected).ok());
  struct Route {
    const char* what;
    std::function<Status(const OutputBuffer&)> write;
  } const routes[] = {
      {"write_morsel", [&](const OutputBuffer& b) { return write_morsel(batch, WriteOptions{}, b); }},
      {"FileWriter::finish",
       [&](const OutputBuffer& b) {
         std::vector<uint8_t> head;
         FileWriter w;
         Status s = w.begin(WriteOptions{}, &head);
         if (s.ok()) s = w.add_row_group(batch);
         return s.ok() ? w.finish(b) : s;
       }},
  };
  for (const Route& r : routes) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(testing::Message() << r.what << (kept ? ", memory kept" : ", nothing kept"));
      zarnel::release_kept();
      if (kept) {
        void* block = std::malloc(4096);
        ASSERT_NE(block, nullptr);
        zarnel::keep_block(block, malloc_usable_size(block));
      }
      std::vector<size_t> sizes;
      std::vector<uint64_t> kept_then;
      std::vector<uint8_t> memory;
      const Status s = r.write([&](size_t n) -> uint8_t* {
        sizes.push_back(n);
        kept_then.push_back(zarnel::kept_bytes());
        if (sizes.size() == 1) return nullptr;
        memory.assign(n, 0xEE);
        return memory.data();
      });
      ASSERT_FALSE(sizes.empty());
      EXPECT_EQ(kept_then[0] != 0, kept);
      if (kept) {
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(sizes, (std::vector<size_t>{expected.size(), expected.size()}));
        EXPECT_EQ(kept_then[1], 0u);
        EXPECT_EQ(memory, expected);
      } else {
        EXPECT_EQ(s.code, static_cast<int32_t>(StatusCode::OutOfMemory));
        EXPECT_EQ(sizes.size(), 1u);
      }
    }
  }
  zarnel::release_kept();
}

}  // namespace
}  // namespace tovik
