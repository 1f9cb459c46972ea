#include "tovik/src/format/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tovik {
namespace {

using test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<uint8_t> bytes_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(FileIoWrite, WritesTheImageAndLeavesNoPartialFile) {
  TempDir dir;
  const std::string path = dir.file("out.tovik");
  spit(path, "old content");
  for (size_t n : {size_t{0}, size_t{1}, size_t{200000}}) {
    const std::vector<uint8_t> image = bytes_of(n);
    ASSERT_TRUE(write_file(path, image).ok());
    EXPECT_EQ(slurp(path), std::string(image.begin(), image.end()));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.tovik"});
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(FileIoWrite, FailuresNameTheStepAndLeaveThePathAlone) {
  TempDir dir;
  const std::string existing = dir.file("existing");
  spit(existing, "keep me");
  // A symlink planted at the temporary name is not followed.
  const std::string planted = dir.file("victim");
  spit(planted, "victim");
  ASSERT_EQ(::symlink(planted.c_str(), (existing + ".tovik-partial").c_str()), 0);

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing/x.tovik"),
       "cannot create '" + dir.file("missing/x.tovik") + ".tovik-partial': No such file or directory"},
      {existing, "cannot create '" + existing + ".tovik-partial': Too many levels of symbolic links"},
      {existing + std::string(1, '\0') + "x", "cannot create '" + existing + "\\0x.tovik-partial': Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Status s = write_file(c.path, bytes_of(300));
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, c.message);
  }
  EXPECT_EQ(slurp(existing), "keep me");
  EXPECT_EQ(slurp(planted), "victim");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"existing", "existing.tovik-partial", "victim"}));
}

// The rename would replace whatever the path names, so anything but a
// regular file (or a symbolic link, which is replaced, not followed) is
// refused before the temporary file exists.
TEST(FileIoWrite, RefusesDestinationsThatAreNotFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    test::Node kind;
    const char* shown;
  } cases[] = {
      {"a_directory", test::Node::kDirectory, "a directory"},
      {"a_fifo", test::Node::kFifo, "a FIFO"},
      {"a_socket", test::Node::kSocket, "a socket"},
      {"a_device", test::Node::kCharDevice, "a character device"},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    if (!dir.make_node(c.name, c.kind)) {
      ASSERT_EQ(c.kind, test::Node::kCharDevice) << c.name << ": " << std::strerror(errno);
      continue;  // a device node needs privilege
    }
    made.push_back(c.name);
  }
  std::sort(made.begin(), made.end());
  ASSERT_EQ(dir.entries(), made);
  for (const Case& c : cases) {
    const mode_t type = dir.type_of(c.name);
    if (type == 0) continue;
    SCOPED_TRACE(c.name);
    const Status s = write_file(dir.file(c.name), bytes_of(300));
    EXPECT_EQ(s.code, 7);
    EXPECT_EQ(s.message, "cannot write to '" + dir.file(c.name) + "': not a regular file (" + c.shown + ")");
    EXPECT_EQ(dir.type_of(c.name), type);
    EXPECT_EQ(PartialFile().locate(dir.file(c.name)).message, s.message);
  }
  EXPECT_EQ(dir.entries(), made);
  // A path ending in '/' names its folder, a directory.
  const std::string slash = dir.file("a_directory/");
  EXPECT_EQ(write_file(slash, bytes_of(300)).message,
            "cannot write to '" + slash + "': not a regular file (a directory)");
  EXPECT_EQ(write_file(dir.file("none/"), bytes_of(300)).message,
            "cannot create '" + dir.file("none/") + ".tovik-partial': No such file or directory");
  EXPECT_EQ(dir.entries(), made);

  // The empty path would otherwise create ".tovik-partial" in the working
  // directory.
  const Status empty = write_file("", bytes_of(300));
  EXPECT_EQ(empty.code, 7);
  EXPECT_EQ(empty.message, "cannot write to an empty path");
  EXPECT_NE(::access(".tovik-partial", F_OK), 0);

  // A symbolic link at the path, even to a directory, is replaced by the
  // file; its target is untouched.
  ASSERT_EQ(::symlink(dir.file("a_directory").c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(write_file(dir.file("link"), bytes_of(300)).ok());
  EXPECT_EQ(dir.type_of("link"), S_IFREG);
  EXPECT_EQ(slurp(dir.file("link")).size(), 300u);
  EXPECT_EQ(dir.type_of("a_directory"), S_IFDIR);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("a_directory")));
  // A missing path and a regular file are written as before.
  EXPECT_TRUE(PartialFile().locate(dir.file("missing")).ok());
  EXPECT_TRUE(PartialFile().locate(dir.file("link")).ok());
}

