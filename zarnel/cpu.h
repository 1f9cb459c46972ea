// Processor checks that the host calls before it touches any kernel. The
// compute library is built for x86-64 with AVX2 (and BMI2, MOVBE, FMA) and has
// no fallback path, so a host on an older processor must find out here rather
// than from an illegal-instruction signal inside a kernel. Nothing in the
// library calls these functions itself, and importing the Python module runs
// no check.
//
// The checks are compiled for the baseline x86-64 instruction set, so they
// themselves run safely on any x86-64 processor.
#pragma once

#include "zarnel/export.h"

// 1 when the processor and the operating system support AVX2, else 0.
// Probed on the first call (of this function or of the guard below) and
// cached for the process; concurrent first callers may each probe, and none
// waits for another.
ZARNEL_EXPORT int wexlorn_cpu_supports_avx2();

// Always 0: this build targets x86-64.
ZARNEL_EXPORT int wexlorn_cpu_supports_neon();

// Returns unless WEXLORN_FAIL_IF_NOT_AVX2 is set to a non-empty value (any
// value, "0" included) and the processor lacks AVX2; then it writes an
// explanation to standard error and calls abort(). The variable is read on
// every call; the processor is probed only when the variable asks for it.
ZARNEL_EXPORT void wexlorn_check_simd_env_or_abort();
