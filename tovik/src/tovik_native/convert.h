// Argument conversion shared by the module's functions: byte inputs taken in
// place from the buffer protocol, unsigned integers with explicit range
// checks, and texts, paths and lists of names, each refused by the
// argument's name when it is of another kind. Each converter sets a Python
// exception and returns false on failure; none throws.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/options.h"
#include "tovik/writer.h"

namespace tovik_native {

// A byte input: a one-dimensional, C-contiguous buffer of 1-byte unsigned
// items (read-only accepted), held from conversion until destruction and
// passed to the library where it lies. None converts to an absent input,
// refused later with require() once every argument has been converted.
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
  // True when the bytes lie inside a bytes object, passed itself or through
  // memoryviews of it (sliced, cast or made read-only): the one memory that
  // nothing can change during the call, so the library may hash and use it
  // in place. Any other buffer, read-only or not (a bytearray, any mmap,
  // another exporter, views of them), can be written through another
  // reference, another mapping or another process while the lock is
  // released: a read-only flag binds only the holder of that view. Its
  // bytes must be hashed and used only in copies.
  bool nothing_can_change() const { return nothing_can_change_; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return held_ ? static_cast<size_t>(view_.len) : 0; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool nothing_can_change_ = false;
  const char* name_ = "";
};

// An int, or an object whose __int__ gives one (a float is truncated), as an
// unsigned 32- or 64-bit number. TypeError for an object without __int__;
// OverflowError "can't convert negative value to uint32_t" (or uint64_t) for
// a negative value, "value too large to convert to uint32_t" above 2^32 - 1,
// and the interpreter's own conversion error at 2^64 and above for uint64_t.
bool to_uint32(PyObject* obj, uint32_t* out);
bool to_uint64(PyObject* obj, uint64_t* out);

// The same for the signed 32-bit range: OverflowError "value too large to
// convert to int" on either side of it.
bool to_int32(PyObject* obj, int32_t* out);

// The three kinds of text argument. Each takes the argument's name for its
// messages, and refuses anything else with TypeError "Argument '<name>' has
// incorrect type (expected ..., got <type>)".
//
// A text: a str (or subclass), copied into *out as UTF-8; text that UTF-8
// cannot hold (a lone surrogate) raises UnicodeEncodeError.
bool to_text(PyObject* obj, const char* name, std::string* out);

// A path: a str, or an os.PathLike whose __fspath__() gives a str, encoded as
// the interpreter's own file functions encode a path (the filesystem
// encoding). A bytes path is refused, and so is a path object whose
// __fspath__() gives bytes (the library's messages quote paths as text) or
// anything else but a str: TypeError "Argument '<name>' has incorrect type
// (expected str or os.PathLike, got <type> whose __fspath__() returned
// <type>)". A path holding a NUL byte raises ValueError "embedded null
// byte"; an error raised by __fspath__() propagates unchanged.
bool to_path(PyObject* obj, const char* name, std::string* out);

// A list of names: any iterable of str but a str itself (which would
// otherwise name one column per character), appended to *out as UTF-8 in
// iteration order; a list or tuple is read by index, anything else through
// its iterator. An item that is not a str is refused with TypeError
// "Argument '<name>' item <i> has incorrect type (expected str, got
// <type>)"; an error raised by the iterator propagates.
bool append_names(PyObject* iterable, const char* name, std::vector<std::string>* out);

// The writer's keyword options as Python objects, in the order they are
// converted. The trailing two are given only by TovikWriter.
struct WriteOptionArgs {
  PyObject* read_acceleration;
  PyObject* codec;
  PyObject* zstd_level;
  PyObject* bloom_columns;
  PyObject* bloom_false_positive_rate;
  PyObject* field_ids;
  PyObject* created_at_unix_us;
  PyObject* writer_tag;
  PyObject* block_row_groups = nullptr;  // null: 4
  PyObject* scratch_path = nullptr;      // null or None: empty
};

// Converts the options into *out (fresh, or appended to for the lists). It
// judges only the codec name (ValueError) and the kinds of the arguments
// (writer_tag a text, scratch_path a path, bloom_columns a list of names);
// every range rule is the writer's.
// On failure *out may be partly filled and must not be used.
bool fill_write_options(tovik::WriteOptions* out, const WriteOptionArgs& args);

// A new bytes object holding a copy of `data`, or null with MemoryError.
PyObject* bytes_from(const std::vector<uint8_t>& data);

// A bytes object the writer builds a file in, so that the file is never
// copied once more. Made with the interpreter lock held, it hands the writer
// an output callback that runs while the lock is released: it takes the lock
// back only to create the object of the file's size, and lets it go again
// before the writer fills it. The object is the caller's only through take(),
// after a write that succeeded; one never taken (a write that failed part-way)
// is dropped by the destructor, which also needs the lock.
class BytesOutput {
 public:
  BytesOutput();
  ~BytesOutput();
  BytesOutput(const BytesOutput&) = delete;
  BytesOutput& operator=(const BytesOutput&) = delete;

  // The writer's output callback; valid while this object lives.
  tovik::OutputBuffer callback();
  // True when the callback could not create the object: the Python
  // exception it raised is pending once the lock is back.
  bool failed() const { return failed_; }
  // The filled object (a new reference), or null when none was made.
  PyObject* take();

 private:
  uint8_t* allocate(size_t bytes);

  PyThreadState* thread_;
  PyObject* bytes_ = nullptr;
  bool failed_ = false;
};

// Reserves at least `bytes` in an empty *buffer, in huge pages where the
// system gives them. Only a hint: a failed reservation is ignored.
void reserve_in_huge_pages(std::vector<uint8_t>* buffer, size_t bytes);

}  // namespace tovik_native
