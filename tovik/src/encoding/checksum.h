// The checksum of every stored run of bytes: the footer, each directory
// block and each section. It is part of the exported interface, so
// tovik/file.h declares it.
#pragma once

#include <cstddef>

#include "tovik/file.h"

namespace tovik {

// Sees every run of bytes the library checksums, just after it was hashed:
// whole runs through checksum_xxh3_64 and each block of a checksum taken in
// blocks. Tests use it to see which memory was hashed and to change a
// buffer between its hash and its use; nothing else sets one.
class ChecksumObserver {
 public:
  virtual void hashed(const void* data, size_t size) = 0;

 protected:
  ~ChecksumObserver() = default;
};

// Installs `observer` (null removes it) for every thread. Not to be changed
// while another thread may be checksumming.
void set_checksum_observer(ChecksumObserver* observer);

// Tells the observer, if one is installed, that [data, data + size) was
// hashed: for checksums taken a block at a time.
void checksum_observe(const void* data, size_t size);

}  // namespace tovik
