// Instance layouts of the stand-in's two types. Both extension modules are
// built from this header: the morsel module creates Vector instances for the
// columns of a batch it receives, and reads the column of each Vector it is
// given.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>

#include "zarnel/morsel_capi.h"
#include "zarnel/vector.h"

namespace zarnel_host {

struct VectorObject;
struct MorselObject;

// The method tables published as `__pyx_vtable__`. Importers hold them but
// never call through them.
struct VectorMethods {
  PyObject* (*to_pylist)(VectorObject* self);
};
struct MorselMethods {
  std::shared_ptr<CxxMorsel> (*to_cxx)(MorselObject* self);
};

// A Vector is immutable once created: one column and the owner of its buffers.
struct VectorObject {
  PyObject_HEAD const VectorMethods* vtab;
  std::shared_ptr<const CxxColumn> column;  // never null after construction
};
static_assert(sizeof(VectorObject) == zarnel::capi::kVectorInstanceSize);

// A Morsel is immutable too: its batch is built once, when it is created.
struct MorselObject {
  PyObject_HEAD const MorselMethods* vtab;
  PyObject* names;    // tuple of str (bytes for a name that is not UTF-8)
  PyObject* columns;  // tuple of Vector
  PyObject* dict;     // instance dictionary, for subclasses
  PyObject* weakrefs;
  std::shared_ptr<const CxxMorsel> batch;  // never null after construction
  uint64_t reserved;
};
static_assert(sizeof(MorselObject) == zarnel::capi::kMorselInstanceSize);

}  // namespace zarnel_host
