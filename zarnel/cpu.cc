#include "zarnel/cpu.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zarnel/cpuid.h"

// Everything here must run on processors without AVX2 or BMI: the library is
// otherwise built for Haswell, and the compiler would happily use VEX or BMI
// encodings in these few lines too. So the build compiles this file for
// plain x86-64 (TOVIK_BASELINE_FLAGS in CMakeLists.txt) and calls nothing
// but the C library.

namespace {

struct CpuidRegs {
  uint32_t eax, ebx, ecx, edx;
};

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
  return (uint64_t{hi} << 32) | lo;
}

constexpr uint32_t kOsxsaveBit = 1u << 27;
constexpr uint32_t kAvxBit = 1u << 28;
constexpr uint64_t kXcr0SseAvxState = 0x6;
constexpr uint32_t kAvx2Bit = 1u << 5;

int probe_avx2() { return zarnel::avx2_from_cpuid(zarnel::read_cpuid_facts()) ? 1 : 0; }

// The probe's answer, -1 until the first call publishes it. Not a
// function-local static: its one-time guard is a lock that no fork handler
// takes. Concurrent first callers may each probe; they all get the same
// answer. Reached through the compiler's atomic builtins, which are always
// inline, rather than std::atomic's members, which another file may emit.
constinit int g_avx2 = -1;
// Test seam: called once by the next probe, before its answer is published.
using Pause = void (*)();
constinit Pause g_probe_pause = nullptr;

}  // namespace

namespace zarnel {

CpuidFacts read_cpuid_facts() {
  CpuidFacts f{};
  f.max_leaf = cpuid(0, 0).eax;
  if (f.max_leaf == 0) return f;
  f.leaf1_ecx = cpuid(1, 0).ecx;
  if (f.leaf1_ecx & kOsxsaveBit) f.xcr0 = xgetbv0();
  if (f.max_leaf >= 7) f.leaf7_ebx = cpuid(7, 0).ebx;
  return f;
}

bool avx2_from_cpuid(const CpuidFacts& f) {
  if (f.max_leaf == 0) return false;
  if ((f.leaf1_ecx & (kOsxsaveBit | kAvxBit)) != (kOsxsaveBit | kAvxBit)) return false;
  if ((f.xcr0 & kXcr0SseAvxState) != kXcr0SseAvxState) return false;
  if (f.max_leaf < 7) return false;
  return (f.leaf7_ebx & kAvx2Bit) != 0;
}

void check_simd_env_or_abort(const char* env_value, int (*avx2_probe)()) {
  if (env_value == nullptr || env_value[0] == '\0') return;
  if (avx2_probe() == 1) return;
  std::fprintf(stderr,
               "WEXLORN_FAIL_IF_NOT_AVX2 is set but this CPU does not support AVX2 (build targets %s). "
               "This wheel requires an AVX2-capable x86-64 CPU (Haswell/2013 or later).\n",
               "AVX2");
  std::abort();
}

void forget_avx2_answer() { __atomic_store_n(&g_avx2, -1, __ATOMIC_RELEASE); }
void pause_avx2_probe(void (*pause)()) { __atomic_store_n(&g_probe_pause, pause, __ATOMIC_RELEASE); }

}  // namespace zarnel

int wexlorn_cpu_supports_avx2() {
  int answer = __atomic_load_n(&g_avx2, __ATOMIC_ACQUIRE);
  if (answer < 0) {
    answer = probe_avx2();
    if (void (*pause)() = __atomic_exchange_n(&g_probe_pause, nullptr, __ATOMIC_ACQ_REL)) pause();
    __atomic_store_n(&g_avx2, answer, __ATOMIC_RELEASE);
  }
  return answer;
}

int wexlorn_cpu_supports_neon() { return 0; }

void wexlorn_check_simd_env_or_abort() {
  zarnel::check_simd_env_or_abort(std::getenv("WEXLORN_FAIL_IF_NOT_AVX2"), wexlorn_cpu_supports_avx2);
}
