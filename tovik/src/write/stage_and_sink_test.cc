#include "tovik/src/write/stage_and_sink.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/kept_memory.h"

namespace tovik {
namespace {

constexpr size_t kBuf = Sink::kBufferBytes;

using test::TempDir;

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string slurp_text(const std::string& path) {
  std::vector<uint8_t> b = slurp(path);
  return std::string(b.begin(), b.end());
}

// Deterministic bytes that differ per seed and per position.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

std::string io_message(const char* what, const std::string& path, int err) {
  return std::string(what) + " '" + path + "': " + std::strerror(err);
}

// Compares without printing megabytes on failure.
::testing::AssertionResult same_bytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  auto mismatch = std::mismatch(got.begin(), got.end(), want.begin());
  if (mismatch.first != got.end()) {
    return ::testing::AssertionFailure() << "first difference at byte " << (mismatch.first - got.begin());
  }
  return ::testing::AssertionSuccess();
}

// The bytes a Stage's block holds.
std::vector<uint8_t> held(const Stage::Block& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Replaces fd's open file with the same file opened again in `flags`, so
// that the next transfer in the other direction fails with EBADF while the
// descriptor still names the file (a partial file is removed only while its
// name names the file its writer holds).
void break_descriptor(int fd, int flags) {
  int other = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::dup2(other, fd), fd);
  ::close(other);
}

class RecordingStream : public OutputStream {
 public:
  Status write(const void* data, size_t len) override {
    calls.push_back(len);
    if (fail_on_call == static_cast<int>(calls.size()) - 1) return failure;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
    return Status();
  }

  std::vector<uint8_t> bytes;
  std::vector<size_t> calls;
  int fail_on_call = -1;
  Status failure{StatusCode::UnsupportedType, "the consumer went away"};
};

// ---------------------------------------------------------------------------
// Every stage kind copied into every sink kind gives the same file.

enum class StageKind { kMemory, kScratchFile };
enum class SinkKind { kVector, kPath, kStream };

struct Section {
  uint32_t node;
  bool index_region;
  size_t size;
};

// Sizes around the alignment, the sink's buffer and the copy buffer, mixed
// over three nodes and both regions in an order that interleaves them.
const Section kSections[] = {
    {0, false, 1000}, {1, false, 63}, {0, true, 64},    {2, false, 0},  {0, false, kBuf + 17}, {1, false, kBuf - 1},
    {1, true, 1},     {2, false, 65}, {0, false, kBuf}, {2, true, 300}, {1, false, 5},         {0, true, 0},
};

struct RoundTripCase {
  StageKind stage;
  SinkKind sink;
};

class StageSinkRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(StageSinkRoundTrip, OutputIsIdenticalForEveryStageAndSink) {
  const RoundTripCase c = GetParam();
  TempDir dir;
  const std::string final_path = dir.file("out.tvk");
  const std::string scratch_path = dir.file("scratch");

