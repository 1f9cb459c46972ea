// Writers of one path at the same time, through every route that writes a
// path (FileWriter's path output and write_file): the second is refused while
// the first is under way, a file left by a writer that died is taken over,
// and a relative path stays in the folder it named when the write began. A
// writer's files are its own: a forked child, a removed or replaced partial
// file, a failed writer and a partial name that is no file of one link
// neither take nor lose another writer's path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/writer_test_util.h"
#include "tovik/file.h"
#include "tovik/reader.h"
#include "tovik/src/format/file_io.h"
#include "tovik/src/status.h"
#include "tovik/writer.h"

namespace tovik {
namespace path_writers_test {
namespace {

using test::int64_column;
using test::morsel;
using test::string_column;
using test::TempDir;

// The values writer `writer` puts in row group `group`: each names both, so a
// file read back tells whose rows it holds and whether they are all there.
std::vector<int64_t> values_of(int writer, int group, uint32_t rows) {
  std::vector<int64_t> v(rows);
  for (uint32_t i = 0; i < rows; ++i) v[i] = int64_t{writer} * 100'000'000 + int64_t{group} * 1'000'000 + i;
  return v;
}

CxxMorsel rows_of(int writer, int group, uint32_t rows) {
  const std::vector<int64_t> v = values_of(writer, group, rows);
  std::vector<std::string> s(rows);
  for (uint32_t i = 0; i < rows; ++i) s[i] = "writer " + std::to_string(writer) + " row " + std::to_string(i);
  return morsel({{"a", int64_column(v)}, {"s", string_column(s)}});
}

// Every value of column "a", row group after row group, that writer
// `writer` writes in `groups` row groups of `rows` rows.
std::vector<int64_t> expected_values(int writer, int groups, uint32_t rows) {
  std::vector<int64_t> all;
  for (int g = 0; g < groups; ++g) {
    const std::vector<int64_t> v = values_of(writer, g, rows);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

// Reads the file at path whole and collects column "a" of every row group.
// A file that cannot be read whole is an error, never a partial answer.
Status read_values(const std::string& path, std::vector<int64_t>* out) {
  out->clear();
  std::vector<uint8_t> file;
  TOVIK_RETURN_IF_ERROR(read_file(path, &file));
  FileReader reader;
  TOVIK_RETURN_IF_ERROR(open_reader(file.data(), file.size(), &reader));
  for (uint32_t g = 0; g < reader.metadata().row_groups.size(); ++g) {
    CxxMorsel m;
    TOVIK_RETURN_IF_ERROR(read_morsel(reader, g, ReadOptions{}, &m));
    if (m.names.empty() || m.names[0] != "a" || m.columns[0].vector.type != INT64) {
      return Status(StatusCode::Malformed, "column a is missing");
    }
    const ZarnelVector& v = m.columns[0].vector;
    for (uint32_t i = 0; i < v.length; ++i) {
      int64_t x;
      std::memcpy(&x, static_cast<const uint8_t*>(v.data) + 8 * size_t{v.selection[i]}, 8);
      out->push_back(x);
    }
  }
  return Status();
}

void expect_values(const std::string& path, const std::vector<int64_t>& expected) {
  std::vector<int64_t> got;
  const Status st = read_values(path, &got);
  ASSERT_TRUE(st.ok()) << path << ": " << st.message;
  EXPECT_EQ(got, expected) << path;
}

std::string busy_message(const std::string& path) {
  return "cannot write to '" + path + "': another write to it is in progress";
}

std::string slurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void spit(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A path writer of `groups` row groups of `rows` rows of writer `id`, staged
// in its own scratch file.
struct PathWriter {
  PathWriter(const TempDir& dir, int writer_id) : id(writer_id) {
    options.scratch_path = dir.file("scratch" + std::to_string(id));
  }
  Status begin(const std::string& path) { return writer.begin(options, path); }
  Status add(int groups, uint32_t rows) {
    for (int g = 0; g < groups; ++g) TOVIK_RETURN_IF_ERROR(writer.add_row_group(rows_of(id, g, rows)));
    return Status();
  }
  int id;
  WriteOptions options;
  FileWriter writer;
};

// The whole file writer `id` makes, for write_file.
std::vector<uint8_t> image_of(int id, int groups, uint32_t rows) {
  std::vector<uint8_t> out;
  FileWriter w;
  EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
  for (int g = 0; g < groups; ++g) EXPECT_TRUE(w.add_row_group(rows_of(id, g, rows)).ok());
  EXPECT_TRUE(w.finish().ok());
  EXPECT_EQ(w.file_bytes(), out.size());
  return out;
}

// Two path writers of one path, in each order their steps can take. The one
// that comes second while the first is under way is refused at begin, names
// the path, and changes nothing: the first finishes with its own rows. Once
// the first has finished or been given up, the second begins as usual.
TEST(PathWriters, TwoWritersOfOnePathInEveryOrder) {
  constexpr uint32_t kRows = 3000;
  enum Step { kBeginA, kAddA, kFinishA, kDropA, kBeginB, kAddB, kFinishB, kDropB, kWriteFileB };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool b_refused;  // B's begin (or write_file) is refused
    int owner;       // whose rows the path holds at the end: 0 the old file, 1 A, 2 B
  } cases[] = {
      {"A begins, B begins, A finishes", {kBeginA, kAddA, kBeginB, kAddB, kFinishA, kFinishB, kDropB}, true, 1},
      {"A begins, B begins, B is dropped, A finishes", {kBeginA, kBeginB, kDropB, kAddA, kFinishA}, true, 1},
      {"A begins, B begins, A is dropped", {kBeginA, kAddA, kBeginB, kDropA, kDropB}, true, 0},
      {"A finishes, then B begins", {kBeginA, kAddA, kFinishA, kBeginB, kAddB, kFinishB}, false, 2},
      {"A is dropped, then B begins", {kBeginA, kAddA, kDropA, kBeginB, kAddB, kFinishB}, false, 2},
      {"A finishes while still held, then B begins",
       {kBeginA, kAddA, kFinishA, kBeginB, kDropA, kAddB, kFinishB},
       false,
       2},
      {"A begins, B writes the whole file", {kBeginA, kAddA, kWriteFileB, kFinishA}, true, 1},
      {"A is dropped, B writes the whole file", {kBeginA, kAddA, kDropA, kWriteFileB}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("out.tovik");
    spit(path, "the old file");
    auto a = std::make_unique<PathWriter>(dir, 1);
    auto b = std::make_unique<PathWriter>(dir, 2);
    bool a_began = false;
    // B's calls succeed, or are refused as these messages say.
    const auto check_b = [&](const Status& st, const std::string& refusal) {
      if (c.b_refused) {
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(st.message, refusal);
      } else {
        EXPECT_TRUE(st.ok()) << st.message;
      }
    };
    const auto unopened = [&](const std::string& call) {
      return "FileWriter::" + call + ": the output '" + path +
             "' could not be opened when the writer began, so the file cannot be written";
    };
    for (Step step : c.steps) {
      switch (step) {
        case kBeginA:
          ASSERT_TRUE(a->begin(path).ok());
          a_began = true;
          break;
        case kAddA: ASSERT_TRUE(a->add(2, kRows).ok()); break;
        case kFinishA: {
          const Status st = a->writer.finish();
          ASSERT_TRUE(st.ok()) << st.message;
          break;
        }
        case kDropA: a.reset(); break;
        case kBeginB: check_b(b->begin(path), busy_message(path)); break;
        case kAddB: check_b(b->add(1, kRows), unopened("add_row_group")); break;
        case kFinishB: check_b(b->writer.finish(), unopened("finish")); break;
        case kDropB: b.reset(); break;
        case kWriteFileB: check_b(write_file(path, image_of(2, 1, kRows)), busy_message(path)); break;
      }
    }
    a.reset();
    b.reset();
    ASSERT_TRUE(a_began);
    switch (c.owner) {
      case 0: EXPECT_EQ(slurp(path), "the old file"); break;
      case 1: expect_values(path, expected_values(1, 2, kRows)); break;
      case 2: expect_values(path, expected_values(2, 1, kRows)); break;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
  }
}

// A partial file left by a writer that died (no one holds it) is taken over
// and truncated by every route, whatever it held, and gone once the file is in
// place.
TEST(PathWriters, APartialFileNoOneHoldsIsTakenOver) {
  constexpr uint32_t kRows = 500;
  for (bool whole_file : {false, true}) {
    SCOPED_TRACE(whole_file ? "write_file" : "FileWriter");
    TempDir dir;
    const std::string path = dir.file("out.tovik");
    // Longer than the new file, so that a missing truncation shows.
    spit(path + ".tovik-partial", std::string(200000, 'x'));
    if (whole_file) {
      ASSERT_TRUE(write_file(path, image_of(1, 1, kRows)).ok());
    } else {
      PathWriter w(dir, 1);
      ASSERT_TRUE(w.begin(path).ok());
      ASSERT_TRUE(w.add(1, kRows).ok());
      ASSERT_TRUE(w.writer.finish().ok());
    }
    expect_values(path, expected_values(1, 1, kRows));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
  }
}

// A writer killed right after it made its scratch file (where a private name
// is used, before that name was removed) leaves nothing that refuses the next
// write with the same scratch path: with unnamed files it leaves nothing at
// all, and a private name left behind is one no later write draws again.
TEST(PathWriters, AWriterKilledAtItsScratchFileLeavesNothingThatRefusesTheNext) {
  constexpr uint32_t kRows = 700;
  struct Cleared {
    ~Cleared() { scratch_file_testing::set_unnamed_refused(false); }
  } const cleared;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "an unnamed scratch file" : "a scratch file under a private name");
    scratch_file_testing::set_unnamed_refused(!unnamed);
    TempDir dir;
    const std::string path = dir.file("out.tovik");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      scratch_file_testing::set_after_scratch_made([] { ::raise(SIGKILL); });
      PathWriter doomed(dir, 1);
      (void)doomed.begin(path);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed at its scratch file";
    std::vector<std::string> left;
    if (!unnamed) {
      left = dir.entries();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind("scratch1.tovik-scratch-" + std::to_string(child) + "-", 0), 0u) << left[0];
    }
    EXPECT_EQ(dir.entries(), left);
    PathWriter next(dir, 1);
    const Status begun = next.begin(path);
    ASSERT_TRUE(begun.ok()) << begun.message;
    ASSERT_TRUE(next.add(2, kRows).ok());
    ASSERT_TRUE(next.writer.finish().ok());
    expect_values(path, expected_values(1, 2, kRows));
    left.insert(left.begin(), "out.tovik");
    EXPECT_EQ(dir.entries(), left);
  }
}

// Several threads write one path at once, through FileWriter and write_file.
// Each write either succeeds, and the path then holds a complete file of
// some writer's rows, or is refused at its start as another write's; never
// does a write report success for a file that cannot be read back whole.
TEST(PathWriters, ThreadsWritingOnePath) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  constexpr uint32_t kRows = 40000;
  TempDir dir;
  const std::string path = dir.file("out.tovik");
  // What the path may hold: each writer's rows, FileWriters in two row
  // groups, write_file callers (odd threads) one.
  std::map<int, std::vector<int64_t>> known;
  std::vector<std::vector<uint8_t>> images(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const bool whole_file = t % 2 == 1;
    known[t] = expected_values(t, whole_file ? 1 : 2, kRows);
    if (whole_file) images[t] = image_of(t, 1, kRows);
  }
  struct Outcome {
    int succeeded = 0;
    int refused = 0;
    std::vector<std::string> faults;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Outcome& out = outcomes[t];
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        Status st;
        if (t % 2 == 1) {
          st = write_file(path, images[t]);
        } else {
          PathWriter w(dir, t);
          st = w.begin(path);
          if (st.ok()) {
            st = w.add(2, kRows);
            if (st.ok()) st = w.writer.finish();
            if (!st.ok()) {
              out.faults.push_back("failed after a good begin: " + st.message);
              continue;
            }
          }
        }
        if (!st.ok()) {
          if (st.code == 7 && st.message == busy_message(path)) {
            ++out.refused;
          } else {
            out.faults.push_back("refused otherwise: " + st.message);
          }
          continue;
        }
        ++out.succeeded;
        // Another writer may have replaced it since, but only by a whole
        // file of its own.
        std::vector<int64_t> got;
        const Status read = read_values(path, &got);
        if (!read.ok()) {
          out.faults.push_back("a reported success left an unreadable file: " + read.message);
        } else {
          bool matched = false;
          for (const auto& [writer, values] : known) matched = matched || got == values;
          if (!matched) out.faults.push_back("the file holds no writer's rows whole");
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int succeeded = 0;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(outcomes[t].faults, std::vector<std::string>{});
    EXPECT_EQ(outcomes[t].succeeded + outcomes[t].refused, kRounds);
    succeeded += outcomes[t].succeeded;
  }
  EXPECT_GT(succeeded, 0);
  std::vector<int64_t> last;
  ASSERT_TRUE(read_values(path, &last).ok());
  bool matched = false;
  for (const auto& [writer, values] : known) matched = matched || last == values;
  EXPECT_TRUE(matched);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
}

std::string begun_elsewhere_message(const std::string& path) {
  return "cannot write to '" + path + "': the write was begun by another process";
}

// A child forked while a path writer is under way ends, dropping its copy of
// the writer, after trying to go on with it or not. Its calls are refused and
// change nothing, and its end removes nothing: the parent's writer still
// holds the path against a second writer, takes more rows and finishes with
// all of its own.
TEST(PathWriters, AForkedChildNeitherGoesOnWithNorRemovesTheParentsWrite) {
  constexpr uint32_t kRows = 1000;
  for (bool child_uses_it : {false, true}) {
    SCOPED_TRACE(child_uses_it ? "the child tries the writer, then drops it" : "the child drops the writer");
    TempDir dir;
    const std::string path = dir.file("out.tovik");
    const std::string partial = path + ".tovik-partial";
    auto a = std::make_unique<PathWriter>(dir, 1);
    ASSERT_TRUE(a->begin(path).ok());
    ASSERT_TRUE(a->add(1, kRows).ok());
    const int code = test::run_in_child([&] {
      bool ok = true;
      if (child_uses_it) {
        for (const Status& s : {a->writer.add_row_group(rows_of(1, 1, kRows)), a->writer.finish()}) {
          ok = ok && s.code == 7 && s.message == begun_elsewhere_message(path);
        }
        ok = ok && a->writer.row_group_count() == 1 && ::access(path.c_str(), F_OK) != 0;
      }
      a.reset();
      return ok && ::access(partial.c_str(), F_OK) == 0;
    });
    EXPECT_EQ(code, 0) << "1: the child went on with the write or removed its file; -1: it hung or died";
    PathWriter b(dir, 2);
    const Status refused = b.begin(path);
    EXPECT_EQ(refused.message, busy_message(path));
    ASSERT_TRUE(a->writer.add_row_group(rows_of(1, 1, kRows)).ok());
    const Status st = a->writer.finish();
    ASSERT_TRUE(st.ok()) << st.message;
    expect_values(path, expected_values(1, 2, kRows));
    EXPECT_EQ(a->writer.file_bytes(), slurp(path).size());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
  }
}

// Between add_row_group and finish the partial file is removed (a clean-up
// of leftover partial files), replaced by another file, or removed and then
// taken by a second writer. finish fails, leaves the path as it was and
// removes nothing, and so does dropping the writer instead: the name is
// someone else's by then.
TEST(PathWriters, APartialFileRemovedOrReplacedIsNeitherFinishedNorRemoved) {
  constexpr uint32_t kRows = 1000;
  enum Change { kRemoved, kReplaced, kTakenByAnotherWriter };
  for (Change change : {kRemoved, kReplaced, kTakenByAnotherWriter}) {
    for (bool finish : {true, false}) {
      SCOPED_TRACE(std::to_string(change) + (finish ? ", finished" : ", dropped"));
      TempDir dir;
      const std::string path = dir.file("out.tovik");
      const std::string partial = path + ".tovik-partial";
      spit(path, "the old file");
      auto a = std::make_unique<PathWriter>(dir, 1);
      ASSERT_TRUE(a->begin(path).ok());
      ASSERT_TRUE(a->add(2, kRows).ok());
      ASSERT_EQ(::unlink(partial.c_str()), 0);
      if (change == kReplaced) spit(partial, "12345");
      PathWriter b(dir, 2);
      if (change == kTakenByAnotherWriter) {
        ASSERT_TRUE(b.begin(path).ok());
        ASSERT_TRUE(b.add(1, kRows).ok());
      }
      if (finish) {
        const Status st = a->writer.finish();
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(st.message,
                  "cannot write to '" + path + "': its partial file was removed or replaced during the write");
        EXPECT_EQ(a->writer.file_bytes(), 0u);
      }
      a.reset();
      EXPECT_EQ(slurp(path), "the old file");
      switch (change) {
        case kRemoved: EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"}); break;
        case kReplaced: EXPECT_EQ(slurp(partial), "12345"); break;
        case kTakenByAnotherWriter: {
          const Status second = b.writer.finish();
          ASSERT_TRUE(second.ok()) << second.message;
          expect_values(path, expected_values(2, 1, kRows));
          EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
          break;
        }
      }
    }
  }
}

// Just before a path writer's finish or give-up acts on its partial file, a
// clean-up removes the file, a stranger puts other bytes there, or a second
// writer of the path takes the name after the clean-up. The first writer's
// finish (FileWriter or write_file) fails with code 7 and leaves the path as
// it was; its give-up (dropped unfinished, or failed at a row group) removes
// nothing; the second writer finishes with its own rows. Nothing is left at
// a private name.
TEST(PathWriters, APartialFileChangedJustBeforeFinishOrGiveUpIsNeitherFinishedNorRemoved) {
  using partial_file_testing::NameAct;
  constexpr uint32_t kRows = 1000;
  enum Route { kFinish, kWriteFile, kDropped, kFailed };
  enum Change { kRemoved, kReplaced, kTakenByAnotherWriter };
  const std::vector<uint8_t> image = image_of(1, 2, kRows);
  // The seam holds references into the test however it ends.
  struct SeamCleared {
    ~SeamCleared() { partial_file_testing::set_before_name_act({}); }
  } const cleared;
  for (Route route : {kFinish, kWriteFile, kDropped, kFailed}) {
    for (Change change : {kRemoved, kReplaced, kTakenByAnotherWriter}) {
      SCOPED_TRACE("route " + std::to_string(route) + ", change " + std::to_string(change));
      TempDir dir;
      const std::string path = dir.file("out.tovik");
      const std::string partial = path + ".tovik-partial";
      spit(path, "the old file");
      auto a = std::make_unique<PathWriter>(dir, 1);
      PathWriter b(dir, 2);
      const bool finishes = route == kFinish || route == kWriteFile;
      int changes = 0;
      partial_file_testing::set_before_name_act([&](NameAct act) {
        if (act != (finishes ? NameAct::kFinish : NameAct::kGiveUp) || changes++ > 0) return;
        ASSERT_EQ(::unlink(partial.c_str()), 0);
        if (change == kReplaced) spit(partial, "12345");
        if (change == kTakenByAnotherWriter) {
          ASSERT_TRUE(b.begin(path).ok());
          ASSERT_TRUE(b.add(1, kRows).ok());
        }
      });
      Status st;
      if (route == kWriteFile) {
        st = write_file(path, image);
      } else {
        ASSERT_TRUE(a->begin(path).ok());
        ASSERT_TRUE(a->add(2, kRows).ok());
        switch (route) {
          case kFinish: st = a->writer.finish(); break;
          case kDropped: a.reset(); break;
          case kFailed: EXPECT_EQ(a->writer.add_row_group(morsel({{"a", int64_column({1, 2, 3})}})).code, 7); break;
          case kWriteFile: break;
        }
      }
      a.reset();
      partial_file_testing::set_before_name_act({});
      EXPECT_EQ(changes, 1);
      if (finishes) {
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(st.message,
                  "cannot write to '" + path + "': its partial file was removed or replaced during the write");
      }
      EXPECT_EQ(slurp(path), "the old file");
      switch (change) {
        case kRemoved: EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"}); break;
        case kReplaced:
          EXPECT_EQ(slurp(partial), "12345");
          EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.tovik", "out.tovik.tovik-partial"}));
          break;
        case kTakenByAnotherWriter: {
          EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.tovik", "out.tovik.tovik-partial"}));
          const Status second = b.writer.finish();
          ASSERT_TRUE(second.ok()) << second.message;
          expect_values(path, expected_values(2, 1, kRows));
          EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
          break;
        }
      }
    }
  }
}

// A writer that fails (a row group of another schema once staging began, or
// a finish whose rename fails) gives its partial file up at once: a new
// writer of the path begins and finishes while the failed one still exists,
// which then refuses to finish and, dropped, touches nothing.
TEST(PathWriters, AFailedWriterLetsThePathGoAtOnce) {
  constexpr uint32_t kRows = 1000;
  for (bool fail_in_finish : {false, true}) {
    SCOPED_TRACE(fail_in_finish ? "finish fails" : "a row group fails");
    TempDir dir;
    const std::string path = dir.file("out.tovik");
    auto a = std::make_unique<PathWriter>(dir, 1);
    ASSERT_TRUE(a->begin(path).ok());
    ASSERT_TRUE(a->add(1, kRows).ok());
    if (fail_in_finish) {
      // A folder that appears at the path stops the rename.
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((path + "/occupied").c_str(), 0755), 0);
      EXPECT_EQ(a->writer.finish().code, 7);
      ASSERT_EQ(::rmdir((path + "/occupied").c_str()), 0);
      ASSERT_EQ(::rmdir(path.c_str()), 0);
    } else {
      const Status st = a->writer.add_row_group(morsel({{"a", int64_column({1, 2, 3})}}));
      EXPECT_EQ(st.code, 7);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    PathWriter b(dir, 2);
    ASSERT_TRUE(b.begin(path).ok());
    ASSERT_TRUE(b.add(1, kRows).ok());
    const Status st = b.writer.finish();
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(a->writer.finish().code, 7);
    a.reset();
    expect_values(path, expected_values(2, 1, kRows));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
  }
}

// A partial name that is not a regular file of one link is refused by every
// route, naming the path, and nothing is written through it: a FIFO, with a
// reader or without one (the open must not wait for one), a socket, and a
// hard link to another file, whose bytes stay as they were.
TEST(PathWriters, APartialNameThatIsNoFileOfOneLinkIsRefused) {
  enum Kind { kFifo, kFifoWithReader, kSocket, kHardLink };
  const struct {
    Kind kind;
    const char* shown;
  } cases[] = {
      {kFifo, "a FIFO"}, {kFifoWithReader, "a FIFO"}, {kSocket, "a socket"}, {kHardLink, "a file with 2 links"}};
  for (const auto& c : cases) {
    for (bool whole_file : {false, true}) {
      SCOPED_TRACE(std::string(c.shown) + (c.kind == kFifoWithReader ? " with a reader" : "") +
                   (whole_file ? ", write_file" : ", FileWriter"));
      TempDir dir;
      const std::string path = dir.file("out.tovik");
      const std::string partial = path + ".tovik-partial";
      spit(path, "the old file");
      const std::string other = dir.file("other");
      switch (c.kind) {
        case kFifo:
        case kFifoWithReader: ASSERT_TRUE(dir.make_node("out.tovik.tovik-partial", test::Node::kFifo)); break;
        case kSocket: ASSERT_TRUE(dir.make_node("out.tovik.tovik-partial", test::Node::kSocket)); break;
        case kHardLink:
          spit(other, "another file's bytes");
          ASSERT_EQ(::link(other.c_str(), partial.c_str()), 0);
          break;
      }
      const mode_t type = dir.type_of("out.tovik.tovik-partial");
      const std::vector<std::string> before = dir.entries();
      const int reader = c.kind == kFifoWithReader ? ::open(partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      // A write that waits in its open for a reader is let go by opening one,
      // and fails the test.
      std::packaged_task<Status()> task([&] {
        if (whole_file) return write_file(path, image_of(1, 1, 100));
        PathWriter w(dir, 1);
        return w.begin(path);
      });
      std::future<Status> result = task.get_future();
      std::thread writer(std::move(task));
      const bool waited = result.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
      int late_reader = -1;
      if (waited) late_reader = ::open(partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer.join();
      EXPECT_FALSE(waited) << "the write waited for a reader of the FIFO";
      const Status st = result.get();
      EXPECT_EQ(st.code, 7);
      EXPECT_EQ(st.message, "cannot write to '" + path + "': '" + partial + "' is not a regular file with one link (" +
                                c.shown + ")");
      for (int fd : {reader, late_reader}) {
        if (fd < 0) continue;
        char byte;
        EXPECT_LE(::read(fd, &byte, 1), 0) << "bytes were written into the FIFO";
        ::close(fd);
      }
      EXPECT_EQ(slurp(path), "the old file");
      EXPECT_EQ(dir.type_of("out.tovik.tovik-partial"), type);
      EXPECT_EQ(dir.entries(), before);
      if (c.kind == kHardLink) {
        EXPECT_EQ(slurp(other), "another file's bytes");
        EXPECT_EQ(slurp(partial), "another file's bytes");
      }
    }
  }
}

// Puts the working directory back when a test that changes it ends.
class WorkingDirectoryGuard {
 public:
  WorkingDirectoryGuard() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~WorkingDirectoryGuard() {
    if (fd_ >= 0) {
      EXPECT_EQ(::fchdir(fd_), 0);
      ::close(fd_);
    }
  }
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

 private:
  int fd_;
};

// A relative path names a file in the working directory of begin: a change
// of working directory afterwards moves neither the finished file nor the
// removal of an unfinished one, and a writer of the same relative name in
// the new working directory is a different file, left alone.
TEST(PathWriters, ARelativePathStaysInTheFolderOfBegin) {
  constexpr uint32_t kRows = 2000;
  struct Case {
    bool finish;           // else the writer is dropped unfinished
    bool other_in_second;  // another writer of "rel.tovik" is under way in the second folder
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.finish ? "finished" : "dropped") + (c.other_in_second ? ", other writer" : ""));
    WorkingDirectoryGuard guard;
    TempDir first, second;
    spit(first.file("rel.tovik"), "the old file");
    ASSERT_EQ(::chdir(first.file("").c_str()), 0);
    auto a = std::make_unique<PathWriter>(first, 1);
    ASSERT_TRUE(a->begin("rel.tovik").ok());
    ASSERT_TRUE(a->add(2, kRows).ok());
    ASSERT_EQ(::chdir(second.file("").c_str()), 0);
    std::unique_ptr<PathWriter> b;
    if (c.other_in_second) {
      b = std::make_unique<PathWriter>(second, 2);
      ASSERT_TRUE(b->begin("rel.tovik").ok());
      ASSERT_TRUE(b->add(1, kRows).ok());
    }
    if (c.finish) {
      const Status st = a->writer.finish();
      EXPECT_TRUE(st.ok()) << st.message;
      expect_values(first.file("rel.tovik"), expected_values(1, 2, kRows));
      EXPECT_EQ(a->writer.file_bytes(), slurp(first.file("rel.tovik")).size());
    }
    a.reset();
    if (!c.finish) {
      EXPECT_EQ(slurp(first.file("rel.tovik")), "the old file");
    }
    EXPECT_EQ(first.entries(), std::vector<std::string>{"rel.tovik"});
    if (c.other_in_second) {
      EXPECT_EQ(second.entries(), std::vector<std::string>{"rel.tovik.tovik-partial"});
      const Status st = b->writer.finish();
      EXPECT_TRUE(st.ok()) << st.message;
      expect_values(second.file("rel.tovik"), expected_values(2, 1, kRows));
      EXPECT_EQ(second.entries(), std::vector<std::string>{"rel.tovik"});
    } else {
      EXPECT_EQ(second.entries(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace path_writers_test
}  // namespace tovik