std::string busy_message(const std::string& path) {
  return "cannot write to '" + path + "': another write to it is in progress";
}

// While one writer holds the partial file of a path, a second (whole-file
// writing, or another PartialFile in this process) is refused, names the
// path and changes nothing; once the first committed or gave up, the next
// one goes ahead and takes over the name.
TEST(PartialFile, ASecondWriterOfOnePathIsRefusedUntilTheFirstIsDone) {
  TempDir dir;
  const std::string path = dir.file("out");
  const std::string partial = path + ".tovik-partial";
  spit(path, "old");
  for (bool commit_first : {true, false}) {
    SCOPED_TRACE(commit_first ? "the first commits" : "the first gives up");
    const std::string before = slurp(path);
    PartialFile first;
    ASSERT_TRUE(first.locate(path).ok());
    ASSERT_TRUE(first.create().ok());
    ASSERT_EQ(write_all(first.fd(), "first writer", 12), 0);
    for (int route = 0; route < 2; ++route) {
      SCOPED_TRACE(route == 0 ? "write_file" : "PartialFile");
      Status s;
      PartialFile second;
      if (route == 0) {
        s = write_file(path, bytes_of(300));
      } else {
        ASSERT_TRUE(second.locate(path).ok());
        s = second.create();
        EXPECT_EQ(second.fd(), -1);
        EXPECT_FALSE(second.owned());
        // Nothing of a refused writer is ever renamed into place.
        EXPECT_EQ(second.commit().message, "cannot close '" + partial + "': Bad file descriptor");
      }
      EXPECT_EQ(s.code, 7);
      EXPECT_EQ(s.message, busy_message(path));
      EXPECT_EQ(slurp(partial), "first writer");
      EXPECT_EQ(slurp(path), before);
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "out.tovik-partial"}));
    }
    if (commit_first) {
      ASSERT_TRUE(first.commit().ok());
      EXPECT_EQ(slurp(path), "first writer");
    } else {
      first.abandon();
      EXPECT_EQ(slurp(path), before);
    }
    EXPECT_FALSE(first.owned());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
    // Done: nothing more happens to the name, whoever holds it next.
    PartialFile next;
    ASSERT_TRUE(next.locate(path).ok());
    ASSERT_TRUE(next.create().ok());
    first.abandon();
    EXPECT_EQ(first.commit().code, 7);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "out.tovik-partial"}));
    next.abandon();
    const std::vector<uint8_t> image = bytes_of(300);
    ASSERT_TRUE(write_file(path, image).ok());
    EXPECT_EQ(slurp(path), std::string(image.begin(), image.end()));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  }
}

