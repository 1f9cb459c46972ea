#include "zarnel/vector.h"

#include <gtest/gtest.h>

TEST(FixedItemWidth, OutOfRangeIsZero) {
  EXPECT_EQ(fixed_item_width(0), 0u);
  EXPECT_EQ(fixed_item_width(108), 0u);
  EXPECT_EQ(fixed_item_width(0xFFFFFFFFu), 0u);
  EXPECT_EQ(fixed_item_width(INT64), 8u);
}
