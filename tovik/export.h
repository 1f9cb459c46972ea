// Visibility of the format library's exported interface: it stays visible
// from the shared object that links it, whatever visibility the rest is
// built with.
#pragma once
#define TOVIK_EXPORT __attribute__((visibility("default")))
