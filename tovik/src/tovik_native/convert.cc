#include "tovik/src/tovik_native/convert.h"

#include <cstring>
#include <utility>

#include "zarnel/huge_pages.h"
#include "zarnel/kept_memory.h"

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
      // Past 64 bits: a narrower type keeps its own message, as it does for
      // values between its maximum and 2^64; for 64 bits the interpreter's
      // own error stands.
      if (max != UINT64_MAX && PyErr_ExceptionMatches(PyExc_OverflowError)) {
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

// Whether [data, data + size) lies inside the storage of the bytes object
// that `exporter` is, or that its chain of memoryviews ends at. The range is
// checked as well as the type: an exporter may name a bytes object as its
// buffer's owner and still hand out other memory.
bool lies_in_bytes(PyObject* exporter, const void* data, Py_ssize_t size) {
  PyObject* base = exporter;
  while (base != nullptr && PyMemoryView_Check(base)) base = PyMemoryView_GET_BASE(base);
  if (base == nullptr || !PyBytes_Check(base)) return false;
  const auto begin = reinterpret_cast<uintptr_t>(PyBytes_AS_STRING(base));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const auto stored = static_cast<uintptr_t>(PyBytes_GET_SIZE(base));
  return at >= begin && at - begin <= stored && static_cast<uintptr_t>(size) <= stored - (at - begin);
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
  nothing_can_change_ = lies_in_bytes(view_.obj, view_.buf, view_.len);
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

bool to_int32(PyObject* obj, int32_t* out) {
  PyObject* value = as_int(obj);
  if (value == nullptr) return false;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
  Py_DECREF(value);
  if (x == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  *out = static_cast<int32_t>(x);
  return true;
}

namespace {

// Calls visit(item) for every item of `iterable`: a list or tuple by index
// (re-reading its size, as a loop over it in Python would), anything else
// through its iterator. Stops at the first failure.
template <class Visit>
bool for_each_item(PyObject* iterable, Visit visit) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    const bool is_list = PyList_CheckExact(iterable);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(iterable) : PyTuple_GET_SIZE(iterable)); ++i) {
      PyObject* item = Py_NewRef(is_list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i));
      const bool ok = visit(item);
      Py_DECREF(item);
      if (!ok) return false;
    }
    return true;
  }
  PyObject* it = PyObject_GetIter(iterable);
  if (it == nullptr) return false;
  PyObject* item;
  while ((item = PyIter_Next(it)) != nullptr) {
    const bool ok = visit(item);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  return !PyErr_Occurred();
}

// The codec number of a name, by Python equality with each known name.
bool to_codec(PyObject* codec, uint8_t* out) {
  static const char* const kNames[] = {"none", "zstd", "lz4"};
  for (uint8_t i = 0; i < 3; ++i) {
    PyObject* name = PyUnicode_InternFromString(kNames[i]);
    if (name == nullptr) return false;
    const int eq = PyObject_RichCompareBool(codec, name, Py_EQ);
    Py_DECREF(name);
    if (eq < 0) return false;
    if (eq == 1) {
      *out = i;
      return true;
    }
  }
  PyObject* shown = PyObject_Repr(codec);
  if (shown == nullptr) return false;
  PyObject* head = PyUnicode_FromFormat("unknown section codec %U", shown);
  PyObject* tail = PyUnicode_FromString(" \u2014 expected 'none', 'zstd' or 'lz4'");
  PyObject* text = head != nullptr && tail != nullptr ? PyUnicode_Concat(head, tail) : nullptr;
  if (text != nullptr) PyErr_SetObject(PyExc_ValueError, text);
  Py_XDECREF(text);
  Py_XDECREF(head);
  Py_XDECREF(tail);
  Py_DECREF(shown);
  return false;
}

// TypeError naming the argument, what it takes and the type it was given.
bool refuse_type(const char* name, const char* expected, PyObject* given) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %s, got %.200s)", name, expected,
               Py_TYPE(given)->tp_name);
  return false;
}

}  // namespace

bool to_text(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) return refuse_type(name, "str", obj);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

bool to_path(PyObject* obj, const char* name, std::string* out) {
  constexpr const char* kExpected = "str or os.PathLike";
  PyObject* text = nullptr;
  if (PyUnicode_Check(obj)) {
    text = Py_NewRef(obj);
  } else {
    // A path object's __fspath__ is found and called as os.fspath does it
    // (on the type, bound to the object), here rather than by os.fspath so
    // that whatever is refused is refused by the argument's name: bytes,
    // anything without __fspath__ (or with it set to None), and a result
    // other than a str. An exception raised by __fspath__ passes unchanged.
    PyObject* key = PyUnicode_InternFromString("__fspath__");
    if (key == nullptr) return false;
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* method = _PyType_LookupRef(type, key);
    Py_DECREF(key);
    if (method != nullptr && Py_TYPE(method)->tp_descr_get != nullptr) {
      PyObject* bound = Py_TYPE(method)->tp_descr_get(method, obj, reinterpret_cast<PyObject*>(type));
      Py_DECREF(method);
      if (bound == nullptr) return false;
      method = bound;
    }
    if (method == nullptr || method == Py_None) {
      Py_XDECREF(method);
      return refuse_type(name, kExpected, obj);
    }
    text = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    if (text == nullptr) return false;
    if (!PyUnicode_Check(text)) {
      PyErr_Format(PyExc_TypeError,
                   "Argument '%.200s' has incorrect type (expected %s, got %.200s whose __fspath__() returned %.200s)",
                   name, kExpected, Py_TYPE(obj)->tp_name, Py_TYPE(text)->tp_name);
      Py_DECREF(text);
      return false;
    }
  }
  PyObject* encoded = PyUnicode_EncodeFSDefault(text);
  Py_DECREF(text);
  if (encoded == nullptr) return false;
  out->assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  if (out->find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

bool append_names(PyObject* iterable, const char* name, std::vector<std::string>* out) {
  // A str is iterable too, but as one name per character it is never what
  // the caller meant.
  if (PyUnicode_Check(iterable) || (Py_TYPE(iterable)->tp_iter == nullptr && !PySequence_Check(iterable)))
    return refuse_type(name, "a list or other iterable of str", iterable);
  Py_ssize_t index = 0;
  return for_each_item(iterable, [&](PyObject* item) {
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' item %zd has incorrect type (expected str, got %.200s)", name,
                   index, Py_TYPE(item)->tp_name);
      return false;
    }
    ++index;
    std::string text;
    if (!to_text(item, name, &text)) return false;
    out->push_back(std::move(text));
    return true;
  });
}

