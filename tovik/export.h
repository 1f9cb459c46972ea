// Visibility of the format library's exported interface. The library is
// compiled with hidden visibility; what TOVIK_EXPORT marks stays visible from
// the shared object that links it.
#pragma once
#define TOVIK_EXPORT __attribute__((visibility("default")))
// The private state of an exported class, which would otherwise share the
// class's visibility.
#define TOVIK_HIDDEN __attribute__((visibility("hidden")))
