#include "zarnel/tables.h"

#include <immintrin.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "zarnel/alloc.h"
#include "zarnel/fork_locks.h"

namespace zarnel {

SharedTable::~SharedTable() {
  for (size_t i = 0; i < retired_count_; ++i) zarnel_traced_free(const_cast<void*>(retired_[i]));
  if (const void* current = table_.load(std::memory_order_relaxed)) zarnel_traced_free(const_cast<void*>(current));
}

const void* SharedTable::get(uint64_t need) {
  // The published capacity never exceeds the table behind the pointer loaded
  // after it, and no table is freed while the instance lives.
  if (capacity_.load(std::memory_order_acquire) >= need) return table_.load(std::memory_order_acquire);
  return grow(need);
}

const void* SharedTable::grow(uint64_t need) {
  if (need > kMaxVectorRows) {
    throw std::length_error("shared table: " + std::to_string(need) + " entries exceed the limit of " +
                            std::to_string(kMaxVectorRows));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t current = capacity_.load(std::memory_order_relaxed);
  if (current >= need) return table_.load(std::memory_order_relaxed);  // another caller grew it meanwhile

  // The smallest power of two that is at least 1024 and at least need; since
  // need <= 2^31 it is at most 2^31 and fits the 32-bit capacity.
  uint64_t next = current == 0 ? 1024 : current * 2;
  while (next < need) next *= 2;

  // A row count may come from a file; running out of memory for it is the
  // caller's failure to report, never the process's end.
  auto* block = static_cast<uint8_t*>(zarnel_traced_malloc(next * entry_bytes_));
  if (block == nullptr) throw std::bad_alloc();
  if (fill_ == Fill::kIdentity) {
    // 4-byte entries; every capacity is a multiple of 8.
    __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step = _mm256_set1_epi32(8);
    for (uint64_t i = 0; i < next; i += 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + i * 4), lanes);
      lanes = _mm256_add_epi32(lanes, step);
    }
  } else {
    std::memset(block, 0, next * entry_bytes_);
  }

  // Older tables stay allocated and unchanged: callers may still hold them.
  if (const void* old = table_.load(std::memory_order_relaxed)) retired_[retired_count_++] = old;
  // Release on both stores: a reader that sees either one also sees the
  // table's contents complete.
  table_.store(block, std::memory_order_release);
  capacity_.store(static_cast<uint32_t>(next), std::memory_order_release);
  return block;
}

}  // namespace zarnel

namespace {

using zarnel::SharedTable;

// Holds a process-wide table that is constant-initialised (no first-use
// guard on the fast path) and never destroyed, so that threads still running
// at exit keep valid tables.
union ForeverTable {
  SharedTable table;
  constexpr ForeverTable(uint32_t entry_bytes, SharedTable::Fill fill) : table(entry_bytes, fill) {}
  ~ForeverTable() {}
};

constinit ForeverTable g_identity_sel{4, SharedTable::Fill::kIdentity};
constinit ForeverTable g_zero_sel{4, SharedTable::Fill::kZero};
constinit ForeverTable g_zero_validity{1, SharedTable::Fill::kZero};

}  // namespace

struct zarnel::SharedTableLocks {
  static bool hold_across_fork() {
    return zarnel::hold_across_fork(zarnel::ForkLock::kIdentitySelection, &g_identity_sel.table.mutex_) &&
           zarnel::hold_across_fork(zarnel::ForkLock::kZeroSelection, &g_zero_sel.table.mutex_) &&
           zarnel::hold_across_fork(zarnel::ForkLock::kZeroValidity, &g_zero_validity.table.mutex_);
  }
};

namespace {

[[maybe_unused]] const bool g_tables_held_across_fork = zarnel::SharedTableLocks::hold_across_fork();

// Handed out for a count of 0: 16 zero bytes, never written.
alignas(32) constinit const uint32_t kEmptyTable[4] = {};

void check_rows(const char* function, uint32_t n) {
  if (n > zarnel::kMaxVectorRows) {
    throw std::length_error(std::string(function) + ": " + std::to_string(n) + " rows exceed the limit of " +
                            std::to_string(zarnel::kMaxVectorRows) + " rows per vector");
  }
}

}  // namespace

const uint32_t* zarnel_identity_sel(uint32_t n) {
  if (n == 0) return kEmptyTable;
  check_rows("zarnel_identity_sel", n);
  return static_cast<const uint32_t*>(g_identity_sel.table.get(n));
}

const uint32_t* zarnel_zero_sel(uint32_t n) {
  if (n == 0) return kEmptyTable;
  check_rows("zarnel_zero_sel", n);
  return static_cast<const uint32_t*>(g_zero_sel.table.get(n));
}

const uint8_t* zarnel_zero_validity(uint32_t n) {
  if (n == 0) return reinterpret_cast<const uint8_t*>(kEmptyTable);
  check_rows("zarnel_zero_validity", n);
  return static_cast<const uint8_t*>(g_zero_validity.table.get(zarnel::validity_table_bytes(n)));
}

ZarnelVector zarnel_vector_from_dense(const void* data, uint32_t n, ZarnelType type, const uint8_t* validity) {
  ZarnelVector v;
  v.data = data;
  v.selection = zarnel_identity_sel(n);
  v.data_length = n;
  v.length = n;
  v.validity = validity;
  v.type = type;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return v;
}

ZarnelVector zarnel_vector_from_constant(const void* data, uint32_t n, ZarnelType type, const uint8_t* validity) {
  ZarnelVector v;
  v.data = data;
  v.selection = zarnel_zero_sel(n);
  v.data_length = 1;
  v.length = n;
  v.validity = validity;
  v.type = type;
  v.flags = 0;
  return v;
}

ZarnelVector zarnel_vector_from_dict(const void* data, uint32_t data_length, const uint32_t* codes, uint32_t n,
                                     ZarnelType type, const uint8_t* validity) {
  ZarnelVector v;
  v.data = data;
  v.selection = codes;
  v.data_length = data_length;
  v.length = n;
  v.validity = validity;
  v.type = type;
  v.flags = 0;
  return v;
}