// Between opening the name and taking the lock, the writer that held the
// file may finish or give up, and a third may take the name: the lock is then
// on a file the name no longer names (the committed output itself, or a
// removed file), which must never be truncated or written. The writer opens
// the name again and goes on with what it finds there.
TEST(PartialFile, ANameThatChangedBeforeTheLockIsOpenedAgain) {
  struct Case {
    const char* name;
    bool commit;      // the holder commits in the gap, else gives up
    bool third;       // a third writer then takes the name
    bool refused;     // the late writer is refused as busy
    std::string end;  // what the path holds once all is done
  } cases[] = {
      {"the holder commits", true, false, false, "late"},
      {"the holder gives up", false, false, false, "late"},
      {"the holder commits and a third writer takes the name", true, true, true, "third"},
      {"the holder gives up and a third writer takes the name", false, true, true, "third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("out");
    spit(path, "old");
    PartialFile holder, third, late;
    ASSERT_TRUE(holder.locate(path).ok());
    ASSERT_TRUE(holder.create().ok());
    ASSERT_EQ(write_all(holder.fd(), "holder", 6), 0);
    int calls = 0;
    partial_file_testing::set_between_open_and_lock([&] {
      if (++calls > 1) return;
      if (c.commit) {
        ASSERT_TRUE(holder.commit().ok());
      } else {
        holder.abandon();
      }
      if (c.third) {
        ASSERT_TRUE(third.locate(path).ok());
        ASSERT_TRUE(third.create().ok());
        ASSERT_EQ(write_all(third.fd(), "third", 5), 0);
      }
    });
    ASSERT_TRUE(late.locate(path).ok());
    const Status s = late.create();
    partial_file_testing::set_between_open_and_lock({});
    EXPECT_GE(calls, 2);  // opened again
    // Whatever the late writer met, the committed file is untouched.
    const std::string held = c.commit ? "holder" : "old";
    EXPECT_EQ(slurp(path), held);
    if (c.refused) {
      EXPECT_EQ(s.message, busy_message(path));
      EXPECT_EQ(slurp(path + ".tovik-partial"), "third");
      ASSERT_TRUE(third.commit().ok());
    } else {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(slurp(path + ".tovik-partial"), "");
      ASSERT_EQ(write_all(late.fd(), "late", 4), 0);
      EXPECT_EQ(slurp(path), held);
      ASSERT_TRUE(late.commit().ok());
    }
    EXPECT_EQ(slurp(path), c.end);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  }
}

// The folder of a relative path is the working directory of locate(): the
// file is created, renamed and removed there whatever the working directory
// is by then.
TEST(PartialFile, TheFolderIsFixedWhenLocated) {
  TempDir first, second;
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    ASSERT_EQ(::chdir(first.file("").c_str()), 0);
    PartialFile out;
    ASSERT_TRUE(out.locate("rel").ok());
    ASSERT_EQ(::chdir(second.file("").c_str()), 0);
    ASSERT_TRUE(out.create().ok());
    ASSERT_EQ(write_all(out.fd(), "bytes", 5), 0);
    EXPECT_EQ(first.entries(), std::vector<std::string>{"rel.tovik-partial"});
    EXPECT_EQ(second.entries(), std::vector<std::string>{});
    if (commit) {
      ASSERT_TRUE(out.commit().ok());
      EXPECT_EQ(slurp(first.file("rel")), "bytes");
      EXPECT_EQ(first.entries(), std::vector<std::string>{"rel"});
      ASSERT_EQ(::unlink(first.file("rel").c_str()), 0);
    } else {
      out.abandon();
    }
    EXPECT_EQ(first.entries(), std::vector<std::string>{});
    EXPECT_EQ(second.entries(), std::vector<std::string>{});
  }
  ASSERT_EQ(::fchdir(home), 0);
  ::close(home);
}

// A path directly under "/" names a file in the root folder, which keeps
// its slash: the destination is examined there, and a scratch file is
// created there. A path that exists makes it show without writing to "/".
TEST(PartialFile, APathInTheRootFolderIsSplitAtTheRoot) {
  EXPECT_EQ(PartialFile().locate("/tmp").message, "cannot write to '/tmp': not a regular file (a directory)");
  EXPECT_EQ(write_file("/tmp", bytes_of(300)).message, "cannot write to '/tmp': not a regular file (a directory)");
  EXPECT_EQ(::access("/tmp.tovik-partial", F_OK), -1);
  // The scratch file has no name, so "/tmp" being a folder is no obstacle:
  // it is made in "/" (or refused there, to a user who may not write it).
  int err = 0;
  const int fd = create_unnamed("/tmp", &err);
  if (fd < 0) {
    EXPECT_EQ(err, EACCES);
    return;
  }
  struct stat made, root;
  ASSERT_EQ(::fstat(fd, &made), 0);
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_EQ(made.st_dev, root.st_dev);
  EXPECT_EQ(made.st_nlink, 0u);
  ::close(fd);
}

