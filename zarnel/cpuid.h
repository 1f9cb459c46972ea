// The pieces that the processor checks of zarnel/cpu.h are built from,
// declared apart so that the tests can drive the decision and the guard with
// made-up facts. Not installed: a program calls the checks of zarnel/cpu.h.
#pragma once

#include <cstdint>

namespace zarnel {

// The processor facts that decide AVX2 support, as CPUID and XGETBV give them.
struct CpuidFacts {
  uint32_t max_leaf = 0;   // CPUID leaf 0, EAX: the highest basic leaf
  uint32_t leaf1_ecx = 0;  // CPUID leaf 1, ECX: bit 27 OSXSAVE, bit 28 AVX
  uint64_t xcr0 = 0;       // XGETBV(0): bit 1 SSE state, bit 2 AVX state; 0 without OSXSAVE
  uint32_t leaf7_ebx = 0;  // CPUID leaf 7 sub-leaf 0, EBX: bit 5 AVX2; 0 when max_leaf < 7
};

// Reads the facts from this processor. Leaf 7 is read only when it exists,
// and XCR0 only when OSXSAVE says that XGETBV may be executed.
CpuidFacts read_cpuid_facts();

// The AVX2 decision, free of any hardware access: leaf 0 must report at least
// one leaf; OSXSAVE and AVX must both be set; the operating system must save
// the SSE and AVX register state (XCR0 bits 1 and 2), without which 256-bit
// instructions fault even on a processor that has them; leaf 7 must exist
// and report AVX2.
bool avx2_from_cpuid(const CpuidFacts& facts);

// The guard with its inputs made explicit: `env_value` is the value of
// WEXLORN_FAIL_IF_NOT_AVX2 (null when unset) and `avx2_probe` answers 1 or 0.
// The probe is called only when env_value is non-empty.
void check_simd_env_or_abort(const char* env_value, int (*avx2_probe)());

// Makes the next call of wexlorn_cpu_supports_avx2 probe again, as the
// first one of the process does.
void forget_avx2_answer();
// The next probe calls `pause` once, before its answer is published, so that
// a test can fork while another thread is inside it. Null disarms it.
void pause_avx2_probe(void (*pause)());

}  // namespace zarnel
