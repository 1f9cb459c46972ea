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
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/format/file_io.h"
#include "zarnel/huge_pages.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_STAGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVIK_STAGE_ASAN 1
#endif
#endif
#ifdef TOVIK_STAGE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tovik {

namespace {

constexpr size_t kAlignment = 64;
constexpr uint8_t kZeroBlock[kAlignment] = {};

// Memory that a finished Stage leaves for the next one. Writing one ordinary
// batch after another would otherwise map, first-touch and give back the
// same buffers on every call: the kernel's faults and zero-fill on fresh
// pages cost more than the copies into them, and whether the C library hands
// back warm or fresh pages depends on what the process did before. So first
// buffers (moved whole, their capacity kept) and segments (still mapped) go
// here when a Stage drops them, and a later Stage takes them before asking
// the system.
//
// Bounds: at most kReserveBytes in all, the oldest given back first to make
// room; only a Stage that staged at most kReserveBytes gives memory here, so
// a large file still hands every segment back as its copy passes it and its
// peak stays near the file's size; buffers below kReserveMinBuffer are left
// to the C library, which reuses small blocks well. Kept memory is never
// read before it is written again. Under AddressSanitizer it is poisoned
// while kept, so a stale pointer into it is still reported.
constexpr size_t kReserveBytes = Stage::kReserveBytes;
constexpr size_t kReserveMinBuffer = size_t{64} << 10;
constexpr size_t kReserveSlots = 32;

class StageReserve {
 public:
  // A kept mapping of kSegmentBytes, or null.
  uint8_t* take_segment() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = count_; i-- > 0;) {
      if (slots_[i].kind == Kind::kSegment) {
        uint8_t* p = slots_[i].segment;
        bytes_ -= Stage::kSegmentBytes;
        remove(i);
        unpoison(p, Stage::kSegmentBytes);
        return p;
      }
    }
    return nullptr;
  }

  // The kept buffer (a first buffer, or a step's scratch block, by V) of the
  // smallest capacity from `capacity` to twice that, or an empty vector.
  template <typename V>
  V take(size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t best = count_;
    for (size_t i = 0; i < count_; ++i) {
      const size_t c = vector_of<V>(slots_[i]).capacity();
      if (slots_[i].kind == kind_of<V>() && c >= capacity && c / 2 <= capacity &&
          (best == count_ || c < vector_of<V>(slots_[best]).capacity())) {
        best = i;
      }
    }
    if (best == count_) return {};
    V b = std::move(vector_of<V>(slots_[best]));
    bytes_ -= b.capacity();
    remove(best);
    unpoison(b.data(), b.capacity());
    return b;
  }

  // Keeps a mapping of kSegmentBytes; false when the caller unmaps it.
  bool keep_segment(uint8_t* p) {
    Slot slot;
    slot.kind = Kind::kSegment;
    slot.segment = p;
    return keep(std::move(slot), Stage::kSegmentBytes);
  }

  // Keeps b's capacity when it is worth keeping; b is empty afterwards either
  // way.
  template <typename V>
  void keep_vector(V* b) {
    V taken;
    taken.swap(*b);
    const size_t capacity = taken.capacity();
    if (capacity < kReserveMinBuffer) return;
    taken.clear();
    Slot slot;
    slot.kind = kind_of<V>();
    vector_of<V>(slot) = std::move(taken);
    keep(std::move(slot), capacity);
  }

  void release_all() {
    std::vector<Slot> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < count_; ++i) gone.push_back(std::move(slots_[i]));
      count_ = 0;
      bytes_ = 0;
    }
    for (Slot& s : gone) drop(&s);
  }

  size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  enum class Kind : uint8_t { kBuffer, kScratch, kSegment };
  struct Slot {
    Kind kind = Kind::kBuffer;
    std::vector<uint8_t> buffer;  // kBuffer: a first buffer
    EncodedBytes scratch;         // kScratch: a step's scratch block
    uint8_t* segment = nullptr;   // kSegment: a mapping of kSegmentBytes
  };

  template <typename V>
  static constexpr Kind kind_of() {
    return std::is_same_v<V, EncodedBytes> ? Kind::kScratch : Kind::kBuffer;
  }
  template <typename V>
  static V& vector_of(Slot& s) {
    if constexpr (std::is_same_v<V, EncodedBytes>) {
      return s.scratch;
    } else {
      return s.buffer;
    }
  }

  static void poison(void* p, size_t n) {
#ifdef TOVIK_STAGE_ASAN
    __asan_poison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
  }
  static void unpoison(void* p, size_t n) {
#ifdef TOVIK_STAGE_ASAN
    __asan_unpoison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
  }

  static size_t size_of(const Slot& s) {
    switch (s.kind) {
      case Kind::kSegment: return Stage::kSegmentBytes;
      case Kind::kScratch: return s.scratch.capacity();
      case Kind::kBuffer: break;
    }
    return s.buffer.capacity();
  }

  static void* data_of(Slot& s) {
    switch (s.kind) {
      case Kind::kSegment: return s.segment;
      case Kind::kScratch: return s.scratch.data();
      case Kind::kBuffer: break;
    }
    return s.buffer.data();
  }

  static void drop(Slot* s) {
    unpoison(data_of(*s), size_of(*s));
    if (s->segment != nullptr) ::munmap(s->segment, Stage::kSegmentBytes);
    *s = Slot{};
  }

  // Makes room by dropping the oldest slots; false (nothing kept) when the
  // block alone is over the bound.
  bool keep(Slot slot, size_t size) {
    if (size > kReserveBytes) return false;
    poison(data_of(slot), size);
    std::vector<Slot> evicted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (count_ == kReserveSlots || bytes_ + size > kReserveBytes) {
        bytes_ -= size_of(slots_[0]);
        evicted.push_back(std::move(slots_[0]));
        remove(0);
      }
      slots_[count_++] = std::move(slot);
      bytes_ += size;
    }
    for (Slot& s : evicted) drop(&s);
    return true;
  }

  // Keeps the slots oldest first.
  void remove(size_t i) {
    for (size_t j = i + 1; j < count_; ++j) slots_[j - 1] = std::move(slots_[j]);
    slots_[count_ - 1] = Slot{};
    --count_;
  }

  std::mutex mutex_;
  Slot slots_[kReserveSlots];
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Never destroyed: a Stage destroyed by another static destructor may still
// give memory back.
StageReserve& reserve() {
  static StageReserve* r = new StageReserve;
  return *r;
}

