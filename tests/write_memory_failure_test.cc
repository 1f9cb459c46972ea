// A write under allocation failure, at every allocation it makes: whatever
// fails, the failure reaches the caller (std::bad_alloc, or a status saying
// memory ran out) and leaves the writer failed, nothing ends the process,
// the memory kept between calls keeps its books, and every write after it
// gives the same bytes as before. A begin that runs out of memory holds on to
// nothing, and read_file reports running out of memory as the reads do. And
// the steps that run once more when they run out while memory is kept:
// whichever allocation of theirs fails once, they succeed.
//
// This binary's operator new is replaced (tests/support/replaced_new.h) by
// one that can be told to fail, for the calling thread only; it is malloc
// and free otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/new_schedule.h"
#include "tests/support/replaced_new.h"
#include "tests/support/statistics_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/v2_builder.h"
#include "tests/support/writer_test_util.h"
#include "tovik/file.h"
#include "tovik/ordering.h"
#include "tovik/reader.h"
#include "tovik/rewrite.h"
#include "tovik/src/write/stage_and_sink.h"
#include "tovik/writer.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/kept_memory.h"

thread_local new_schedule::NewSchedule new_schedule::t_new;

void* replaced_operator_new(size_t size) {
  using new_schedule::t_new;
  if (t_new.counting && size >= t_new.min_size && (t_new.only_size == 0 || size == t_new.only_size)) {
    const int64_t call = t_new.calls++;
    if (call >= t_new.fail_from && call < t_new.fail_to) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace tovik {
namespace {

namespace at = zarnel::alloc_testing;
using new_schedule::NewSchedule;
using new_schedule::t_new;

// Integer columns of 9,000 rows (each stages a first buffer large enough to
// be kept) and a string column (whose slot lanes take a scratch block large
// enough to be kept), of values that no encoding shrinks.
CxxMorsel batch() {
  constexpr int kRows = 9000;
  std::vector<std::pair<std::string, CxxColumn>> columns;
  uint64_t x = 88172645463325252u;
  for (int c = 0; c < 4; ++c) {
    std::vector<int64_t> values(kRows);
    for (int64_t& v : values) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<int64_t>(x);
    }
    columns.emplace_back("i" + std::to_string(c), test::int64_column(values));
  }
  std::vector<std::string> strings(kRows);
  for (int r = 0; r < kRows; ++r) strings[static_cast<size_t>(r)] = "s" + std::to_string(r * 7919);
  columns.emplace_back("s", test::string_column(strings));
  return test::morsel(std::move(columns));
}

// Fills every slot of the kept memory with small blocks, so that each block
// the write gives back makes the store give up its oldest.
void fill_kept_slots() {
  for (size_t i = 0; i < zarnel::kKeptSlots; ++i) {
    void* p = std::malloc(4096);
    zarnel::keep_block(p, 4096);
  }
}

// Where the failure strikes: the containers' operator new, or a request of
// the kept memory to the system (every malloc and mapping of the Stage's
// memory and of the traced allocator that no kept block serves).
enum class Family { kOperatorNew, kSystemRequest };
enum class Pattern { kOnce, kFromThenOn };

struct Outcome {
  bool failure_injected = false;
  bool threw = false;
  Status status;
  std::vector<uint8_t> bytes;
};

// One write of the batch into memory, with failures armed at allocation k
// of the family for its whole life, destruction included.
Outcome write_failing(const CxxMorsel& b, Family family, Pattern pattern, int64_t k) {
  Outcome run;
  const int64_t count = pattern == Pattern::kOnce ? 1 : INT64_MAX - k;
  const int64_t requests_before = at::system_requests();
  fill_kept_slots();
  switch (family) {
    case Family::kOperatorNew: t_new = NewSchedule{true, 0, k, k + count}; break;
    case Family::kSystemRequest: at::fail_system_requests(k, count); break;
  }
  {
    std::optional<FileWriter> writer;
    try {
      writer.emplace();
      run.status = writer->begin(WriteOptions{}, &run.bytes);
      if (run.status.ok()) run.status = writer->add_row_group(b);
      if (run.status.ok()) run.status = writer->finish();
    } catch (const std::bad_alloc&) {
      run.threw = true;
    }
    if (run.threw && writer.has_value()) {
      // The writer is failed: a later call is refused, or runs out of
      // memory again, and never commits.
      try {
        EXPECT_FALSE(writer->finish().ok()) << "a writer that threw completed a file";
      } catch (const std::bad_alloc&) {
      }
    }
  }
  switch (family) {
    case Family::kOperatorNew: run.failure_injected = t_new.calls > k; break;
    case Family::kSystemRequest: run.failure_injected = at::system_requests() - requests_before > k; break;
  }
  t_new = NewSchedule{};
  at::disarm();
  return run;
}

std::vector<uint8_t> clean_write(const CxxMorsel& b) {
  std::vector<uint8_t> out;
  const Status s = write_morsel(b, WriteOptions{}, &out);
  EXPECT_TRUE(s.ok()) << s.message;
  return out;
}

TEST(WriteMemoryFailure, EveryAllocationOfAWriteThatEvictsKeptMemory) {
  const CxxMorsel b = batch();
  zarnel::release_kept();
  const std::vector<uint8_t> reference = clean_write(b);
  // The write gives back blocks worth keeping: with every slot taken, each
  // one makes the store give up its oldest.
  fill_kept_slots();
  const uint64_t small_bytes = zarnel::kept_bytes();
  ASSERT_TRUE(clean_write(b) == reference);
  EXPECT_EQ(zarnel::kept_blocks(), zarnel::kKeptSlots);
  EXPECT_GT(zarnel::kept_bytes(), small_bytes) << "the write kept memory, evicting small blocks";

  struct Case {
    const char* what;
    Family family;
    Pattern pattern;
  } const cases[] = {
      {"operator new fails once", Family::kOperatorNew, Pattern::kOnce},
      {"operator new fails from then on", Family::kOperatorNew, Pattern::kFromThenOn},
      {"the system refuses once", Family::kSystemRequest, Pattern::kOnce},
      {"the system refuses from then on", Family::kSystemRequest, Pattern::kFromThenOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t failed_runs = 0;
    for (int64_t k = 0;; ++k) {
      SCOPED_TRACE(k);
      const Outcome run = write_failing(b, c.family, c.pattern, k);
      if (run.threw) {
        ++failed_runs;
      } else if (!run.status.ok()) {
        ++failed_runs;
        EXPECT_EQ(run.status.code, 11) << run.status.message;
      } else {
        EXPECT_TRUE(run.bytes == reference) << "a write that succeeded wrote other bytes";
      }
      // The books hold what they count, within the bounds.
      EXPECT_LE(zarnel::kept_blocks(), zarnel::kKeptSlots);
      EXPECT_LE(zarnel::kept_bytes(), zarnel::kKeptBytes);
      ASSERT_TRUE(clean_write(b) == reference) << "the write after the failure";
      if (!run.failure_injected) break;
      ASSERT_LT(k, 100000) << "the write never ran out of allocations";
    }
    if (c.pattern == Pattern::kFromThenOn) {
      EXPECT_GT(failed_runs, 0);
    }
    zarnel::release_kept();
    EXPECT_EQ(zarnel::kept_blocks(), 0u);
    EXPECT_EQ(zarnel::kept_bytes(), 0u);
  }
}

// The operator new calls `call` makes, none failing.
int64_t allocations_of(const std::function<void()>& call) {
  t_new = NewSchedule{true, 0, -1, -1};
  call();
  const int64_t calls = t_new.calls;
  t_new = NewSchedule{};
  return calls;
}

// A version-2 file of two row groups: a dense INT64 and a dictionary-shaped
// VARCHAR with a long value.
std::vector<uint8_t> migration_source() {
  namespace v2 = test::v2;
  std::vector<std::vector<v2::ColumnData>> groups;
  for (int64_t rg = 0; rg < 2; ++rg) {
    std::vector<int64_t> ids;
    std::vector<uint32_t> codes;
    for (int64_t i = 0; i < 300; ++i) {
      ids.push_back(rg * 1000 + i);
      codes.push_back(static_cast<uint32_t>(i % 3));
    }
    groups.push_back({v2::dense_data(INT64, v2::le_bytes(ids), 300),
                      v2::dict_strings(VARCHAR, {"a", "b", "a value longer than twelve bytes"}, codes)});
  }
  return v2::build_file({"id", "word"}, groups);
}

// A one-call write, a read and a rewrite change nothing but their output
// when they run out of memory, so one whose allocation fails while memory is
// kept runs once more after the kept memory went back: whichever one
// container allocation fails, the call succeeds with the right result. With
// nothing kept the failure stands. A write into the caller's buffer runs
// its staging once more, but not its finish, which asks for that buffer:
// every allocation of the staging is swept.
TEST(WriteMemoryFailure, OneCallWritesReadsAndRewritesRunOnceMoreWhenMemoryWasKept) {
  const CxxMorsel b = batch();
  zarnel::release_kept();
  const std::vector<uint8_t> reference = clean_write(b);
  // The rewrites' results with nothing failing; the rewrites' own tests
  // check what these hold.
  const std::vector<uint8_t> old_file = migration_source();
  std::vector<uint8_t> migrated;
  ASSERT_TRUE(migrate_file(old_file.data(), old_file.size(), WriteOptions{}, &migrated).ok());
  // Patching copies every kept section whole: a small file keeps each run
  // short.
  const CxxMorsel small = test::morsel({{"a", test::int64_column({1, 2, 3})},
                                        {"s", test::string_column({"x", "a string past twelve bytes", ""})},
                                        {"b", test::int64_column({4, 5, 6})}});
  std::vector<uint8_t> unpatched;
  ASSERT_TRUE(write_morsel(small, WriteOptions{}, &unpatched).ok());
  std::vector<std::vector<uint8_t>> donors(1);
  ASSERT_TRUE(write_morsel(test::morsel({{"k", test::int64_column({42})}}), WriteOptions{}, &donors[0]).ok());
  const std::vector<std::string> drop = {"b"};
  const std::vector<std::pair<std::string, std::string>> renames = {{"s", "t"}};
  const auto patch = [&](std::vector<uint8_t>* out) {
    return patch_columns(unpatched.data(), unpatched.size(), drop, renames, donors, out);
  };
  std::vector<uint8_t> patched;
  ASSERT_TRUE(patch(&patched).ok());
  fill_kept_slots();
  const int64_t staging = allocations_of([&] {
    FileWriter writer;
    std::vector<uint8_t> head;
    ASSERT_TRUE(writer.begin(WriteOptions{}, &head).ok());
    ASSERT_TRUE(writer.add_row_group(b).ok());
  });

  struct Call {
    const char* what;
    std::function<bool()> run;  // true when the call succeeded with the right result
    int64_t swept;              // the allocations failed in turn; -1: every one
  } const calls[] = {
      {"write_morsel",
       [&] {
         std::vector<uint8_t> out;
         return write_morsel(b, WriteOptions{}, &out).ok() && out == reference;
       },
       -1},
      {"write_morsel into a caller's buffer",
       [&] {
         std::vector<uint8_t> out;
         const OutputBuffer buffer = [&](size_t bytes) {
           out.resize(bytes);
           return out.data();
         };
         return write_morsel(b, WriteOptions{}, buffer).ok() && out == reference;
       },
       staging},
      {"read_morsel",
       [&] {
         CxxMorsel read;
         const Status s = read_morsel(reference.data(), reference.size(), 0, ReadOptions{}, &read);
         if (!s.ok()) return false;
         t_new = NewSchedule{};
         for (size_t j = 0; j < b.columns.size(); ++j)
           test::expect_same_rows(read.columns[j], b.columns[j], b.names[j]);
         return !testing::Test::HasFailure();
       },
       -1},
      {"migrate_file",
       [&] {
         std::vector<uint8_t> out;
         return migrate_file(old_file.data(), old_file.size(), WriteOptions{}, &out).ok() && out == migrated;
       },
       -1},
      {"patch_columns",
       [&] {
         std::vector<uint8_t> out;
         return patch(&out).ok() && out == patched;
       },
       -1},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    for (int64_t k = 0; c.swept < 0 || k < c.swept; ++k) {
      SCOPED_TRACE(k);
      fill_kept_slots();
      t_new = NewSchedule{true, 0, k, k + 1};
      bool succeeded = false;
      try {
        succeeded = c.run();
      } catch (const std::bad_alloc&) {
      }
      const bool injected = t_new.calls > k;
      t_new = NewSchedule{};
      ASSERT_TRUE(succeeded) << "memory was kept, and the call ran out of it once";
      if (!injected) break;
      ASSERT_LT(k, 100000) << "the call never ran out of allocations";
    }
    zarnel::release_kept();
    t_new = NewSchedule{true, 0, 0, 1};
    bool succeeded = false;
    try {
      succeeded = c.run();
    } catch (const std::bad_alloc&) {
    }
    t_new = NewSchedule{};
    EXPECT_FALSE(succeeded) << "nothing was kept: the failure stands";
  }
  zarnel::release_kept();
}

// A FileWriter's write of `b` into memory while memory is kept, its first
// allocation of `size` bytes refused: it must have made one, succeeded, and
// written `reference`.
void expect_same_write_when_refused_once(const CxxMorsel& b, const WriteOptions& options, size_t size,
                                         const std::vector<uint8_t>& reference) {
  fill_kept_slots();
  std::vector<uint8_t> out;
  Status st;
  t_new = NewSchedule{true, 0, 0, 1, size};
  {
    FileWriter writer;
    try {
      st = writer.begin(options, &out);
      if (st.ok()) st = writer.add_row_group(b);
      if (st.ok()) st = writer.finish();
    } catch (const std::bad_alloc&) {
      st = Status(StatusCode::OutOfMemory, "std::bad_alloc");
    }
  }
  const bool injected = t_new.calls > 0;
  t_new = NewSchedule{};
  ASSERT_TRUE(injected) << "the write made no allocation of " << size << " bytes";
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_TRUE(out == reference) << "the write wrote other bytes";
}

// Read acceleration's index sections grow with the data: a zone map takes
// an ordinal for each distinct value of an ordered column, a bloom filter a
// set of the distinct hashes it is sized from, then its section. Each is
// built once more when one of its allocations fails while memory is kept,
// and the writer writes the same bytes.
TEST(WriteMemoryFailure, IndexSectionsAreBuiltOnceMoreWhenMemoryWasKept) {
  // Each of kDistinct values about three times: both columns are ordered,
  // over more rows than one zone.
  constexpr int kRows = 30000;
  constexpr size_t kDistinct = 10007;
  std::vector<int64_t> keys(kRows);
  std::vector<std::string> strings(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    const size_t value = r * 7919 % kDistinct;
    keys[r] = static_cast<int64_t>(value);
    strings[r] = "a string longer than a slot holds " + std::to_string(value);
  }
  const CxxMorsel b = test::morsel({{"k", test::int64_column(keys)}, {"s", test::string_column(strings)}});
  WriteOptions accelerate;
  accelerate.read_acceleration = true;
  zarnel::release_kept();
  std::vector<uint8_t> reference;
  ASSERT_TRUE(write_morsel(b, accelerate, &reference).ok());
  // The bloom filter of kDistinct values: a set of the next power of two
  // slots, whose control bytes repeat the first 15 past its end; 7.3 bits a
  // value at the default rate, in blocks of 256 bits.
  const size_t set_slots = 16384;
  const size_t blocks = (kDistinct * 73 + 2559) / 2560;
  const struct Case {
    const char* what;
    size_t size;  // of the allocation that fails
  } cases[] = {
      {"a zone map's value ordinals", 8 * kDistinct},
      {"a bloom filter's set of distinct hashes", set_slots + 15},
      {"a bloom filter's section", 8 + 32 * blocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(expect_same_write_when_refused_once(b, accelerate, c.size, reference));
  }
  zarnel::release_kept();
}

// An ARRAY seen through a selection is stored with its offsets built row by
// row through the selection, a stored selection over its elements and their
// validity: three tables that grow with the rows. Each is asked for once more
// when it is refused while memory is kept, and the writer writes the same
// bytes.
TEST(WriteMemoryFailure, AnArrayThroughASelectionBuildsItsTablesOnceMoreWhenMemoryWasKept) {
  // 1,000 lists of 0 to 4 elements, every seventh element null, seen in
  // another order over 1,237 rows.
  constexpr uint32_t kLists = 1000;
  constexpr uint32_t kRows = 1237;
  std::vector<int32_t> offsets = {0};
  for (uint32_t i = 0; i < kLists; ++i) offsets.push_back(offsets.back() + static_cast<int32_t>(i % 5));
  std::vector<int64_t> elements(static_cast<size_t>(offsets.back()));
  std::vector<uint8_t> element_valid(elements.size());
  for (size_t e = 0; e < elements.size(); ++e) {
    elements[e] = static_cast<int64_t>(e * 31);
    element_valid[e] = e % 7 != 0;
  }
  CxxColumn lists = test::array_column(offsets, test::int64_column(elements, element_valid));
  std::vector<uint32_t> codes(kRows);
  uint64_t spanned = 0;
  for (uint32_t r = 0; r < kRows; ++r) {
    codes[r] = r * 7919 % kLists;
    spanned += codes[r] % 5;
  }
  VectorOwner& owner = *lists.owner;
  owner.selection = test::traced_copy(codes.data(), codes.size() * 4);
  owner.vector.selection = static_cast<const uint32_t*>(owner.selection.get());
  owner.vector.length = kRows;
  owner.vector.flags = 0;
  lists.vector = owner.vector;
  const CxxMorsel b = test::morsel({{"lists", std::move(lists)}});
  zarnel::release_kept();
  std::vector<uint8_t> reference;
  ASSERT_TRUE(write_morsel(b, WriteOptions{}, &reference).ok());
  const struct Case {
    const char* what;
    size_t size;  // of the allocation that fails
  } cases[] = {
      {"the offsets built through the selection", 4 * (size_t{kRows} + 1)},
      {"the elements' stored selection", 4 * spanned},
      {"the elements' validity", ((spanned + 7) / 8 + 7) & ~uint64_t{7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(expect_same_write_when_refused_once(b, WriteOptions{}, c.size, reference));
  }
  zarnel::release_kept();
  // The bytes are the rows written.
  CxxMorsel back;
  ASSERT_TRUE(read_morsel(reference.data(), reference.size(), 0, ReadOptions{}, &back).ok());
  test::expect_same_rows(back.columns[0], b.columns[0], "lists");
}

// The outputs a FileWriter begins, for the tests of begin.
enum class BeginOutput { kPath, kBuffer, kStream };

const char* output_name(BeginOutput output) {
  switch (output) {
    case BeginOutput::kPath: return "path";
    case BeginOutput::kBuffer: return "buffer";
    case BeginOutput::kStream: return "stream";
  }
  return "?";
}

class KeepingStream : public OutputStream {
 public:
  Status write(const void* data, size_t len) override {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
    return Status();
  }
  std::vector<uint8_t> bytes;
};

// A writer of one output: `path` for a path output, staging in a scratch
// file of its own; a vector for a buffer output and a stream's prefix.
struct OutputUnderTest {
  OutputUnderTest(BeginOutput kind, std::string file_path, std::string scratch_path)
      : output(kind), path(std::move(file_path)) {
    if (output == BeginOutput::kPath) options.scratch_path = std::move(scratch_path);
  }
  Status begin() {
    switch (output) {
      case BeginOutput::kPath: return writer.begin(options, path);
      case BeginOutput::kBuffer: return writer.begin(options, &bytes);
      case BeginOutput::kStream: return writer.begin(options, &body, &bytes);
    }
    return Status();
  }
  // begin(), true when it threw std::bad_alloc; else *began is its status.
  bool begin_threw(Status* began) {
    try {
      *began = begin();
      return false;
    } catch (const std::bad_alloc&) {
      return true;
    }
  }
  // The file written.
  std::vector<uint8_t> file() const {
    std::vector<uint8_t> whole = bytes;
    if (output == BeginOutput::kPath) {
      EXPECT_TRUE(read_file(path, &whole).ok());
    }
    if (output == BeginOutput::kStream) whole.insert(whole.end(), body.bytes.begin(), body.bytes.end());
    return whole;
  }

  BeginOutput output;
  std::string path;
  WriteOptions options;
  FileWriter writer;
  std::vector<uint8_t> bytes;
  KeepingStream body;
};

// The file holds the batch's rows, read back and compared with the values
// written.
void expect_batch_rows(const std::vector<uint8_t>& file, const CxxMorsel& b) {
  CxxMorsel read;
  const Status s = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &read);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(read.columns.size(), b.columns.size());
  for (size_t j = 0; j < b.columns.size(); ++j) test::expect_same_rows(read.columns[j], b.columns[j], b.names[j]);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A begin that runs out of memory, at whichever of its allocations, holds
// on to nothing: no partial file is left, a new writer of the same output
// begins and finishes with the rows while the failed one still exists, and
// the failed writer's later calls are refused saying that memory ran out
// when it began (or, for a failure before it was begun, that it never was).
// Nothing is kept, so no failure is tried again.
TEST(WriteMemoryFailure, ABeginThatRunsOutOfMemoryHoldsNothing) {
  const CxxMorsel b = batch();
  const test::TempDir dir;
  const std::string path = dir.file("out.tovik");
  const std::string partial = path + ".tovik-partial";
  for (const BeginOutput output : {BeginOutput::kPath, BeginOutput::kBuffer, BeginOutput::kStream}) {
    SCOPED_TRACE(output_name(output));
    int64_t said_ran_out = 0;
    for (int64_t k = 0;; ++k) {
      SCOPED_TRACE(k);
      zarnel::release_kept();
      {
        OutputUnderTest failed(output, path, dir.file("scratch-failed"));
        t_new = NewSchedule{true, 0, k, k + 1};
        Status began;
        const bool threw = failed.begin_threw(&began);
        const bool injected = t_new.calls > k;
        t_new = NewSchedule{};
        if (!injected) {
          EXPECT_TRUE(began.ok()) << began.message;
          break;
        }
        ASSERT_TRUE(threw) << "a begin that ran out of memory: " << began.message;
        EXPECT_FALSE(file_exists(partial)) << "the failed begin left its partial file";
        OutputUnderTest next(output, path, dir.file("scratch-next"));
        const Status next_began = next.begin();
        ASSERT_TRUE(next_began.ok()) << "a new writer of the output: " << next_began.message;
        ASSERT_TRUE(next.writer.add_row_group(b).ok());
        // The failed writer's calls, while the new writer is under way.
        for (const Status& later : {failed.writer.add_row_group(b), failed.writer.finish()}) {
          EXPECT_FALSE(later.ok()) << "a writer whose begin ran out of memory went on";
          const bool ran_out = later.message.find("memory ran out while the writer began") != std::string::npos;
          const bool unbegun = later.message.find("before begin()") != std::string::npos;
          EXPECT_TRUE(ran_out || unbegun) << later.message;
          said_ran_out += ran_out ? 1 : 0;
        }
        const Status finished = next.writer.finish();
        ASSERT_TRUE(finished.ok()) << finished.message;
        expect_batch_rows(next.file(), b);
      }
      // Both writers are gone: the path holds the new writer's file.
      if (output == BeginOutput::kPath) {
        EXPECT_FALSE(file_exists(partial));
        std::vector<uint8_t> stored;
        ASSERT_TRUE(read_file(path, &stored).ok());
        expect_batch_rows(stored, b);
      }
      ASSERT_LT(k, 1000) << "begin never ran out of allocations";
    }
    EXPECT_GT(said_ran_out, 0) << "no allocation failed once the writer was begun";
  }
  zarnel::release_kept();
}

// The stream buffer of a path or stream output (4 MiB, reserved by begin)
// is asked for once more after the kept memory went back: refused once
// while memory is kept, begin succeeds and the file is written. With nothing
// kept the refusal stands, and the partial file goes with it.
TEST(WriteMemoryFailure, BeginAsksForItsStreamBufferOnceMoreWhenMemoryWasKept) {
  const CxxMorsel b = batch();
  const test::TempDir dir;
  const std::string path = dir.file("out.tovik");
  for (const BeginOutput output : {BeginOutput::kPath, BeginOutput::kStream}) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(std::string(output_name(output)) + (kept ? ", memory kept" : ", nothing kept"));
      zarnel::release_kept();
      if (kept) fill_kept_slots();
      OutputUnderTest w(output, path, dir.file("scratch"));
      // Only the buffer is that large.
      t_new = NewSchedule{true, 0, 0, 1, 0, Sink::kBufferBytes};
      Status began;
      const bool threw = w.begin_threw(&began);
      const int64_t asks = t_new.calls;
      t_new = NewSchedule{};
      if (!kept) {
        EXPECT_TRUE(threw) << "nothing was kept: the refusal stands";
        EXPECT_EQ(asks, 1);
        EXPECT_FALSE(file_exists(path + ".tovik-partial"));
        continue;
      }
      ASSERT_FALSE(threw) << "memory was kept, and the buffer was refused once";
      ASSERT_TRUE(began.ok()) << began.message;
      EXPECT_EQ(asks, 2) << "the buffer was asked for once more";
      ASSERT_TRUE(w.writer.add_row_group(b).ok());
      const Status finished = w.writer.finish();
      ASSERT_TRUE(finished.ok()) << finished.message;
      expect_batch_rows(w.file(), b);
    }
  }
  zarnel::release_kept();
}

// The descriptors this process has open.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// read_file whose image is refused reports code 11, as every other read
// does, closes the file and leaves *out as it was; with memory kept the
// image is asked for once more, so a refusal that does not last is no
// failure.
TEST(WriteMemoryFailure, ReadFileThatRunsOutOfMemorySaysSoAndClosesTheFile) {
  const std::vector<uint8_t> stored = clean_write(batch());
  const test::TempDir dir;
  const std::string path = dir.file("stored.tovik");
  ASSERT_TRUE(write_file(path, stored).ok());
  struct Case {
    const char* what;
    bool kept;
    int64_t refusals;
    int64_t asks;  // for the image
    bool succeeds;
  } const cases[] = {
      {"nothing kept, refused once", false, 1, 1, false},
      {"memory kept, refused once", true, 1, 2, true},
      {"memory kept, refused twice", true, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarnel::release_kept();
    if (c.kept) fill_kept_slots();
    const std::vector<uint8_t> before = {1, 2, 3};
    std::vector<uint8_t> out = before;
    const size_t descriptors = open_descriptors();
    // Only the image is that large.
    t_new = NewSchedule{true, 0, 0, c.refusals, 0, stored.size()};
    Status s;
    bool threw = false;
    try {
      s = read_file(path, &out);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const int64_t asks = t_new.calls;
    t_new = NewSchedule{};
    EXPECT_FALSE(threw) << "read_file let std::bad_alloc through";
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(open_descriptors(), descriptors) << "the file was left open";
    if (c.succeeds) {
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_TRUE(out == stored);
    } else {
      EXPECT_EQ(s.code, static_cast<int>(StatusCode::OutOfMemory)) << s.message;
      EXPECT_NE(s.message.find(path), std::string::npos) << s.message;
      EXPECT_TRUE(out == before);
    }
  }
  zarnel::release_kept();
}

// The value-ordering tables that a read-accelerated write builds for a
// column grow with its rows, so each is asked for once more when it runs out
// while memory is kept: whichever allocation of the ordering fails once, the
// column is ordered as it is with nothing failing. One column for each way
// to its candidates: a repetitive one (deduplicated through a hash set) and
// a dictionary-shaped one whose values do not repeat (every referenced
// position a candidate).
TEST(WriteMemoryFailure, ValueOrderingTablesAreAskedForOnceMoreWhenMemoryWasKept) {
  namespace tc = testing_columns;
  constexpr uint32_t kRows = 9000;
  std::vector<int64_t> repetitive(kRows), distinct(8000);
  std::vector<uint32_t> selection(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    repetitive[i] = int64_t{i} * 31 % 97;
    selection[i] = i * 7 % 6000;  // refers to 6,000 of the 8,000 values
  }
  for (uint32_t i = 0; i < distinct.size(); ++i) distinct[i] = int64_t{i} * 1000003 % 100003;
  struct Case {
    const char* what;
    tc::Column column;
  } cases[] = {
      {"repetitive", tc::fixed<int64_t>(INT64, repetitive)},
      {"dictionary-shaped", tc::fixed<int64_t>(INT64, distinct, selection)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZarnelVector v = c.column.view();
    OrderedColumn expected;
    ASSERT_TRUE(order_column(v, nullptr, "c", &expected).ok());
    ASSERT_TRUE(expected.ok) << "the column is ordered";
    for (int64_t k = 0;; ++k) {
      SCOPED_TRACE(k);
      fill_kept_slots();
      OrderedColumn got;
      Status st;
      t_new = NewSchedule{true, 0, k, k + 1};
      try {
        st = order_column(v, nullptr, "c", &got);
      } catch (const std::bad_alloc&) {
        st = Status(StatusCode::OutOfMemory, "threw std::bad_alloc");
      }
      const bool injected = t_new.calls > k;
      t_new = NewSchedule{};
      ASSERT_TRUE(st.ok()) << "memory was kept, and the ordering ran out of it once: " << st.message;
      ASSERT_TRUE(got.ok);
      ASSERT_EQ(got.distinct, expected.distinct);
      EXPECT_EQ(got.flags, expected.flags);
      EXPECT_TRUE(got.codes == expected.codes);
      EXPECT_EQ(std::memcmp(got.values.get(), expected.values.get(), expected.distinct * sizeof(int64_t)), 0);
      if (!injected) break;
      ASSERT_LT(k, 1000) << "the ordering never ran out of allocations";
    }
  }
  zarnel::release_kept();
}

}  // namespace
}  // namespace tovik
