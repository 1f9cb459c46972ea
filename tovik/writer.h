// Writing files: tovik::write_morsel (one batch into a byte vector) and
// tovik::FileWriter (row group by row group into a byte vector, a path or a
// caller's tovik::OutputStream), which writes version 3.
//
// A FileWriter writes one file from a sequence of batches, one row group per
// batch. begin() fixes the options and the output (a caller's byte vector, a
// path written through "<path>.tovik-partial" and a rename, or a caller's
// OutputStream); each add_row_group() checks the batch against the options,
// the file's schema and its cluster keys and stages every column node's
// sections; finish() lays the file out column by column in two passes (where
// every directory block and section goes, then one copy of the staged bytes
// into the output between the directory blocks, followed by the index
// sections, the footer and the tail) and commits the output.
//
// Calling order: one begin, any number of add_row_group, one finish. Misuse
// of that order is reported as a status (code 7). A batch refused before
// staging began leaves the writer usable; once staging or finish failed
// part-way, the writer refuses every later call and commits nothing. Such a
// failed writer gives up its temporary file at once, so a new write of the
// path may begin while it still exists; its destruction closes the scratch
// file. A path output never appears at its final name before the rename
// succeeded.
//
// A path output holds "<path>.tovik-partial" under an exclusive lock from
// begin to the rename (or its removal): a second writer of the same path, in
// this process or another, through a FileWriter or write_file, is refused at
// its start (code 7, "cannot write to '<path>': another write to it is in
// progress") and changes nothing. A partial file that a killed process left
// is taken over once no process holds it open (see the next paragraph for a
// forked child). The folder of the path is opened at begin
// and the files are named relative to it from then on, so a relative path is
// written where it pointed at begin, whatever the working directory is when
// finish or the destructor runs.
//
// A path output's temporary file and scratch file belong to the process that
// began it. In a process forked from that one, the writer's copy refuses
// add_row_group and finish (code 7, "cannot write to '<path>': the write was
// begun by another process") and changes nothing, and its destruction only
// closes that process's descriptors: it never removes or renames a file, so
// the process that began the write goes on with it and finishes it. Writers
// that hold no file (buffer and stream outputs) are not affected. The lock
// belongs to the open file, which a forked child shares through the
// descriptors it inherited: until the child closes them (destroying its copy
// of the writer does), replaces its program with exec (they close on exec)
// or ends, it holds the temporary file and its lock. So when the process
// that began the write is killed while such a child lives, the path stays
// refused as "another write to it is in progress" until the child lets go; a
// worker process forked for the whole of a program's life (Python's
// multiprocessing with the fork start method) holds it that long.
//
// The temporary name itself is never renamed or removed: finish and a
// give-up first move the file there to a name beside it that only the
// writer knows, "<path>.tovik-aside-<pid>-<16 hex digits>" (the file name
// cut short where the whole would pass 255 bytes), check there that it is
// the file the writer holds, and only then rename it onto the path or
// remove it. If the temporary file was removed or replaced in the meantime
// (a clean-up of leftover temporary files, another writer's file), finish
// fails with code 7 ("cannot write to '<path>': its partial file was removed
// or replaced during the write"), leaves the path as it was and removes
// nothing: a file moved aside that is not the writer's goes back to the
// temporary name, or stays at the aside name if a file is there by then. A
// process killed between the two renames leaves its file at the aside name;
// no writer takes such a file over or removes it. A temporary name that is
// not a regular file of one link (a FIFO, a hard link to another file) is
// refused at begin (code 7) and nothing is written through it; one removed
// while begin opens it is opened again.
//
// The writer is busy while add_row_group() or finish() runs: a call into the
// same writer from its own OutputStream or OutputBuffer during that time is
// refused (code 7, saying the writer is busy) and the outer call goes on as
// it would have.
//
// Failures are statuses, with three exceptions that propagate out of the
// call unchanged: an allocation failure of the library's own containers, as
// std::bad_alloc, whatever a caller's OutputBuffer throws, and whatever a
// caller's OutputStream::write throws. Each leaves the writer as a failure at
// that point would (failed, once staging or finish had begun). A begin that
// runs out of memory once the writer is begun leaves it refusing every later
// add_row_group and finish (code 7, saying that memory ran out while the
// writer began), holding no temporary output.
//
// One thread at a time per writer; separate writers share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovik/metadata.h"
#include "tovik/options.h"
#include "tovik/status.h"
#include "zarnel/vector.h"

