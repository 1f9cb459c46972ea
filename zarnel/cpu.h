// Processor checks that the host calls before it touches any kernel. The
// compute library is built for x86-64 with AVX2 (and BMI2, MOVBE, FMA) and has
// no fallback path, so a host on an older processor must find out here rather
// than from an illegal-instruction signal inside a kernel. Nothing in the
// library calls these functions itself, and importing the Python module runs
// no check.
//
// This translation unit is compiled for the baseline x86-64 instruction set,
// so the checks themselves run safely on any x86-64 processor.
#pragma once

#include <cstdint>

#include "zarnel/export.h"

// 1 when the processor and the operating system support AVX2, else 0.
// Probed on the first call (of this function or of the guard below) under a
// thread-safe one-time initialisation and cached for the process.
ZARNEL_EXPORT int wexlorn_cpu_supports_avx2();

// Always 0: this build targets x86-64.
ZARNEL_EXPORT int wexlorn_cpu_supports_neon();

// Returns unless WEXLORN_FAIL_IF_NOT_AVX2 is set to a non-empty value (any
// value, "0" included) and the processor lacks AVX2; then it writes an
// explanation to standard error and calls abort(). The variable is read on
// every call; the processor is probed only when the variable asks for it.
ZARNEL_EXPORT void wexlorn_check_simd_env_or_abort();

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

}  // namespace zarnel
