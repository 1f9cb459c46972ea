#include "zarnel/selection_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zarnel {
namespace {

// The vector loop against a scalar reference, with the largest code placed
// in each lane of a full step, in the tail, and at either end; codes above
// 2^31 check that the comparison is unsigned.
TEST(SelectionScan, MaxCodeMatchesScalarReference) {
  for (uint64_t rows : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 64u, 1000u}) {
    for (uint64_t at = 0; at < rows; at += (rows > 40 ? 37 : 1)) {
      for (uint32_t big : {5u, 0x80000001u, 0xFFFFFFFFu}) {
        std::vector<uint32_t> codes(rows + 8, 0xFFFFFFFFu);  // padding past rows is never read
        for (uint64_t i = 0; i < rows; ++i) codes[i] = static_cast<uint32_t>(i % 3);
        codes[at] = big;
        const uint32_t expected = *std::max_element(codes.begin(), codes.begin() + static_cast<ptrdiff_t>(rows));
        EXPECT_EQ(max_code(codes.data(), rows), expected) << rows << " rows, largest at " << at;
      }
    }
  }
  const uint32_t none = 9;
  EXPECT_EQ(max_code(&none, 0), 0u);
}

// One wrong code at each position of a full step, of the tail, and across
// the 1,024-code block boundary must be found; the padding past rows (wrong
// on purpose) must not be read.
TEST(SelectionScan, IdentityAndZeroCodesFindEveryStrayCode) {
  for (uint32_t rows : {0u, 1u, 7u, 8u, 9u, 17u, 1023u, 1024u, 1025u, 2050u}) {
    std::vector<uint32_t> identity(rows + 8, 7), zeros(rows + 8, 7);
    for (uint32_t i = 0; i < rows; ++i) {
      identity[i] = i;
      zeros[i] = 0;
    }
    EXPECT_TRUE(is_identity_codes(identity.data(), rows)) << rows;
    EXPECT_TRUE(all_zero_codes(zeros.data(), rows)) << rows;
    for (uint32_t at = 0; at < rows; at += (rows > 40 ? 31 : 1)) {
      for (uint32_t at_row : {at, rows - 1}) {
        std::vector<uint32_t> a = identity, z = zeros;
        a[at_row] = at_row + 1;
        z[at_row] = 1;
        EXPECT_FALSE(is_identity_codes(a.data(), rows)) << rows << " rows, stray at " << at_row;
        EXPECT_FALSE(all_zero_codes(z.data(), rows)) << rows << " rows, stray at " << at_row;
      }
    }
  }
  // Zero codes are the identity of one row and no more.
  const uint32_t two_zeros[2] = {0, 0};
  EXPECT_TRUE(is_identity_codes(two_zeros, 1));
  EXPECT_FALSE(is_identity_codes(two_zeros, 2));
}

TEST(SelectionScan, AllBitsSetReadsOnlyTheRowsBits) {
  struct Case {
    std::vector<uint8_t> bitmap;
    uint32_t rows;
    bool expected;
  };
  const Case cases[] = {
      {{0x00}, 0, true},
      {{0x01}, 1, true},
      {{0xFE}, 1, false},
      {{0x7F}, 7, true},
      {{0x7F}, 8, false},
      {{0xFF, 0x00}, 8, true},
      {{0xFF, 0x03}, 10, true},
      {{0xFF, 0x01}, 10, false},
      {{0xEF, 0xFF}, 16, false},
      {{0xFF, 0xFF, 0xF7}, 19, true},
      {{0xFF, 0xFF, 0xF7}, 20, false},
  };
  for (const Case& c : cases) EXPECT_EQ(all_bits_set(c.bitmap.data(), c.rows), c.expected) << c.rows << " rows";
}

}  // namespace
}  // namespace zarnel
