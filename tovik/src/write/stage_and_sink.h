// Stage and Sink: where a file being written keeps its encoded sections until
// the layout is known, and the single forward-only output it is finally
// written to.
//
// A version-3 file is laid out column by column, so every section of every
// row group must be kept somewhere until the writer finishes. The Stage keeps
// them per column node and region: in memory, in a scratch file, or (stream
// output) in memory except the first column's data sections, which go
// straight to the output as they are produced. The Sink is the output: a
// caller's byte vector, a path written through "<path>.tovik-partial" and a
// rename, or a caller's OutputStream.
//
// Every failure comes back as a Status and is reported at once; the only
// system-call failure that is retried is EINTR, and short reads and writes
// continue with the rest. Nothing throws except allocation failures of the
// containers. A Stage and a Sink belong to one writer and one thread at a
// time; each is opened once, on a fresh object, and never reopened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovik/src/format/file_io.h"
#include "tovik/src/status.h"
#include "tovik/writer.h"
#include "zarnel/kept_memory.h"

namespace tovik {

// The output of one file. In memory mode bytes are appended to the caller's
// vector directly, in fixed mode copied into the caller's memory of the
// file's final size; in file and stream modes they gather in a 4 MiB buffer,
// and a write of 4 MiB or more bypasses it after one flush.
class Sink {
 public:
  static constexpr size_t kBufferBytes = size_t{4} << 20;

  Sink() = default;
  // abandon(): an uncommitted path output leaves no temporary file behind.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Appends to *target; position starts at its current size.
  void open_memory(std::vector<uint8_t>* target);
  // Writes to *out (not owned); position starts at 0.
  void open_stream(OutputStream* out);
  // Moves the output into [data, data + size) (not owned), whose first
  // `position` bytes the caller has filled: the rest of the file goes there.
  // A write that would pass the end is refused (code 7) and copies nothing.
  void open_fixed(uint8_t* data, size_t size);
  // Creates "<final_path>.tovik-partial" and holds it as its writer (see
  // PartialFile::create: never a symbolic link, permission bits 0644, a file
  // another writer holds refused, and so is a name that is not a regular
  // file of one link), in the folder file.locate() fixed, which this does
  // first unless the writer already has. On failure (code 7, "cannot create
  // '<temporary path>': <error>", "cannot write to '<final path>': another
  // write to it is in progress", or "...: '<temporary path>' is not a
  // regular file with one link (...)") nothing is ours, so abandon()
  // removes nothing. The file is the calling process's (PartialFile).
  Status open_file(const std::string& final_path);

  // Accepts len bytes. position counts them before any output is tried, so
  // it includes the bytes of a failed call. File failures: code 7,
  // "write failed on '<temporary path>': <error>"; stream failures pass
  // through unchanged.
  Status write(const void* data, size_t len);
  // Writes n zero bytes.
  Status zeros(size_t n);
  // Hands the buffered bytes on; the buffer is emptied even when that fails.
  Status flush();
  // Completes the output: nothing for memory or fixed, a flush for a stream; for a
  // path, flush, then PartialFile::commit: the check a close makes ("cannot
  // close '<temporary path>'"), the move of the temporary file to a private
  // name, the check there that it is the file written, and the rename onto
  // the final path ("cannot rename into place '<final path>'"), all in the
  // folder fixed at opening. A commit that failed before the move, or at the
  // rename onto the final path, leaves the temporary file ours (at its
  // private name after the move), for abandon() or destruction to remove; the
  // final path is untouched until the rename.
  Status commit();
  // Gives up an uncommitted path output: moves the temporary file to a
  // private name in the folder fixed at opening and removes it there once
  // seen to be the file held, only in the process that created it, and
  // closes it (PartialFile::abandon). Nothing for other modes or after a
  // successful commit.
  void abandon();
  // Fixed mode: where the next n bytes go, counting them; null once they
  // would pass the end of the caller's memory.
  uint8_t* take_fixed(size_t n);

  std::vector<uint8_t>* memory_target = nullptr;  // memory mode; not owned
  uint8_t* fixed = nullptr;                       // fixed mode; not owned
  size_t fixed_size = 0;                          // fixed mode: the bytes at `fixed`
  OutputStream* stream = nullptr;                 // stream mode; not owned
  PartialFile file;                               // file mode: the temporary file and its folder
  std::vector<uint8_t> buffer;                    // file and stream modes
  uint64_t position = 0;                          // bytes accepted since opening (memory: plus the initial size)
};

// Where the encoded sections of each column node wait until the writer
// finishes.
//
// In memory mode a node's region is one logical byte stream: a first buffer
// that doubles up to kFirstBufferBytes, then further segments of
// kSegmentBytes each, never moved once filled. A section may span segments. Growing that
// way touches every staged byte once, where doubling one vector would copy
// (and first-touch) it again at every step and hold both copies meanwhile.
//
// Offsets: in memory mode, a position inside one node's buffer of one region;
// in scratch-file mode, an absolute offset in the one scratch file that holds
// every section in append order; for the lead column's data sections of a
// stream output, the lead Sink's position.
class Stage {
 public:
  static constexpr uint8_t kMemory = 0;
  static constexpr uint8_t kScratchFile = 1;
  // Bound on the one buffer a scratch-file copy reads through.
  static constexpr size_t kCopyBufferBytes = size_t{4} << 20;
  // The most a node's first memory buffer grows to, by doubling.
  static constexpr size_t kFirstBufferBytes = size_t{1} << 20;
  // Size of each memory segment after a node's first buffer.
  static constexpr size_t kSegmentBytes = size_t{8} << 20;
  // The most a Stage may have staged for the memory it drops to be kept for
  // later Stages (see the note at the end).
  static constexpr size_t kKeepStagedBytes = zarnel::kKeptBytes;

