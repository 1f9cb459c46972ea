// Moved to tests/support/kernel_test_support.h; this name stays only until
// the kernel tests and benchmarks that still include it are switched over.
#pragma once

#include "tests/support/kernel_test_support.h"
