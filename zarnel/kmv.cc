#include "zarnel/kmv.h"

#include <memory>
#include <stdexcept>

#include "zarnel/kernel_table.h"

namespace zarnel {

namespace {

HashRowsKernel row_hash_kernel(uint32_t type) {
  if (type >= kKernelTableSize) return nullptr;
  return kernel_table()[type].hash_rows;
}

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

void sketch_rows(const ZarnelVector& v, RowHashSketch* sketch) {
  if (v.length == 0) return;
  // The kernel writes every entry, so the array is not zeroed first.
  std::unique_ptr<uint64_t[]> hashes = std::make_unique_for_overwrite<uint64_t[]>(v.length);
  hash_rows(v, hashes.get(), v.length);
  sketch->add(hashes.get(), v.length);
}

}  // namespace zarnel