  // A heap block of the C library's: a node's first buffer, or a step's
  // scratch block. The first size() of its capacity() bytes are in use.
  // Destroying it hands it back to the system; a Stage drops its blocks
  // explicitly, so that they may be kept instead.
  class Block {
   public:
    Block() = default;
    // Adopts `data` from malloc, `capacity` bytes of it usable.
    Block(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    ~Block();
    Block(Block&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    // Copies n bytes after the ones in use; n <= capacity() - size().
    void append(const void* p, size_t n);
    // Counts the first n bytes as in use, writing nothing; n <= capacity().
    void resize(size_t n) { size_ = n; }
    // Gives up the memory, to the caller; the block is empty afterwards.
    uint8_t* release();

   private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  // A memory segment after the first buffer: where its bytes begin in the
  // node's stream, and the bytes. Mapped from the system directly, so that
  // freeing it hands the pages back (a heap block could stay resident) and
  // bytes never touched cost nothing; a small Stage's segments are kept
  // mapped for the next Stage instead (see the note at the end). A mapping
  // the system refuses, even after all kept memory went back, throws
  // std::bad_alloc like a container would.
  class Segment {
   public:
    explicit Segment(uint64_t start_offset);  // maps kSegmentBytes
    ~Segment();
    Segment(Segment&& other) noexcept;
    Segment& operator=(Segment&& other) noexcept;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    void free();  // unmaps; size and capacity become 0

    uint64_t start = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
  };

  Stage() = default;
  ~Stage();  // close()
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  void open_memory();
  // Memory mode, except node 0's data sections, which are written through
  // *lead_sink (not owned) at the next multiple of 64 as they arrive.
  void open_lead_stream(Sink* lead_sink);
  // Creates the scratch file without a name, permission bits 0600, in the
  // folder of scratch_path (create_unnamed): it lives only as the
  // descriptor, so it can never alias the output, nothing at scratch_path is
  // refused or touched, and nothing is left on disk whatever happens to the
  // process (but for the instant a private name stands in where the file
  // system has no unnamed files). A process
  // forked from this one shares the descriptor and its file position: the
  // writer lets no process but the one that began it stage or copy through
  // it (FileWriter), and close() only closes this process's copy. On failure
  // (code 7, "cannot create scratch file '<path>': <error>") the Stage stays
  // in memory mode with no descriptor and no path.
  Status open_file(const std::string& scratch_path);

  // Keeps len bytes for the node and region and reports in *offset where
  // they went. staged_bytes counts them even when the call fails; a failed
  // scratch write ("write failed on '<scratch path>'") leaves file_offset as
  // it was.
  Status append(uint32_t node, bool index_region, const void* data, size_t len, uint64_t* offset);
  // Writes len staged bytes, starting at offset, into *out. In scratch-file
  // mode the bytes are read through one buffer of at most 4 MiB; a read
  // failure is "read failed on scratch file '<path>'" and a file that ends
  // before the range does is code 2. Sink failures pass through unchanged.
  Status copy_to(uint32_t node, bool index_region, uint64_t offset, uint64_t len, Sink* out);
  // Frees one node's memory buffer of one region; nothing in scratch-file
  // mode or for a node that has no buffer.
  void release(uint32_t node, bool index_region);
  // Frees the memory segments of one node's region that end at or before
  // `end`, except the last one, which release() frees: a caller that copies
  // the sections in stream order no longer needs them. Nothing in
  // scratch-file mode.
  void release_before(uint32_t node, bool index_region, uint64_t end);
  // Closes the scratch file (already gone from the directory) and drops every
  // memory buffer. Harmless to repeat.
  void close();
  // A block of `bytes` bytes, uninitialised, for one step's own scratch: a
  // kept block when one fits (see the note at the end), else a new one. The
  // step hands it back through drop_scratch, which keeps it for later steps
  // and Stages on the same terms as this Stage's own memory.
  Block take_scratch(size_t bytes);
  void drop_scratch(Block* block);

  uint8_t mode = kMemory;
  int fd = -1;                                       // scratch file; -1 when none is open
  std::string path;                                  // scratch path, set once the file was created
  uint64_t file_offset = 0;                          // bytes appended to the scratch file
  std::vector<Block> data_buffers;                   // memory mode, by column-node ordinal
  std::vector<Block> index_buffers;                  // memory mode, by column-node ordinal
  std::vector<std::vector<Segment>> data_segments;   // memory mode: the segments after data_buffers[node]
  std::vector<std::vector<Segment>> index_segments;  // memory mode: the segments after index_buffers[node]
  uint64_t staged_bytes = 0;                         // lengths passed to append, failed calls included
  Sink* lead = nullptr;                              // lead-stream mode only; not owned
};

// Memory a Stage drops (its first buffers and scratch blocks of 64 KiB and
// more, and its segments still mapped) goes to the memory the process keeps
// between calls (zarnel/kept_memory.h, at most 64 MiB in all) when that
// Stage staged at most kKeepStagedBytes, and later Stages take it from
// there. A Stage that staged more hands everything back to the system, so a
// large file's peak stays near its size. Repeated writes of ordinary batches
// then reuse warm memory instead of faulting in fresh pages on every call.
// Dropping memory never throws.

}  // namespace tovik
