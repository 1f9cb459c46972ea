/*
 * Checks the AVX2 decision against hand-built CPUID facts, the cached probe against the compiler's
 * own feature check, and the guard with injected probes that count their calls or report no AVX2.
 * Death tests check the exact abort message, and a last test runs the exported guard against the
 * real environment.
 */
#include "zarnel/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zarnel/cpuid.h"

namespace {

using zarnel::CpuidFacts;

// These match the bits cpu.cc tests: OSXSAVE and AVX in leaf 1 ECX, and AVX2 in leaf 7 EBX.
constexpr uint32_t kOsxsave = 1u << 27;
constexpr uint32_t kAvx = 1u << 28;
constexpr uint32_t kAvx2 = 1u << 5;

TEST(CpuFeatures, Avx2DecisionFromCpuid) {
  struct Case {
    const char* what;
    CpuidFacts facts;
    bool avx2;
  };
  // The third field is an XCR0 value checked against the 0x6 mask: 0x7 and 0x6 hold both state
  // bits, while 0x3 and 0x5 each lack one.
  const Case cases[] = {
      {"everything present", {7, kOsxsave | kAvx, 0x7, kAvx2}, true},
      {"later max leaf", {0x20, kOsxsave | kAvx, 0x6, kAvx2 | 0x1}, true},
      {"no basic leaves at all", {0, kOsxsave | kAvx, 0x7, kAvx2}, false},
      {"AVX without OSXSAVE, leaf 7 still says AVX2", {7, kAvx, 0x7, kAvx2}, false},
      {"OSXSAVE without AVX", {7, kOsxsave, 0x7, kAvx2}, false},
      {"leaf 7 missing", {6, kOsxsave | kAvx, 0x7, kAvx2}, false},
      {"AVX2 bit clear", {7, kOsxsave | kAvx, 0x7, ~kAvx2}, false},
      {"OS does not save AVX state", {7, kOsxsave | kAvx, 0x3, kAvx2}, false},
      {"OS does not save SSE state", {7, kOsxsave | kAvx, 0x5, kAvx2}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zarnel::avx2_from_cpuid(c.facts), c.avx2) << c.what;
}

TEST(CpuFeatures, ProbeAgreesWithCompilerRuntime) {
  int expected = __builtin_cpu_supports("avx2") ? 1 : 0;
  EXPECT_EQ(wexlorn_cpu_supports_avx2(), expected);
  EXPECT_EQ(wexlorn_cpu_supports_avx2(), expected);  // cached answer
  EXPECT_EQ(zarnel::avx2_from_cpuid(zarnel::read_cpuid_facts()), expected == 1);
  EXPECT_EQ(wexlorn_cpu_supports_neon(), 0);
}

// Counts how often the injected probes run; each case resets it.
int g_probe_calls = 0;
int probe_yes() {
  ++g_probe_calls;
  return 1;
}
int probe_no() {
  ++g_probe_calls;
  return 0;
}

TEST(CpuFeatures, GuardProbesOnlyWhenAsked) {
  struct Case {
    const char* env;
    int expected_probe_calls;
  };
  // Any non-empty value, "0" included, makes the guard probe; null and empty return before
  // probing.
  const Case cases[] = {{nullptr, 0}, {"", 0}, {"0", 1}, {"1", 1}, {"yes", 1}};
  for (const Case& c : cases) {
    g_probe_calls = 0;
    zarnel::check_simd_env_or_abort(c.env, probe_yes);
    EXPECT_EQ(g_probe_calls, c.expected_probe_calls) << (c.env ? c.env : "(unset)");
  }
  // Without the variable a processor lacking AVX2 is not the guard's business.
  zarnel::check_simd_env_or_abort(nullptr, probe_no);
  zarnel::check_simd_env_or_abort("", probe_no);
}

std::string regex_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

TEST(CpuFeaturesDeathTest, GuardAbortsWithExplanation) {
  // Threadsafe style runs each death statement in a freshly executed copy of the binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string message =
      "WEXLORN_FAIL_IF_NOT_AVX2 is set but this CPU does not support AVX2 (build targets AVX2). "
      "This wheel requires an AVX2-capable x86-64 CPU (Haswell/2013 or later).\n";
  // probe_no makes the guard abort; escaping makes the message's parentheses and periods match
  // literally.
  EXPECT_DEATH(zarnel::check_simd_env_or_abort("0", probe_no), regex_escape(message));
  EXPECT_DEATH(zarnel::check_simd_env_or_abort("1", probe_no), regex_escape(message));
}

TEST(CpuFeatures, ExportedGuardReadsTheEnvironment) {
  ASSERT_EQ(wexlorn_cpu_supports_avx2(), 1) << "the library is built for AVX2 processors";
  const char* saved = std::getenv("WEXLORN_FAIL_IF_NOT_AVX2");
  std::string saved_value = saved ? saved : "";
  // With "" the guard returns without probing; "0" and "1" probe this processor, which the
  // assertion above shows has AVX2.
  for (const char* value : {"", "0", "1"}) {
    ASSERT_EQ(setenv("WEXLORN_FAIL_IF_NOT_AVX2", value, 1), 0);
    wexlorn_check_simd_env_or_abort();  // returns on this processor
  }
  if (saved) {
    setenv("WEXLORN_FAIL_IF_NOT_AVX2", saved_value.c_str(), 1);
  } else {
    unsetenv("WEXLORN_FAIL_IF_NOT_AVX2");
  }
}

}  // namespace
