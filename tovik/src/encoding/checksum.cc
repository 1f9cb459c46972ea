#include "tovik/src/encoding/checksum.h"

#include <atomic>

#include "zarnel/xxh3.h"

namespace tovik {

namespace {

// Relaxed: set before the reads a test watches and cleared after them.
std::atomic<ChecksumObserver*> observer_slot{nullptr};

}  // namespace

uint64_t checksum_xxh3_64(const void* data, size_t size) {
  const uint64_t digest = XXH3_64bits(data, size);
  checksum_observe(data, size);
  return digest;
}

void set_checksum_observer(ChecksumObserver* observer) { observer_slot.store(observer, std::memory_order_relaxed); }

void checksum_observe(const void* data, size_t size) {
  ChecksumObserver* observer = observer_slot.load(std::memory_order_relaxed);
  if (observer != nullptr) observer->hashed(data, size);
}

}  // namespace tovik