// One file per object: a second create() without a new locate() is refused
// and changes nothing, and a new locate() lets the last file go (removed,
// its lock released) so that another writer may take that path at once.
TEST(PartialFile, OneFileAtATime) {
  TempDir dir;
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  const auto refused_again = [](const std::string& path) {
    return "cannot create '" + path + ".tovik-partial': Bad file descriptor";
  };
  PartialFile p;
  ASSERT_TRUE(p.locate(a).ok());
  ASSERT_TRUE(p.create().ok());
  ASSERT_EQ(write_all(p.fd(), "a bytes", 7), 0);
  const Status again = p.create();
  EXPECT_EQ(again.code, 7);
  EXPECT_EQ(again.message, refused_again(a));
  EXPECT_EQ(slurp(a + ".tovik-partial"), "a bytes");

  ASSERT_TRUE(p.locate(b).ok());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  PartialFile other;
  ASSERT_TRUE(other.locate(a).ok());
  ASSERT_TRUE(other.create().ok());
  ASSERT_EQ(write_all(other.fd(), "other", 5), 0);

  ASSERT_TRUE(p.create().ok());
  ASSERT_EQ(write_all(p.fd(), "b bytes", 7), 0);
  ASSERT_TRUE(p.commit().ok());
  EXPECT_EQ(p.create().message, refused_again(b));
  ASSERT_TRUE(other.commit().ok());
  EXPECT_EQ(slurp(a), "other");
  EXPECT_EQ(slurp(b), "b bytes");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
}

// Has `writer` take the partial file of `path` and write `bytes` to it.
void begin_writing(PartialFile* writer, const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(writer->locate(path).ok());
  ASSERT_TRUE(writer->create().ok());
  ASSERT_EQ(write_all(writer->fd(), bytes.data(), bytes.size()), 0);
}

// The lock keeps other writers off the file, not the name on it: the name
// may be removed, or given to another file, while the write goes on. Then
// neither commit() nor abandon() touches what the name now names (the path
// stays as it was) and commit() says why.
TEST(PartialFile, ANameThatNoLongerNamesTheFileIsNeitherRenamedNorRemoved) {
  enum Change { kRemoved, kReplaced, kTakenByAnotherWriter };
  for (Change change : {kRemoved, kReplaced, kTakenByAnotherWriter}) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::to_string(change) + (commit ? " commit" : " abandon"));
      TempDir dir;
      const std::string path = dir.file("out");
      const std::string partial = path + ".tovik-partial";
      spit(path, "old");
      PartialFile first, second;
      ASSERT_NO_FATAL_FAILURE(begin_writing(&first, path, "first"));
      ASSERT_EQ(::unlink(partial.c_str()), 0);
      if (change == kReplaced) spit(partial, "12345");
      if (change == kTakenByAnotherWriter) {
        ASSERT_NO_FATAL_FAILURE(begin_writing(&second, path, "second"));
      }
      if (commit) {
        const Status s = first.commit();
        EXPECT_EQ(s.code, 7);
        EXPECT_EQ(s.message,
                  "cannot write to '" + path + "': its partial file was removed or replaced during the write");
        EXPECT_EQ(first.fd(), -1);
      }
      first.abandon();
      EXPECT_EQ(slurp(path), "old");
      switch (change) {
        case kRemoved: EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"}); break;
        case kReplaced: EXPECT_EQ(slurp(partial), "12345"); break;
        case kTakenByAnotherWriter:
          EXPECT_EQ(slurp(partial), "second");
          ASSERT_TRUE(second.commit().ok());
          EXPECT_EQ(slurp(path), "second");
          break;
      }
    }
  }
}

// A process forked from the writer's shares the open file and its lock, but
// not the write: there commit() is refused and abandon() only closes, and
// the file stays the parent's to commit (still locked against others).
TEST(PartialFile, OnlyTheProcessThatCreatedTheFileRenamesOrRemovesIt) {
  TempDir dir;
  const std::string path = dir.file("out");
  const std::string partial = path + ".tovik-partial";
  spit(path, "old");
  PartialFile p;
  ASSERT_TRUE(p.locate(path).ok());
  ASSERT_TRUE(p.create().ok());
  ASSERT_EQ(write_all(p.fd(), "parent", 6), 0);
  const int code = test::run_in_child([&] {
    const Status s = p.commit();
    const bool refused =
        s.code == 7 && s.message == "cannot write to '" + path + "': the write was begun by another process";
    p.abandon();
    return refused && ::access(partial.c_str(), F_OK) == 0 && ::access(path.c_str(), F_OK) == 0;
  });
  EXPECT_EQ(code, 0) << "1: the child committed or removed the file; -1: it hung or died";
  EXPECT_EQ(slurp(partial), "parent");
  PartialFile other;
  ASSERT_TRUE(other.locate(path).ok());
  EXPECT_EQ(other.create().message, busy_message(path));
  ASSERT_TRUE(p.commit().ok());
  EXPECT_EQ(slurp(path), "parent");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
}

