// The zarnel Python packages as the module uses them: the Vector and Morsel
// types, their method tables and the two conversion functions of the morsel
// module's capsule table. Imported and tested once, at module
// initialisation; process-wide afterwards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "zarnel/morsel_capi.h"

namespace tovik_native {

struct ZarnelApi {
  PyTypeObject* vector_type = nullptr;
  PyTypeObject* morsel_type = nullptr;
  void* vector_vtable = nullptr;  // held, never called through
  void* morsel_vtable = nullptr;
  MorselToCxxFn morsel_to_cxx = nullptr;
  CxxToMorselFn cxx_to_morsel = nullptr;
};

// Imports zarnel.vectors.vector.Vector, zarnel.morsels.morsel.Morsel and the
// capsules morsel_to_cxx and cxx_to_morsel, testing each in that order (a
// type, its instance size, its method table; each capsule's presence and
// exact name). Returns 0, or -1 with the exception of the first failed test;
// nothing is recorded unless every test passes.
int import_zarnel_api();

// What import_zarnel_api recorded; all null before it succeeded.
const ZarnelApi& zarnel_api();

// Refuses anything but a Morsel (or an instance of a subclass) with
// TypeError "Argument 'morsel' has incorrect type (expected ..., got ...)".
bool check_morsel_argument(PyObject* obj);

// morsel_to_cxx of a checked Morsel: the batch, or null with the exception
// that the conversion set.
std::shared_ptr<CxxMorsel> batch_of(PyObject* morsel);

}  // namespace tovik_native
