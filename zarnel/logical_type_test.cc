/*
 * Tests that logical_type_intern gives equal descriptors one address. The reserved bytes are
 * ignored, each compared field changed on its own makes a new entry, earlier addresses survive
 * growth of the registry, and threads interning the same descriptors at once get the same
 * pointers.
 */
#include "zarnel/logical_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace {

TEST(LogicalTypeIntern, EqualDescriptorsShareOneAddressReservedBytesIgnored) {
  LogicalType a{};
  a.kind = 7;
  a.unit = 2;
  a.offset_minutes = -90;
  a.precision = 18;
  a.scale = 4;
  a.dimension = 0xABCDEF01;
  LogicalType b = a;
  b.reserved[0] = 0x55;
  b.reserved[1] = 0xAA;
  const LogicalType* pa = logical_type_intern(a);
  EXPECT_EQ(pa, logical_type_intern(b));
  EXPECT_EQ(pa->dimension, 0xABCDEF01u);
  EXPECT_EQ(pa->offset_minutes, -90);

  // Each compared field on its own makes a different entry.
  const std::vector<std::function<void(LogicalType*)>> changes = {
      [](LogicalType* t) { t->kind ^= 1; },           [](LogicalType* t) { t->unit ^= 1; },
      [](LogicalType* t) { t->offset_minutes ^= 1; }, [](LogicalType* t) { t->precision ^= 1; },
      [](LogicalType* t) { t->scale ^= 1; },          [](LogicalType* t) { t->dimension ^= 0x80000000u; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    LogicalType c = a;
    changes[i](&c);
    const LogicalType* pc = logical_type_intern(c);
    EXPECT_NE(pc, pa) << "field " << i;
    // Interning the changed copy again returns its own new entry, not another new one.
    EXPECT_EQ(pc, logical_type_intern(c)) << "field " << i;
  }
  // Earlier entries never move as the registry grows.
  for (uint32_t d = 1; d <= 2000; ++d) {
    // 2000 new entries are appended after a's, and a must still come back at its first address.
    LogicalType t{};
    t.kind = 200;
    t.dimension = d;
    logical_type_intern(t);
  }
  EXPECT_EQ(pa, logical_type_intern(a));
}

TEST(LogicalTypeIntern, ConcurrentInternsAgree) {
  constexpr int kThreads = 8;
  std::vector<const LogicalType*> seen(kThreads * 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread interns the same 64 descriptors, so the threads race to append them; the
    // registry lock lets one append win and the others find it.
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 64; ++i) {
        LogicalType d{};
        d.kind = 99;
        d.dimension = static_cast<uint32_t>(i);
        seen[t * 64 + i] = logical_type_intern(d);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Thread 0's pointers are the reference that every later thread must match.
  for (int t = 1; t < kThreads; ++t) {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(seen[t * 64 + i], seen[i]);
  }
}

}  // namespace