std::string gone_message(const std::string& path) {
  return "cannot write to '" + path + "': its partial file was removed or replaced during the write";
}

// Clears the seams of the partial file however a test ends: they hold
// references into it.
struct SeamsCleared {
  ~SeamsCleared() {
    partial_file_testing::set_before_name_act({});
    partial_file_testing::set_no_replace_refused(false);
  }
};

// Whether `entry` is the private name of a file that this process moved aside
// from the partial name of `name`: a front part of `name`, the tag, this
// process's id and 16 hex digits, no longer than a name may be.
bool is_aside_name(const std::string& entry, const std::string& name) {
  const std::string tag = ".tovik-aside-" + std::to_string(::getpid()) + "-";
  const size_t at = entry.rfind(tag);
  if (at == std::string::npos || entry.size() > 255 || name.compare(0, at, entry, 0, at) != 0) return false;
  const std::string hex = entry.substr(at + tag.size());
  return hex.size() == 16 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Just before commit() or abandon() acts on the partial name, a clean-up
// removes the partial file, a stranger puts other bytes there, or a second
// writer of the path takes the name after the clean-up. The first writer's
// commit fails and leaves the path as it was, its give-up removes nothing,
// and the second writer's file stays at the partial name and is committed
// whole. Nothing is left at a private name, also for a name so long that the
// private name must cut it. A stranger's file that comes back to a name taken
// again meanwhile stays at its private name rather than replace that file.
TEST(PartialFile, OnlyItsOwnFileIsMovedOntoThePathOrRemoved) {
  using partial_file_testing::NameAct;
  enum Change { kRemoved, kReplaced, kTakenByAnotherWriter, kReplacedTwice };
  const struct {
    const char* name;
    NameAct act;  // where the change happens
    Change change;
  } cases[] = {
      {"removed before the commit", NameAct::kFinish, kRemoved},
      {"replaced before the commit", NameAct::kFinish, kReplaced},
      {"taken by another writer before the commit", NameAct::kFinish, kTakenByAnotherWriter},
      {"replaced before the commit and again before the move back", NameAct::kFinish, kReplacedTwice},
      {"removed before the give-up", NameAct::kGiveUp, kRemoved},
      {"replaced before the give-up", NameAct::kGiveUp, kReplaced},
      {"taken by another writer before the give-up", NameAct::kGiveUp, kTakenByAnotherWriter},
      {"replaced before the give-up and again before the move back", NameAct::kGiveUp, kReplacedTwice},
  };
  const SeamsCleared cleared;
  // With the renames that never replace and with the ways round them where
  // a file system has none; with a short name and the longest whose partial
  // name a folder still holds.
  for (const bool no_replace : {true, false}) {
    partial_file_testing::set_no_replace_refused(!no_replace);
    for (const std::string& name : {std::string("out"), std::string(255 - 14, 'n')}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (name.size() > 3 ? ", a long name" : "") +
                     (no_replace ? "" : ", no rename that never replaces"));
        TempDir dir;
        const std::string path = dir.file(name);
        const std::string partial = path + ".tovik-partial";
        spit(path, "old");
        PartialFile first, second;
        ASSERT_NO_FATAL_FAILURE(begin_writing(&first, path, "first"));
        std::vector<NameAct> acts;
        partial_file_testing::set_before_name_act([&](NameAct act) {
          acts.push_back(act);
          if (act == NameAct::kMoveBack) {
            if (c.change == kReplacedTwice) spit(partial, "67890");
            return;
          }
          if (act != c.act) return;
          ASSERT_EQ(::unlink(partial.c_str()), 0);
          if (c.change == kReplaced || c.change == kReplacedTwice) spit(partial, "12345");
          if (c.change == kTakenByAnotherWriter) begin_writing(&second, path, "second");
        });
        if (c.act == NameAct::kFinish) {
          const Status s = first.commit();
          EXPECT_EQ(s.code, 7);
          EXPECT_EQ(s.message, gone_message(path));
          EXPECT_EQ(first.fd(), -1);
        }
        first.abandon();
        partial_file_testing::set_before_name_act({});
        // A file moved aside and found to be another's goes back.
        const std::vector<NameAct> expected_acts =
            c.change == kRemoved ? std::vector<NameAct>{c.act} : std::vector<NameAct>{c.act, NameAct::kMoveBack};
        EXPECT_EQ(acts, expected_acts);
        EXPECT_EQ(slurp(path), "old");
        std::vector<std::string> entries = dir.entries();
        switch (c.change) {
          case kRemoved: EXPECT_EQ(entries, std::vector<std::string>{name}); break;
          case kReplaced:
            EXPECT_EQ(slurp(partial), "12345");
            EXPECT_EQ(entries, (std::vector<std::string>{name, name + ".tovik-partial"}));
            break;
          case kTakenByAnotherWriter:
            EXPECT_EQ(slurp(partial), "second");
            EXPECT_EQ(entries, (std::vector<std::string>{name, name + ".tovik-partial"}));
            ASSERT_TRUE(second.commit().ok());
            EXPECT_EQ(slurp(path), "second");
            EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
            break;
          case kReplacedTwice: {
            // Neither stranger's file is lost: the one moved aside stays there.
            EXPECT_EQ(slurp(partial), "67890");
            ASSERT_EQ(entries.size(), 3u);
            const auto aside = std::find_if(entries.begin(), entries.end(),
                                            [&](const std::string& e) { return is_aside_name(e, name); });
            ASSERT_NE(aside, entries.end());
            EXPECT_EQ(slurp(dir.file(*aside)), "12345");
            break;
          }
        }
      }
    }
  }
}

