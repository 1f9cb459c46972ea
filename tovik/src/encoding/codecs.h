// The section codecs: one zstd frame or one raw LZ4 block per section.
//
// The encoders keep a compressed payload only when it is smaller than its
// input; a refusal is not an error (the section is then stored without a
// codec). The decoders demand that a payload expands to exactly the size the
// directory declares, and give the library that size as the destination's
// capacity, so nothing is ever written past it. All decoder failures are
// code 7. Memory zstd cannot get (a thread's first context, or the tables a
// compression level needs) is std::bad_alloc, from encoders and decoders
// alike: never a section stored plain, nor a payload called malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tovik/src/status.h"

namespace tovik {

// LZ4 compresses inputs of at most this many bytes...
inline constexpr uint64_t kLz4MaxInput = 0x7E000000;
// ...and a reader accepts stored and plain sizes of at most this many.
inline constexpr uint64_t kLz4MaxBlock = 0x7FFFFFFF;

// Compresses [source, source + length) into one zstd frame at `level`
// (passed to the library as it is). Length 0: false, *out untouched. A
// library error or a frame not smaller than the input: false, *out emptied.
bool zstd_encode(const void* source, size_t length, int32_t level, std::vector<uint8_t>* out);

// Compresses into one raw LZ4 block. Length 0 or above kLz4MaxInput: false,
// *out untouched. A failure or a block not smaller than the input: false,
// *out emptied.
bool lz4_encode(const void* source, size_t length, std::vector<uint8_t>* out);

// A compression destination that keeps its memory between calls and is never
// zeroed: the codec writes every byte that counts, and a buffer that is
// already mapped costs no page faults on the next section.
struct CompressBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  size_t size = 0;  // the payload of the last successful encode

  // At least n bytes of capacity; the contents are not kept.
  void reserve(size_t n);
};

// As zstd_encode and lz4_encode, into *out: true with out->size set to the
// payload's length, or false (out->size 0) for the same refusals.
bool zstd_encode(const void* source, size_t length, int32_t level, CompressBuffer* out);
bool lz4_encode(const void* source, size_t length, CompressBuffer* out);

// As above, for a caller that only wants a payload of at most `limit` bytes:
// false as soon as the payload is sure to pass it, which spares compressing
// the rest of an input that cannot win. A payload within the limit is byte
// for byte the one the unlimited call makes: the libraries are given
// kLimitSlack bytes past the limit, more than any of their capacity checks
// ask ahead, so none of them takes a different path below the limit.
inline constexpr size_t kLimitSlack = 4096;
bool zstd_encode_within(const void* source, size_t length, int32_t level, size_t limit, CompressBuffer* out);
bool lz4_encode_within(const void* source, size_t length, size_t limit, CompressBuffer* out);

// The checks that need no destination: run them before sizing one, so that a
// size the payload does not back never drives an allocation. The decoders
// below run them first as well.
//  - zstd: the frame header must be readable and declare its plain size, that
//    size must equal `expected`, and `stored` bytes must be able to expand to
//    it (32768-fold at most). An empty payload stands for zero bytes.
//  - LZ4: neither size may pass kLz4MaxBlock, expected may not be 0, and
//    `stored` bytes must be able to expand to it (255-fold at most).
Status zstd_check_declared_size(const void* payload, uint64_t stored, uint64_t expected);
Status lz4_check_declared_sizes(uint64_t stored, uint64_t expected);

// Decompress `stored` payload bytes into exactly `expected` bytes at
// destination, which holds at least that many. On failure the destination
// may be partly written.
Status zstd_decode(const void* payload, uint64_t stored, uint64_t expected, void* destination);
Status lz4_decode(const void* payload, uint64_t stored, uint64_t expected, void* destination);

}  // namespace tovik