// True when a Stage's memory may go to the reserve: it staged no more than
// the reserve can hold.
bool gives_back(const Stage& stage) { return stage.staged_bytes <= kReserveBytes; }

// Doubles a node's first buffer (at least to `needed`, at most to `cap`),
// into a kept buffer when one fits. A large new block is advised onto huge
// pages before the old bytes are copied in, since that copy and the sections
// that follow are its first touches. The old buffer goes to the reserve when
// `give_back`.
void grow_buffer(std::vector<uint8_t>* b, size_t needed, size_t cap, bool give_back) {
  const size_t capacity = std::min(std::max(needed, 2 * b->capacity()), cap);
  std::vector<uint8_t> bigger = reserve().take<std::vector<uint8_t>>(capacity);
  if (bigger.capacity() == 0) {
    bigger.reserve(capacity);
    zarnel::advise_huge_pages(bigger.data(), bigger.capacity());
  }
  bigger.insert(bigger.end(), b->begin(), b->end());
  b->swap(bigger);
  if (give_back) reserve().keep_vector(&bigger);
}

// Drops a first buffer: to the reserve when `give_back`, else to the system.
void drop_buffer(std::vector<uint8_t>* b, bool give_back) {
  if (give_back) {
    reserve().keep_vector(b);
  } else {
    std::vector<uint8_t>().swap(*b);
  }
}

// Drops a segment's memory likewise; its size and capacity become 0.
void drop_segment(Stage::Segment* segment, bool give_back) {
  if (give_back && segment->data != nullptr && reserve().keep_segment(segment->data)) {
    segment->data = nullptr;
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
  if (!file.located()) TOVIK_RETURN_IF_ERROR(file.locate(final_path));
  TOVIK_RETURN_IF_ERROR(file.create());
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
  if (uint8_t* kept = reserve().take_segment()) {
    data = kept;
    capacity = kSegmentBytes;
    return;
  }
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
      grow_buffer(&first, first.size() + std::min(len, kFirstBufferBytes), kFirstBufferBytes, gives_back(*this));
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
  const bool give_back = gives_back(*this);
  if (node < buffers.size()) drop_buffer(&buffers[node], give_back);
  if (node < segments.size()) drop_segments(&segments[node], give_back);
}

void Stage::release_before(uint32_t node, bool index_region, uint64_t end) {
  if (mode == kScratchFile) return;
  std::vector<std::vector<uint8_t>>& buffers = index_region ? index_buffers : data_buffers;
  std::vector<std::vector<Segment>>& segments = index_region ? index_segments : data_segments;
  // The last piece stays until release(): it marks where the stream ends.
  if (node >= buffers.size() || node >= segments.size() || segments[node].empty()) return;
  std::vector<Segment>& more = segments[node];
  const bool give_back = gives_back(*this);
  if (buffers[node].size() <= end) drop_buffer(&buffers[node], give_back);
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
    for (std::vector<uint8_t>& b : *buffers) drop_buffer(&b, give_back);
    std::vector<std::vector<uint8_t>>().swap(*buffers);
  }
  for (auto* segments : {&data_segments, &index_segments}) {
    for (std::vector<Segment>& s : *segments) drop_segments(&s, give_back);
    std::vector<std::vector<Segment>>().swap(*segments);
  }
}

EncodedBytes Stage::take_scratch(size_t bytes) {
  EncodedBytes b = reserve().take<EncodedBytes>(bytes);
  b.resize(bytes);  // writes nothing: the block is the step's to fill
  return b;
}

void Stage::drop_scratch(EncodedBytes* block) {
  if (gives_back(*this)) {
    reserve().keep_vector(block);
  } else {
    EncodedBytes().swap(*block);
  }
}

namespace stage_testing {

uint64_t reserved_bytes() { return reserve().bytes(); }
void release_reserve() { reserve().release_all(); }

}  // namespace stage_testing

}  // namespace tovik