// A move aside, or the check at the private name, that fails with an error
// of its own (a failing disk) is no sign that the file went: commit() says
// what failed, the path stays as it was, and the file is still ours, so the
// give-up that follows removes it. A give-up whose own move or check fails
// removes nothing it could not check, leaves no private name behind, and the
// file it leaves is taken over by the next writer of the path.
TEST(PartialFile, AMoveAsideThatFailsIsReportedAndTheFileStaysOurs) {
  using partial_file_testing::AsideStep;
  struct Cleared {
    ~Cleared() {
      partial_file_testing::fail_next_aside_step(AsideStep::kMove, 0);
      partial_file_testing::fail_next_aside_step(AsideStep::kCheck, 0);
    }
  } const cleared;
  for (const bool commit : {true, false}) {
    for (const AsideStep step : {AsideStep::kMove, AsideStep::kCheck}) {
      SCOPED_TRACE(std::string(commit ? "commit" : "give-up") + (step == AsideStep::kMove ? ", move" : ", check"));
      TempDir dir;
      const std::string path = dir.file("out");
      spit(path, "old");
      PartialFile writer;
      ASSERT_NO_FATAL_FAILURE(begin_writing(&writer, path, "new"));
      partial_file_testing::fail_next_aside_step(step, EIO);
      if (commit) {
        const Status s = writer.commit();
        EXPECT_EQ(s.code, 7);
        EXPECT_EQ(s.message, "cannot rename into place '" + path + "': Input/output error");
        EXPECT_EQ(slurp(path), "old");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "out.tovik-partial"}));
        writer.abandon();
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
      } else {
        writer.abandon();
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "out.tovik-partial"}));
        PartialFile next;
        ASSERT_NO_FATAL_FAILURE(begin_writing(&next, path, "next"));
        ASSERT_TRUE(next.commit().ok());
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
      }
      EXPECT_EQ(slurp(path), commit ? "old" : "next");
    }
  }
}

