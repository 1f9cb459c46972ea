// The two conversion functions that the zarnel Python package
// zarnel.morsels.morsel publishes in its capsule table `__pyx_capi__`, one
// capsule per function, named by the function's signature. The package and
// every native module that imports the functions share this header, so the
// types and the capsule names cannot drift apart. It needs no Python header:
// the Morsel object is passed as an opaque pointer that is a PyObject*.
#pragma once

#include <memory>

#include "zarnel/vector.h"

// A zarnel.morsels.morsel.Morsel instance (or an instance of a subclass).
struct ZarnelMorselObject;

// Describes a Morsel's columns as a CxxMorsel. The batch owns its buffers
// through its VectorOwners, holds no Python reference and never changes, so
// it may be read without the interpreter lock for as long as the pointer
// lives. Called with the lock held. Failure: a null pointer and a pending
// Python exception.
using MorselToCxxFn = std::shared_ptr<CxxMorsel> (*)(ZarnelMorselObject* morsel);

// A new reference to a Morsel holding the batch (the callee may keep its copy
// of the pointer), or null with a Python exception set. Called with the lock
// held.
using CxxToMorselFn = ZarnelMorselObject* (*)(std::shared_ptr<CxxMorsel> batch);

namespace zarnel::capi {

inline constexpr char kMorselModule[] = "zarnel.morsels.morsel";
inline constexpr char kVectorModule[] = "zarnel.vectors.vector";
inline constexpr char kCapiTable[] = "__pyx_capi__";
inline constexpr char kVtable[] = "__pyx_vtable__";

inline constexpr char kMorselToCxxName[] = "morsel_to_cxx";
inline constexpr char kCxxToMorselName[] = "cxx_to_morsel";
// The capsule names, byte for byte (two blanks before the parenthesis in the
// first one).
inline constexpr char kMorselToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6zarnel_7morsels_6morsel_Morsel *)";
inline constexpr char kCxxToMorselSignature[] =
    "struct __pyx_obj_6zarnel_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

// Instance sizes that the importing module was built against.
inline constexpr size_t kVectorInstanceSize = 40;
inline constexpr size_t kMorselInstanceSize = 80;

}  // namespace zarnel::capi
