// Visibility of the compute library's unmangled exports: they must stay
// visible from the extension's shared object for the host's other modules.
#pragma once
#define ZARNEL_EXPORT extern "C" __attribute__((visibility("default")))