namespace tovik {

// A byte stream that an outside caller implements; the library defines none.
// The library calls only write(), the third entry of the virtual table (the
// destructor's two entries come first). write() must take every byte it is
// given or fail: a non-zero status is handed back to the library's caller
// unchanged and the bytes count as lost; code 0 means all were taken.
class TOVIK_EXPORT OutputStream {
 public:
  virtual ~OutputStream();
  virtual Status write(const void* data, size_t len) = 0;
};

// Memory a buffer output's file may be built in instead of a vector: called
// once, when the file's size is known and before any section is copied, with
// that size; returns where to put exactly that many bytes, or null when it
// cannot (the write then fails with code 11 and writes nothing there). A null
// while the library keeps memory between calls (see the README) has all of
// that memory given back, and the callback is called once more with the same
// size; its second answer stands. A callback that throws is not called
// again.
using OutputBuffer = std::function<uint8_t*(size_t file_bytes)>;

class TOVIK_EXPORT FileWriter {
 public:
  FileWriter();
  // Abandons an uncommitted path output (removing its temporary file in
  // the process that began it; see above), closes the scratch file and frees
  // every staged byte.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Buffer output: the file is built in *out, which is cleared first.
  Status begin(const WriteOptions& options, std::vector<uint8_t>* out);
  // Path output: sections are staged in a scratch file at
  // options.scratch_path, the file is written to "<path>.tovik-partial" in
  // the folder of path as it is now, and renamed onto path there by finish.
  // An empty path, or one naming a directory, device, FIFO or socket, is
  // refused before either file is created and leaves the writer unbegun.
  // When the scratch file or the temporary output cannot be created, or
  // another write of path is under way, the writer stays begun (a second begin is refused as
  // called twice) but has nothing to stage into or write to: every later
  // add_row_group and finish is refused (code 7) naming the file that could
  // not be opened, and nothing is staged. When memory runs out once the
  // writer is begun (std::bad_alloc), the same holds, and the refusals say
  // that memory ran out while the writer began. Either way a temporary
  // output that begin had taken as its own is removed at once, so a new
  // write of path may begin while this writer still exists. One that begin
  // created but failed to take (its lock, the check that the name still
  // names it, or emptying it failed) is left as it is, empty and unlocked,
  // and the next write of path takes it over.
  //
  // The scratch file is made without a name (O_TMPFILE) in the folder of
  // options.scratch_path, so nothing is left of it however the process ends,
  // and whatever scratch_path names (a file, a link, a folder) is neither
  // refused nor touched. On a file system without unnamed files it is
  // created under a fresh name beside it,
  // "<scratch_path>.tovik-scratch-<pid>-<16 hex digits>", and that name is
  // removed at once; a process killed in between leaves the file there, and
  // it refuses no later write.
  //
  // A file name of 242 to 255 bytes cannot be written to: the temporary
  // name adds 14 bytes and would pass the 255 that a folder allows, so begin
  // is refused (code 7, "cannot create '<path>.tovik-partial': File name
  // too long").
  Status begin(const WriteOptions& options, const std::string& path);
  // Stream output: the file is *prefix (head, the first column's directory
  // block, zeros up to a multiple of 64; filled by finish) followed by the
  // bytes written to *body. The first column's data goes to body as it is
  // staged; the rest waits in memory.
  Status begin(const WriteOptions& options, OutputStream* body, std::vector<uint8_t>* prefix);

  Status add_row_group(const CxxMorsel& batch);
  Status finish();
  // Buffer output only: the file is built in the memory `buffer` hands out,
  // which it fills whole on success; the begin vector keeps only the head.
  // On failure the memory holds no file.
  Status finish(const OutputBuffer& buffer);

  // Row groups accepted so far.
  uint32_t row_group_count() const;
  // Bytes handed to the stage so far, those of a failed row group included.
  uint64_t staged_bytes() const;
  // The size of the file finish() wrote (a stream output's prefix and body
  // together); 0 until finish() succeeded. A path output's size comes from
  // here rather than from the path, which another writer may have replaced
  // since, or which names another file once the working directory changed.
  uint64_t file_bytes() const;

 private:
  struct TOVIK_HIDDEN Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes one batch as a whole file of one row group into *out.
TOVIK_EXPORT Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, std::vector<uint8_t>* out);
// The same file, built in the memory `buffer` hands out (see finish).
TOVIK_EXPORT Status write_morsel(const CxxMorsel& batch, const WriteOptions& options, const OutputBuffer& buffer);

}  // namespace tovik
