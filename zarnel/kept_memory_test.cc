#include "zarnel/kept_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zarnel/alloc_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEPT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEPT_TEST_ASAN 1
#endif
#endif
#ifdef KEPT_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kept_memory_test {
namespace {

namespace at = zarnel::alloc_testing;
using zarnel::kKeptBytes;
using zarnel::kKeptSlots;

constexpr size_t kMiB = size_t{1} << 20;

void* map(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// True while [p, p + bytes) is mapped in this process: msync refuses a
// range with pages that are not.
bool mapped(void* p, size_t bytes) { return ::msync(p, bytes, MS_ASYNC) == 0 || errno != ENOMEM; }

// What the store must hold after blocks of these sizes were given in this
// order: the newest ones, as many as fit both bounds.
struct Expected {
  uint64_t bytes = 0;
  size_t blocks = 0;
};
Expected newest_that_fit(const std::vector<size_t>& sizes) {
  Expected e;
  for (size_t i = sizes.size(); i-- > 0;) {
    if (e.blocks == kKeptSlots || e.bytes + sizes[i] > kKeptBytes) break;
    e.bytes += sizes[i];
    ++e.blocks;
  }
  return e;
}

// Mappings given one after another: the store keeps the newest that fit the
// byte bound and unmaps each one it gives up, the oldest first; a taker gets
// the newest of the size it asks for.
TEST(KeptMemory, KeepsTheNewestWithinTheByteBoundAndUnmapsTheRest) {
  zarnel::release_kept();
  constexpr size_t kSeg = 8 * kMiB;
  // All mapped first: a mapping made after one was given up could take its
  // address.
  std::vector<void*> maps;
  for (int i = 0; i < 11; ++i) {
    maps.push_back(map(kSeg));
    ASSERT_NE(maps.back(), nullptr);
  }
  std::vector<size_t> sizes;
  for (size_t i = 0; i < maps.size(); ++i) {
    sizes.push_back(kSeg);
    zarnel::keep_mapping(maps[i], kSeg);
    const Expected e = newest_that_fit(sizes);
    ASSERT_EQ(zarnel::kept_bytes(), e.bytes) << i;
    ASSERT_EQ(zarnel::kept_blocks(), e.blocks) << i;
  }
  const size_t kept = kKeptBytes / kSeg;
  for (size_t i = 0; i < maps.size(); ++i) {
    EXPECT_EQ(mapped(maps[i], kSeg), i >= maps.size() - kept) << "mapping " << i;
  }
  EXPECT_EQ(zarnel::take_kept_mapping(kSeg / 2), nullptr) << "a mapping is taken only at its size";
  size_t usable = 0;
  EXPECT_EQ(zarnel::take_kept_block(0, SIZE_MAX, 0, &usable), nullptr) << "a mapping is no heap block";
  void* taken = zarnel::take_kept_mapping(kSeg);
  EXPECT_EQ(taken, maps.back());
  EXPECT_EQ(zarnel::kept_bytes(), (kept - 1) * kSeg);
  static_cast<char*>(taken)[kSeg - 1] = 1;  // handed out whole
  ::munmap(taken, kSeg);
  zarnel::release_kept();
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
  for (void* p : maps) EXPECT_FALSE(mapped(p, kSeg));
}

// A block over half the bound goes back to the system at once and costs the
// blocks already kept nothing; half the bound exactly is kept.
TEST(KeptMemory, ABlockOverHalfTheBoundIsNeverKept) {
  zarnel::release_kept();
  void* small = std::malloc(2 * kMiB);
  const size_t small_usable = malloc_usable_size(small);
  zarnel::keep_block(small, small_usable);
  struct Case {
    const char* what;
    size_t bytes;
    bool kept;
  } const cases[] = {
      {"half the bound", kKeptBytes / 2, true},
      {"a page over half the bound", kKeptBytes / 2 + 4096, false},
      {"over the whole bound", kKeptBytes + 8 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* p = map(c.bytes);
    ASSERT_NE(p, nullptr);
    zarnel::keep_mapping(p, c.bytes);
    EXPECT_EQ(mapped(p, c.bytes), c.kept);
    EXPECT_EQ(zarnel::kept_bytes(), small_usable + (c.kept ? c.bytes : 0));
    EXPECT_EQ(zarnel::kept_blocks(), c.kept ? 2u : 1u);
    if (c.kept) ::munmap(zarnel::take_kept_mapping(c.bytes), c.bytes);
  }
  size_t usable = 0;
  EXPECT_EQ(zarnel::take_kept_block(small_usable, small_usable, 16, &usable), small);
  EXPECT_EQ(usable, small_usable);
  std::free(small);
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
}

// Small blocks run into the count of blocks long before the byte bound: past
// kKeptSlots, each newly kept block gives back the oldest one.
TEST(KeptMemory, KeepsAtMostItsSlotCountGivingBackTheOldestFirst) {
  zarnel::release_kept();
  std::vector<void*> blocks;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < kKeptSlots + 5; ++i) {
    blocks.push_back(std::malloc(4096 + 64 * i));
    sizes.push_back(malloc_usable_size(blocks.back()));
    zarnel::keep_block(blocks.back(), sizes.back());
    const Expected e = newest_that_fit(sizes);
    // A count past the slots would already have corrupted the store: stop
    // at the first difference.
    ASSERT_EQ(zarnel::kept_blocks(), e.blocks) << i + 1 << " blocks given";
    ASSERT_EQ(zarnel::kept_bytes(), e.bytes) << i + 1 << " blocks given";
  }
  EXPECT_EQ(zarnel::kept_blocks(), kKeptSlots);
  // Only the newest are there to take, each by its own size.
  for (size_t i = 0; i < blocks.size(); ++i) {
    size_t usable = 0;
    void* p = zarnel::take_kept_block(sizes[i], sizes[i], sizes[i], &usable);
    EXPECT_EQ(p, i >= 5 ? blocks[i] : nullptr) << i;
    std::free(p);
  }
  EXPECT_EQ(zarnel::kept_blocks(), 0u);
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
}

// A taker gets the smallest kept block in its range, the oldest of equals.
TEST(KeptMemory, ATakerGetsTheSmallestBlockInItsRange) {
  zarnel::release_kept();
  const size_t wants[] = {3 * kMiB, 2 * kMiB, 5 * kMiB, 2 * kMiB};
  std::vector<void*> blocks;
  std::vector<size_t> usable;
  for (size_t want : wants) {
    blocks.push_back(std::malloc(want));
    usable.push_back(malloc_usable_size(blocks.back()));
  }
  for (size_t i = 0; i < blocks.size(); ++i) zarnel::keep_block(blocks[i], usable[i]);
  struct Case {
    size_t min, max;
    int block;  // index into blocks, or -1 for none
  } const cases[] = {
      {usable[1], 4 * kMiB, 1},       // 2 MiB twice: the older
      {usable[1], 4 * kMiB, 3},       // then the other
      {usable[1], 4 * kMiB, 0},       // then 3 MiB
      {usable[1], 4 * kMiB, -1},      // none left in the range
      {usable[2] + 1, SIZE_MAX, -1},  // larger than any kept
      {usable[2], usable[2], 2},      // exactly the 5 MiB block
  };
  for (const Case& c : cases) {
    size_t got_usable = 0;
    void* p = zarnel::take_kept_block(c.min, c.max, c.min, &got_usable);
    EXPECT_EQ(p, c.block < 0 ? nullptr : blocks[static_cast<size_t>(c.block)]);
    if (p != nullptr) {
      EXPECT_EQ(got_usable, usable[static_cast<size_t>(c.block)]);
    }
    std::free(p);
  }
  EXPECT_EQ(zarnel::kept_bytes(), 0u);
}

// The one rule for a failure, for mappings: the system's refusal while
// memory is kept gives it all back and the mapping is tried once more.
TEST(KeptMemory, AFailedMappingReleasesEverythingKeptAndRetriesOnce) {
  struct Case {
    const char* what;
    bool keep;
    int64_t failures;
    bool served;
  } const cases[] = {
      {"one failure", true, 1, true},
      {"two failures: the retry fails too", true, 2, false},
      {"nothing kept: no retry", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarnel::release_kept();
    if (c.keep) {
      void* block = std::malloc(kMiB);
      zarnel::keep_block(block, malloc_usable_size(block));
    }
    at::fail_mappings(c.failures);
    void* p = zarnel::map_or_release(kMiB);
    at::disarm();
    EXPECT_EQ(p != nullptr, c.served);
    EXPECT_EQ(zarnel::kept_bytes(), 0u);
    if (p != nullptr) ::munmap(p, kMiB);
  }
}

// Under AddressSanitizer kept memory is poisoned whole, and a taker gets
// only what it asked for opened.
TEST(KeptMemory, KeptMemoryIsPoisonedUnderAddressSanitizer) {
#ifndef KEPT_TEST_ASAN
  GTEST_SKIP() << "runs under AddressSanitizer only";
#else
  zarnel::release_kept();
  char* block = static_cast<char*>(std::malloc(2 * kMiB));
  const size_t usable = malloc_usable_size(block);
  char* mapping = static_cast<char*>(map(kMiB));
  zarnel::keep_block(block, usable);
  zarnel::keep_mapping(mapping, kMiB);
  for (const char* p : {block, block + usable / 2, block + usable - 1, mapping, mapping + kMiB - 1}) {
    EXPECT_TRUE(__asan_address_is_poisoned(p)) << "kept byte " << static_cast<const void*>(p);
  }
  size_t got = 0;
  ASSERT_EQ(zarnel::take_kept_block(kMiB, 4 * kMiB, kMiB + 3, &got), block);
  EXPECT_EQ(__asan_region_is_poisoned(block, kMiB + 3), nullptr) << "what was asked for is open";
  EXPECT_TRUE(__asan_address_is_poisoned(block + kMiB + 3)) << "the rest stays poisoned";
  ASSERT_EQ(zarnel::take_kept_mapping(kMiB), mapping);
  EXPECT_EQ(__asan_region_is_poisoned(mapping, kMiB), nullptr);
  // Given back to the system, memory is opened again first: the range the
  // release unmapped is left open for whatever is mapped there next.
  zarnel::keep_block(block, got);
  zarnel::keep_mapping(mapping, kMiB);
  ASSERT_TRUE(__asan_address_is_poisoned(mapping)) << "kept again";
  zarnel::release_kept();
  EXPECT_FALSE(mapped(mapping, kMiB)) << "the release unmapped it";
  EXPECT_EQ(__asan_region_is_poisoned(mapping, kMiB), nullptr);
#endif
}

}  // namespace
}  // namespace kept_memory_test
