// Argument conversion shared by the module's functions: byte inputs taken in
// place from the buffer protocol, and unsigned integers with explicit range
// checks. Each converter sets a Python exception and returns false on
// failure; none throws.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tovik_native {

// A byte input: a one-dimensional, C-contiguous buffer of 1-byte unsigned
// items (read-only accepted), held from conversion until destruction and
// used in place. None converts to an absent input, refused later with
// require() once every argument has been converted.
class ByteInput {
 public:
  ByteInput() = default;
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;
  ~ByteInput() {
    if (held_) PyBuffer_Release(&view_);
  }

  // `name` is the parameter's name, for messages. Refusals: the exporter's
  // error for an object that cannot give a C-contiguous buffer (TypeError for
  // an object without the buffer protocol), ValueError for more than one
  // dimension or items that are not unsigned bytes.
  bool convert(PyObject* obj, const char* name);

  // TypeError "Argument '<name>' must not be None" for an absent input.
  bool require() const;

  bool present() const { return held_; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return held_ ? static_cast<size_t>(view_.len) : 0; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  const char* name_ = "";
};

// An int, or an object whose __int__ gives one (a float is truncated), as an
// unsigned 32- or 64-bit number. TypeError for an object without __int__,
// OverflowError for a negative value or one above the type's maximum.
bool to_uint32(PyObject* obj, uint32_t* out);
bool to_uint64(PyObject* obj, uint64_t* out);

}  // namespace tovik_native
