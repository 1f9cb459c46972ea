// TOVIK_TEST_ASAN is defined when the test is built under AddressSanitizer:
// g++ says so with __SANITIZE_ADDRESS__, clang 14 only through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVIK_TEST_ASAN 1
#endif
#endif
