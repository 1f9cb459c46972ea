// A buffer that changes while it is read, without a second thread: the
// checksum observer flips a byte of the caller's buffer just after one
// checksum and flips it back just after the next, as a writer racing the
// read might. A read that hashes bytes where they lie and then reads them
// again sees the flipped byte although its checksum passed; a read that
// hashes only the copy it then uses never does.
//
// A buffer that changes while a run of it is copied out: the copy observer
// changes a byte of the source just after the run holding it was copied and
// before the copy is hashed. The read must then hash and use the very copy
// it took, whatever the source holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tovik/src/encoding/checksum.h"
#include "tovik/src/read/decode.h"
#include "tovik/src/status.h"

namespace tovik::test {

// Installed for its lifetime. Counts the checksums taken and those taken
// over bytes inside the watched buffer (in place); flips byte `at` of the
// buffer just after checksum number `after` (counted from 1; 0 never) and
// back just after the next one, or on destruction if that never comes.
class BufferChanger : public ChecksumObserver {
 public:
  BufferChanger(uint8_t* buffer, size_t size, size_t at = 0, uint64_t after = 0)
      : buffer_(buffer), size_(size), at_(at), after_(after) {
    set_checksum_observer(this);
  }
  ~BufferChanger() {
    set_checksum_observer(nullptr);
    if (flipped_) flip();
  }
  BufferChanger(const BufferChanger&) = delete;
  BufferChanger& operator=(const BufferChanger&) = delete;

  void hashed(const void* data, size_t size) override {
    ++hashes_;
    const auto* p = static_cast<const uint8_t*>(data);
    // Any overlap with the buffer, compared as addresses.
    const auto lo = reinterpret_cast<uintptr_t>(buffer_);
    const auto at = reinterpret_cast<uintptr_t>(p);
    if (size > 0 && at < lo + size_ && lo < at + size) ++in_place_;
    if (after_ != 0 && (hashes_ == after_ || (flipped_ && hashes_ == after_ + 1))) flip();
  }

  uint64_t hashes() const { return hashes_; }
  uint64_t in_place() const { return in_place_; }

 private:
  void flip() {
    buffer_[at_] ^= 0x5A;
    flipped_ = !flipped_;
  }

  uint8_t* buffer_;
  size_t size_;
  size_t at_;
  uint64_t after_;
  uint64_t hashes_ = 0;
  uint64_t in_place_ = 0;
  bool flipped_ = false;
};

// Installed for its lifetime. Flips `*byte` (0x5A) just after the first copy
// of a run that holds it; with `flipped_before` the byte is flipped when the
// changer is made, so the copy takes the changed byte and the source then
// holds the original again. Whatever is left flipped is flipped back on
// destruction.
class CopyChanger : public chunk::CopyObserver {
 public:
  CopyChanger(uint8_t* byte, bool flipped_before) : byte_(byte) {
    if (flipped_before) flip();
    chunk::set_copy_observer(this);
  }
  ~CopyChanger() {
    chunk::set_copy_observer(nullptr);
    if (flipped_) flip();
  }
  CopyChanger(const CopyChanger&) = delete;
  CopyChanger& operator=(const CopyChanger&) = delete;

  void copied(const uint8_t* from, size_t size) override {
    const auto at = reinterpret_cast<uintptr_t>(byte_);
    const auto lo = reinterpret_cast<uintptr_t>(from);
    if (changed_ || at < lo || at >= lo + size) return;
    changed_ = true;
    flip();
  }

  // Whether the byte was ever copied out.
  bool changed() const { return changed_; }

 private:
  void flip() {
    *byte_ ^= 0x5A;
    flipped_ = !flipped_;
  }

  uint8_t* byte_;
  bool flipped_ = false;
  bool changed_ = false;
};

// What the reads of one buffer came to when one byte was flipped between
// two of their checksums.
struct ChangeOutcomes {
  int same = 0;     // the values of the undisturbed read
  int damaged = 0;  // refused with code 6
  int other = 0;    // different values, or any other status: never allowed
  std::string first_other;
};

// Runs `read` over `buffer` once undisturbed (it must succeed, its result
// `image` the reference), then once for every byte in `targets` and every
// checksum the undisturbed read took, with that byte flipped just after
// that checksum and back just after the next. `read` returns its status and
// an image of what it read.
inline ChangeOutcomes read_while_changing(std::vector<uint8_t>* buffer, const std::vector<size_t>& targets,
                                          const std::function<Status(std::string* image)>& read) {
  ChangeOutcomes out;
  std::string reference;
  uint64_t hashes = 0;
  {
    BufferChanger watch(buffer->data(), buffer->size());
    const Status s = read(&reference);
    EXPECT_TRUE(s.ok()) << s.message;
    if (!s.ok()) return out;
    hashes = watch.hashes();
  }
  EXPECT_GT(hashes, 0u);
  for (size_t at : targets) {
    for (uint64_t k = 1; k <= hashes; ++k) {
      std::string image;
      Status s;
      {
        BufferChanger change(buffer->data(), buffer->size(), at, k);
        s = read(&image);
      }
      if (s.ok() && image == reference) {
        ++out.same;
      } else if (s.code == 6) {
        ++out.damaged;
      } else {
        if (out.other++ == 0) {
          out.first_other = "byte " + std::to_string(at) + " flipped after checksum " + std::to_string(k) + ": " +
                            (s.ok() ? std::string("other values") : s.message);
        }
      }
    }
  }
  return out;
}

}  // namespace tovik::test
