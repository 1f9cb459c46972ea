#include "tovik/src/write/stage_and_sink.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "tovik/src/format/file_io.h"
#include "zarnel/huge_pages.h"
#include "zarnel/kept_memory.h"

namespace tovik {

namespace {

constexpr size_t kAlignment = 64;
constexpr uint8_t kZeroBlock[kAlignment] = {};

// Memory that a finished Stage leaves for the next one. Writing one ordinary
// batch after another would otherwise map, first-touch and give back the
// same buffers on every call: the kernel's faults and zero-fill on fresh
// pages cost more than the copies into them, and whether the C library hands
// back warm or fresh pages depends on what the process did before. So first
// buffers, scratch blocks and segments go to the memory the process keeps
// between calls (zarnel/kept_memory.h) when a Stage drops them, and a later
// Stage takes them from there before asking the system.
//
// Only a Stage that staged at most Stage::kKeepStagedBytes gives memory back
// there, so a large file still hands every segment back to the system as its
// copy passes it and its peak stays near the file's size; blocks below
// kKeepMinBlock are left to the C library, which reuses small blocks well.
// Kept memory is never read before it is written again.
constexpr size_t kKeepMinBlock = size_t{64} << 10;

// True when a Stage's memory may be kept: it staged no more than
// kKeepStagedBytes.
bool gives_back(const Stage& stage) { return stage.staged_bytes <= Stage::kKeepStagedBytes; }

// A block of `capacity` bytes, uninitialised: a kept block of up to twice
// that when one fits, else a new one, advised onto huge pages since the
// bytes that follow are its first touches. Throws std::bad_alloc when the
// system refuses even after everything kept went back.
Stage::Block take_block(size_t capacity) {
  size_t usable = 0;
  void* p = zarnel::take_kept_block(capacity, 2 * capacity, capacity, &usable);
  if (p == nullptr) {
    p = zarnel::malloc_or_release(capacity);
    if (p == nullptr) throw std::bad_alloc();
    zarnel::advise_huge_pages(p, capacity);
  }
  return Stage::Block(static_cast<uint8_t*>(p), capacity);
}

// Drops a block: kept when `give_back` and it is worth keeping, else to the
// system. The block is empty afterwards.
void drop_block(Stage::Block* b, bool give_back) {
  if (give_back && b->capacity() >= kKeepMinBlock) {
    void* p = b->release();
    zarnel::keep_block(p, malloc_usable_size(p));
  }
  *b = Stage::Block();
}

// Doubles a node's first buffer (at least to `needed`, at most to `cap`);
// the old buffer is dropped as drop_block does.
void grow_buffer(Stage::Block* b, size_t needed, size_t cap, bool give_back) {
  const size_t capacity = std::min(std::max(needed, 2 * b->capacity()), cap);
  Stage::Block bigger = take_block(capacity);
  bigger.append(b->data(), b->size());
  std::swap(*b, bigger);
  drop_block(&bigger, give_back);
}

// Drops a segment's memory likewise; its size and capacity become 0.
void drop_segment(Stage::Segment* segment, bool give_back) {
  if (give_back && segment->data != nullptr) {
    zarnel::keep_mapping(std::exchange(segment->data, nullptr), segment->capacity);
    segment->size = 0;
    segment->capacity = 0;
    return;
  }
  segment->free();
}

void drop_segments(std::vector<Stage::Segment>* segments, bool give_back) {
  for (Stage::Segment& segment : *segments) drop_segment(&segment, give_back);
  std::vector<Stage::Segment>().swap(*segments);
}

// The end of a node's stream: the first buffer's, or the last segment's.
uint64_t stream_end(const Stage::Block& first, const std::vector<Stage::Segment>& more) {
  return more.empty() ? first.size() : more.back().start + more.back().size;
}

Status outgrown() { return malformed_status("internal: the file outgrows the size its layout planned"); }

Status staged_outside() { return malformed_status("internal: staged section lies outside its node's stream"); }

Status scratch_ended() { return Status(StatusCode::Truncated, "scratch file ended before a staged section"); }

}  // namespace

OutputStream::~OutputStream() = default;

// ---------------------------------------------------------------------------
// Sink

Sink::~Sink() { abandon(); }

void Sink::open_memory(std::vector<uint8_t>* target) {
  memory_target = target;
  position = target->size();
}

void Sink::open_fixed(uint8_t* data, size_t size) {
  memory_target = nullptr;
  fixed = data;
  fixed_size = size;
}

uint8_t* Sink::take_fixed(size_t n) {
  const uint64_t at = position;
  position += n;
  if (at > fixed_size || n > fixed_size - at) return nullptr;
  return fixed + at;
}

void Sink::open_stream(OutputStream* out) {
  stream = out;
  zarnel::run_or_release([&] { buffer.reserve(kBufferBytes); });
  position = 0;
}

Status Sink::open_file(const std::string& final_path) {
  if (!file.located()) TOVIK_RETURN_IF_ERROR(file.locate(final_path));
  TOVIK_RETURN_IF_ERROR(file.create());
  zarnel::run_or_release([&] { buffer.reserve(kBufferBytes); });
  position = 0;
  return Status();
}

Status Sink::write(const void* data, size_t len) {
  if (len == 0) return Status();
  if (fixed != nullptr) {
    uint8_t* to = take_fixed(len);
    if (to == nullptr) return outgrown();
    std::memcpy(to, data, len);
    return Status();
  }
  position += len;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (memory_target != nullptr) {
    memory_target->insert(memory_target->end(), p, p + len);
    return Status();
  }
  if (len > kBufferBytes - buffer.size()) {
    TOVIK_RETURN_IF_ERROR(flush());
  }
  if (len < kBufferBytes) {
    buffer.insert(buffer.end(), p, p + len);
    return Status();
  }
  // Large sections go out directly so they are not copied twice.
  if (stream != nullptr) return stream->write(data, len);
  int err = write_all(file.fd(), data, len);
  if (err != 0) return io_status_errno("write failed on", file.temp_path(), err);
  return Status();
}

Status Sink::zeros(size_t n) {
  if (fixed != nullptr && n > 0) {
    uint8_t* to = take_fixed(n);
    if (to == nullptr) return outgrown();
    std::memset(to, 0, n);
    return Status();
  }
  while (n > 0) {
    size_t k = std::min(n, kAlignment);
    TOVIK_RETURN_IF_ERROR(write(kZeroBlock, k));
    n -= k;
  }
  return Status();
}

Status Sink::flush() {
  if (buffer.empty()) return Status();
  if (stream != nullptr) {
    Status s = stream->write(buffer.data(), buffer.size());
    buffer.clear();
    return s;
  }
  if (file.fd() >= 0) {
    int err = write_all(file.fd(), buffer.data(), buffer.size());
    buffer.clear();
    if (err != 0) return io_status_errno("write failed on", file.temp_path(), err);
  }
  return Status();
}

Status Sink::commit() {
  if (memory_target != nullptr || fixed != nullptr) return Status();
  if (stream != nullptr) return flush();
  TOVIK_RETURN_IF_ERROR(flush());
  return file.commit();
}

void Sink::abandon() { file.abandon(); }

// ---------------------------------------------------------------------------
// Stage

Stage::Segment::Segment(uint64_t start_offset) : start(start_offset) {
  if (void* kept = zarnel::take_kept_mapping(kSegmentBytes)) {
    data = static_cast<uint8_t*>(kept);
    capacity = kSegmentBytes;
    return;
  }
  void* p = zarnel::map_or_release(kSegmentBytes);
  if (p == nullptr) throw std::bad_alloc();
  data = static_cast<uint8_t*>(p);
  capacity = kSegmentBytes;
  zarnel::advise_huge_pages(data, capacity);
}

Stage::Segment::~Segment() { free(); }

Stage::Segment::Segment(Segment&& other) noexcept
    : start(other.start),
      data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

Stage::Segment& Stage::Segment::operator=(Segment&& other) noexcept {
  if (this != &other) {
    free();
    start = other.start;
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

Stage::Block::~Block() {
  if (data_ != nullptr) {
    // Opened whole first: a kept block's tail past the capacity may still
    // be poisoned.
    zarnel::unpoison_memory(data_, malloc_usable_size(data_));
    std::free(data_);
  }
}

Stage::Block& Stage::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    Block gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Stage::Block::append(const void* p, size_t n) {
  if (n == 0) return;
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

uint8_t* Stage::Block::release() {
  size_ = 0;
  capacity_ = 0;
  return std::exchange(data_, nullptr);
}

void Stage::Segment::free() {
  if (data != nullptr) ::munmap(data, capacity);
  data = nullptr;
  size = 0;
  capacity = 0;
}

Stage::~Stage() { close(); }

void Stage::open_memory() { mode = kMemory; }

void Stage::open_lead_stream(Sink* lead_sink) {
  mode = kMemory;
  lead = lead_sink;
}

Status Stage::open_file(const std::string& scratch_path) {
  if (holds_nul(scratch_path)) return io_status_errno("cannot create scratch file", scratch_path, EINVAL);
  // The descriptor is all we need; with the name gone the file cannot be
  // reached, replaced or left behind.
  int err = 0;
  const int f = create_unnamed(scratch_path, &err);
  if (f < 0) return io_status_errno("cannot create scratch file", scratch_path, err);
  fd = f;
  mode = kScratchFile;
  path = scratch_path;
  return Status();
}

Status Stage::append(uint32_t node, bool index_region, const void* data, size_t len, uint64_t* offset) {
  staged_bytes += len;
  if (lead != nullptr && node == 0 && !index_region) {
    uint64_t misalignment = lead->position % kAlignment;
    if (misalignment != 0) {
      TOVIK_RETURN_IF_ERROR(lead->zeros(kAlignment - misalignment));
    }
    *offset = lead->position;
    return lead->write(data, len);
  }
  if (mode == kScratchFile) {
    *offset = file_offset;
    // The descriptor's own position advances with file_offset: no seek.
    int err = write_all(fd, data, len);
    if (err != 0) return io_status_errno("write failed on", path, err);
    file_offset += len;
    return Status();
  }
  std::vector<Block>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  if (node >= buffers.size()) buffers.resize(size_t{node} + 1);
  if (node >= segments.size()) segments.resize(size_t{node} + 1);
  Block& first = buffers[node];
  std::vector<Segment>& more = segments[node];
  uint64_t end = stream_end(first, more);
  *offset = end;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (len == 0) return Status();
  if (more.empty()) {
    if (len > first.capacity() - first.size() && first.capacity() < kFirstBufferBytes) {
      grow_buffer(&first, first.size() + std::min(len, kFirstBufferBytes), kFirstBufferBytes, gives_back(*this));
    }
    const size_t k = std::min(len, first.capacity() - first.size());
    first.append(p, k);
    p += k;
    len -= k;
    end += k;
  }
  while (len > 0) {
    if (more.empty() || more.back().size == more.back().capacity) more.emplace_back(end);
    Segment& segment = more.back();
    const size_t k = std::min(len, segment.capacity - segment.size);
    std::memcpy(segment.data + segment.size, p, k);
    segment.size += k;
    p += k;
    len -= k;
    end += k;
  }
  return Status();
}

Status Stage::copy_to(uint32_t node, bool index_region, uint64_t offset, uint64_t len, Sink* out) {
  if (lead != nullptr && node == 0 && !index_region) {
    return malformed_status("internal: the streamed lead column has no staged bytes to copy");
  }
  if (mode != kScratchFile) {
    const std::vector<Block>& buffers = index_region ? index_buffers : data_buffers;
    const std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
    if (node >= buffers.size() || node >= segments.size()) return staged_outside();
    const Block& first = buffers[node];
    const std::vector<Segment>& more = segments[node];
    const uint64_t end = stream_end(first, more);
    if (offset > end || len > end - offset) return staged_outside();
    while (len > 0) {
      const uint8_t* base = nullptr;
      uint64_t start = 0;
      uint64_t size = 0;
      if (offset < first.size()) {
        base = first.data();
        size = first.size();
      } else {
        // The last segment that starts at or before offset.
        auto it = std::upper_bound(more.begin(), more.end(), offset,
                                   [](uint64_t at, const Segment& segment) { return at < segment.start; });
        if (it == more.begin()) return staged_outside();
        --it;
        base = it->data;
        start = it->start;
        size = it->size;
        // A released segment holds nothing.
        if (offset - start >= size) return staged_outside();
      }
      const uint64_t k = std::min(len, start + size - offset);
      // Every pass moves at least one byte; one that cannot means the pieces
      // do not cover the range, which is reported rather than spun on.
      if (k == 0) return staged_outside();
      TOVIK_RETURN_IF_ERROR(out->write(base + (offset - start), static_cast<size_t>(k)));
      offset += k;
      len -= k;
    }
    return Status();
  }
  if (len == 0) return Status();
  // A range that no file offset can reach cannot lie inside the scratch file.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || len > kMaxOffset - offset) return scratch_ended();
  // Refused, it is tried once more after the memory kept between calls went
  // back (zarnel/kept_memory.h).
  std::vector<uint8_t> chunk = zarnel::run_or_release(
      [&] { return std::vector<uint8_t>(static_cast<size_t>(std::min<uint64_t>(len, kCopyBufferBytes))); });
  uint64_t remaining = len;
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), remaining));
    ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return io_status_errno("read failed on scratch file", path, err);
    }
    if (got == 0) return scratch_ended();
    TOVIK_RETURN_IF_ERROR(out->write(chunk.data(), static_cast<size_t>(got)));
    offset += static_cast<uint64_t>(got);
    remaining -= static_cast<uint64_t>(got);
  }
  return Status();
}

