// K-minimum-values sketches of row hashes.
//
// A sketch keeps the K smallest distinct 64-bit hashes it has been fed, in
// ascending order. Because the hashes are spread uniformly, the K-th smallest
// tells how many distinct values produced them, and two sketches of the same
// family can be merged or compared to estimate overlap. The writer keeps one
// sketch per column node and file and stores its hashes in the footer, so the
// hash family is part of the file format.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarnel/vector.h"

namespace zarnel {

// The hash behind a sketch. Only kRowHash is produced: the row-hash kernel of
// the kernel table (slot 0), which ends in the simd_hash_i64 mix.
enum class KmvHashFamily : uint8_t {
  kNone = 0,
  kMergedV2 = 1,  // a version-2 per-row-group sketch merged across row groups
  kRowHash = 2,
};

template <size_t K, KmvHashFamily F>
struct KmvSketch {
  static_assert(K > 0);
  static constexpr size_t kK = K;
  static constexpr KmvHashFamily kFamily = F;

  // Strictly ascending, at most K.
  std::vector<uint64_t> hashes;
  // The largest held hash once K are held; not consulted before.
  uint64_t threshold = 0;

  bool full() const { return hashes.size() == K; }

  // Folds one hash in. Once the sketch is full, a hash at or above the
  // threshold costs one comparison; otherwise a binary search and a shift of
  // at most K entries.
  void add(uint64_t h) {
    if (hashes.size() == K && h >= threshold) return;
    auto at = std::lower_bound(hashes.begin(), hashes.end(), h);
    if (at != hashes.end() && *at == h) return;
    hashes.insert(at, h);
    if (hashes.size() > K) hashes.pop_back();
    if (hashes.size() == K) threshold = hashes.back();
  }

  // The same as adding each hash in turn. Once the sketch is full, a block
  // whose hashes all lie at or above the threshold is passed over after one
  // branch-free (vectorised) test; the threshold only falls, so add() would
  // have skipped each of them.
  void add(const uint64_t* h, size_t n) {
    constexpr size_t kBlock = 64;
    size_t i = 0;
    while (i < n && !full()) add(h[i++]);
    for (; i + kBlock <= n; i += kBlock) {
      const uint64_t t = threshold;
      uint64_t below = 0;
      for (size_t j = 0; j < kBlock; ++j) below |= static_cast<uint64_t>(h[i + j] < t);
      if (below == 0) continue;
      for (size_t j = 0; j < kBlock; ++j) add(h[i + j]);
    }
    for (; i < n; ++i) add(h[i]);
  }
};

// The sketch the version-3 footer stores: K = 32 row hashes.
inline constexpr size_t kRowHashSketchK = 32;
using RowHashSketch = KmvSketch<kRowHashSketchK, KmvHashFamily::kRowHash>;

// True when rows of v can be row-hashed: the type has a row-hash kernel and,
// for the string types, the string block exists and carries its payloads
// (an elided long string has no bytes to hash). Builds the kernel table on
// first use.
bool row_hash_supported(const ZarnelVector& v);

// Hashes logical rows 0 .. n-1 of v into out through the kernel table.
// Throws std::invalid_argument("zarnel_hash: unsupported type") when the type
// has no row-hash kernel. The caller checks row_hash_supported first: the
// kernel itself trusts the vector's invariants.
void hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n);

// Adds the hash of every logical row of v to the sketch. v must satisfy
// row_hash_supported. The hashes go through a small buffer a few thousand
// rows at a time, except for a string column with fewer values than rows,
// whose hashes take one array: throws std::bad_alloc when it cannot be had.
void sketch_rows(const ZarnelVector& v, RowHashSketch* sketch);

}  // namespace zarnel
