#include "tovik/src/encoding/codecs.h"

#include <lz4.h>
#include <pthread.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "tovik/src/bytes.h"
#include "zarnel/huge_pages.h"
#include "zarnel/kept_memory.h"

namespace tovik {

static_assert(sizeof(size_t) == sizeof(uint64_t), "sizes from the directory are passed to the libraries as size_t");

namespace {

// Creating a zstd context costs an allocation and a table reset per call,
// which dominates for the small sections a writer stages by the thousand;
// each thread keeps one compression and one decompression context instead.
// A compression context that grew large (a high level over a big section) is
// dropped after the call rather than kept for the thread's lifetime.
constexpr size_t kMaxKeptCompressionContext = size_t{16} << 20;

// The contexts hang off thread-specific keys made while the library loads,
// whose destructors free them when their thread ends. A thread's first use
// can then fail only for memory, as std::bad_alloc: making a context, or
// pthread_setspecific's ENOMEM. (A thread_local object with a destructor
// would be registered with the C runtime on that first use, and the runtime
// ends the process when the registration finds no memory; in a shared
// object, such as the Python module, a thread's thread_local storage is
// itself allocated on its first use, just as fatally.)
template <typename Context>
struct ZstdContextApi;
template <>
struct ZstdContextApi<ZSTD_CCtx> {
  static ZSTD_CCtx* create() { return ZSTD_createCCtx(); }
  static void destroy(void* context) { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context)); }
};
template <>
struct ZstdContextApi<ZSTD_DCtx> {
  static ZSTD_DCtx* create() { return ZSTD_createDCtx(); }
  static void destroy(void* context) { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context)); }
};

// One key per kind of context. `made` stays false when the process had no
// key to spare, and until the library's initialisers have run.
struct ContextKey {
  pthread_key_t key{};
  bool made = false;
};

template <typename Context>
ContextKey make_context_key() noexcept {
  ContextKey k;
  k.made = pthread_key_create(&k.key, &ZstdContextApi<Context>::destroy) == 0;
  return k;
}

const ContextKey compression_key = make_context_key<ZSTD_CCtx>();
const ContextKey decompression_key = make_context_key<ZSTD_DCtx>();

// The thread calling exit() runs no key destructors; its contexts are freed
// with the process's other objects, as the other threads' are at their end.
void free_exiting_thread_contexts(const ContextKey& k, void (*destroy)(void*)) {
  if (!k.made) return;
  void* context = pthread_getspecific(k.key);
  if (context == nullptr) return;
  (void)pthread_setspecific(k.key, nullptr);  // the slot exists: cannot fail
  destroy(context);
}
struct ExitingThreadContexts {
  ~ExitingThreadContexts() {
    free_exiting_thread_contexts(compression_key, &ZstdContextApi<ZSTD_CCtx>::destroy);
    free_exiting_thread_contexts(decompression_key, &ZstdContextApi<ZSTD_DCtx>::destroy);
  }
} exiting_thread_contexts;

