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

}  // namespace
}  // namespace zarnel
