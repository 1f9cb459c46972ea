#include "tovik/src/tovik_native/writer_object.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tovik/file.h"
#include "tovik/src/tovik_native/convert.h"
#include "tovik/src/tovik_native/exceptions.h"
#include "tovik/src/tovik_native/functions.h"
#include "tovik/src/tovik_native/zarnel_api.h"
#include "tovik/writer.h"

namespace tovik_native {
namespace {

struct WriterObject;

// The class's native method table; Python subclasses cannot override it.
struct WriterMethods {
  // into: the bytes object a buffer output's file is built in; null to build
  // it in `buffer` (and for path output).
  int (*finish_once)(WriterObject* self, BytesOutput* into);
};

struct WriterObject {
  PyObject_HEAD const WriterMethods* methods;
  tovik::FileWriter* writer;    // owned; null until the constructor made it
  std::vector<uint8_t> buffer;  // buffer mode: the file, unless finish() built it in a bytes object
  uint64_t file_bytes;          // buffer mode: the finished file's size
  int finished;                 // the completion succeeded; never cleared
  // Buffer mode: the completion built the image but write_to failed to store
  // it, so no caller holds it yet; the next write_to or finish() hands it
  // out instead of refusing a second completion.
  bool undelivered;
  PyObject* path;  // None: buffer mode
  // A native call on this object is running (set and cleared with the
  // interpreter lock held), so a second thread is refused rather than let
  // into a writer that is not synchronised.
  bool busy;
};

extern PyTypeObject WriterType;

// Refuses a second thread while a call on the writer is running.
bool claim(WriterObject* self) {
  if (!self->busy) return true;
  PyErr_SetString(PyExc_RuntimeError, "TovikWriter is already in use by another thread");
  return false;
}

// The instance of a method call, checked: the callable binds to any object
// when taken from the class.
WriterObject* instance(PyObject* obj, const char* method) {
  if (PyObject_TypeCheck(obj, &WriterType)) {
    auto* self = reinterpret_cast<WriterObject*>(obj);
    if (self->writer != nullptr) return self;
    PyErr_SetString(PyExc_RuntimeError, "this TovikWriter was never constructed");
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.200s' object", method,
               WriterType.tp_name, Py_TYPE(obj)->tp_name);
  return nullptr;
}

// Runs `work` on the native writer with the interpreter lock released and
// the object marked busy, then checks the status. An output object that
// failed to be made has its exception pending already.
template <class Work>
int run_on_writer(WriterObject* self, Work work, const BytesOutput* into = nullptr) {
  if (!claim(self)) return -1;
  tovik::Status status;
  self->busy = true;
  const int rc = run_released([&] { status = work(*self->writer); });
  self->busy = false;
  if (rc < 0 || (into != nullptr && into->failed())) return -1;
  return check_status(status);
}

int finish_once(WriterObject* self, BytesOutput* into) {
  if (!claim(self)) return -1;
  if (self->finished) {
    PyObject* message = PyUnicode_InternFromString("this TovikWriter is already finished");
    if (message != nullptr) {
      raise_tovik_error("Malformed", message);
      Py_DECREF(message);
    }
    return -1;
  }
  if (into != nullptr) {
    const tovik::OutputBuffer output = into->callback();
    if (run_on_writer(
            self, [&](tovik::FileWriter& w) { return w.finish(output); }, into) < 0)
      return -1;
  } else {
    if (self->path == Py_None) {
      // The file is a little more than the staged sections: room for it
      // ahead of the writer, in huge pages, saves the writer faulting in the
      // buffer on small ones.
      const uint64_t staged = self->writer->staged_bytes();
      reserve_in_huge_pages(&self->buffer, staged + staged / 4 + (size_t{1} << 20));
    }
    if (run_on_writer(self, [](tovik::FileWriter& w) { return w.finish(); }) < 0) return -1;
    self->file_bytes = self->buffer.size();
  }
  self->finished = 1;
  return 0;
}

const WriterMethods kWriterMethods = {finish_once};

// The completion step, unless an image is already built and still waiting
// for a delivery that failed: then that image is what the caller gets.
int complete_or_take_undelivered(WriterObject* self) {
  if (self->finished && self->undelivered) return claim(self) ? 0 : -1;
  return self->methods->finish_once(self, nullptr);
}

PyObject* add_row_group(PyObject* const* args) {
  WriterObject* self = instance(args[0], "add_row_group");
  if (self == nullptr || !check_morsel_argument(args[1]) || !claim(self)) return nullptr;
  std::shared_ptr<CxxMorsel> batch = batch_of(args[1]);
  if (batch == nullptr) return nullptr;
  if (run_on_writer(self, [&](tovik::FileWriter& w) { return w.add_row_group(*batch); }) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* finish(PyObject* const* args) {
  WriterObject* self = instance(args[0], "finish");
  if (self == nullptr) return nullptr;
  if (self->path == Py_None) {
    if (self->finished && self->undelivered) {
      // A write_to that failed to store the file left the only image here.
      if (complete_or_take_undelivered(self) < 0) return nullptr;
      PyObject* image = bytes_from(self->buffer);
      if (image != nullptr) self->undelivered = false;
      return image;
    }
    // The file is built in the bytes object returned.
    BytesOutput out;
    if (self->methods->finish_once(self, &out) < 0) return nullptr;
    PyObject* file = out.take();
    if (file == nullptr) {
      PyErr_SetString(PyExc_SystemError, "TovikWriter.finish: the writer built no file");
      return nullptr;
    }
    self->file_bytes = static_cast<uint64_t>(PyBytes_GET_SIZE(file));
    return file;
  }
  if (self->methods->finish_once(self, nullptr) < 0) return nullptr;
  // The writer's own count: the path may name another file by now (a
  // relative one after a change of working directory).
  return PyLong_FromUnsignedLongLong(self->writer->file_bytes());
}

PyObject* write_to(PyObject* const* args) {
  WriterObject* self = instance(args[0], "write_to");
  if (self == nullptr) return nullptr;
  std::string native_path;
  if (!to_path(args[1], "path", &native_path)) return nullptr;
  if (self->path != Py_None) {
    PyObject* message = PyUnicode_FromFormat("this TovikWriter streams to %R; finish() completes it", self->path);
    if (message != nullptr) {
      raise_tovik_error("Malformed", message);
      Py_DECREF(message);
    }
    return nullptr;
  }
  if (complete_or_take_undelivered(self) < 0) return nullptr;
  const std::vector<uint8_t>& image = self->buffer;
  // Until the file is in place the image exists only here: a failure keeps
  // it for the next write_to or finish().
  self->undelivered = true;
  if (run_on_writer(self, [&](tovik::FileWriter&) { return tovik::write_file(native_path, image); }) < 0)
    return nullptr;
  self->undelivered = false;
  return PyLong_FromSize_t(image.size());
}

// The constructor's keywords, in the order the options are converted.
enum Keyword {
  kReadAcceleration,
  kCodec,
  kZstdLevel,
  kBloomColumns,
  kBloomFalsePositiveRate,
  kFieldIds,
  kCreatedAt,
  kWriterTag,
  kBlockRowGroups,
  kPath,
  kScratchPath,
  kKeywordCount
};
constexpr const char* kKeywords[kKeywordCount] = {
    "read_acceleration",         "codec",     "zstd_level",         "bloom_columns",
    "bloom_false_positive_rate", "field_ids", "created_at_unix_us", "writer_tag",
    "block_row_groups",          "path",      "scratch_path"};

// The defaults of the constructor's keywords, created at first use and kept.
PyObject* keyword_default(int k) {
  static PyObject* defaults[kKeywordCount] = {};
  if (defaults[k] != nullptr) return defaults[k];
  PyObject* d = nullptr;
  switch (k) {
    case kReadAcceleration: d = Py_NewRef(Py_False); break;
    case kCodec: d = PyUnicode_InternFromString("none"); break;
    case kZstdLevel:
    case kCreatedAt: d = PyLong_FromLong(0); break;
    case kBloomFalsePositiveRate: d = PyFloat_FromDouble(0.05); break;
    case kWriterTag: d = PyUnicode_InternFromString(""); break;
    case kBlockRowGroups: d = PyLong_FromLong(4); break;
    default: d = Py_NewRef(Py_None); break;
  }
  defaults[k] = d;
  return d;
}

// Matches the keywords of a constructor call; borrowed references.
bool bind_keywords(PyObject* args, PyObject* kwds, PyObject* values[kKeywordCount]) {
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "__cinit__", "exactly",
                 Py_ssize_t{0}, "s", given);
    return false;
  }
  for (int k = 0; k < kKeywordCount; ++k) values[k] = nullptr;
  if (kwds != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      int found = -1;
      for (int k = 0; k < kKeywordCount && found < 0; ++k)
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kKeywords[k]) == 0) found = k;
      if (found < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", "__cinit__", key);
        return false;
      }
      values[found] = value;
    }
  }
  for (int k = 0; k < kKeywordCount; ++k) {
    if (values[k] == nullptr) values[k] = keyword_default(k);
    if (values[k] == nullptr) return false;
  }
  return true;
}

