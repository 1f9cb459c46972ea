// Visibility of the compute library's exports. The library is compiled with
// hidden visibility, so only what these mark can be exported from a shared
// object that links it.
#pragma once
// The unmangled functions: they must stay visible from the extension's
// shared object for the host's other modules.
#define ZARNEL_EXPORT extern "C" __attribute__((visibility("default")))
// The C++ declarations of the installed headers.
#define ZARNEL_CXX_EXPORT __attribute__((visibility("default")))
