// Process-wide shared selections and validity, and the three vector shapes
// built on them.
//
// Dense vectors read through the identity selection and constants through an
// all-zero one; kernels borrow an all-zero validity or selection where an
// input has none. Instead of allocating these per vector, three grow-only
// tables are shared by the whole process and pointers into them are handed
// out. A returned table is never written again and never freed, so a pointer
// stays valid and unchanged for the life of the process, whatever later
// growth happens.
//
// Row counts are limited to 2^31 rows per vector; a larger count throws
// std::length_error and never returns a short table. When growing a table
// cannot get its memory, std::bad_alloc is thrown and the table stays as it
// was. A count of 0 returns one
// static, read-only, non-null empty block (the same pointer from all three).
// Any thread may call any function at any time; only growth takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "zarnel/export.h"
#include "zarnel/vector.h"

// At least n unsigned 32-bit entries with entry i == i.
ZARNEL_EXPORT const uint32_t* zarnel_identity_sel(uint32_t n);
// At least n unsigned 32-bit zero entries.
ZARNEL_EXPORT const uint32_t* zarnel_zero_sel(uint32_t n);
// A zeroed validity bitmap for n rows: at least ((n + 7) / 8 rounded up to a
// multiple of 8) bytes.
ZARNEL_EXPORT const uint8_t* zarnel_zero_validity(uint32_t n);

// Their C callers see a plain struct returned as C returns it; clang calls
// the member defaults of ZarnelVector incompatible with C all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// The three constructors check nothing and borrow every buffer; the caller
// keeps data, validity and codes alive for as long as the view is used.
//
// Dense: selection is the identity, data_length == length == n, flags
// SEL_IDENTITY | SEL_PERMUTATION.
ZARNEL_EXPORT ZarnelVector zarnel_vector_from_dense(const void* data, uint32_t n, ZarnelType type,
                                                    const uint8_t* validity);
// Constant: one physical value (data_length 1, also when n is 0) repeated
// through the zero selection, length n, flags 0.
ZARNEL_EXPORT ZarnelVector zarnel_vector_from_constant(const void* data, uint32_t n, ZarnelType type,
                                                       const uint8_t* validity);
// Dictionary-shaped: `codes` (one per row, not validated here) selects among
// data_length values; length n, flags 0.
ZARNEL_EXPORT ZarnelVector zarnel_vector_from_dict(const void* data, uint32_t data_length, const uint32_t* codes,
                                                   uint32_t n, ZarnelType type, const uint8_t* validity);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace zarnel {

struct SharedTableLocks;

// Bytes of zeroed validity handed out for n rows: whole 64-bit words, so that
// word-wise readers of a bitmap stay inside the table.
constexpr uint64_t validity_table_bytes(uint32_t n) { return ((uint64_t{n} + 7) / 8 + 7) & ~uint64_t{7}; }

// The most rows a vector may hold, and so the most entries a table grows to.
inline constexpr uint64_t kMaxVectorRows = uint64_t{1} << 31;

// One grow-only table. The exported functions each use one process-wide
// instance that is never destroyed; the type is public so that tests can
// watch growth on a private instance.
//
// Growth fills the new table completely, publishes its pointer and then its
// capacity with release ordering. Readers load the capacity with acquire
// ordering, then the pointer, and take no lock: the pointer they see is at
// least as large as the capacity they read, and every older table stays
// allocated until the instance is destroyed.
class ZARNEL_CXX_EXPORT SharedTable {
 public:
  enum class Fill : uint8_t { kZero, kIdentity };  // kIdentity needs 4-byte entries

  constexpr SharedTable(uint32_t entry_bytes, Fill fill) : entry_bytes_(entry_bytes), fill_(fill) {}
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;
  // Frees every table this instance ever made; only private instances die.
  ~SharedTable();

  // A table of at least `need` entries, 1 <= need. Throws std::length_error
  // when need exceeds kMaxVectorRows, the mutex's std::system_error when
  // locking fails and std::bad_alloc when allocation fails; after a failure
  // the current table and capacity are unchanged.
  const void* get(uint64_t need);

  // Entries of the current table; 0 before the first growth.
  uint32_t capacity() const { return capacity_.load(std::memory_order_acquire); }

 private:
  // The process-wide instances' growth locks are held across a fork.
  friend struct SharedTableLocks;

  const void* grow(uint64_t need);

  // Capacities run from 1024 to 2^31 by doubling: at most 22 tables, 21 of
  // them retired. Keeping them listed also keeps them reachable.
  static constexpr size_t kMaxRetired = 32;

  const uint32_t entry_bytes_;
  const Fill fill_;
  std::atomic<const void*> table_{nullptr};
  std::atomic<uint32_t> capacity_{0};
  std::mutex mutex_;
  const void* retired_[kMaxRetired] = {};
  size_t retired_count_ = 0;
};

}  // namespace zarnel