// The calling thread's context of one kind for one call, made on the
// thread's first call; std::bad_alloc when it cannot be had. Without a key
// the context is this call's alone, freed after it.
template <typename Context>
class ThreadContext {
 public:
  explicit ThreadContext(const ContextKey& k) : key_(k) {
    if (key_.made) {
      context_ = static_cast<Context*>(pthread_getspecific(key_.key));
      if (context_ != nullptr) return;
    }
    context_ = ZstdContextApi<Context>::create();
    if (context_ == nullptr) throw std::bad_alloc();
    if (key_.made && pthread_setspecific(key_.key, context_) != 0) {
      ZstdContextApi<Context>::destroy(context_);
      throw std::bad_alloc();
    }
  }
  ~ThreadContext() {
    if (!key_.made) ZstdContextApi<Context>::destroy(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  Context* get() const { return context_; }
  // Frees the context now; the thread's next call makes another.
  void drop() {
    if (key_.made) (void)pthread_setspecific(key_.key, nullptr);  // the slot exists: cannot fail
    ZstdContextApi<Context>::destroy(context_);
    context_ = nullptr;
  }

 private:
  const ContextKey& key_;
  Context* context_ = nullptr;
};

// The most plain bytes one stored byte can stand for. A zstd block regenerates
// at most ZSTD_BLOCKSIZE_MAX bytes and needs a 3-byte header and at least one
// content byte (an RLE block), so no frame expands more than 32768-fold. An
// LZ4 sequence of n input bytes yields at most 255 * n bytes (each match-length
// byte adds at most 255, the rest of a sequence far less).
constexpr uint64_t kZstdMaxExpansion = ZSTD_BLOCKSIZE_MAX / 4;
constexpr uint64_t kLz4MaxExpansion = 255;

// True when `stored` bytes can expand to `expected` at `ratio`.
bool expansion_possible(uint64_t stored, uint64_t expected, uint64_t ratio) {
  uint64_t most = 0;
  return !checked_mul(stored, ratio, &most) || expected <= most;
}

size_t compress_frame(void* dst, size_t capacity, const void* src, size_t length, int level) {
  ThreadContext<ZSTD_CCtx> context(compression_key);
  // Compresses at `level` ignoring any other parameter, as ZSTD_compress does.
  const size_t n = ZSTD_compressCCtx(context.get(), dst, capacity, src, length, level);
  // The context's tables are allocated on its first use at a level: a
  // failure there is the write's to hear about, not a section stored plain.
  if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  if (ZSTD_sizeof_CCtx(context.get()) > kMaxKeptCompressionContext) context.drop();
  return n;
}

size_t decompress_frame(void* dst, size_t capacity, const void* src, size_t stored) {
  ThreadContext<ZSTD_DCtx> context(decompression_key);
  return ZSTD_decompressDCtx(context.get(), dst, capacity, src, stored);
}

}  // namespace

void CompressBuffer::reserve(size_t n) {
  if (n <= capacity) return;
  data.reset();
  capacity = 0;
  data = zarnel::run_or_release([n] { return std::make_unique_for_overwrite<uint8_t[]>(n); });
  capacity = n;
  zarnel::advise_huge_pages(data.get(), n);
}

bool zstd_encode_within(const void* source, size_t length, int32_t level, size_t limit, CompressBuffer* out) {
  out->size = 0;
  if (length == 0) return false;
  const size_t bound = ZSTD_compressBound(length);
  if (bound == 0 || ZSTD_isError(bound)) return false;
  const size_t capacity = limit < bound - std::min(bound, kLimitSlack) ? limit + kLimitSlack : bound;
  out->reserve(capacity);
  const size_t n = compress_frame(out->data.get(), capacity, source, length, level);
  if (ZSTD_isError(n) || n >= length || n > limit) return false;
  out->size = n;
  return true;
}

bool zstd_encode(const void* source, size_t length, int32_t level, CompressBuffer* out) {
  return zstd_encode_within(source, length, level, SIZE_MAX, out);
}

bool lz4_encode_within(const void* source, size_t length, size_t limit, CompressBuffer* out) {
  out->size = 0;
  if (length == 0 || length > kLz4MaxInput) return false;
  const int input = static_cast<int>(length);
  const int bound = LZ4_compressBound(input);
  if (bound <= 0) return false;
  const size_t full = static_cast<size_t>(bound);
  const size_t capacity = limit < full - std::min(full, kLimitSlack) ? limit + kLimitSlack : full;
  out->reserve(capacity);
  const int n = LZ4_compress_default(static_cast<const char*>(source), reinterpret_cast<char*>(out->data.get()), input,
                                     static_cast<int>(capacity));
  if (n <= 0 || static_cast<size_t>(n) >= length || static_cast<size_t>(n) > limit) return false;
  out->size = static_cast<size_t>(n);
  return true;
}

bool lz4_encode(const void* source, size_t length, CompressBuffer* out) {
  return lz4_encode_within(source, length, SIZE_MAX, out);
}

bool zstd_encode(const void* source, size_t length, int32_t level, std::vector<uint8_t>* out) {
  if (length == 0) return false;
  const size_t bound = ZSTD_compressBound(length);
  if (bound == 0 || ZSTD_isError(bound)) return false;  // input past the library's limit
  out->resize(bound);
  const size_t n = compress_frame(out->data(), bound, source, length, level);
  if (ZSTD_isError(n) || n >= length) {
    out->clear();
    return false;
  }
  out->resize(n);
  return true;
}

bool lz4_encode(const void* source, size_t length, std::vector<uint8_t>* out) {
  if (length == 0 || length > kLz4MaxInput) return false;
  const int input = static_cast<int>(length);
  const int bound = LZ4_compressBound(input);
  if (bound <= 0) return false;
  out->resize(static_cast<size_t>(bound));
  const int n =
      LZ4_compress_default(static_cast<const char*>(source), reinterpret_cast<char*>(out->data()), input, bound);
  if (n <= 0 || static_cast<size_t>(n) >= length) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

Status zstd_check_declared_size(const void* payload, uint64_t stored, uint64_t expected) {
  const unsigned long long declared = ZSTD_getFrameContentSize(payload, stored);
  if (stored == 0) {
    // An empty payload is no frame; it decodes to nothing.
    if (expected == 0) return Status();
    return decoder_status("zstd section decodes to %zu bytes but the directory declares %llu", size_t{0},
                          static_cast<unsigned long long>(expected));
  }
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    // Not a readable frame: refuse it here, so that no caller sizes a buffer
    // for a payload that can never decode.
    const size_t r = ZSTD_findFrameCompressedSize(payload, stored);
    return decoder_status("zstd section failed to decode: %s",
                          ZSTD_isError(r) ? ZSTD_getErrorName(r) : "Unknown frame descriptor");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    return decoder_status("zstd section's frame does not declare its plain size but the directory declares %llu",
                          static_cast<unsigned long long>(expected));
  }
  if (declared != expected) {
    return decoder_status("zstd section's frame declares %llu plain bytes but the directory declares %llu", declared,
                          static_cast<unsigned long long>(expected));
  }
  // A header may declare any size; only one the payload could fill may size
  // a destination.
  if (!expansion_possible(stored, expected, kZstdMaxExpansion)) {
    return decoder_status("zstd section declares %llu plain bytes, more than %llu stored bytes can expand to",
                          static_cast<unsigned long long>(expected), static_cast<unsigned long long>(stored));
  }
  return Status();
}

Status lz4_check_declared_sizes(uint64_t stored, uint64_t expected) {
  if (stored > kLz4MaxBlock || expected > kLz4MaxBlock) {
    return decoder_status("lz4 section declares %llu stored / %llu plain bytes, past the codec's 2GB block ceiling",
                          static_cast<unsigned long long>(stored), static_cast<unsigned long long>(expected));
  }
  if (expected == 0) return malformed_status("lz4 section declares zero plain bytes");
  if (!expansion_possible(stored, expected, kLz4MaxExpansion)) {
    return decoder_status("lz4 section declares %llu plain bytes, more than %llu stored bytes can expand to",
                          static_cast<unsigned long long>(expected), static_cast<unsigned long long>(stored));
  }
  return Status();
}

Status zstd_decode(const void* payload, uint64_t stored, uint64_t expected, void* destination) {
  TOVIK_RETURN_IF_ERROR(zstd_check_declared_size(payload, stored, expected));
  const size_t n = decompress_frame(destination, expected, payload, stored);
  if (ZSTD_isError(n)) return decoder_status("zstd section failed to decode: %s", ZSTD_getErrorName(n));
  if (n != expected) {
    return decoder_status("zstd section decodes to %zu bytes but the directory declares %llu", n,
                          static_cast<unsigned long long>(expected));
  }
  return Status();
}

Status lz4_decode(const void* payload, uint64_t stored, uint64_t expected, void* destination) {
  TOVIK_RETURN_IF_ERROR(lz4_check_declared_sizes(stored, expected));
  const int n = LZ4_decompress_safe(static_cast<const char*>(payload), static_cast<char*>(destination),
                                    static_cast<int>(stored), static_cast<int>(expected));
  if (n < 0) return decoder_status("lz4 section failed to decode (error %d)", n);
  if (static_cast<uint64_t>(n) != expected) {
    return decoder_status("lz4 section decodes to %d bytes but the directory declares %llu", n,
                          static_cast<unsigned long long>(expected));
  }
  return Status();
}

}  // namespace tovik
