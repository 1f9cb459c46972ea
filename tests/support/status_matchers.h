// Checks of a returned Status against the code and the whole message a test
// expects.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tovik/src/status.h"

namespace tovik::test {

inline void expect_status(const Status& st, int code, const std::string& message) {
  EXPECT_EQ(st.code, code) << st.message;
  EXPECT_EQ(st.message, message);
}

}  // namespace tovik::test