// Opens the native writer. Failure leaves the object for deallocation,
// which deletes the writer and with it any file the opening created.
bool construct(WriterObject* self, PyObject* const values[kKeywordCount]) {
  tovik::WriteOptions options;
  WriteOptionArgs option_args{
      values[kReadAcceleration],       values[kCodec],      values[kZstdLevel], values[kBloomColumns],
      values[kBloomFalsePositiveRate], values[kFieldIds],   values[kCreatedAt], values[kWriterTag],
      values[kBlockRowGroups],         values[kScratchPath]};
  if (!fill_write_options(&options, option_args)) return false;
  self->writer = new tovik::FileWriter();
  self->finished = 0;
  Py_SETREF(self->path, Py_NewRef(values[kPath]));
  if (self->path == Py_None) return check_status(self->writer->begin(options, &self->buffer)) == 0;
  std::string path;
  if (!to_path(self->path, "path", &path)) return false;
  return check_status(self->writer->begin(options, path)) == 0;
}

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* values[kKeywordCount];
  if (!bind_keywords(args, kwds, values)) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<WriterObject*>(obj);
  self->methods = &kWriterMethods;
  self->writer = nullptr;
  new (&self->buffer) std::vector<uint8_t>();
  self->file_bytes = 0;
  self->finished = 0;
  self->undelivered = false;
  self->path = Py_NewRef(Py_None);
  self->busy = false;
  bool ok = false;
  try {
    ok = construct(self, values);
  } catch (...) {
    translate_exception(std::current_exception());
  }
  if (ok) return obj;
  Py_DECREF(obj);
  return nullptr;
}

