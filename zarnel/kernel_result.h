// What a vector-producing kernel returns, by value, and the operator code of
// the comparison kernels.
//
// A KernelResult owns its values and validity buffers and, when
// owns_selection is 1, its selection; each is a block of
// zarnel_traced_malloc, released with zarnel_traced_free when the result is
// destroyed or reset. A selection with owns_selection 0 is a shared table of
// zarnel_identity_sel or zarnel_zero_sel and is never freed. The record is
// move-only: a move hands the buffers over and leaves the source empty.
//
// Kernels build a result only once every buffer is allocated and every value
// written, holding their buffers in RAII owners (ZarnelBytes) until then, so
// an exception leaves nothing behind.
//
// Layout (x86-64), fields in order; the trailer carries fixed values that
// every kernel writes alike and nothing reads:
//
//   offset  size  field
//        0     8  data             owned values (a StringData block for strings; a bitmap for BOOL)
//        8     8  validity         owned bitmap, or null when every row is valid
//       16     8  selection        shared table, or an owned copy
//       24     1  owns_selection   1 only for an owned copy
//       28     4  data_length
//       32     4  length
//       36     4  type             ZarnelType
//       40     1  flags            as ZarnelVector.flags
//       41     1  trailer_0        0
//       42     1  trailer_1        0xFF
//       43     1  trailer_2        0
//       44     1  trailer_3        0
//       46     2  trailer_4        0
//       48    16  trailer_5        all 0
//       64     1  trailer_6        0
//       72     8  trailer_7        0
//                 (80 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "zarnel/alloc.h"
#include "zarnel/export.h"
#include "zarnel/vector.h"

// The comparison operator, read as left OP right. The code is a plain 32-bit
// value: kernels treat every code above 5 as LE, except the INTERVAL
// kernels, which reject it.
enum class CompareOp : uint32_t { EQ = 0, NE = 1, GT = 2, GE = 3, LT = 4, LE = 5 };

struct KernelResult;

namespace zarnel {
// Writes the fixed trailer of a fresh result. The one place that knows its
// values: every constructor goes through it.
constexpr void write_result_trailer(KernelResult& r) noexcept;
}  // namespace zarnel

struct KernelResult {
  void* data = nullptr;
  uint8_t* validity = nullptr;
  const uint32_t* selection = nullptr;
  uint8_t owns_selection = 0;
  uint32_t data_length = 0;
  uint32_t length = 0;
  ZarnelType type = static_cast<ZarnelType>(0);
  uint8_t flags = 0;
  // The trailer: see write_result_trailer.
  uint8_t trailer_0;
  uint8_t trailer_1;
  uint8_t trailer_2;
  uint8_t trailer_3;
  uint16_t trailer_4;
  uint8_t trailer_5[16];
  uint8_t trailer_6;
  uint64_t trailer_7;

  constexpr KernelResult() noexcept { zarnel::write_result_trailer(*this); }
  KernelResult(const KernelResult&) = delete;
  KernelResult& operator=(const KernelResult&) = delete;
  constexpr KernelResult(KernelResult&& other) noexcept { take(other); }
  constexpr KernelResult& operator=(KernelResult&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  constexpr ~KernelResult() { reset(); }

  // Releases every owned buffer and leaves an empty result (null buffers,
  // zero counts) with a fresh trailer.
  constexpr void reset() noexcept {
    if (data != nullptr) zarnel_traced_free(data);
    if (validity != nullptr) zarnel_traced_free(validity);
    if (owns_selection != 0 && selection != nullptr) zarnel_traced_free(const_cast<uint32_t*>(selection));
    clear();
  }

  // A non-owning view of the result; valid while the result owns its buffers.
  ZarnelVector view() const noexcept {
    ZarnelVector v;
    v.data = data;
    v.selection = selection;
    v.data_length = data_length;
    v.length = length;
    v.validity = validity;
    v.type = type;
    v.flags = flags;
    return v;
  }

 private:
  constexpr void clear() noexcept {
    data = nullptr;
    validity = nullptr;
    selection = nullptr;
    owns_selection = 0;
    data_length = 0;
    length = 0;
    type = static_cast<ZarnelType>(0);
    flags = 0;
    zarnel::write_result_trailer(*this);
  }

  // Takes every field of `other` (which must not own anything of ours) and
  // leaves it empty.
  constexpr void take(KernelResult& other) noexcept {
    data = other.data;
    validity = other.validity;
    selection = other.selection;
    owns_selection = other.owns_selection;
    data_length = other.data_length;
    length = other.length;
    type = other.type;
    flags = other.flags;
    zarnel::write_result_trailer(*this);
    other.clear();
  }
};

static_assert(sizeof(KernelResult) == 80);
static_assert(offsetof(KernelResult, data) == 0);
static_assert(offsetof(KernelResult, validity) == 8);
static_assert(offsetof(KernelResult, selection) == 16);
static_assert(offsetof(KernelResult, owns_selection) == 24);
static_assert(offsetof(KernelResult, data_length) == 28);
static_assert(offsetof(KernelResult, length) == 32);
static_assert(offsetof(KernelResult, type) == 36);
static_assert(offsetof(KernelResult, flags) == 40);
static_assert(offsetof(KernelResult, trailer_0) == 41);
static_assert(offsetof(KernelResult, trailer_1) == 42);
static_assert(offsetof(KernelResult, trailer_2) == 43);
static_assert(offsetof(KernelResult, trailer_3) == 44);
static_assert(offsetof(KernelResult, trailer_4) == 46);
static_assert(offsetof(KernelResult, trailer_5) == 48);
static_assert(offsetof(KernelResult, trailer_6) == 64);
static_assert(offsetof(KernelResult, trailer_7) == 72);

namespace zarnel {

constexpr void write_result_trailer(KernelResult& r) noexcept {
  r.trailer_0 = 0;
  r.trailer_1 = 0xFF;
  r.trailer_2 = 0;
  r.trailer_3 = 0;
  r.trailer_4 = 0;
  for (uint8_t& b : r.trailer_5) b = 0;
  r.trailer_6 = 0;
  r.trailer_7 = 0;
}

// Moves the result's buffers into `owner` (values, validity and, when owned,
// the selection; the owner's previous buffers are released) and sets the
// owner's view to the result's. The result is left empty.
ZARNEL_CXX_EXPORT void hand_over(KernelResult&& result, VectorOwner& owner) noexcept;

// A block of `bytes` bytes from zarnel_traced_malloc, held by an RAII owner;
// throws std::bad_alloc when the allocator returns null.
ZARNEL_CXX_EXPORT ZarnelBytes alloc_buffer(size_t bytes);

}  // namespace zarnel
