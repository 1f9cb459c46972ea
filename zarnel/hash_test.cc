#include "zarnel/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using zarnel::mix64;

constexpr uint64_t kNullRowKey = 0x4c3f95a36ab8eccaull;
constexpr uint64_t kSentinel = 0xDEADBEEFCAFEF00Dull;
constexpr char kExhausted[] = "DovrinSet probe exhausted table capacity";

TEST(Mix, GoldenValues) {
  static_assert(mix64(0) == 1);
  static_assert(mix64(kNullRowKey) == 0x73d59cff8f94d86cull);
  // Through the vector path too: lane 0 of a full step, then the tail.
  uint64_t values[5] = {0, kNullRowKey, 0, kNullRowKey, kNullRowKey};
  simd_hash_i64(values, values, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(values[i], i % 2 == 0 && i != 4 ? 1u : 0x73d59cff8f94d86cull) << i;
}

// Every length across the four-lane steps and the scalar tail, at every
// alignment, out of place and in place; nothing past n is written.
TEST(Mix, VectorPathsMatchScalar) {
  std::mt19937_64 rng(42);
  for (size_t n = 0; n <= 9; ++n) {
    for (size_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " offset=" << offset);
      std::vector<uint64_t> src(offset + n + 1), dst(offset + n + 1, kSentinel), acc(offset + n + 1, kSentinel);
      for (auto& v : src) v = rng();
      for (size_t i = 0; i < n; ++i) acc[offset + i] = rng();
      const std::vector<uint64_t> acc_before = acc;

      simd_hash_i64(src.data() + offset, dst.data() + offset, n);
      std::vector<uint64_t> in_place = src;
      simd_hash_i64(in_place.data() + offset, in_place.data() + offset, n);
      simd_mix_hash(acc.data() + offset, src.data() + offset, n);

      for (size_t i = 0; i < src.size(); ++i) {
        const bool inside = i >= offset && i < offset + n;
        EXPECT_EQ(dst[i], inside ? mix64(src[i]) : kSentinel) << i;
        EXPECT_EQ(in_place[i], inside ? mix64(src[i]) : src[i]) << i;
        EXPECT_EQ(acc[i], inside ? mix64(acc_before[i] ^ src[i]) : kSentinel) << i;
      }
    }
  }
}

// The filtered mix keeps, in order, exactly the hashes below the bound,
// unsigned: bounds on both sides of the top bit, none and every hash, and
// bounds equal to a hash of a vector lane and of the scalar tail; the values
// at an aligned and at an odd address (a column's data may stand anywhere).
TEST(Mix, BelowBoundMatchesScalarFilter) {
  std::mt19937_64 rng(7);
  for (size_t n = 0; n <= 9; ++n) {
    std::vector<uint64_t> src(n);
    for (auto& v : src) v = rng();
    std::vector<uint8_t> odd(n * 8 + 1);
    if (n > 0) std::memcpy(odd.data() + 1, src.data(), n * 8);
    for (const uint64_t* values :
         {static_cast<const uint64_t*>(src.data()), reinterpret_cast<const uint64_t*>(odd.data() + 1)}) {
      std::vector<uint64_t> bounds = {0, uint64_t{1} << 62, uint64_t{1} << 63, (uint64_t{3} << 62) + 5, ~uint64_t{0}};
      if (n > 0) bounds.insert(bounds.end(), {mix64(src.front()), mix64(src.back())});
      for (uint64_t bound : bounds) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " bound=" << bound);
        std::vector<uint64_t> expected;
        for (uint64_t x : src)
          if (mix64(x) < bound) expected.push_back(mix64(x));
        std::vector<uint64_t> out(n + 1, kSentinel);
        const size_t k = simd_hash_i64_below(values, n, bound, out.data());
        ASSERT_EQ(k, expected.size());
        EXPECT_EQ(std::vector<uint64_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k)), expected);
        EXPECT_EQ(out[k], kSentinel);
      }
    }
  }
}