  Stage stage;
  std::vector<uint8_t> target;
  RecordingStream stream;
  std::vector<uint8_t> output;
  {
    Sink sink;
    switch (c.sink) {
      case SinkKind::kVector: sink.open_memory(&target); break;
      case SinkKind::kPath: ASSERT_TRUE(sink.open_file(final_path).ok()); break;
      case SinkKind::kStream: sink.open_stream(&stream); break;
    }
    if (c.stage == StageKind::kMemory) {
      stage.open_memory();
    } else {
      Status s = stage.open_file(scratch_path);
      ASSERT_TRUE(s.ok()) << s.message;
      ASSERT_EQ(stage.mode, Stage::kScratchFile);
      ASSERT_EQ(stage.path, scratch_path);
    }
    // The scratch file is never visible by name.
    std::vector<std::string> expected_entries;
    if (c.sink == SinkKind::kPath) expected_entries.push_back("out.tvk.tovik-partial");
    EXPECT_EQ(dir.entries(), expected_entries);

    // Stage, checking the offsets each mode reports.
    const size_t n = std::size(kSections);
    std::vector<uint64_t> offsets(n);
    std::vector<std::vector<uint8_t>> bytes(n);
    uint64_t scratch_total = 0, staged_total = 0;
    std::vector<uint64_t> region_total[2] = {std::vector<uint64_t>(3), std::vector<uint64_t>(3)};
    for (size_t i = 0; i < n; ++i) {
      const Section& s = kSections[i];
      bytes[i] = pattern(s.size, static_cast<uint32_t>(i));
      ASSERT_TRUE(stage.append(s.node, s.index_region, bytes[i].data(), s.size, &offsets[i]).ok());
      uint64_t& in_region = region_total[s.index_region][s.node];
      EXPECT_EQ(offsets[i], c.stage == StageKind::kMemory ? in_region : scratch_total) << "section " << i;
      in_region += s.size;
      scratch_total += s.size;
      staged_total += s.size;
    }
    EXPECT_EQ(stage.staged_bytes, staged_total);
    if (c.stage == StageKind::kScratchFile) {
      EXPECT_EQ(stage.file_offset, scratch_total);
    }

    // Lay out as the writer does: a head, then each node's data sections at
    // multiples of 64, then the index sections, then a tail; release each
    // node's region once copied. The expectation is built independently.
    std::vector<uint8_t> expected = pattern(16, 999);
    ASSERT_TRUE(sink.write(expected.data(), expected.size()).ok());
    for (bool index_region : {false, true}) {
      for (uint32_t node = 0; node < 3; ++node) {
        for (size_t i = 0; i < n; ++i) {
          if (kSections[i].node != node || kSections[i].index_region != index_region) continue;
          size_t aligned = (expected.size() + 63) / 64 * 64;
          ASSERT_EQ(sink.position, expected.size());
          ASSERT_TRUE(sink.zeros(aligned - expected.size()).ok());
          expected.resize(aligned, 0);
          Status s = stage.copy_to(node, index_region, offsets[i], kSections[i].size, &sink);
          ASSERT_TRUE(s.ok()) << "section " << i << ": " << s.message;
          expected.insert(expected.end(), bytes[i].begin(), bytes[i].end());
        }
        stage.release(node, index_region);
        if (c.stage == StageKind::kMemory) {
          const auto& buffers = index_region ? stage.index_buffers : stage.data_buffers;
          if (node < buffers.size()) {
            EXPECT_EQ(buffers[node].capacity(), 0u);
          }
        }
      }
    }
    std::vector<uint8_t> tail = pattern(24, 1234);
    ASSERT_TRUE(sink.write(tail.data(), tail.size()).ok());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(sink.position, expected.size());

    Status committed = sink.commit();
    ASSERT_TRUE(committed.ok()) << committed.message;
    stage.close();
    EXPECT_EQ(stage.fd, -1);
    EXPECT_TRUE(stage.data_buffers.empty());
    EXPECT_TRUE(stage.index_buffers.empty());

    switch (c.sink) {
      case SinkKind::kVector: output = target; break;
      case SinkKind::kPath: output = slurp(final_path); break;
      case SinkKind::kStream: output = stream.bytes; break;
    }
    EXPECT_TRUE(same_bytes(output, expected));
  }
  // Destroying a committed sink keeps the file; nothing else is left.
  if (c.sink == SinkKind::kPath) {
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tvk"});
    EXPECT_TRUE(same_bytes(slurp(final_path), output));
  } else {
    EXPECT_TRUE(dir.entries().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, StageSinkRoundTrip,
                         ::testing::Values(RoundTripCase{StageKind::kMemory, SinkKind::kVector},
                                           RoundTripCase{StageKind::kMemory, SinkKind::kPath},
                                           RoundTripCase{StageKind::kMemory, SinkKind::kStream},
                                           RoundTripCase{StageKind::kScratchFile, SinkKind::kVector},
                                           RoundTripCase{StageKind::kScratchFile, SinkKind::kPath},
                                           RoundTripCase{StageKind::kScratchFile, SinkKind::kStream}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           std::string name = info.param.stage == StageKind::kMemory ? "Memory" : "ScratchFile";
                           switch (info.param.sink) {
                             case SinkKind::kVector: return name + "ToVector";
                             case SinkKind::kPath: return name + "ToPath";
                             case SinkKind::kStream: return name + "ToStream";
                           }
                           return name;
                         });

// ---------------------------------------------------------------------------
// Sink buffering

struct BufferCase {
  const char* name;
  std::vector<size_t> writes;
  std::vector<size_t> handed_on;  // the transfers the writes cause, in order
  size_t buffered;                // bytes left in the buffer afterwards
};

const BufferCase kBufferCases[] = {
    {"zero bytes change nothing", {0}, {}, 0},
    {"one byte under the buffer is buffered", {kBuf - 1}, {}, kBuf - 1},
    {"the buffer size goes straight out", {kBuf}, {kBuf}, 0},
    {"a full buffer after one byte fits exactly", {1, kBuf - 1}, {}, kBuf},
    {"one more byte flushes first", {1, kBuf - 1, 1}, {kBuf}, 1},
    {"a large write flushes, then bypasses", {10, kBuf + 3}, {10, kBuf + 3}, 0},
    {"small writes gather", {5, 0, 7, 64}, {}, 76},
};

TEST(SinkBuffer, StreamThresholds) {
  for (const BufferCase& c : kBufferCases) {
    SCOPED_TRACE(c.name);
    RecordingStream stream;
    Sink sink;
    sink.open_stream(&stream);
    std::vector<uint8_t> expected;
    uint32_t seed = 0;
    for (size_t n : c.writes) {
      std::vector<uint8_t> b = pattern(n, ++seed);
      ASSERT_TRUE(sink.write(b.data(), n).ok());
      expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(stream.calls, c.handed_on);
    EXPECT_EQ(sink.buffer.size(), c.buffered);
    EXPECT_EQ(sink.position, expected.size());
    ASSERT_TRUE(sink.commit().ok());
    EXPECT_TRUE(sink.buffer.empty());
    EXPECT_TRUE(same_bytes(stream.bytes, expected));
  }
}

TEST(SinkBuffer, FileThresholds) {
  for (const BufferCase& c : kBufferCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string final_path = dir.file("out.tvk");
    Sink sink;
    ASSERT_TRUE(sink.open_file(final_path).ok());
    std::vector<uint8_t> expected;
    uint32_t seed = 0;
    for (size_t n : c.writes) {
      std::vector<uint8_t> b = pattern(n, ++seed);
      ASSERT_TRUE(sink.write(b.data(), n).ok());
      expected.insert(expected.end(), b.begin(), b.end());
    }
    size_t on_disk = 0;
    for (size_t n : c.handed_on) on_disk += n;
    struct stat st;
    ASSERT_EQ(::fstat(sink.file.fd(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), on_disk);
    EXPECT_EQ(sink.buffer.size(), c.buffered);
    EXPECT_EQ(sink.position, expected.size());
    ASSERT_TRUE(sink.commit().ok());
    EXPECT_TRUE(same_bytes(slurp(final_path), expected));
  }
}

TEST(SinkMemory, PositionStartsAfterExistingBytes) {
  std::vector<uint8_t> target = {1, 2, 3};
  Sink sink;
  sink.open_memory(&target);
  EXPECT_EQ(sink.position, 3u);
  ASSERT_TRUE(sink.write(nullptr, 0).ok());
  EXPECT_EQ(sink.position, 3u);
  EXPECT_EQ(target.size(), 3u);
  const uint8_t more[] = {4, 5};
  ASSERT_TRUE(sink.write(more, 2).ok());
  ASSERT_TRUE(sink.zeros(3).ok());
  EXPECT_EQ(sink.position, 8u);
  EXPECT_EQ(target, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_TRUE(sink.buffer.empty());
  ASSERT_TRUE(sink.commit().ok());
  EXPECT_EQ(target.size(), 8u);
}

// Fixed memory: the bytes land at the position, zeros included; a write past
// the end copies nothing, counts its bytes, and fails.
TEST(SinkFixed, FillsTheCallersMemoryAndRefusesToPassItsEnd) {
  std::vector<uint8_t> memory(10, 0xEE);
  std::vector<uint8_t> head = {1, 2};
  Sink sink;
  sink.open_memory(&head);
  std::memcpy(memory.data(), head.data(), head.size());
  sink.open_fixed(memory.data(), memory.size());
  EXPECT_EQ(sink.position, 2u);
  const uint8_t more[] = {3, 4, 5};
  ASSERT_TRUE(sink.write(more, 3).ok());
  ASSERT_TRUE(sink.zeros(2).ok());
  EXPECT_EQ(sink.position, 7u);
  ASSERT_TRUE(sink.write(more, 3).ok());  // exactly to the end
  EXPECT_EQ(sink.position, 10u);
  EXPECT_EQ(memory, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 3, 4, 5}));
  EXPECT_FALSE(sink.write(more, 1).ok());
  EXPECT_FALSE(sink.zeros(1).ok());
  EXPECT_EQ(sink.position, 12u);
  EXPECT_EQ(memory.size(), 10u);
  EXPECT_EQ(head, (std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(sink.commit().ok());
}

// ---------------------------------------------------------------------------
// Lead stream

TEST(StageLeadStream, LeadDataGoesToTheSinkAlignedAndTheRestStays) {
  struct Case {
    size_t head;      // sink position before the append
    size_t zeros;     // padding expected ahead of the section
    uint64_t offset;  // offset reported
  };
  const Case cases[] = {{100, 28, 128}, {128, 0, 128}, {0, 0, 0}, {1, 63, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RecordingStream stream;
    Sink sink;
    sink.open_stream(&stream);
    std::vector<uint8_t> head = pattern(c.head, 7);
    ASSERT_TRUE(sink.write(head.data(), head.size()).ok());
    Stage stage;
    stage.open_lead_stream(&sink);
    EXPECT_EQ(stage.mode, Stage::kMemory);

    std::vector<uint8_t> lead = pattern(40, 8), index = pattern(9, 9), other = pattern(11, 10);
    uint64_t off = 999;
    ASSERT_TRUE(stage.append(0, false, lead.data(), lead.size(), &off).ok());
    EXPECT_EQ(off, c.offset);
    EXPECT_EQ(sink.position, c.head + c.zeros + lead.size());
    ASSERT_TRUE(stage.append(0, true, index.data(), index.size(), &off).ok());
    EXPECT_EQ(off, 0u);
    ASSERT_TRUE(stage.append(1, false, other.data(), other.size(), &off).ok());
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(sink.position, c.head + c.zeros + lead.size());
    EXPECT_EQ(stage.staged_bytes, lead.size() + index.size() + other.size());
    ASSERT_EQ(stage.data_buffers.size(), 2u);
    EXPECT_TRUE(stage.data_buffers[0].empty());
    EXPECT_EQ(held(stage.data_buffers[1]), other);
    ASSERT_EQ(stage.index_buffers.size(), 1u);
    EXPECT_EQ(held(stage.index_buffers[0]), index);

    Status refused = stage.copy_to(0, false, c.offset, lead.size(), &sink);
    EXPECT_EQ(refused.code, 7);
    EXPECT_EQ(refused.message, "internal: the streamed lead column has no staged bytes to copy");
    ASSERT_TRUE(stage.copy_to(0, true, 0, index.size(), &sink).ok());
    ASSERT_TRUE(stage.copy_to(1, false, 0, other.size(), &sink).ok());
    ASSERT_TRUE(sink.commit().ok());

    std::vector<uint8_t> expected = head;
    expected.resize(c.head + c.zeros, 0);
    for (const auto* part : {&lead, &index, &other}) expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(stream.bytes, expected);
  }
}

TEST(StageLeadStream, PaddingFailureIsReturned) {
  RecordingStream stream;
  stream.fail_on_call = 1;
  Sink sink;
  sink.open_stream(&stream);
  // A bypassing write leaves the position 32 past a multiple of 64 with an
  // empty buffer; then the buffer is filled to 10 bytes short of full. The 42
  // bytes of padding ahead of the lead section need a flush, which fails.
  std::vector<uint8_t> filler = pattern(kBuf + 32, 12);
  ASSERT_TRUE(sink.write(filler.data(), filler.size()).ok());
  ASSERT_TRUE(sink.write(filler.data(), kBuf - 10).ok());
  Stage stage;
  stage.open_lead_stream(&sink);
  uint64_t off = 77;
  Status s = stage.append(0, false, filler.data(), 100, &off);
  EXPECT_EQ(s.code, stream.failure.code);
  EXPECT_EQ(s.message, stream.failure.message);
  EXPECT_EQ(off, 77u);
  EXPECT_EQ(stream.calls, (std::vector<size_t>{kBuf + 32, kBuf - 10}));
  EXPECT_EQ(stage.staged_bytes, 100u);
}

// ---------------------------------------------------------------------------
// Memory stage

TEST(StageMemory, CopyRangeIsCheckedAgainstTheNodeBuffer) {
  Stage stage;
  stage.open_memory();
  std::vector<uint8_t> bytes = pattern(100, 3);
  uint64_t off = 0;
  ASSERT_TRUE(stage.append(1, false, bytes.data(), bytes.size(), &off).ok());
  EXPECT_EQ(stage.data_buffers.size(), 2u);  // grown to node + 1
  EXPECT_TRUE(stage.index_buffers.empty());

  struct Case {
    uint32_t node;
    bool index_region;
    uint64_t offset, length;
    bool ok;
  };
  const Case cases[] = {
      {1, false, 0, 100, true},          // whole buffer
      {1, false, 40, 60, true},          // ends exactly at the end
      {1, false, 41, 60, false},         // one byte past
      {1, false, 100, 0, true},          // empty range at the end
      {1, false, 101, 0, false},         // offset past the end
      {1, false, UINT64_MAX, 2, false},  // offset + length wraps
      {1, false, 1, UINT64_MAX, false},  // length wraps
      {0, false, 0, 1, false},           // node with an empty buffer
      {5, false, 0, 0, false},           // node beyond the buffers
      {1, true, 0, 0, false},            // region never appended to
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.node << " " << c.index_region << " " << c.offset << "+" << c.length);
    std::vector<uint8_t> target;
    Sink sink;
    sink.open_memory(&target);
    Status s = stage.copy_to(c.node, c.index_region, c.offset, c.length, &sink);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(target, std::vector<uint8_t>(bytes.begin() + c.offset, bytes.begin() + c.offset + c.length));
    } else {
      EXPECT_EQ(s.code, 7);
      EXPECT_EQ(s.message, "internal: staged section lies outside its node's stream");
      EXPECT_TRUE(target.empty());
    }
  }
}

// One node's data stream staged in memory past its first buffer: sections
// of the given lengths, kept also as one byte vector to compare copies with.
struct SegmentedStream {
  static constexpr size_t kLengths[] = {3 << 20, (7 << 20) + 5, 1, 9 << 20, 0, (2 << 20) + 3};
  Stage stage;
  std::vector<uint8_t> all;
  std::vector<uint64_t> offsets;

  SegmentedStream() {
    stage.open_memory();
    for (size_t i = 0; i < std::size(kLengths); ++i) {
      std::vector<uint8_t> bytes = pattern(kLengths[i], static_cast<uint32_t>(i) + 50);
      uint64_t off = 0;
      EXPECT_TRUE(stage.append(0, false, bytes.data(), bytes.size(), &off).ok());
      EXPECT_EQ(off, all.size()) << "section " << i;
      offsets.push_back(off);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
  }

  // Copies through a memory Sink.
  Status copy(uint64_t offset, uint64_t length, std::vector<uint8_t>* target) {
    target->clear();
    Sink sink;
    sink.open_memory(target);
    return stage.copy_to(0, false, offset, length, &sink);
  }

  std::vector<uint8_t> slice(uint64_t offset, uint64_t length) const {
    return std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(offset),
                                all.begin() + static_cast<ptrdiff_t>(offset + length));
  }
};

// Past kFirstBufferBytes a node's stream continues in segments; sections
// straddle their boundaries, keep offsets in one continuous stream, and the
// segments behind a copied section can be freed while the rest stay readable.
TEST(StageMemory, LongStreamSpansSegmentsAndFreesBehindTheCopy) {
  constexpr uint64_t kFirst = Stage::kFirstBufferBytes;
  constexpr uint64_t kSeg = Stage::kSegmentBytes;
  SegmentedStream stream;
  Stage& stage = stream.stage;
  const std::vector<uint8_t>& all = stream.all;
  const std::vector<uint64_t>& offsets = stream.offsets;
  const auto& lengths = SegmentedStream::kLengths;
  ASSERT_EQ(stage.data_buffers.size(), 1u);
  EXPECT_EQ(stage.data_buffers[0].size(), kFirst);
  ASSERT_EQ(stage.data_segments.size(), 1u);
  ASSERT_EQ(stage.data_segments[0].size(), 3u);
  EXPECT_EQ(stage.data_segments[0][2].size, all.size() - kFirst - 2 * kSeg);
  EXPECT_EQ(stage.staged_bytes, all.size());

  auto copy = [&](uint64_t offset, uint64_t length, std::vector<uint8_t>* target) {
    return stream.copy(offset, length, target);
  };
  auto slice = [&](uint64_t offset, uint64_t length) { return stream.slice(offset, length); };
  std::vector<uint8_t> got;
  struct Range {
    uint64_t offset, length;
  };
  const Range ranges[] = {
      {0, all.size()},         // the whole stream, every boundary
      {kFirst - 10, 20},       // across the first buffer's end
      {kFirst - 10, 10},       // ending exactly at the first buffer's end
      {kFirst, 0},             // empty, where the first segment begins
      {kFirst + kSeg - 1, 2},  // across two segments
      {kFirst, kSeg},          // exactly one segment
      {all.size() - 1, 1},     // the last byte
      {all.size(), 0},         // empty at the end
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(::testing::Message() << r.offset << "+" << r.length);
    Status s = copy(r.offset, r.length, &got);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(got, slice(r.offset, r.length));
  }
  EXPECT_EQ(copy(all.size(), 1, &got).message, "internal: staged section lies outside its node's stream");
  EXPECT_TRUE(got.empty());

  // Section 3 ends inside the last segment: the first buffer and the two
  // segments before it lie wholly behind it.
  const uint64_t copied = offsets[3] + lengths[3];
  ASSERT_GT(copied, kFirst + 2 * kSeg);
  stage.release_before(0, false, copied);
  EXPECT_EQ(stage.data_buffers[0].capacity(), 0u);
  EXPECT_EQ(stage.data_segments[0][0].capacity, 0u);
  EXPECT_EQ(stage.data_segments[0][1].capacity, 0u);
  Status rest = copy(offsets[5], lengths[5], &got);
  ASSERT_TRUE(rest.ok()) << rest.message;
  EXPECT_EQ(got, slice(offsets[5], lengths[5]));
  for (uint64_t freed : {uint64_t{0}, kFirst - 1, kFirst, kFirst + 2 * kSeg - 1}) {
    SCOPED_TRACE(freed);
    EXPECT_EQ(copy(freed, 1, &got).message, "internal: staged section lies outside its node's stream");
  }

  // Everything copied: the last segment still marks the stream's end, so an
  // empty section there stays in range until release().
  stage.release_before(0, false, all.size());
  EXPECT_EQ(stage.data_segments[0][2].size, all.size() - kFirst - 2 * kSeg);
  EXPECT_TRUE(copy(all.size(), 0, &got).ok());

  stage.release(0, false);
  EXPECT_TRUE(stage.data_segments[0].empty());
  stage.close();
  EXPECT_TRUE(stage.data_segments.empty());
}

// Freeing behind a copy that ends inside a segment keeps that segment,
// the first one included while later ones exist: the rest of it is still to
// be copied. A segment goes once the copy reaches its end.
TEST(StageMemory, ReleaseInsideASegmentKeepsItReadable) {
  constexpr uint64_t kFirst = Stage::kFirstBufferBytes;
  constexpr uint64_t kSeg = Stage::kSegmentBytes;
  struct Case {
    const char* what;
    uint64_t end;
    bool first_buffer_freed, first_segment_freed;
  } const cases[] = {
      {"inside the first buffer", kFirst / 2, false, false},
      {"at the first buffer's end", kFirst, true, false},
      {"one byte into the first segment", kFirst + 1, true, false},
      {"inside the first segment", kFirst + kSeg / 2, true, false},
      {"one byte before the first segment's end", kFirst + kSeg - 1, true, false},
      {"at the first segment's end", kFirst + kSeg, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SegmentedStream stream;
    Stage& stage = stream.stage;
    ASSERT_EQ(stage.data_segments[0].size(), 3u);
    stage.release_before(0, false, c.end);
    EXPECT_EQ(stage.data_buffers[0].capacity() == 0, c.first_buffer_freed);
    EXPECT_EQ(stage.data_segments[0][0].capacity == 0, c.first_segment_freed);
    EXPECT_NE(stage.data_segments[0][1].capacity, 0u) << "a later segment is never freed";
    // The rest of the stream, from where the copy stopped, reads back whole.
    std::vector<uint8_t> got;
    const uint64_t rest = stream.all.size() - c.end;
    Status s = stream.copy(c.end, rest, &got);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(got, stream.slice(c.end, rest));
  }
}

// Takes every byte and keeps none.
class DiscardingStream : public OutputStream {
 public:
  Status write(const void*, size_t) override { return Status(); }
};

// A Stage that staged at most kKeepStagedBytes leaves its first buffer,
// segments and scratch blocks to the kept memory for the next Stage, which
// stages into them and reads back what it wrote; a larger Stage keeps
// nothing; and the kept memory never holds more than its bound, giving up
// its oldest blocks first.
TEST(StageMemory, KeepsSmallStagesMemoryWithinTheBound) {
  namespace at = zarnel::alloc_testing;
  constexpr uint64_t kFirst = Stage::kFirstBufferBytes;
  constexpr uint64_t kSeg = Stage::kSegmentBytes;
  constexpr uint64_t kBound = Stage::kKeepStagedBytes;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // The first buffer and a segment holding one byte.
  constexpr uint64_t kSmall = kFirst + 1;
  zarnel::release_kept();
  // Stages kSmall bytes in node 1, after `streamed` bytes of node 0 that go
  // straight to a stream (counted as staged, held nowhere), checks node 1's
  // bytes, and closes.
  auto stage_and_close = [&](uint64_t streamed, uint32_t seed) {
    DiscardingStream discard;
    Sink lead;
    lead.open_stream(&discard);
    Stage stage;
    stage.open_lead_stream(&lead);
    const std::vector<uint8_t> chunk(kMiB, 7);
    uint64_t off = 0;
    for (uint64_t left = streamed; left > 0; left -= std::min(left, kMiB)) {
      ASSERT_TRUE(stage.append(0, false, chunk.data(), static_cast<size_t>(std::min(left, kMiB)), &off).ok());
    }
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(kSmall), seed);
    ASSERT_TRUE(stage.append(1, false, data.data(), data.size(), &off).ok());
    ASSERT_EQ(stage.staged_bytes, streamed + kSmall);
    std::vector<uint8_t> got;
    Sink sink;
    sink.open_memory(&got);
    ASSERT_TRUE(stage.copy_to(1, false, 0, kSmall, &sink).ok());
    EXPECT_TRUE(got == data) << "the staged bytes read back as written";
    stage.close();
  };
  stage_and_close(0, 1);
  // The first buffer counts at its usable size, a little over what was asked.
  const uint64_t kept = zarnel::kept_bytes();
  EXPECT_GE(kept, kFirst + kSeg);
  EXPECT_LE(kept, kFirst + kSeg + 64 * 1024);
  EXPECT_EQ(zarnel::kept_blocks(), 2u);
  // The next Stages take all of it; they give it back, once, up to a Stage
  // that staged exactly the bound, and not past it.
  struct Case {
    const char* what;
    uint64_t streamed;
    uint64_t reserved;
  } const cases[] = {
      {"a small Stage again", 0, kept},
      {"exactly the bound", kBound - kSmall, kept},
      {"one byte over the bound", kBound - kSmall + 1, 0},
  };
  uint32_t seed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage_and_close(c.streamed, seed++);
    EXPECT_EQ(zarnel::kept_bytes(), c.reserved);
  }

  // Scratch blocks (never touched here) given back past the bound: the
  // oldest goes, and only as much as makes room.
  zarnel::release_kept();
  {
    Stage stage;
    stage.open_memory();
    Stage::Block blocks[] = {stage.take_scratch(20 * kMiB), stage.take_scratch(20 * kMiB),
                             stage.take_scratch(30 * kMiB)};
    EXPECT_EQ(blocks[0].size(), 20 * kMiB);
    EXPECT_EQ(blocks[2].size(), 30 * kMiB);
    uint64_t usable[3];
    for (int i = 0; i < 3; ++i) usable[i] = malloc_usable_size(blocks[i].data());
    const uint8_t* newest = blocks[2].data();
    stage.drop_scratch(&blocks[0]);
    stage.drop_scratch(&blocks[1]);
    EXPECT_EQ(blocks[0].data(), nullptr);
    EXPECT_EQ(zarnel::kept_bytes(), usable[0] + usable[1]);
    stage.drop_scratch(&blocks[2]);
    EXPECT_EQ(zarnel::kept_bytes(), usable[1] + usable[2]);
    // A request takes the kept block that fits it most closely.
    Stage::Block again = stage.take_scratch(25 * kMiB);
    EXPECT_EQ(again.data(), newest);
    EXPECT_EQ(again.size(), 25 * kMiB);
    EXPECT_EQ(zarnel::kept_bytes(), usable[1]);
  }
  zarnel::release_kept();
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
}

// A segment's mapping follows the kept memory's one rule for a failure: the
// system's refusal gives back everything kept and the mapping is tried once
// more; refused again, or with nothing kept, the append throws bad_alloc.
TEST(StageMemory, AFailedSegmentMappingReleasesKeptMemoryAndRetriesOnce) {
  namespace at = zarnel::alloc_testing;
  constexpr size_t kFirst = Stage::kFirstBufferBytes;
  const std::vector<uint8_t> data = pattern(kFirst + 100, 5);
  struct Case {
    const char* what;
    bool keep;         // kept memory (no segment) when the append arrives
    int64_t failures;  // mappings that fail first
    bool served;
  } const cases[] = {
      {"one failure, memory kept", true, 1, true},
      {"two failures", true, 2, false},
      {"one failure, nothing kept", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarnel::release_kept();
    if (c.keep) {
      // Too large for the first buffer to take.
      void* block = std::malloc(3 << 20);
      zarnel::keep_block(block, malloc_usable_size(block));
      ASSERT_GT(zarnel::kept_bytes(), 0u);
    }
    Stage stage;
    stage.open_memory();
    uint64_t off = 0;
    at::fail_mappings(c.failures);
    bool threw = false;
    try {
      (void)stage.append(0, false, data.data(), data.size(), &off);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    at::disarm();
    EXPECT_EQ(threw, !c.served);
    EXPECT_EQ(zarnel::kept_bytes(), 0u) << "the failure gave back everything kept";
    if (c.served) {
      std::vector<uint8_t> got;
      Sink sink;
      sink.open_memory(&got);
      ASSERT_TRUE(stage.copy_to(0, false, 0, data.size(), &sink).ok());
      EXPECT_TRUE(got == data);
    }
  }
  zarnel::release_kept();
}

// Exactly which dropped blocks a Stage keeps: a first buffer or a scratch
// block of 64 KiB or more, and a first buffer's old block when it grows, as
// long as the Stage staged at most the bound; nothing past it. Each case
// drops one block into empty kept memory, which then holds that block alone,
// counted at its usable size, or nothing.
TEST(StageMemory, KeepsExactlyTheBlocksWorthKeeping) {
  namespace at = zarnel::alloc_testing;
  constexpr size_t kMin = size_t{64} << 10;
  constexpr uint64_t kBound = Stage::kKeepStagedBytes;
  enum class Drop { kFirstBuffer, kOldBufferOnGrowth, kScratch };
  struct Case {
    const char* what;
    Drop drop;
    size_t bytes;            // the dropped block's capacity
    uint64_t staged_before;  // what the Stage counts as staged before the block
    bool kept;
  } const cases[] = {
      {"a first buffer under 64 KiB", Drop::kFirstBuffer, kMin - 1, 0, false},
      {"a first buffer of 64 KiB", Drop::kFirstBuffer, kMin, 0, true},
      {"a first buffer, the Stage at the bound", Drop::kFirstBuffer, kMin, kBound - kMin, true},
      {"a first buffer, the Stage past the bound", Drop::kFirstBuffer, kMin, kBound - kMin + 1, false},
      {"a grown buffer's old block under 64 KiB", Drop::kOldBufferOnGrowth, kMin - 1, 0, false},
      {"a grown buffer's old block of 64 KiB", Drop::kOldBufferOnGrowth, kMin, 0, true},
      {"a grown buffer's old block, the Stage at the bound", Drop::kOldBufferOnGrowth, kMin, kBound - kMin - 1, true},
      {"a grown buffer's old block, the Stage past the bound", Drop::kOldBufferOnGrowth, kMin, kBound - kMin, false},
      {"a scratch block under 64 KiB", Drop::kScratch, kMin - 1, 0, false},
      {"a scratch block of 64 KiB", Drop::kScratch, kMin, 0, true},
      {"a scratch block, the Stage at the bound", Drop::kScratch, kMin, kBound, true},
      {"a scratch block, the Stage past the bound", Drop::kScratch, kMin, kBound + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarnel::release_kept();
    Stage stage;
    stage.open_memory();
    stage.staged_bytes = c.staged_before;
    const std::vector<uint8_t> data = pattern(c.bytes + 1, 9);
    uint64_t off = 0;
    const uint8_t* dropped = nullptr;
    switch (c.drop) {
      case Drop::kFirstBuffer:
        ASSERT_TRUE(stage.append(0, false, data.data(), c.bytes, &off).ok());
        ASSERT_EQ(stage.data_buffers[0].capacity(), c.bytes);
        dropped = stage.data_buffers[0].data();
        stage.close();
        break;
      case Drop::kOldBufferOnGrowth:
        ASSERT_TRUE(stage.append(0, false, data.data(), c.bytes, &off).ok());
        ASSERT_EQ(stage.data_buffers[0].capacity(), c.bytes);
        dropped = stage.data_buffers[0].data();
        // One byte more doubles the buffer, and the old block is dropped.
        ASSERT_TRUE(stage.append(0, false, data.data() + c.bytes, 1, &off).ok());
        ASSERT_EQ(stage.data_buffers[0].capacity(), 2 * c.bytes);
        EXPECT_EQ(held(stage.data_buffers[0]), data) << "the grown buffer holds every byte";
        break;
      case Drop::kScratch: {
        Stage::Block block = stage.take_scratch(c.bytes);
        ASSERT_EQ(block.capacity(), c.bytes);
        dropped = block.data();
        stage.drop_scratch(&block);
        EXPECT_EQ(block.data(), nullptr);
        break;
      }
    }
    EXPECT_EQ(zarnel::kept_blocks(), c.kept ? 1u : 0u);
    EXPECT_EQ(zarnel::kept_bytes(), c.kept ? malloc_usable_size(const_cast<uint8_t*>(dropped)) : 0u);
  }
  zarnel::release_kept();
}

TEST(StageMemory, ReleaseAndClose) {
  Stage stage;
  stage.open_memory();
  std::vector<uint8_t> bytes = pattern(10, 4);
  uint64_t off = 0;
  ASSERT_TRUE(stage.append(0, false, bytes.data(), bytes.size(), &off).ok());
  ASSERT_TRUE(stage.append(0, true, bytes.data(), bytes.size(), &off).ok());
  stage.release(7, false);  // beyond the buffers: nothing
  EXPECT_EQ(stage.data_buffers.size(), 1u);
  stage.release(0, true);
  EXPECT_EQ(stage.index_buffers[0].capacity(), 0u);
  EXPECT_EQ(held(stage.data_buffers[0]), bytes);
  stage.close();
  stage.close();
  EXPECT_TRUE(stage.data_buffers.empty());
  EXPECT_TRUE(stage.index_buffers.empty());
  EXPECT_EQ(stage.staged_bytes, 20u);
}

// ---------------------------------------------------------------------------
// Scratch file

TEST(StageScratch, CreatedPrivatelyAndNeverVisible) {
  TempDir dir;
  const std::string scratch = dir.file("scratch");
  Stage stage;
  ASSERT_TRUE(stage.open_file(scratch).ok());
  EXPECT_TRUE(dir.entries().empty());
  struct stat st;
  ASSERT_EQ(::fstat(stage.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~current_umask());
  EXPECT_EQ(::fcntl(stage.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The name is free again, and nothing this stage does touches what another
  // party puts there.
  spit(scratch, "someone else's");
  std::vector<uint8_t> bytes = pattern(70, 5);
  uint64_t off = 0;
  ASSERT_TRUE(stage.append(3, true, bytes.data(), bytes.size(), &off).ok());
  stage.release(3, true);  // nothing in scratch-file mode
  std::vector<uint8_t> target;
  Sink sink;
  sink.open_memory(&target);
  ASSERT_TRUE(stage.copy_to(9, false, 0, bytes.size(), &sink).ok());  // node and region are not consulted
  EXPECT_EQ(target, bytes);
  stage.close();
  stage.close();
  EXPECT_EQ(stage.fd, -1);
  EXPECT_EQ(slurp_text(scratch), "someone else's");
}

TEST(StageScratch, OpenFailures) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string shown;  // the path as the message prints it
    int err;
  };
  const std::string with_nul = dir.file("scratch") + std::string(1, '\0') + "x";
  const Case cases[] = {
      {dir.file("missing/scratch"), dir.file("missing/scratch"), ENOENT},
      {with_nul, dir.file("scratch") + "\\0x", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Stage stage;
    Status s = stage.open_file(c.path);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, io_message("cannot create scratch file", c.shown, c.err));
    EXPECT_EQ(stage.mode, Stage::kMemory);
    EXPECT_LT(stage.fd, 0);
    EXPECT_TRUE(stage.path.empty());
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// The scratch file has no name, so whatever the scratch path names (a file
// left by a dead process, the output, a link, a folder) neither refuses it
// nor is touched: not followed, not replaced, not removed. The same holds
// where the file system has no unnamed files and a private name is used for
// a moment.
TEST(StageScratch, WhatTheScratchPathNamesIsNeitherRefusedNorTouched) {
  struct Cleared {
    ~Cleared() { scratch_file_testing::set_unnamed_refused(false); }
  } const cleared;
  for (const bool unnamed : {true, false}) {
    scratch_file_testing::set_unnamed_refused(!unnamed);
    TempDir dir;
    spit(dir.file("existing"), "keep me");
    spit(dir.file("target"), "link target");
    std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    std::filesystem::create_directory(dir.file("folder"));
    const std::vector<std::string> before = dir.entries();
    for (const char* name : {"existing", "link", "dangling", "folder", "fresh"}) {
      SCOPED_TRACE(std::string(name) + (unnamed ? "" : ", under a private name"));
      Stage stage;
      const Status s = stage.open_file(dir.file(name));
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(stage.mode, Stage::kScratchFile);
      EXPECT_EQ(stage.path, dir.file(name));
      struct stat st;
      ASSERT_EQ(::fstat(stage.fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_nlink, 0u);
      // The file staged in is this one, and stays out of sight.
      const std::vector<uint8_t> bytes = pattern(300, 4);
      uint64_t off = 0;
      ASSERT_TRUE(stage.append(0, false, bytes.data(), bytes.size(), &off).ok());
      std::vector<uint8_t> target;
      Sink sink;
      sink.open_memory(&target);
      ASSERT_TRUE(stage.copy_to(0, false, off, bytes.size(), &sink).ok());
      EXPECT_EQ(target, bytes);
      EXPECT_EQ(dir.entries(), before);
    }
    EXPECT_EQ(slurp_text(dir.file("existing")), "keep me");
    EXPECT_EQ(slurp_text(dir.file("target")), "link target");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_EQ(dir.entries(), before);
  }
}

TEST(StageScratch, TransferFailures) {
  TempDir dir;
  const std::string scratch = dir.file("scratch");
  std::vector<uint8_t> bytes = pattern(5000, 6);

  {  // a failed write counts the bytes as staged but does not move the offset
    Stage stage;
    ASSERT_TRUE(stage.open_file(scratch).ok());
    uint64_t off = 0;
    ASSERT_TRUE(stage.append(0, false, bytes.data(), 100, &off).ok());
    break_descriptor(stage.fd, O_RDONLY);
    Status s = stage.append(1, false, bytes.data(), bytes.size(), &off);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, io_message("write failed on", scratch, EBADF));
    EXPECT_EQ(off, 100u);
    EXPECT_EQ(stage.file_offset, 100u);
    EXPECT_EQ(stage.staged_bytes, 100u + bytes.size());
  }
  {  // a failed read, and a copy of nothing that reads nothing
    Stage stage;
    ASSERT_TRUE(stage.open_file(scratch).ok());
    uint64_t off = 0;
    ASSERT_TRUE(stage.append(0, false, bytes.data(), bytes.size(), &off).ok());
    break_descriptor(stage.fd, O_WRONLY);
    std::vector<uint8_t> target;
    Sink sink;
    sink.open_memory(&target);
    ASSERT_TRUE(stage.copy_to(0, false, 10, 0, &sink).ok());
    Status s = stage.copy_to(0, false, 0, 10, &sink);
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, io_message("read failed on scratch file", scratch, EBADF));
    EXPECT_TRUE(target.empty());
  }
  {  // a file that ends before the range does
    Stage stage;
    ASSERT_TRUE(stage.open_file(scratch).ok());
    uint64_t off = 0;
    ASSERT_TRUE(stage.append(0, false, bytes.data(), bytes.size(), &off).ok());
    struct Case {
      uint64_t offset, length, cut;  // cut: truncate the file to this size first
    };
    const Case cases[] = {
        {0, 5001, 5000},            // one byte past what was staged
        {5000, 1, 5000},            // starts at the end
        {0, 5000, 3000},            // cut short by someone else
        {UINT64_MAX - 1, 1, 5000},  // beyond any file offset
        {1, UINT64_MAX, 5000},      // length that wraps
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length << " cut " << c.cut);
      ASSERT_EQ(::ftruncate(stage.fd, static_cast<off_t>(c.cut)), 0);
      std::vector<uint8_t> target;
      Sink sink;
      sink.open_memory(&target);
      Status s = stage.copy_to(0, false, c.offset, c.length, &sink);
      EXPECT_EQ(s.code, 2);
      EXPECT_EQ(s.message, "scratch file ended before a staged section");
    }
  }
  EXPECT_TRUE(dir.entries().empty());
}

// A write that the file-size limit cuts short must continue, and then report
// the error of the call that failed.
TEST(StageScratch, ShortWriteContinuesThenReportsTheFailingCall) {
  TempDir dir;
  const std::string scratch = dir.file("scratch");
  Stage stage;
  ASSERT_TRUE(stage.open_file(scratch).ok());
  std::vector<uint8_t> bytes = pattern(10000, 11);

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  if (old_limit.rlim_max != RLIM_INFINITY && old_limit.rlim_max < 4096) GTEST_SKIP() << "file-size limit too low";
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  uint64_t off = 0;
  Status s = stage.append(0, false, bytes.data(), bytes.size(), &off);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, io_message("write failed on", scratch, EFBIG));
  struct stat st;
  ASSERT_EQ(::fstat(stage.fd, &st), 0);
  EXPECT_EQ(st.st_size, 4096);  // the short part landed before the failing call
  EXPECT_EQ(stage.file_offset, 0u);
}

// ---------------------------------------------------------------------------
// Path output

TEST(SinkPath, CreatedWithOutputPermissionsAndReplacesOnCommit) {
  TempDir dir;
  const std::string final_path = dir.file("out.tvk");
  const std::string temp = final_path + ".tovik-partial";
  spit(final_path, "old file");
  spit(temp, "a stale partial file that is longer than the new output");
  {
    Sink sink;
    ASSERT_TRUE(sink.open_file(final_path).ok());
    EXPECT_EQ(sink.file.path(), final_path);
    EXPECT_EQ(sink.file.temp_path(), temp);
    EXPECT_TRUE(sink.file.owned());
    EXPECT_EQ(sink.position, 0u);
    EXPECT_GE(sink.buffer.capacity(), kBuf);
    struct stat st;
    ASSERT_EQ(::fstat(sink.file.fd(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // truncated
    EXPECT_EQ(::fcntl(sink.file.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_TRUE(sink.write("new", 3).ok());
    EXPECT_EQ(slurp_text(final_path), "old file");  // not visible before commit
    ASSERT_TRUE(sink.commit().ok());
    EXPECT_EQ(sink.file.fd(), -1);
    EXPECT_FALSE(sink.file.owned());
  }
  EXPECT_EQ(slurp_text(final_path), "new");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tvk"});

  // A newly created temporary file gets the output's permission bits.
  Sink sink;
  ASSERT_TRUE(sink.open_file(dir.file("fresh.tvk")).ok());
  struct stat st;
  ASSERT_EQ(::fstat(sink.file.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~current_umask());
}

// Whatever way a path output fails or is given up, the temporary file is gone
// and an existing file at the final path is unchanged.
TEST(SinkPath, FailedOrAbandonedOutputLeavesTheFinalPathUntouched) {
  const std::vector<uint8_t> big(kBuf, 0x5A);
  struct Case {
    const char* name;
    // Drives the sink to its failure and returns the failing status, or ok
    // when the output is given up rather than failed.
    std::function<Status(Sink&)> run;
    bool write_fails;  // expect "write failed on" the temporary path, EBADF
  };
  const Case cases[] = {
      {"abandoned after writing",
       [&](Sink& sink) {
         EXPECT_TRUE(sink.write(big.data(), big.size()).ok());
         EXPECT_TRUE(sink.write("tail", 4).ok());
         sink.abandon();
         EXPECT_EQ(sink.file.fd(), -1);
         EXPECT_FALSE(sink.file.owned());
         return Status();
       },
       false},
      {"destroyed without commit",
       [&](Sink& sink) {
         EXPECT_TRUE(sink.write("some bytes", 10).ok());
         EXPECT_TRUE(sink.flush().ok());
         return Status();
       },
       false},
      {"a bypassing write fails",
       [&](Sink& sink) {
         break_descriptor(sink.file.fd(), O_RDONLY);
         Status s = sink.write(big.data(), big.size());
         EXPECT_EQ(sink.position, big.size());  // counted before output was tried
         return s;
       },
       true},
      {"the flush that makes room fails",
       [&](Sink& sink) {
         EXPECT_TRUE(sink.write("0123456789", 10).ok());
         break_descriptor(sink.file.fd(), O_RDONLY);
         Status s = sink.write(big.data(), kBuf - 5);
         EXPECT_TRUE(sink.buffer.empty());  // the buffered bytes are dropped
         return s;
       },
       true},
      {"the flush in commit fails",
       [&](Sink& sink) {
         EXPECT_TRUE(sink.write("0123456789", 10).ok());
         break_descriptor(sink.file.fd(), O_RDONLY);
         Status s = sink.commit();
         EXPECT_TRUE(sink.buffer.empty());
         EXPECT_TRUE(sink.file.owned());  // still ours to remove
         return s;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string final_path = dir.file("out.tvk");
    spit(final_path, "the previous file");
    Status failure;
    {
      Sink sink;
      ASSERT_TRUE(sink.open_file(final_path).ok());
      failure = c.run(sink);
    }
    if (c.write_fails) {
      EXPECT_EQ(failure.code, 7);
      EXPECT_EQ(failure.message, io_message("write failed on", final_path + ".tovik-partial", EBADF));
    } else {
      EXPECT_TRUE(failure.ok());
    }
    EXPECT_EQ(slurp_text(final_path), "the previous file");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tvk"});
  }
}

TEST(SinkPath, RenameFailureKeepsTheTemporaryFileForCleanup) {
  TempDir dir;
  const std::string final_path = dir.file("out.tvk");
  {
    Sink sink;
    ASSERT_TRUE(sink.open_file(final_path).ok());
    // A directory that appears at the path after opening (one there before
    // is refused by the opening) stops the rename.
    std::filesystem::create_directory(final_path);
    spit(final_path + "/inside", "x");
    ASSERT_TRUE(sink.write("abc", 3).ok());
    Status s = sink.commit();
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, io_message("cannot rename into place", final_path, EISDIR));
    EXPECT_TRUE(sink.file.owned());
    // A failed commit is not tried again: the file it could not vouch for
    // never reaches the final path.
    Status again = sink.commit();
    EXPECT_EQ(again.message, io_message("cannot close", final_path + ".tovik-partial", EBADF));
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tvk"});
  EXPECT_EQ(slurp_text(final_path + "/inside"), "x");
}

TEST(SinkPath, OpenFailures) {
  TempDir dir;
  const std::string final_path = dir.file("out.tvk");
  spit(final_path, "the previous file");
  spit(dir.file("target"), "link target");
  std::filesystem::create_symlink(dir.file("target"), final_path + ".tovik-partial");
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling.tvk.tovik-partial"));

  struct Case {
    std::string path;
    std::string shown;  // the temporary path as the message prints it
    int err;
  };
  const Case cases[] = {
      {final_path, final_path + ".tovik-partial", ELOOP},  // a planted link is not followed
      {dir.file("dangling.tvk"), dir.file("dangling.tvk.tovik-partial"), ELOOP},
      {dir.file("missing/out.tvk"), dir.file("missing/out.tvk.tovik-partial"), ENOENT},
      // Cut at the NUL this would open, and truncate, the previous file; the
      // message shows the whole path, not that file's name.
      {final_path + std::string(1, '\0') + "x", final_path + "\\0x.tovik-partial", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    {
      Sink sink;
      Status s = sink.open_file(c.path);
      EXPECT_EQ(s.code, 7);
      EXPECT_EQ(s.message, io_message("cannot create", c.shown, c.err));
      EXPECT_LT(sink.file.fd(), 0);
      EXPECT_FALSE(sink.file.owned());  // nothing for abandon to remove
    }
    EXPECT_EQ(slurp_text(final_path), "the previous file");
    EXPECT_EQ(slurp_text(dir.file("target")), "link target");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"dangling.tvk.tovik-partial", "out.tvk", "out.tvk.tovik-partial", "target"}));
  }
}

// ---------------------------------------------------------------------------
// Stream output

TEST(SinkStream, FailuresPassThroughUnchanged) {
  const std::vector<uint8_t> big(kBuf, 1);
  struct Case {
    const char* name;
    size_t buffered;  // bytes written before the failing step
    bool bypass;      // the failing step: a write of 4 MiB, else commit
  };
  const Case cases[] = {
      {"the flush of commit", 3, false},
      {"a bypassing write", 0, true},
      {"the flush ahead of a bypass", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStream stream;
    stream.fail_on_call = 0;
    Sink sink;
    sink.open_stream(&stream);
    ASSERT_TRUE(sink.write(big.data(), c.buffered).ok());
    Status s = c.bypass ? sink.write(big.data(), big.size()) : sink.commit();
    EXPECT_EQ(s.code, stream.failure.code);
    EXPECT_EQ(s.message, stream.failure.message);
    EXPECT_TRUE(sink.buffer.empty());
    EXPECT_EQ(stream.calls, std::vector<size_t>{c.buffered != 0 ? c.buffered : big.size()});
  }
}

}  // namespace
}  // namespace tovik
