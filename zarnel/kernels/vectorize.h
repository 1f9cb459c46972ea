// Marks a function whose loops are worth vectorising although they have a
// tail: g++'s default cost model at -O2 refuses such loops. Clang has no such
// attribute, and its vectoriser takes loops with a tail at -O2 as they are.
#pragma once

#if defined(__clang__)
#define ZARNEL_VECTORIZE_WITH_TAIL
#else
#define ZARNEL_VECTORIZE_WITH_TAIL __attribute__((optimize("vect-cost-model=dynamic")))
#endif
