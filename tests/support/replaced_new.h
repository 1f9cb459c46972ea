// Replaces the global operator new and delete of the binary that includes
// this header, in exactly one of its files, which defines
// replaced_operator_new: every plain, array and nothrow new calls it (the
// nothrow ones turn its std::bad_alloc into null), and every delete frees
// with std::free, so what it returns must come from std::malloc. The
// aligned forms stay the standard library's.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

void* replaced_operator_new(size_t size);

void* operator new(size_t size) { return replaced_operator_new(size); }
void* operator new[](size_t size) { return replaced_operator_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return replaced_operator_new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
