#include "zarnel/kernel_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "zarnel/kernel_table.h"

namespace {

// A fresh result, also in a constant expression, carries the fixed trailer
// and owns nothing.
static_assert([] {
  KernelResult r;
  bool zeros = true;
  for (uint8_t b : r.trailer_5) zeros = zeros && b == 0;
  return r.trailer_0 == 0 && r.trailer_1 == 0xFF && r.trailer_2 == 0 && r.trailer_3 == 0 && r.trailer_4 == 0 && zeros &&
         r.trailer_6 == 0 && r.trailer_7 == 0 && r.data == nullptr && r.validity == nullptr && r.selection == nullptr &&
         r.owns_selection == 0;
}());
static_assert(std::is_nothrow_move_constructible_v<KernelResult>);
static_assert(!std::is_copy_constructible_v<KernelResult>);
static_assert(static_cast<uint32_t>(CompareOp::EQ) == 0 && static_cast<uint32_t>(CompareOp::NE) == 1 &&
              static_cast<uint32_t>(CompareOp::GT) == 2 && static_cast<uint32_t>(CompareOp::GE) == 3 &&
              static_cast<uint32_t>(CompareOp::LT) == 4 && static_cast<uint32_t>(CompareOp::LE) == 5);
static_assert(sizeof(CompareOp) == 4);
static_assert(std::tuple_size_v<zarnel::KernelTable> == 108);

// Known-answer bytes of the trailer of a result that has been through every
// path that writes it (construction, move, reset).
TEST(KernelResultLayout, TrailerBytes) {
  KernelResult a;
  KernelResult b(std::move(a));
  KernelResult c;
  c = std::move(b);
  c.reset();
  for (const KernelResult* r : {&a, &b, &c}) {
    uint8_t bytes[sizeof(KernelResult)];
    std::memcpy(bytes, r, sizeof bytes);
    const uint8_t expected[] = {0x00, 0xFF, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes + 41, expected, 4), 0);
    for (size_t i : {46, 47, 64}) EXPECT_EQ(bytes[i], 0) << i;
    for (size_t i = 48; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
    for (size_t i = 72; i < 80; ++i) EXPECT_EQ(bytes[i], 0) << i;
  }
}

uint8_t* traced_bytes(size_t n, uint8_t fill) {
  auto* p = static_cast<uint8_t*>(zarnel_traced_malloc(n));
  std::memset(p, fill, n);
  return p;
}

uint32_t* traced_identity(uint32_t n) {
  auto* p = static_cast<uint32_t*>(zarnel_traced_malloc(n * sizeof(uint32_t)));
  for (uint32_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

// A shared table that must never reach the allocator: freeing it would be an
// invalid free, which the sanitizer build reports.
const uint32_t kSharedSelection[4] = {0, 1, 2, 3};

// A result of `n` INT32 rows. Buffers are released by the result only; the
// sanitizer build reports a leak or a double release.
KernelResult make_result(uint32_t n, bool owned_selection) {
  KernelResult r;
  r.data = traced_bytes(n * 4, 0x11);
  r.validity = traced_bytes(1, 0x0F);
  r.selection = owned_selection ? traced_identity(n) : kSharedSelection;
  r.owns_selection = owned_selection ? 1 : 0;
  r.data_length = n;
  r.length = n;
  r.type = INT32;
  r.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return r;
}

TEST(KernelResultOwnership, DestructionAndResetReleaseOwnedBuffersOnly) {
  for (bool owned : {true, false}) {
    { KernelResult r = make_result(4, owned); }
    KernelResult r = make_result(4, owned);
    r.reset();
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.validity, nullptr);
    EXPECT_EQ(r.selection, nullptr);
    EXPECT_EQ(r.owns_selection, 0);
    EXPECT_EQ(r.length, 0u);
    r.reset();  // an empty result resets to itself
  }
}

TEST(KernelResultOwnership, MoveHandsBuffersOver) {
  KernelResult a = make_result(4, true);
  void* data = a.data;
  const uint32_t* sel = a.selection;
  KernelResult b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.selection, nullptr);
  EXPECT_EQ(a.owns_selection, 0);
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.selection, sel);
  EXPECT_EQ(b.owns_selection, 1);
  EXPECT_EQ(b.length, 4u);
  EXPECT_EQ(b.type, INT32);

  KernelResult c = make_result(2, true);
  c = std::move(b);  // c's own buffers are released first
  EXPECT_EQ(c.data, data);
  EXPECT_EQ(b.data, nullptr);
  KernelResult& same = c;
  c = std::move(same);  // self-move keeps the buffers
  EXPECT_EQ(c.data, data);
}

TEST(KernelResultOwnership, HandOverToVectorOwner) {
  for (bool owned : {true, false}) {
    KernelResult r = make_result(4, owned);
    const void* data = r.data;
    const uint8_t* validity = r.validity;
    const uint32_t* selection = r.selection;
    auto owner = std::make_shared<VectorOwner>();
    owner->spare0.reset(zarnel_traced_malloc(8));  // untouched by the hand-over
    zarnel::hand_over(std::move(r), *owner);

    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.validity, nullptr);
    EXPECT_EQ(r.selection, nullptr);
    EXPECT_EQ(owner->values.get(), data);
    EXPECT_EQ(owner->validity.get(), validity);
    EXPECT_EQ(owner->selection.get(), owned ? selection : nullptr);
    EXPECT_NE(owner->spare0.get(), nullptr);

    const ZarnelVector& v = owner->vector;
    EXPECT_EQ(v.data, data);
    EXPECT_EQ(v.validity, validity);
    EXPECT_EQ(v.selection, selection);
    EXPECT_EQ(v.data_length, 4u);
    EXPECT_EQ(v.length, 4u);
    EXPECT_EQ(v.type, INT32);
    EXPECT_EQ(v.flags, SEL_IDENTITY | SEL_PERMUTATION);
  }
}

// A result returned by value through a table slot arrives intact and is
// released once by the caller.
KernelResult copy_int32(const ZarnelVector& v) {
  ZarnelBytes values = zarnel::alloc_buffer(v.length * sizeof(int32_t) + 4);
  auto* out = reinterpret_cast<int32_t*>(values.get());
  const auto* in = static_cast<const int32_t*>(v.data);
  for (uint32_t i = 0; i < v.length; ++i) out[i] = in[v.selection[i]];
  KernelResult r;
  r.data = values.release();
  r.selection = kSharedSelection;
  r.data_length = r.length = v.length;
  r.type = INT32;
  r.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return r;
}

TEST(KernelResultOwnership, ReturnedThroughATableSlot) {
  zarnel::KernelTable table{};
  for (const zarnel::TypeKernels& entry : table) EXPECT_EQ(entry.materialize, nullptr);
  table[INT32].materialize = copy_int32;

  const int32_t values[1] = {-7};
  const uint32_t zeros[3] = {0, 0, 0};
  ZarnelVector constant;
  constant.data = values;
  constant.selection = zeros;
  constant.data_length = 1;
  constant.length = 3;
  constant.type = INT32;

  KernelResult r = table[INT32].materialize(constant);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.length, 3u);
  EXPECT_EQ(r.trailer_1, 0xFF);
  ZarnelVector v = r.view();
  for (uint32_t i = 0; i < v.length; ++i) EXPECT_EQ(static_cast<const int32_t*>(v.data)[v.selection[i]], -7);
}

}  // namespace
