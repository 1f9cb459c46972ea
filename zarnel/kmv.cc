#include "zarnel/kmv.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "zarnel/hash.h"
#include "zarnel/kernel_table.h"

namespace zarnel {

namespace {

HashRowsKernel row_hash_kernel(uint32_t type) {
  if (type >= kKernelTableSize) return nullptr;
  return kernel_table()[type].hash_rows;
}

// The types whose row-hash key is the 8 bytes of the value as they lie.
bool keyed_by_bits(uint32_t type) { return type == INT64 || type == UINT64 || type == FLOAT64; }

}  // namespace

bool row_hash_supported(const ZarnelVector& v) {
  if (row_hash_kernel(v.type) == nullptr) return false;
  if (is_string_type(v.type)) {
    const auto* block = static_cast<const StringData*>(v.data);
    if (block == nullptr || block->payloads_elided != 0) return false;
  }
  return true;
}

void hash_rows(const ZarnelVector& v, uint64_t* out, uint32_t n) {
  HashRowsKernel kernel = row_hash_kernel(v.type);
  if (kernel == nullptr) throw std::invalid_argument("zarnel_hash: unsupported type");
  kernel(v, out, n);
}

// Rows per hashing step of sketch_rows: their hashes (16 KiB) stay in the
// first-level cache between the kernel writing them and the sketch reading
// them. A multiple of 8, so that a step starts on a byte of the validity map.
constexpr uint32_t kSketchStepRows = 2048;

void sketch_rows(const ZarnelVector& v, RowHashSketch* sketch) {
  if (v.length == 0) return;
  const uint32_t width = fixed_item_width(v.type);
  // A string column with fewer values than rows has its kernel key every
  // value once per call: one call over all rows, into one array.
  if (width == 0 && is_string_type(v.type) && v.data_length < v.length) {
    // The kernel writes every entry, so the array is not zeroed first.
    std::unique_ptr<uint64_t[]> hashes = std::make_unique_for_overwrite<uint64_t[]>(v.length);
    hash_rows(v, hashes.get(), v.length);
    sketch->add(hashes.get(), v.length);
    return;
  }
  // Otherwise step by step through a view of the next rows: a dense
  // fixed-width column moves its values along and stays dense (so it keeps
  // the kernel's dense path); any other column reads through the selection
  // from the step's first row.
  const bool dense = width != 0 && (v.flags & SEL_IDENTITY) != 0 && v.data_length >= v.length;
  uint64_t hashes[kSketchStepRows];
  for (uint32_t start = 0; start < v.length; start += kSketchStepRows) {
    const uint32_t count = std::min(kSketchStepRows, v.length - start);
    // A dense column of 8-byte values without nulls is keyed by the values'
    // own bits: once the sketch is full, only the hashes below its threshold
    // are kept from the mix. The threshold only falls, so add() would have
    // passed over every other one.
    if (dense && v.validity == nullptr && keyed_by_bits(v.type) && sketch->full()) {
      const auto* keys = static_cast<const uint64_t*>(v.data) + start;
      sketch->add(hashes, simd_hash_i64_below(keys, count, sketch->threshold, hashes));
      continue;
    }
    ZarnelVector step = v;
    step.length = count;
    if (v.validity != nullptr) step.validity = v.validity + start / 8;
    if (dense) {
      step.data = static_cast<const uint8_t*>(v.data) + size_t{start} * width;
      step.data_length = v.data_length - start;
    } else {
      step.selection = v.selection + start;
      step.flags = static_cast<uint8_t>(v.flags & ~SEL_IDENTITY);
    }
    hash_rows(step, hashes, count);
    sketch->add(hashes, count);
  }
}

}  // namespace zarnel