void writer_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  PyObject_GC_UnTrack(obj);
  PyObject* pending = PyErr_GetRaisedException();
  // Deleting an unfinished writer removes its temporary file and closes its
  // scratch file; in a process forked from the one that began it, it only
  // closes this process's descriptors.
  delete self->writer;
  self->writer = nullptr;
  PyErr_SetRaisedException(pending);
  self->buffer.~vector();
  Py_CLEAR(self->path);
  Py_TYPE(obj)->tp_free(obj);
}

int writer_traverse(PyObject* obj, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<WriterObject*>(obj)->path);
  return 0;
}

int writer_clear(PyObject* obj) {
  Py_SETREF(reinterpret_cast<WriterObject*>(obj)->path, Py_NewRef(Py_None));
  return 0;
}

PyObject* get_row_group_count(PyObject* obj, void*) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  if (self->writer == nullptr) return PyLong_FromLong(0);
  if (!claim(self)) return nullptr;
  return PyLong_FromUnsignedLong(self->writer->row_group_count());
}

PyObject* get_nbytes(PyObject* obj, void*) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  if (self->finished && self->path == Py_None) return PyLong_FromUnsignedLongLong(self->file_bytes);
  if (self->writer == nullptr) return PyLong_FromLong(0);
  if (!claim(self)) return nullptr;
  return PyLong_FromUnsignedLongLong(self->writer->staged_bytes());
}