bool fill_write_options(tovik::WriteOptions* out, const WriteOptionArgs& args) {
  uint8_t codec = 0;
  if (!to_codec(args.codec, &codec)) return false;
  const int acceleration = PyObject_IsTrue(args.read_acceleration);
  if (acceleration < 0) return false;
  out->read_acceleration = acceleration != 0;
  out->codec = static_cast<tovik::Codec>(codec);
  if (!to_int32(args.zstd_level, &out->zstd_level)) return false;
  const double rate = PyFloat_AsDouble(args.bloom_false_positive_rate);
  if (rate == -1.0 && PyErr_Occurred()) return false;
  out->bloom_false_positive_rate = rate;
  if (!to_uint64(args.created_at_unix_us, &out->created_at_unix_us)) return false;
  if (!to_text(args.writer_tag, "writer_tag", &out->writer_tag)) return false;
  if (args.block_row_groups != nullptr && !to_uint32(args.block_row_groups, &out->block_row_groups)) return false;
  if (args.scratch_path != nullptr && args.scratch_path != Py_None &&
      !to_path(args.scratch_path, "scratch_path", &out->scratch_path)) {
    return false;
  }
  if (args.bloom_columns != Py_None && !append_names(args.bloom_columns, "bloom_columns", &out->bloom_columns))
    return false;
  if (args.field_ids != Py_None && !for_each_item(args.field_ids, [out](PyObject* item) {
        uint32_t id = 0;
        if (!to_uint32(item, &id)) return false;
        out->field_ids.push_back(id);
        return true;
      })) {
    return false;
  }
  return true;
}

namespace {

// An uninitialised bytes object of `size` bytes, or null with the error set.
// Python's allocator knows nothing of the memory this module's libraries
// keep between calls, so when it runs out while memory is kept, all of that
// goes back and the object is asked for once more (zarnel/kept_memory.h).
PyObject* new_bytes(Py_ssize_t size) {
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
  if (bytes == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError) && zarnel::release_kept()) {
    PyErr_Clear();
    bytes = PyBytes_FromStringAndSize(nullptr, size);
  }
  return bytes;
}

}  // namespace

PyObject* bytes_from(const std::vector<uint8_t>& data) {
  PyObject* bytes = new_bytes(static_cast<Py_ssize_t>(data.size()));
  if (bytes == nullptr) return nullptr;
  char* target = PyBytes_AS_STRING(bytes);
  // A file's worth of fresh memory is faulted in as it is first written.
  zarnel::advise_huge_pages(target, data.size());
  if (!data.empty()) std::memcpy(target, data.data(), data.size());
  return bytes;
}

BytesOutput::BytesOutput() : thread_(PyThreadState_Get()) {}

BytesOutput::~BytesOutput() { Py_XDECREF(bytes_); }

tovik::OutputBuffer BytesOutput::callback() {
  return [this](size_t bytes) { return allocate(bytes); };
}

uint8_t* BytesOutput::allocate(size_t bytes) {
  // Called with the lock released by this very thread: its own state takes
  // it back, and saving it again leaves things as the caller had them.
  PyEval_RestoreThread(thread_);
  Py_CLEAR(bytes_);
  // A refusal is followed by a second call only when the writer then gave
  // back memory kept since (by another thread): the refusal is over.
  PyErr_Clear();
  failed_ = false;
  if (bytes <= static_cast<size_t>(PY_SSIZE_T_MAX)) {
    bytes_ = new_bytes(static_cast<Py_ssize_t>(bytes));
  } else {
    PyErr_NoMemory();
  }
  PyEval_SaveThread();
  if (bytes_ == nullptr) {
    failed_ = true;
    return nullptr;
  }
  auto* target = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes_));
  // A file's worth of fresh memory is faulted in as it is first written.
  zarnel::advise_huge_pages(target, bytes);
  return target;
}

PyObject* BytesOutput::take() { return std::exchange(bytes_, nullptr); }

void reserve_in_huge_pages(std::vector<uint8_t>* buffer, size_t bytes) {
  if (buffer->capacity() >= bytes) return;
  try {
    buffer->reserve(bytes);
  } catch (const std::exception&) {
    return;  // only a hint: the writer grows the buffer itself
  }
  zarnel::advise_huge_pages(buffer->data(), buffer->capacity());
}

}  // namespace tovik_native
