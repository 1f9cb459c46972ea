// The file-system side of whole-file input and output (tovik/file.h): the
// partial file that write_file and the writer's path output write through,
// the destination check they run first, and the loops and checks they share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tovik/file.h"
#include "tovik/src/status.h"

namespace tovik {

// Writes all n bytes to fd, retrying on EINTR and continuing after a short
// write. Returns 0, or the errno of the failing call (taken before anything
// else can change it); a write that makes no progress without an error
// counts as EIO.
int write_all(int fd, const void* data, size_t n);

// A path holding a NUL byte would name a different file once handed to the
// system, so it is refused before anything is opened.
bool holds_nul(const std::string& path);

// Creates a read-write file with permission bits 0600 and no name in the
// folder of `path`, which is opened once: the descriptor is all there is of
// the file, and nothing is left of it however the process ends. The name in
// `path` plays no part, and whatever it names (a dead process's file, the
// output, a link) is neither refused nor touched. Where the file system has
// no unnamed files, the file is created exclusively (never an existing file,
// never through a symbolic link) under a fresh private name beside it,
// "<name>.tovik-scratch-<pid>-<16 hex digits>", and that name removed at
// once; a process killed in between leaves it behind, and it refuses no later
// write. Returns the descriptor, or -1 with *err the errno of the failing
// call.
int create_unnamed(const std::string& path, int* err);

namespace scratch_file_testing {
// When true, unnamed files are refused as by a file system without them
// (EOPNOTSUPP), so that the private name is used. Tests only.
void set_unnamed_refused(bool refused);
// When set, called right after the scratch file is created: before its
// private name is removed, where one is used. Null clears it. Tests only.
void set_after_scratch_made(void (*act)());
}  // namespace scratch_file_testing

// Code 7, "cannot write to '<path>': the write was begun by another
// process": how a write's files refuse every use from a process forked from
// the one that began the write, which alone may go on with it or end it.
Status begun_by_another_process(const std::string& path);

namespace partial_file_testing {
// The acts on the partial name after create(), for the seam below: the move
// aside of commit() and of abandon(), and the move back of a file found not
// to be the one held.
enum class NameAct : uint8_t { kFinish, kGiveUp, kMoveBack };
}  // namespace partial_file_testing

// The file a path output is written to before it is complete:
// "<path>.tovik-partial", in the folder of the path, renamed onto the path
// once whole.
//
// The folder is opened once, by locate(), and every later step names the
// files relative to it, so a change of working directory in the meantime
// moves nothing. Two writers of one path, in one process or in two, never
// share the partial file: create() takes an exclusive lock on the file it
// opened (an open file's own lock, so two opens in one process contend for
// it too), and the writer that cannot take it is refused. The lock is held
// until the file is renamed into place or removed, so a writer that opened
// the name just before either finds, once it holds the lock, that the name no
// longer names its file, and opens it again. A file left by a process that
// died holds no lock and is taken over.
//
// The lock alone does not say the name is still this writer's: anyone may
// remove or replace the file, and a process forked from the writer's shares
// its open file and so its lock. And a check of the name followed by an act
// on the name leaves a gap in which a clean-up can remove the file and
// another writer create its own there. So the partial name itself is never
// renamed onto the path or removed. commit() and abandon() first move
// whatever the name names to a private name in the same folder,
// "<name>.tovik-aside-<pid>-<16 hex digits>" (the final name, cut short
// where the whole would be too long for a name; the process id; random
// bits), never replacing anything; check there that it is the file held (the
// same device and inode); and only then rename the private name onto the
// path or remove it. A moved file that is not the one held goes back to the
// partial name unless something is there by then, in which case it stays at
// the private name rather than replace that (neither is ours). Only the
// process that created the file does any of this; a forked copy of the
// object only closes its descriptors. A process killed between the two
// renames leaves its file at the private name, which no writer takes over.
//
// locate() and create() are separate so that a writer can refuse a bad
// destination before it creates anything else. One file per object.
//
// A private name is held in place, not in a std::string: abandon() runs in
// destructors and after an allocation failed, so giving up allocates nothing.
struct AsideName {
  char text[256] = {};  // the longest file name and its NUL; empty: none
};

class PartialFile {
 public:
  PartialFile() = default;
  // abandon()
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens the folder of `path` (everything before its last '/', else the
  // working directory) and examines the destination there: code 7 for an
  // empty path ("cannot write to an empty path") and for a name that is an
  // existing directory, device, FIFO or socket ("cannot write to '<path>':
  // not a regular file (a directory)", and so on), examined without
  // following a final symbolic link, which the rename replaces like a
  // regular file. A path that does not exist yet passes. A folder that cannot be
  // opened is not refused here: create() reports it as the failure to create
  // the file in it. Repeatable: each call gives up what the last one
  // located or created.
  Status locate(const std::string& path);
  // Opens "<path>.tovik-partial" in the located folder write-only and
  // without waiting (a FIFO there cannot hang the open), creating it with
  // permission bits 0644 and never following a symbolic link there; takes
  // the lock without waiting; checks that the name still names the locked
  // file and that the file was not removed meanwhile (else opens it again, a
  // few times); checks that it is a regular file with one link; and only
  // then truncates it. Failures: code 7, "cannot create '<temporary path>':
  // <error>", the error of the failing call (a path holding a NUL byte:
  // EINVAL); a lock held by another writer (or a name that keeps changing
  // under it): code 7, "cannot write to '<path>': another write to it is in
  // progress"; a partial name that is not a regular file, or one that other
  // names share (a hard link, whose other file the write would change): code
  // 7, "cannot write to '<path>': '<temporary path>' is not a regular file
  // with one link (a FIFO)", or "(a file with 2 links)", and so on. Nothing
  // is changed or written through the name in any of these; after a failure
  // nothing is ours to remove. The file belongs to the calling process from
  // here on.
  Status create();
  // Checks that the bytes written reached the file ("cannot close '<temporary
  // path>': <error>"; a duplicate descriptor is closed, which reports what
  // the last close would while the lock stays held), moves the file at the
  // partial name aside and checks it is the file written (see above), renames
  // it onto the path ("cannot rename into place '<path>': <error>", the
  // error of the move aside or of this rename), and only then closes it and
  // the folder ("cannot close" again; the file is in place by then). A
  // commit that failed before the rename is not repeated: the file stays
  // ours for abandon() (at the private name once it was moved there), and a
  // later commit is refused as "cannot close" with EBADF, as is one without
  // a created file. Two refusals change nothing on disk: a partial name that
  // no longer names the file written (removed or replaced in the meantime,
  // perhaps by another writer's file) gives code 7, "cannot write to
  // '<path>': its partial file was removed or replaced during the write",
  // and lets the file go without removing anything; a process other than the
  // one that created the file (a forked child) gives code 7, "cannot write
  // to '<path>': the write was begun by another process", and leaves the
  // object as it was.
  Status commit();
  // Lets an uncommitted file go: in the process that created it, moves the
  // file at the partial name aside and removes it from there, while still
  // holding the lock and only once seen to be the file held (anything else
  // is put back, see above, and nothing is removed); then closes it and the
  // folder. Another process (a forked child) only closes its descriptors.
  // Nothing after a commit; harmless to repeat.
  void abandon();

  // locate() succeeded, and nothing was committed or given up since.
  bool located() const { return located_; }
  // The descriptor to write through; -1 unless created and not yet closed.
  int fd() const { return fd_; }
  // Whether a file of ours is at the temporary name, for abandon() to remove.
  bool owned() const { return state_ == State::kOpen || state_ == State::kSpent; }
  // The process that created the file (0 before create()).
  pid_t owner() const { return owner_; }
  // The paths as given and as messages name them.
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  enum class State : uint8_t { kNone, kOpen, kSpent, kDone };

  void close_all();
  // Moves the file at the partial name aside, to *aside, and sets *own when
  // it is the file held; one that is not goes back (see above), and a name
  // that names nothing leaves *own false. 0, or the errno of a failing move
  // or check.
  int take_aside(partial_file_testing::NameAct act, AsideName& aside, bool* own);

  std::string path_;       // the final path
  std::string temp_path_;  // path_ + ".tovik-partial"
  std::string name_;       // the final name inside the folder
  std::string temp_name_;  // the temporary name inside the folder
  AsideName aside_name_;   // where a failed rename onto the path left the file (empty: nowhere)
  int dir_fd_ = -1;        // the folder, fixed by locate()
  int folder_err_ = 0;     // why the folder could not be opened
  int fd_ = -1;            // the partial file, locked while open
  pid_t owner_ = 0;        // the process that created it: only that one renames or removes it
  bool located_ = false;
  State state_ = State::kNone;
};

namespace partial_file_testing {
// When set, PartialFile::create calls `act` after it opened the name and
// before it takes the lock: the gap in which another writer's commit or
// removal can change what the name names. Tests only; set it while no other
// thread creates a partial file, and clear it (an empty function) after.
void set_between_open_and_lock(std::function<void()> act);
// When set, commit(), abandon() and the move back call `act` just before
// they act on the partial name: the gap in which a clean-up or another
// writer can change what the name names. Same terms as above.
void set_before_name_act(std::function<void(NameAct)> act);
// When true, the renames that must not replace a file are refused as by a
// file system that has no such rename (EINVAL), so that the ways round it
// run. Same terms as above.
void set_no_replace_refused(bool refused);
// The steps of a move aside that can fail with an errno of their own: the
// rename to the private name, and the check there that the file moved is
// the one held.
enum class AsideStep : uint8_t { kMove, kCheck };
// Makes the next `step` of a move aside fail with `err` (0 disarms it), as
// a failing disk or file system would. Same terms as above.
void fail_next_aside_step(AsideStep step, int err);
}  // namespace partial_file_testing

}  // namespace tovik