PyObject* refuse_pickling(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

PyGetSetDef kWriterGetSet[] = {
    {"row_group_count", get_row_group_count, nullptr, "The number of row groups accepted so far.", nullptr},
    {"nbytes", get_nbytes, nullptr,
     "Buffer mode once finished: the file's exact size. Otherwise the section bytes staged so far, which\n"
     "the finished file exceeds by its head, directories, alignment, footer and tail.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kWriterMethodDefs[] = {
    {"__reduce__", refuse_pickling, METH_NOARGS, nullptr},
    {"__setstate__", refuse_pickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr Param kSelfAndMorsel[] = {{"self"}, {"morsel"}};
constexpr Param kSelf[] = {{"self"}};
constexpr Param kSelfAndPath[] = {{"self"}, {"path"}};

// The first line is the constructor's signature in the form the interpreter
// turns into __text_signature__ (and strips from __doc__), which is what
// inspect.signature reads for a native class.
constexpr char kWriterDoc[] =
    "TovikWriter(*, read_acceleration=False, codec='none', zstd_level=0, bloom_columns=None,"
    " bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0, writer_tag='', block_row_groups=4,"
    " path=None, scratch_path=None)\n--\n\n"
    "Build one file of one or more row groups, a row group at a time.\n\n"
    "Buffer mode (path=None): finish() returns the file as bytes, or write_to(path)\n"
    "stores it through a temporary file that a rename moves into place.\n"
    "Path mode (path and scratch_path, each a str or os.PathLike): sections are\n"
    "staged in the scratch file, so memory stays at one row group's worth whatever\n"
    "the file's size; finish() completes the file at path and returns its size. The\n"
    "folder of path is fixed here, whatever os.chdir does later.\n\n"
    "A second write of one path while one is under way (a path-mode writer of it, a\n"
    "write_to) raises TovikError and changes nothing. A path-mode writer that failed\n"
    "lets its path go at once. The files of a path-mode writer are its process's: in\n"
    "a child made by os.fork its calls raise TovikError, and dropping it there\n"
    "removes nothing.\n\n"
    "The options are write_morsel()'s, plus block_row_groups (row groups per block).\n"
    "Every row group must share one schema.";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject WriterType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tovik.tovik_native.TovikWriter",  // tp_name
    sizeof(WriterObject),                                                // tp_basicsize
};
#pragma GCC diagnostic pop

}  // namespace

const FunctionSpec kAddRowGroupSpec = {"add_row_group",
                                       "TovikWriter.add_row_group",
                                       "Encode and stage one Morsel as the next row group.\n\n"
                                       "    Every row group of a file shares the first one's schema; a divergent one\n"
                                       "    is refused. A morsel refused once staging had begun fails the writer,\n"
                                       "    which can then only be dropped.\n    ",
                                       kSelfAndMorsel,
                                       2,
                                       add_row_group,
                                       true};
const FunctionSpec kFinishSpec = {"finish",
                                  "TovikWriter.finish",
                                  "Complete the file \u2014 once per writer.\n\n"
                                  "    Buffer mode: return the whole file as bytes. Path mode: rename the file\n"
                                  "    into place at `path` and return its size. A writer holding no row group\n"
                                  "    is refused and stays usable.\n    ",
                                  kSelf,
                                  1,
                                  finish,
                                  true};
const FunctionSpec kWriteToSpec = {"write_to",
                                   "TovikWriter.write_to",
                                   "Complete the file and store it at `path` (buffer mode only); return its\n"
                                   "    size. No copy of the file is made.\n\n"
                                   "    The bytes go to `path` + \".tovik-partial\", renamed over `path` once\n"
                                   "    whole, so a reader never sees half a file. A path naming a directory,\n"
                                   "    device, FIFO or socket is refused, and so is a path that another write\n"
                                   "    is under way on. If storing fails, the built file is kept: the next\n"
                                   "    write_to() or finish() delivers it.\n    ",
                                   kSelfAndPath,
                                   2,
                                   write_to,
                                   true};

int add_writer_type(PyObject* module) {
  if (!(WriterType.tp_flags & Py_TPFLAGS_READY)) {
    WriterType.tp_dealloc = writer_dealloc;
    WriterType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    WriterType.tp_traverse = writer_traverse;
    WriterType.tp_clear = writer_clear;
    WriterType.tp_methods = kWriterMethodDefs;
    WriterType.tp_getset = kWriterGetSet;
    WriterType.tp_new = writer_new;
    WriterType.tp_doc = kWriterDoc;
    if (PyType_Ready(&WriterType) < 0) return -1;
  }
  return PyModule_AddObjectRef(module, "TovikWriter", reinterpret_cast<PyObject*>(&WriterType));
}

}  // namespace tovik_native
