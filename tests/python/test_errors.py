"""TovikError, the status check, the translation of C++ exceptions and the
argument binding of the module's callables. The status check, the
translation and a sample callable are reached through _tovik_native_probe,
a test module built from the same code, with its own TovikError and
_CODE_NAMES."""
import array
import concurrent.futures
import copy
import inspect
import multiprocessing
import pickle
import traceback
import unittest

import _tovik_native_probe as probe
import tovik.tovik_native as native


class TovikErrorClass(unittest.TestCase):
    def test_class_attributes(self):
        cls = native.TovikError
        self.assertEqual(cls.__bases__, (Exception,))
        self.assertEqual(cls.__module__, "tovik.tovik_native")
        self.assertEqual(cls.__qualname__, "TovikError")
        self.assertEqual(cls.__doc__, "A tovik read or write failed. `code` is the Status code name.")
        self.assertEqual(cls.__init__.__qualname__, "TovikError.__init__")

    def test_construction(self):
        # (args, kwargs, code, text)
        cases = [
            (("Malformed", "x"), {}, "Malformed", "Malformed: x"),
            ((7, "x"), {}, 7, "7: x"),
            ((), {"code": "Truncated", "message": "empty buffer"}, "Truncated", "Truncated: empty buffer"),
            (("Malformed",), {"message": ""}, "Malformed", "Malformed: "),
            ((2.5, b"m"), {}, 2.5, "2.5: b'm'"),
        ]
        for args, kwargs, code, text in cases:
            with self.subTest(args=args, kwargs=kwargs):
                e = native.TovikError(*args, **kwargs)
                self.assertIsInstance(e, Exception)
                self.assertEqual(e.code, code)
                self.assertIs(type(e.code), type(code))
                self.assertEqual(str(e), text)
                self.assertEqual(e.args, (text,))

    def test_wrong_arguments(self):
        cases = [
            ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
            (("x",), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
            (("x", "y", "z"), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
            (("x", "y"), {"code": 1}, "__init__() got multiple values for keyword argument 'code'"),
            (("x", "y"), {"other": 1}, "__init__() got an unexpected keyword argument 'other'"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    native.TovikError(*args, **kwargs)
                self.assertEqual(str(cm.exception), message)

    def test_subclass_uses_the_same_init(self):
        class Sub(native.TovikError):
            pass
        e = Sub("Malformed", "m")
        self.assertEqual((e.code, str(e)), ("Malformed", "Malformed: m"))


# Bytes every read refuses with a status from the library.
NOT_A_FILE = b"some text, not a file" * 8

# How long a process pool may take to hand back one error: a pool that
# cannot rebuild the error never answers, and the wait fails instead.
POOL_SECONDS = 60


def read_not_a_file(_):
    """A worker that raises the library's own TovikError."""
    return native.read_metadata(NOT_A_FILE)


class FieldedError(native.TovikError):
    """A subclass that keeps a field of its own."""

    def __init__(self, code, message, path=None):
        super().__init__(code, message)
        self.path = path


def error_of(call):
    try:
        call()
    except native.TovikError as e:
        return e
    raise AssertionError("no TovikError")


def changed(error, **attributes):
    for name, value in attributes.items():
        setattr(error, name, value)
    return error


def noted(error, note):
    error.add_note(note)
    return error


class Pickling(unittest.TestCase):
    """A TovikError pickles and copies as itself: type, text, args and every
    attribute, so that it crosses a process pool."""

    def assertSameError(self, back, e):
        self.assertIs(type(back), type(e))
        self.assertEqual(str(back), str(e))
        self.assertEqual(back.args, e.args)
        self.assertEqual(back.code, e.code)
        self.assertIs(type(back.code), type(e.code))
        self.assertEqual(vars(back), vars(e))

    def test_round_trips(self):
        TE = native.TovikError
        cases = [
            ("a status of the library", lambda: error_of(lambda: native.read_metadata(NOT_A_FILE))),
            ("an error the module raises itself", lambda: error_of(lambda: native.read_metadata(b""))),
            ("code and message", lambda: TE("Malformed", "x")),
            ("an int code", lambda: TE(7, "x")),
            ("a float code, a bytes message", lambda: TE(2.5, b"m")),
            ("an empty message", lambda: TE("Malformed", "")),
            ("a message holding the separator", lambda: TE("Malformed", "a: b: c")),
            ("a code holding the separator", lambda: TE("a: b", "c")),
            ("a subclass with a field", lambda: FieldedError("Malformed", "m", path="/x")),
            ("a note and an attribute", lambda: changed(noted(TE("Truncated", "t"), "while reading"), extra=[1])),
            ("args replaced", lambda: changed(TE("Malformed", "x"), args=("other", 2))),
            ("code replaced", lambda: changed(TE("Malformed", "x"), code="Truncated")),
        ]
        copies = [("copy", copy.copy), ("deepcopy", copy.deepcopy)]
        copies += [("pickle %d" % p, lambda e, p=p: pickle.loads(pickle.dumps(e, p)))
                   for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        for label, make in cases:
            for how, copy_of in copies:
                with self.subTest(label, how=how):
                    e = make()
                    self.assertSameError(copy_of(e), e)

    def test_the_library_error_keeps_its_code_and_message(self):
        back = pickle.loads(pickle.dumps(error_of(lambda: native.read_metadata(NOT_A_FILE))))
        self.assertEqual(back.code, "NotTovik")
        self.assertEqual(str(back), "NotTovik: not a .tovik file (head magic mismatch)")

    def test_reduce_names_the_class_code_and_message(self):
        e = native.TovikError("Malformed", "x: y")
        self.assertEqual(e.__reduce__(), (native.TovikError, ("Malformed", "x: y"), {"code": "Malformed"}))


class AcrossProcesses(unittest.TestCase):
    """A worker that raises TovikError hands it back to the caller, whatever
    the pool and however it starts its processes."""

    def check(self, error, expected):
        self.assertIs(type(error), native.TovikError)
        self.assertEqual((error.code, str(error), error.args), (expected.code, str(expected), expected.args))

    def test_pools(self):
        expected = error_of(lambda: read_not_a_file(0))
        for method in multiprocessing.get_all_start_methods():
            context = multiprocessing.get_context(method)
            with self.subTest("multiprocessing.Pool", start=method):
                pool = context.Pool(2)
                try:
                    pending = pool.map_async(read_not_a_file, range(4))
                    with self.assertRaises(native.TovikError) as cm:
                        pending.get(timeout=POOL_SECONDS)
                finally:
                    pool.terminate()
                    pool.join()
                self.check(cm.exception, expected)
            with self.subTest("ProcessPoolExecutor", start=method):
                with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
                    future = pool.submit(read_not_a_file, 0)
                    with self.assertRaises(native.TovikError) as cm:
                        future.result(timeout=POOL_SECONDS)
                self.check(cm.exception, expected)


class StatusCheck(unittest.TestCase):
    def test_statuses(self):
        # (code, message bytes, code attribute, text)
        cases = [
            (7, b"FileWriter::finish called twice", "Malformed", "Malformed: FileWriter::finish called twice"),
            (1, b"not a tovik file", "NotTovik", "NotTovik: not a tovik file"),
            (11, b"m", "OutOfMemory", "OutOfMemory: m"),
            (7, b"", "Malformed", "Malformed: "),
            (12, b"x", "12", "12: x"),
            (-3, b"x", "-3", "-3: x"),
            (7, b"column 'a\xffb'", "Malformed", "Malformed: column 'a\ufffdb'"),
            (2, "é".encode(), "Truncated", "Truncated: é"),
        ]
        for code, message, name, text in cases:
            with self.subTest(code=code, message=message):
                with self.assertRaises(probe.TovikError) as cm:
                    probe.check(code, message)
                self.assertEqual(cm.exception.code, name)
                self.assertEqual(str(cm.exception), text)

    def test_success_raises_nothing(self):
        self.assertIsNone(probe.check(0, b"ignored \xff"))

    def test_names_are_looked_up_at_failure(self):
        class Other(Exception):
            def __init__(self, code, message):
                super().__init__(code, message)

        saved = probe.TovikError, probe._CODE_NAMES
        try:
            probe.TovikError = Other
            probe._CODE_NAMES = {7: "Seven"}
            with self.assertRaises(Other) as cm:
                probe.check(7, b"m")
            self.assertEqual(cm.exception.args, ("Seven", "m"))
            with self.assertRaises(Other) as cm:
                probe.check(1, b"m")
            self.assertEqual(cm.exception.args, ("1", "m"))
            del probe.TovikError
            with self.assertRaises(NameError) as cm:
                probe.check(7, b"m")
            self.assertEqual(str(cm.exception), "name 'TovikError' is not defined")
            probe.TovikError = Other
            del probe._CODE_NAMES
            with self.assertRaises(NameError) as cm:
                probe.check(7, b"m")
            self.assertEqual(str(cm.exception), "name '_CODE_NAMES' is not defined")
        finally:
            probe.TovikError, probe._CODE_NAMES = saved


class ExceptionTranslation(unittest.TestCase):
    TABLE = [
        ("bad_alloc", MemoryError, "std::bad_alloc"),
        ("bad_cast", TypeError, "std::bad_cast"),
        ("bad_typeid", TypeError, "std::bad_typeid"),
        ("domain_error", ValueError, "w"),
        ("invalid_argument", ValueError, "w"),
        ("ios_base_failure", OSError, None),
        ("out_of_range", IndexError, "w"),
        ("overflow_error", OverflowError, "w"),
        ("range_error", ArithmeticError, "w"),
        ("underflow_error", ArithmeticError, "w"),
        ("length_error", RuntimeError, "w"),
        ("runtime_error", RuntimeError, "w"),
        ("not a std::exception", RuntimeError, "Unknown exception"),
    ]

    def check(self, call, kind, exc, message):
        with self.assertRaises(Exception) as cm:
            call(kind, "w")
        self.assertIs(type(cm.exception), exc)
        if message is not None:
            self.assertEqual(str(cm.exception), message)
        else:
            self.assertTrue(str(cm.exception).startswith("w"))

    def test_across_a_lock_release(self):
        for kind, exc, message in self.TABLE:
            with self.subTest(kind):
                self.check(probe.throw_released, kind, exc, message)

    def test_at_the_call_boundary(self):
        for kind, exc, message in self.TABLE:
            with self.subTest(kind):
                self.check(probe.throw_direct, kind, exc, message)

    def test_a_pending_python_exception_stands(self):
        with self.assertRaises(KeyError):
            probe.throw_released("overflow_error", "w", True)


class CallableBinding(unittest.TestCase):
    def test_binding(self):
        self.assertEqual(probe.bind(1), (1, None, False, "none", 0, 0.05))
        self.assertEqual(probe.bind(a=1, b=2, level=3), (1, 2, False, "none", 3, 0.05))
        self.assertEqual(probe.bind(1, 2, flag=True, codec="zstd", rate=0.5), (1, 2, True, "zstd", 0, 0.5))

    def test_binding_errors(self):
        cases = [
            ((), {}, "bind() takes at least 1 positional argument (0 given)"),
            ((1, 2, 3), {}, "bind() takes at most 2 positional arguments (3 given)"),
            ((1,), {"nope": 1}, "bind() got an unexpected keyword argument 'nope'"),
            ((1,), {"a": 1}, "bind() got multiple values for keyword argument 'a'"),
            ((), {"b": 1}, "bind() takes at least 1 positional argument (0 given)"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    probe.bind(*args, **kwargs)
                self.assertEqual(str(cm.exception), message)

    def test_introspection(self):
        self.assertEqual(str(inspect.signature(probe.bind)),
                         "(a, b=None, *, flag=False, codec='none', level=0, rate=0.05)")
        self.assertEqual(probe.bind.__defaults__, (None,))
        self.assertEqual(probe.bind.__kwdefaults__, {"flag": False, "codec": "none", "level": 0, "rate": 0.05})
        self.assertEqual(probe.bind.__doc__, "Binds its arguments.")
        self.assertIsNone(probe.check.__defaults__)
        self.assertIsNone(probe.check.__kwdefaults__)

    def test_binds_as_a_method(self):
        class Holder:
            method = probe.bind
        h = Holder()
        self.assertEqual(h.method(5), (h, 5, False, "none", 0, 0.05))
        self.assertEqual(str(inspect.signature(h.method)), "(b=None, *, flag=False, codec='none', level=0, rate=0.05)")
        self.assertIs(Holder.method, probe.bind)

    def test_traceback_entry_names_the_function(self):
        try:
            probe.throw_direct("runtime_error", "w")
        except RuntimeError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
        self.assertEqual(names[-1], "tovik.tovik_native.throw_direct")


class ArgumentConversion(unittest.TestCase):
    """The converters the module's functions use: buffers, then integers,
    then the None check of a byte input."""

    def test_accepted(self):
        cases = [
            ((b"ab", 3, 2**64 - 1), (b"ab", 3, 2**64 - 1)),
            ((bytearray(b"x"), 2.9, 7.5), (b"x", 2, 7)),
            ((memoryview(b"abc")[1:], True, 2**32 - 1), (b"bc", 1, 2**32 - 1)),
            ((array.array("B", [1, 2]), 2**32 - 1), (b"\x01\x02", 2**32 - 1, 0)),
            ((b"",), (b"", 0, 0)),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(probe.convert(*args), expected)

    def test_refused(self):
        cases = [
            ((memoryview(b"abcd").cast("B", (2, 2)),), ValueError, "wrong number of dimensions (expected 1, got 2)"),
            ((array.array("I", [1]),), ValueError, "dtype mismatch"),
            ((memoryview(b"ab").cast("b"),), ValueError, "dtype mismatch"),
            ((memoryview(b"abcd")[::2],), BufferError, "not C-contiguous"),
            (("text",), TypeError, ""),
            ((None,), TypeError, "Argument 'data' must not be None"),
            ((None, -1), OverflowError, "can't convert negative value to uint32_t"),
            ((b"", 2**32), OverflowError, "value too large to convert to uint32_t"),
            ((b"", 0, 2**64), OverflowError, "int too big to convert"),  # the interpreter's own text
            ((b"", 0, -1), OverflowError, "can't convert negative value to uint64_t"),
            ((b"", "3"), TypeError, "an integer is required"),
            ((b"", None), TypeError, "an integer is required"),
        ]
        for args, exc, fragment in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    probe.convert(*args)
                self.assertIn(fragment, str(cm.exception))

    def test_the_buffer_is_released(self):
        data = bytearray(b"abc")
        probe.convert(data)
        data.extend(b"d")  # a held export would refuse the resize
        with self.assertRaises(OverflowError):
            probe.convert(data, -1)
        data.extend(b"e")


if __name__ == "__main__":
    unittest.main()