void Stage::release(uint32_t node, bool index_region) {
  if (mode == kScratchFile) return;
  std::vector<Block>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  const bool give_back = gives_back(*this);
  if (node < buffers.size()) drop_block(&buffers[node], give_back);
  if (node < segments.size()) drop_segments(&segments[node], give_back);
}

void Stage::release_before(uint32_t node, bool index_region, uint64_t end) {
  if (mode == kScratchFile) return;
  std::vector<Block>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  // The last piece stays until release(): it marks where the stream ends.
  if (node >= buffers.size() || node >= segments.size() || segments[node].empty()) return;
  std::vector<Segment>& more = segments[node];
  const bool give_back = gives_back(*this);
  if (buffers[node].size() <= end) drop_block(&buffers[node], give_back);
  for (size_t i = 0; i + 1 < more.size() && more[i].start < end; ++i) {
    if (more[i].start + more[i].size <= end) drop_segment(&more[i], give_back);
  }
}

void Stage::close() {
  // The scratch file's name was removed when it was created; closing the
  // descriptor frees its storage.
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  const bool give_back = gives_back(*this);
  for (auto* buffers : {&data_buffers, &index_buffers}) {
    for (Block& b : *buffers) drop_block(&b, give_back);
    std::vector<Block>().swap(*buffers);
  }
  for (auto* segments : {&data_segments, &index_segments}) {
    for (std::vector<Segment>& s : *segments) drop_segments(&s, give_back);
    std::vector<std::vector<Segment>>().swap(*segments);
  }
}

Stage::Block Stage::take_scratch(size_t bytes) {
  Block b = take_block(bytes);
  b.resize(bytes);  // writes nothing: the block is the step's to fill
  return b;
}

void Stage::drop_scratch(Block* block) { drop_block(block, gives_back(*this)); }

}  // namespace tovik
