#include "tovik/src/tovik_native/convert.h"

#include <cstring>

namespace tovik_native {
namespace {

// The int an argument stands for: itself, or what its __int__ returns. New
// reference, or null with TypeError.
PyObject* as_int(PyObject* obj) {
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (nb == nullptr || nb->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* value = nb->nb_int(obj);
  if (value != nullptr && !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value)->tp_name);
    Py_CLEAR(value);
  }
  return value;
}

bool to_unsigned(PyObject* obj, uint64_t max, const char* type_name, uint64_t* out) {
  PyObject* value = as_int(obj);
  if (value == nullptr) return false;
  const int sign = PyObject_RichCompareBool(value, Py_False, Py_LT);  // False == 0
  bool ok = false;
  if (sign < 0) {
    // the comparison failed; its exception stands
  } else if (sign == 1) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
  } else {
    const unsigned long long x = PyLong_AsUnsignedLongLong(value);
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
      }
    } else if (x > max) {
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    } else {
      *out = x;
      ok = true;
    }
  }
  Py_DECREF(value);
  return ok;
}

}  // namespace

bool ByteInput::convert(PyObject* obj, const char* name) {
  name_ = name;
  if (obj == Py_None) return true;
  if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
  held_ = true;
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", view_.ndim);
    return false;
  }
  const char* format = view_.format != nullptr ? view_.format : "B";
  if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!') ++format;
  if (view_.itemsize != 1 || std::strcmp(format, "B") != 0) {
    PyErr_Format(PyExc_ValueError,
                 "Buffer dtype mismatch, expected 'const unsigned char' but got items of format '%s' and %zd bytes",
                 view_.format != nullptr ? view_.format : "B", view_.itemsize);
    return false;
  }
  return true;
}

bool ByteInput::require() const {
  if (held_) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", name_);
  return false;
}

bool to_uint32(PyObject* obj, uint32_t* out) {
  uint64_t x = 0;
  if (!to_unsigned(obj, UINT32_MAX, "uint32_t", &x)) return false;
  *out = static_cast<uint32_t>(x);
  return true;
}

bool to_uint64(PyObject* obj, uint64_t* out) { return to_unsigned(obj, UINT64_MAX, "uint64_t", out); }

}  // namespace tovik_native