TEST(Mix, NullOrEmptyDoesNothing) {
  uint64_t src[4] = {1, 2, 3, 4};
  uint64_t dst[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  simd_hash_i64(src, dst, 0);
  simd_hash_i64(nullptr, dst, 4);
  simd_hash_i64(src, nullptr, 4);
  simd_mix_hash(dst, src, 0);
  simd_mix_hash(nullptr, src, 4);
  simd_mix_hash(dst, nullptr, 4);
  for (uint64_t v : dst) EXPECT_EQ(v, kSentinel);
}

// A hash with a chosen tag and home slot (for capacities up to 2^16).
uint64_t make_hash(uint8_t tag, uint64_t home, uint64_t extra = 0) {
  return (uint64_t{tag} << 57) | (extra << 16) | home;
}

void expect_probe(const DovrinSet& set, uint64_t hash, uint64_t slot, bool found, uint64_t length) {
  const DovrinProbe p = DovrinSet::probe(set, hash);
  EXPECT_EQ(p.slot, slot);
  EXPECT_EQ(p.found, found);
  EXPECT_EQ(p.probe_length, length);
}

void expect_exhausted(const DovrinSet& set, uint64_t hash) {
  try {
    DovrinSet::probe(set, hash);
    ADD_FAILURE() << "probe of " << hash << " did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kExhausted);
  }
}

// Control byte j must always describe slot j % capacity.
void expect_mirrored(const DovrinSet& set) {
  ASSERT_EQ(set.control.size(), set.capacity + 15);
  for (uint64_t j = set.capacity; j < set.control.size(); ++j) {
    EXPECT_EQ(set.control[j], set.control[j % set.capacity]) << j;
  }
}

TEST(DovrinSet, EmptySetMissesAtHome) {
  const DovrinSet set(16);
  for (uint64_t hash : {uint64_t{0}, uint64_t{15}, kNullRowKey, ~uint64_t{0}}) {
    expect_probe(set, hash, hash & 15, false, 1);
  }
}

TEST(DovrinSet, CapacityZeroAlwaysThrows) {
  const DovrinSet defaulted;
  const DovrinSet zero(0);
  for (uint64_t hash : {uint64_t{0}, kNullRowKey}) {
    expect_exhausted(defaulted, hash);
    expect_exhausted(zero, hash);
  }
  DovrinSet target;
  EXPECT_THROW(target.insert(1), std::runtime_error);
}

TEST(DovrinSet, CapacityMustBeAPowerOfTwo) {
  for (uint64_t bad : {3u, 24u, 1000u}) EXPECT_THROW(DovrinSet{bad}, std::invalid_argument) << bad;
}

// Several hashes share home slot 29 of 32: they fill 29, 30, 31 and wrap to
// 0 and 1, found through the repeated control bytes past the end.
TEST(DovrinSet, ClusterWrapsFromTheLastSlots) {
  DovrinSet set(32);
  std::vector<uint64_t> hashes;
  for (uint8_t i = 0; i < 5; ++i) hashes.push_back(make_hash(static_cast<uint8_t>(10 + i), 29));
  for (uint64_t h : hashes) EXPECT_TRUE(set.insert(h));
  const uint64_t slots[] = {29, 30, 31, 0, 1};
  for (size_t i = 0; i < hashes.size(); ++i) expect_probe(set, hashes[i], slots[i], true, i + 1);
  expect_probe(set, make_hash(99, 29), 2, false, 6);
  EXPECT_EQ(set.control[32], DovrinSet::tag_of(hashes[3]));
  EXPECT_EQ(set.control[33], DovrinSet::tag_of(hashes[4]));
  expect_mirrored(set);
  EXPECT_FALSE(set.insert(hashes[4]));
}

// A tag match whose key differs is skipped; the probe goes on to the next
// match, then to the first empty slot.
TEST(DovrinSet, SameTagDifferentKeyIsSkipped) {
  DovrinSet set(64);
  const uint64_t a = make_hash(7, 5, 1), b = make_hash(7, 5, 2), c = make_hash(7, 5, 3);
  ASSERT_EQ(DovrinSet::tag_of(a), DovrinSet::tag_of(b));
  EXPECT_TRUE(set.insert(a));
  expect_probe(set, b, 6, false, 2);
  EXPECT_TRUE(set.insert(b));
  expect_probe(set, b, 6, true, 2);
  expect_probe(set, c, 7, false, 3);
  EXPECT_TRUE(set.contains(a));
  EXPECT_FALSE(set.contains(c));
}

// Matches behind the first empty byte of a group are never examined.
TEST(DovrinSet, MatchesPastAnEmptySlotAreIgnored) {
  DovrinSet set(16);
  const uint64_t h = make_hash(42, 3);
  set.control[4] = DovrinSet::tag_of(h);
  set.keys[4] = h;
  expect_probe(set, h, 3, false, 1);
}

// A cluster longer than one group continues in the next group.
TEST(DovrinSet, ProbeCrossesGroups) {
  DovrinSet set(64);
  std::vector<uint64_t> hashes;
  for (uint64_t i = 0; i < 20; ++i) hashes.push_back(make_hash(static_cast<uint8_t>(i), 60, i));
  for (uint64_t h : hashes) ASSERT_TRUE(set.insert(h));
  for (uint64_t i = 0; i < 20; ++i) expect_probe(set, hashes[i], (60 + i) & 63, true, i + 1);
  expect_probe(set, make_hash(1, 60, 99), (60 + 20) & 63, false, 21);
  expect_mirrored(set);
}

// A probe as long as the table throws, hit or miss, and leaves the set as it
// was.
TEST(DovrinSet, WalkingTheWholeTableThrows) {
  DovrinSet set(16);
  std::vector<uint64_t> hashes;
  for (uint64_t i = 0; i < 15; ++i) hashes.push_back(make_hash(static_cast<uint8_t>(i), 0, i));
  for (uint64_t h : hashes) ASSERT_TRUE(set.insert(h));
  // Slot 15 is the only empty one: a miss from home 0 reaches it on the 16th step.
  expect_exhausted(set, make_hash(100, 0));
  const DovrinSet before = set;
  EXPECT_THROW(set.insert(make_hash(100, 0)), std::runtime_error);
  EXPECT_EQ(set.control, before.control);
  EXPECT_EQ(set.keys, before.keys);
  // A miss from home 15 stops at once; filling that slot leaves a full table
  // in which short hits still succeed and every miss exhausts.
  const uint64_t last = make_hash(101, 15);
  EXPECT_TRUE(set.insert(last));
  expect_probe(set, hashes[0], 0, true, 1);
  expect_probe(set, last, 15, true, 1);
  expect_exhausted(set, make_hash(102, 1));

  // A hit on the sixteenth step of a 16-slot table is exhaustion too.
  DovrinSet full(16);
  const uint64_t far = make_hash(77, 0, 1);
  for (uint64_t j = 0; j < full.control.size(); ++j) full.control[j] = 1;
  full.control[15] = DovrinSet::tag_of(far);
  full.keys[15] = far;
  expect_exhausted(full, far);
}

// Tables smaller than a group repeat their control bytes several times over.
TEST(DovrinSet, SmallTablesKeepEveryRepeat) {
  for (uint64_t capacity : {2u, 4u, 8u}) {
    SCOPED_TRACE(capacity);
    DovrinSet set(capacity);
    std::vector<uint64_t> hashes;
    for (uint64_t i = 0; i + 1 < capacity; ++i) hashes.push_back(make_hash(static_cast<uint8_t>(i), capacity - 1, i));
    for (uint64_t h : hashes) ASSERT_TRUE(set.insert(h));
    expect_mirrored(set);
    for (size_t i = 0; i < hashes.size(); ++i) expect_probe(set, hashes[i], (capacity - 1 + i) % capacity, true, i + 1);
    // The one empty slot is capacity - 2: a miss from there stops at once, a
    // miss from the cluster's home walks the whole table.
    expect_probe(set, make_hash(120, capacity - 2, 7), capacity - 2, false, 1);
    expect_exhausted(set, make_hash(120, capacity - 1, 7));
  }
}

TEST(DovrinSet, MatchesAReferenceSet) {
  std::mt19937_64 rng(7);
  DovrinSet set(1024);
  std::unordered_set<uint64_t> reference;
  std::vector<uint64_t> pool;
  for (int i = 0; i < 600; ++i) pool.push_back(rng());
  // Crowd a few homes with shared tags to force long clusters and tag clashes.
  for (uint64_t i = 0; i < 100; ++i) pool.push_back(make_hash(static_cast<uint8_t>(i % 3), 1020 + i % 3, i));
  for (int i = 0; i < 1000; ++i) {
    const uint64_t h = pool[rng() % pool.size()];
    EXPECT_EQ(set.insert(h), reference.insert(h).second);
  }
  for (uint64_t h : pool) EXPECT_EQ(set.contains(h), reference.count(h) == 1);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(set.contains(rng()));
  expect_mirrored(set);
}

}  // namespace