// Writers of one path (two committing or giving up in turn, one through
// write_file) race a clean-up that removes the partial file over and over,
// and a reader of the path. A begin is refused only as busy (a partial file
// removed while it was being opened is opened again), a commit succeeds or
// says its partial file went, and the path only ever holds the whole file of
// a commit that succeeded: never another writer's unfinished file, never a
// stranger's.
TEST(PartialFile, WritersRacingACleanUpOfPartialFiles) {
  constexpr int kWriters = 3;
  constexpr auto kRun = std::chrono::milliseconds(1000);
  TempDir dir;
  const std::string path = dir.file("out");
  const std::string partial = path + ".tovik-partial";
  // A file is "<writer> <round> " and its filler, then "end": written in two
  // steps, so that an unfinished one shows.
  const auto file_of = [](int writer, int round) {
    std::string head = std::to_string(writer) + " " + std::to_string(round) + " ";
    return head + std::string(4096 - head.size(), '.') + "end";
  };
  struct Outcome {
    std::set<std::string> committed;
    std::vector<std::string> faults;
  };
  std::vector<Outcome> outcomes(kWriters);
  std::set<std::string> seen;  // what the reader found at the path
  std::vector<std::string> reader_faults;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Outcome& out = outcomes[w];
      for (int round = 0; !stop.load(); ++round) {
        const std::string bytes = file_of(w, round);
        Status s;
        if (w == kWriters - 1) {
          s = write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        } else {
          PartialFile f;
          s = f.locate(path);
          if (s.ok()) s = f.create();
          if (s.ok()) {
            const size_t half = bytes.size() / 2;
            EXPECT_EQ(write_all(f.fd(), bytes.data(), half), 0);
            std::this_thread::yield();
            EXPECT_EQ(write_all(f.fd(), bytes.data() + half, bytes.size() - half), 0);
            if (round % 3 == 2) continue;  // given up by the destructor
            s = f.commit();
          }
        }
        if (s.ok()) {
          out.committed.insert(bytes);
        } else if (s.message != busy_message(path) && s.message != gone_message(path)) {
          out.faults.push_back(s.message);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) ::unlink(partial.c_str());
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // before the first commit
      std::string now;
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) now.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (now.size() != 4096 + 3 || now.compare(4096, 3, "end") != 0) {
        reader_faults.push_back("an unfinished file at the path: " + now.substr(0, 16));
      } else {
        seen.insert(now);
      }
    }
  });
  std::this_thread::sleep_for(kRun);
  stop.store(true);
  for (std::thread& t : threads) t.join();
  std::set<std::string> committed;
  for (const Outcome& out : outcomes) {
    EXPECT_EQ(out.faults, std::vector<std::string>{});
    committed.insert(out.committed.begin(), out.committed.end());
  }
  EXPECT_EQ(reader_faults, std::vector<std::string>{});
  if (::access(path.c_str(), F_OK) == 0) seen.insert(slurp(path));
  for (const std::string& file : seen) {
    EXPECT_EQ(committed.count(file), 1u) << "at the path, but its commit failed: " << file.substr(0, 16);
  }
}

TEST(FileIoRead, ReadsWholeRegularFilesOfAtLeast104Bytes) {
  TempDir dir;
  const std::vector<uint8_t> image = bytes_of(5000);
  ASSERT_TRUE(write_file(dir.file("f"), image).ok());
  std::vector<uint8_t> out{1, 2, 3};
  ASSERT_TRUE(read_file(dir.file("f"), &out).ok());
  EXPECT_EQ(out, image);
  ASSERT_TRUE(write_file(dir.file("min"), bytes_of(104)).ok());
  ASSERT_TRUE(read_file(dir.file("min"), &out).ok());
  EXPECT_EQ(out, bytes_of(104));
}

TEST(FileIoRead, RefusalsLeaveTheOutputUntouched) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("small"), bytes_of(103)).ok());
  ASSERT_TRUE(write_file(dir.file("empty"), {}).ok());
  ::mkdir(dir.file("d").c_str(), 0755);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int code;
    std::string message;
  } cases[] = {
      {dir.file("small"), 2, "'" + dir.file("small") + "' is 103 bytes; the smallest well-formed .tovik file is 104"},
      {dir.file("empty"), 2, "'" + dir.file("empty") + "' is 0 bytes; the smallest well-formed .tovik file is 104"},
      {dir.file("none"), 7, "cannot open '" + dir.file("none") + "': No such file or directory"},
      {dir.file("d"), 7, "cannot open '" + dir.file("d") + "': not a regular file"},
      {dir.file("fifo"), 7, "cannot open '" + dir.file("fifo") + "': not a regular file"},
      {dir.file("small") + std::string(1, '\0'), 7, "cannot open '" + dir.file("small") + "\\0': Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<uint8_t> out{9, 9};
    const Status s = read_file(c.path, &out);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 9}));
  }
  const Status s = read_file(dir.file("small"), nullptr);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.message, "read_file: out is null");
}

}  // namespace
}  // namespace tovik
