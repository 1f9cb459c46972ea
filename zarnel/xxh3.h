// XXH3, compiled into each file that hashes.
//
// The system's libxxhash is built for baseline x86-64, where XXH3 runs on
// SSE2; compiled here it takes the AVX2 path this build targets and hashes
// about three times as fast, which matters wherever a section is checksummed.
// The digests are the same whichever vector unit computes them.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>
