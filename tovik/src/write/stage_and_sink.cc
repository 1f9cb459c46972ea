#include "tovik/src/write/stage_and_sink.h"

#include <fcntl.h>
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

namespace tovik {

namespace {

constexpr const char kPartialSuffix[] = ".tovik-partial";
constexpr size_t kAlignment = 64;
constexpr uint8_t kZeroBlock[kAlignment] = {};

// Doubles a node's first buffer (at least to `needed`, at most to `cap`). A
// large new block is advised onto huge pages before the old bytes are copied
// in, since that copy and the sections that follow are its first touches.
void grow_buffer(std::vector<uint8_t>* b, size_t needed, size_t cap) {
  const size_t capacity = std::min(std::max(needed, 2 * b->capacity()), cap);
  std::vector<uint8_t> bigger;
  bigger.reserve(capacity);
  zarnel::advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.insert(bigger.end(), b->begin(), b->end());
  b->swap(bigger);
}

// The end of a node's stream: the first buffer's, or the last segment's.
uint64_t stream_end(const std::vector<uint8_t>& first, const std::vector<Stage::Segment>& more) {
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
  buffer.reserve(kBufferBytes);
  position = 0;
}

Status Sink::open_file(const std::string& final_path) {
  path = final_path;
  std::string temp = final_path + kPartialSuffix;
  if (holds_nul(temp)) return io_status_errno("cannot create", temp, EINVAL);
  int f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f < 0) {
    int err = errno;
    return io_status_errno("cannot create", temp, err);
  }
  fd = f;
  temp_path = std::move(temp);
  buffer.reserve(kBufferBytes);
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
  int err = write_all(fd, data, len);
  if (err != 0) return io_status_errno("write failed on", temp_path, err);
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
  if (fd >= 0) {
    int err = write_all(fd, buffer.data(), buffer.size());
    buffer.clear();
    if (err != 0) return io_status_errno("write failed on", temp_path, err);
  }
  return Status();
}

Status Sink::commit() {
  if (memory_target != nullptr || fixed != nullptr) return Status();
  if (stream != nullptr) return flush();
  TOVIK_RETURN_IF_ERROR(flush());
  // No descriptor: never opened, or closed by an earlier commit whose close
  // failed. Renaming now could put an incomplete file in place.
  if (fd < 0) return io_status_errno("cannot close", temp_path, EBADF);
  int rc = ::close(fd);
  int err = errno;
  fd = -1;
  if (rc != 0) return io_status_errno("cannot close", temp_path, err);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    err = errno;
    return io_status_errno("cannot rename into place", path, err);
  }
  // The file at temp_path is now the committed output; abandon() must not
  // touch it.
  temp_path.clear();
  return Status();
}

void Sink::abandon() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (!temp_path.empty()) {
    ::unlink(temp_path.c_str());
    temp_path.clear();
  }
}

// ---------------------------------------------------------------------------
// Stage

Stage::Segment::Segment(uint64_t start_offset) : start(start_offset) {
  void* p = ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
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
  int f = ::open(scratch_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) {
    int err = errno;
    return io_status_errno("cannot create scratch file", scratch_path, err);
  }
  // The descriptor is all we need; with the name gone the file cannot be
  // reached, replaced or left behind.
  if (::unlink(scratch_path.c_str()) != 0) {
    int err = errno;
    ::close(f);
    return io_status_errno("cannot create scratch file", scratch_path, err);
  }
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
  std::vector<std::vector<uint8_t>>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  if (node >= buffers.size()) buffers.resize(size_t{node} + 1);
  if (node >= segments.size()) segments.resize(size_t{node} + 1);
  std::vector<uint8_t>& first = buffers[node];
  std::vector<Segment>& more = segments[node];
  uint64_t end = stream_end(first, more);
  *offset = end;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (len == 0) return Status();
  if (more.empty()) {
    if (len > first.capacity() - first.size() && first.capacity() < kFirstBufferBytes) {
      grow_buffer(&first, first.size() + std::min(len, kFirstBufferBytes), kFirstBufferBytes);
    }
    const size_t k = std::min(len, first.capacity() - first.size());
    first.insert(first.end(), p, p + k);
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
    const std::vector<std::vector<uint8_t>>& buffers = index_region ? index_buffers : data_buffers;
    const std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
    if (node >= buffers.size() || node >= segments.size()) return staged_outside();
    const std::vector<uint8_t>& first = buffers[node];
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
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(len, kCopyBufferBytes)));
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
  std::vector<std::vector<uint8_t>>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  if (node < buffers.size()) std::vector<uint8_t>().swap(buffers[node]);
  if (node < segments.size()) std::vector<Segment>().swap(segments[node]);
}

void Stage::release_before(uint32_t node, bool index_region, uint64_t end) {
  if (mode == kScratchFile) return;
  std::vector<std::vector<uint8_t>>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  // The last piece stays until release(): it marks where the stream ends.
  if (node >= buffers.size() || node >= segments.size() || segments[node].empty()) return;
  std::vector<Segment>& more = segments[node];
  if (buffers[node].size() <= end) std::vector<uint8_t>().swap(buffers[node]);
  for (size_t i = 0; i + 1 < more.size() && more[i].start < end; ++i) {
    if (more[i].start + more[i].size <= end) more[i].free();
  }
}

void Stage::close() {
  // The scratch file's name was removed when it was created; closing the
  // descriptor frees its storage.
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  std::vector<std::vector<uint8_t>>().swap(data_buffers);
  std::vector<std::vector<uint8_t>>().swap(index_buffers);
  std::vector<std::vector<Segment>>().swap(data_segments);
  std::vector<std::vector<Segment>>().swap(index_segments);
}

}  // namespace tovik
