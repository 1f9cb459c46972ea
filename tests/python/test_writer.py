"""TovikWriter: buffer and path mode, its lifecycle, garbage collection and
pickling, use from two threads, and threads writing and reading at once."""
import copy
import gc
import os
import pathlib
import pickle
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tovik.tovik_native as native
from tovik.tovik_native import TovikError, TovikWriter
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_read_write import CODECS, every_column, same, sample_morsel


class FsPath:
    """A path object of the caller's own: __fspath__ gives what it holds
    (or raises it)."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class NoPath:
    """A class that marks its objects as no path, as os.fspath reads it."""
    __fspath__ = None


class Text(str):
    pass


# What a path argument that is not a str or os.PathLike of str is told:
# (argument, type given), and (argument, path type, __fspath__ result type).
NOT_A_PATH = "Argument '%s' has incorrect type (expected str or os.PathLike, got %s)"
PATH_NOT_STR = ("Argument '%s' has incorrect type (expected str or os.PathLike, got %s whose __fspath__() "
                 "returned %s)")


def batch(start, rows=50):
    return Morsel(["id", "s"], [
        Vector.from_pylist("INT64", list(range(start, start + rows))),
        Vector.from_pylist("VARCHAR", ["v%d" % (i % 7) for i in range(start, start + rows)]),
    ])


class TempDir(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def file(self, name):
        return os.path.join(self.dir, name)

    def entries(self):
        return sorted(os.listdir(self.dir))


class RoundTrip(TempDir):
    def check_file(self, data, batches):
        self.assertEqual(len(native.read_metadata(data)["row_groups"]), len(batches))
        for i, b in enumerate(batches):
            self.assertTrue(same(native.read_morsel(data, i), b))

    def test_every_type_and_codec_in_every_mode(self):
        columns = list(every_column())
        for codec, level in CODECS:
            for accel in (False, True):
                with self.subTest(codec=codec, read_acceleration=accel):
                    batches = [Morsel(["c"], [col]) for _, col in columns]
                    # Row groups of one file share a schema: one file per column.
                    for i, b in enumerate(batches):
                        opts = dict(codec=codec, zstd_level=level, read_acceleration=accel)
                        w = TovikWriter(**opts)
                        w.add_row_group(b)
                        self.check_file(w.finish(), [b])
                        w = TovikWriter(**opts)
                        w.add_row_group(b)
                        n = w.write_to(self.file("out"))
                        with open(self.file("out"), "rb") as f:
                            data = f.read()
                        self.assertEqual(n, len(data))
                        self.check_file(data, [b])
                        w = TovikWriter(path=self.file("p"), scratch_path=self.file("scratch"), **opts)
                        w.add_row_group(b)
                        w.add_row_group(b)
                        n = w.finish()
                        with open(self.file("p"), "rb") as f:
                            data = f.read()
                        self.assertEqual(n, len(data))
                        self.check_file(data, [b, b])
                        self.assertEqual(self.entries(), ["out", "p"])

    def test_every_path_form_in_every_route(self):
        # A path is a str (or a subclass) or an os.PathLike giving one, as the
        # interpreter's own file functions take it, undecodable bytes of a
        # name (os.fsdecode's surrogates) included.
        forms = [
            ("str", lambda p: p),
            ("str subclass", Text),
            ("pathlib.Path", pathlib.Path),
            ("os.PathLike", FsPath),
            ("os.PathLike of a str subclass", lambda p: FsPath(Text(p))),
        ]
        for name in ("out", os.fsdecode(b"caf\xe9")):
            for label, form in forms:
                with self.subTest(label, name=name):
                    out, scratch = self.file(name), self.file("scratch")
                    w = TovikWriter()
                    w.add_row_group(batch(0))
                    n = w.write_to(form(out))
                    with open(out, "rb") as f:
                        data = f.read()
                    self.assertEqual(n, len(data))
                    self.check_file(data, [batch(0)])
                    os.remove(out)
                    w = TovikWriter(path=form(out), scratch_path=form(scratch), bloom_columns=[Text("s")],
                                    read_acceleration=True)
                    w.add_row_group(batch(0))
                    w.add_row_group(batch(50))
                    n = w.finish()
                    with open(out, "rb") as f:
                        data = f.read()
                    self.assertEqual(n, len(data))
                    self.check_file(data, [batch(0), batch(50)])
                    columns = native.read_row_group_metadata(data, 1)["columns"]
                    self.assertEqual([c["has_bloom"] for c in columns], [False, True])
                    self.assertEqual(os.listdir(os.fsencode(self.dir)), [os.fsencode(out).rsplit(b"/", 1)[1]])
                    os.remove(out)

    def test_many_row_groups_and_blocks(self):
        batches = [batch(i * 50) for i in range(7)]
        w = TovikWriter(block_row_groups=2, read_acceleration=True, codec="zstd", zstd_level=1)
        for i, b in enumerate(batches):
            w.add_row_group(morsel=b)
            self.assertEqual(w.row_group_count, i + 1)
        staged = w.nbytes
        data = w.finish()
        self.assertLess(staged, len(data))
        self.assertEqual(w.nbytes, len(data))
        self.check_file(data, batches)
        self.assertEqual(native.read_metadata(data)["block_row_groups"], 2)

    def test_a_file_of_many_megabytes(self):
        # Large outputs go through buffers reserved and copied apart from
        # small ones: the bytes must still be the file write_to writes.
        b = Morsel(["id"], [Vector.from_pylist("INT64", range(2_200_000))])
        w = TovikWriter()
        w.add_row_group(b)
        data = w.finish()
        self.assertGreater(len(data), 16 << 20)
        self.assertEqual(w.nbytes, len(data))
        w = TovikWriter()
        w.add_row_group(b)
        self.assertEqual(w.write_to(self.file("out")), len(data))
        with open(self.file("out"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.check_file(data, [b])
        self.check_file(native.write_morsel(b), [b])


class Lifecycle(TempDir):
    def test_buffer_mode(self):
        w = TovikWriter()
        self.assertEqual((w.row_group_count, w.nbytes), (0, 0))
        e = self.assertRaisesRegex(TovikError, "^Malformed: ", w.finish)
        w.add_row_group(batch(0))  # a writer refused for holding no row group stays usable
        data = w.finish()
        self.assertTrue(same(native.read_morsel(data, 0), batch(0)))
        for call in (w.finish, lambda: w.write_to(self.file("x"))):
            with self.assertRaises(TovikError) as cm:
                call()
            self.assertEqual((cm.exception.code, str(cm.exception)),
                             ("Malformed", "Malformed: this TovikWriter is already finished"))
        with self.assertRaises(TovikError) as cm:
            w.add_row_group(batch(0))
        self.assertEqual(cm.exception.code, "Malformed")
        self.assertEqual(w.row_group_count, 1)
        self.assertEqual(self.entries(), [])

    def test_write_to_then_nothing_more(self):
        w = TovikWriter()
        w.add_row_group(batch(0))
        n = w.write_to(self.file("f"))
        self.assertEqual((n, w.nbytes, os.path.getsize(self.file("f"))), (n, n, n))
        with self.assertRaisesRegex(TovikError, "already finished"):
            w.write_to(self.file("g"))
        self.assertEqual(self.entries(), ["f"])

    def test_a_failed_write_to_keeps_the_file_for_one_delivery(self):
        b = batch(0)
        expected = TovikWriter()
        expected.add_row_group(b)
        expected = expected.finish()
        with open(self.file("plain"), "wb") as f:
            f.write(b"a regular file")
        os.mkdir(self.file("dir"))
        missing, under_file = self.file("missing/f"), self.file("plain/f")
        cases = [
            (missing, "cannot create '%s.tovik-partial': No such file or directory" % missing),
            (under_file, "cannot create '%s.tovik-partial': Not a directory" % under_file),
            (self.file("dir"), "cannot write to '%s': not a regular file (a directory)" % self.file("dir")),
            ("", "cannot write to an empty path"),
        ]
        for bad, message in cases:
            for deliver in ("write_to", "finish", "write_to after two failures"):
                with self.subTest(bad=bad, deliver=deliver):
                    w = TovikWriter()
                    w.add_row_group(b)
                    for _ in range(2 if deliver.endswith("failures") else 1):
                        with self.assertRaises(TovikError) as cm:
                            w.write_to(bad)
                        self.assertEqual((cm.exception.code, str(cm.exception)),
                                         ("Malformed", "Malformed: " + message))
                        self.assertEqual(w.nbytes, len(expected))
                    self.assertEqual(self.entries(), ["dir", "plain"])
                    if deliver == "finish":
                        self.assertEqual(w.finish(), expected)
                    else:
                        self.assertEqual(w.write_to(self.file("good")), len(expected))
                        with open(self.file("good"), "rb") as f:
                            self.assertEqual(f.read(), expected)
                        os.unlink(self.file("good"))
                    # Delivered once; the writer is finished as before.
                    for again in (w.finish, lambda: w.write_to(self.file("good"))):
                        with self.assertRaisesRegex(TovikError, "^Malformed: this TovikWriter is already finished$"):
                            again()
                    self.assertEqual(self.entries(), ["dir", "plain"])

    def test_a_file_too_large_for_the_process_is_kept_for_a_retry(self):
        # A file size limit makes the write itself fail (EFBIG) in a child
        # process; the retry without it stores the same image.
        script = """if 1:
            import resource, signal, sys
            from tovik.tovik_native import TovikError, TovikWriter
            sys.path.insert(0, %r)
            from test_writer import batch
            w = TovikWriter()
            w.add_row_group(batch(0))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            try:
                w.write_to(sys.argv[1])
            except TovikError as e:
                print(e)
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            print(w.write_to(sys.argv[1]))
        """ % os.path.dirname(os.path.abspath(__file__))
        out = subprocess.run([sys.executable, "-c", script, self.file("f")], capture_output=True, text=True,
                             check=True).stdout.splitlines()
        expected = TovikWriter()
        expected.add_row_group(batch(0))
        expected = expected.finish()
        self.assertEqual(out, ["Malformed: short write to '%s.tovik-partial': File too large" % self.file("f"),
                               str(len(expected))])
        with open(self.file("f"), "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(self.entries(), ["f"])

    def test_destinations_that_are_not_files_are_refused(self):
        os.mkdir(self.file("a_directory"))
        os.mkfifo(self.file("a_fifo"))
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(self.file("a_socket"))
        kinds = {"a_directory": "a directory", "a_fifo": "a FIFO", "a_socket": "a socket"}
        try:
            os.mknod(self.file("a_device"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
            kinds["a_device"] = "a character device"
        except PermissionError:
            pass  # a device node needs privilege
        before = self.entries()
        modes = {name: os.lstat(self.file(name)).st_mode for name in before}
        scratch = self.file("scratch")
        targets = [("", "cannot write to an empty path")] + [
            (self.file(name), "cannot write to '%s': not a regular file (%s)" % (self.file(name), kind))
            for name, kind in kinds.items()]
        for path, message in targets:
            with self.subTest(path=path):
                w = TovikWriter()
                w.add_row_group(batch(0))
                for call in (lambda: TovikWriter(path=path, scratch_path=scratch), lambda: w.write_to(path)):
                    with self.assertRaises(TovikError) as cm:
                        call()
                    gc.collect()
                    self.assertEqual((cm.exception.code, str(cm.exception)), ("Malformed", "Malformed: " + message))
                    self.assertEqual(self.entries(), before)
                    self.assertEqual({name: os.lstat(self.file(name)).st_mode for name in before}, modes)
                self.assertFalse(os.path.exists(".tovik-partial"))
        # A symbolic link at the path is replaced, never followed.
        os.symlink(self.file("a_directory"), self.file("link"))
        w = TovikWriter(path=self.file("link"), scratch_path=scratch)
        w.add_row_group(batch(0))
        n = w.finish()
        self.assertTrue(stat.S_ISREG(os.lstat(self.file("link")).st_mode))
        self.assertEqual(os.path.getsize(self.file("link")), n)
        self.assertEqual(os.listdir(self.file("a_directory")), [])

    def test_path_mode(self):
        path, scratch = self.file("out"), self.file("scratch")
        w = TovikWriter(path=path, scratch_path=scratch)
        w.add_row_group(batch(0))
        with self.assertRaises(TovikError) as cm:
            w.write_to(self.file("other"))
        self.assertEqual(str(cm.exception), "Malformed: this TovikWriter streams to %r; finish() completes it" % path)
        self.assertEqual(self.entries(), ["out.tovik-partial"])  # the scratch file has no name
        staged = w.nbytes
        n = w.finish()
        self.assertEqual(n, os.path.getsize(path))
        self.assertEqual(w.nbytes, staged)
        self.assertEqual(self.entries(), ["out"])
        with self.assertRaisesRegex(TovikError, "already finished"):
            w.finish()

    def test_dropping_an_unfinished_writer(self):
        path = self.file("out")
        with open(path, "wb") as f:
            f.write(b"earlier file")
        w = TovikWriter(path=path, scratch_path=self.file("scratch"))
        w.add_row_group(batch(0))
        del w
        gc.collect()
        self.assertEqual(self.entries(), ["out"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"earlier file")
        w = TovikWriter()
        w.add_row_group(batch(0))
        del w

    def test_construction_refusals_leave_no_file(self):
        path, scratch = self.file("out"), self.file("scratch")
        with open(self.file("taken"), "wb") as f:
            f.write(b"x")
        TE = TovikError
        cases = [
            (lambda: TovikWriter(path=path), TE,
             "Malformed: writing to a path stages sections in a scratch file, and scratch_path names none \u2014 "
             "say where the writer may stage"),
            (lambda: TovikWriter(path=path, scratch_path=""), TE, None),
            (lambda: TovikWriter(scratch_path=scratch), TE,
             "Malformed: scratch_path is set but the output is a buffer \u2014 buffer output stages in memory; a "
             "scratch file is for path output"),
            (lambda: TovikWriter(path=path, scratch_path=path), TE,
             "Malformed: scratch_path and the output path are both '%s'" % path),
            (lambda: TovikWriter(block_row_groups=0), TE,
             "Malformed: block_row_groups is 0 \u2014 a block holds at least one row group"),
            (lambda: TovikWriter(block_row_groups=-1), OverflowError, "can't convert negative value to uint32_t"),
            (lambda: TovikWriter(codec="zstd"), TE, None),
            (lambda: TovikWriter(1), TypeError, "__cinit__() takes exactly 0 positional arguments (1 given)"),
            (lambda: TovikWriter(paths=path), TypeError, "__cinit__() got an unexpected keyword argument 'paths'"),
            # the kind of each path and text argument, before anything is created
            (lambda: TovikWriter(path=b"x", scratch_path=scratch), TypeError, NOT_A_PATH % ("path", "bytes")),
            (lambda: TovikWriter(path=5, scratch_path=scratch), TypeError, NOT_A_PATH % ("path", "int")),
            (lambda: TovikWriter(path=FsPath(b"x"), scratch_path=scratch), TypeError,
             PATH_NOT_STR % ("path", "FsPath", "bytes")),
            (lambda: TovikWriter(path=FsPath(5), scratch_path=scratch), TypeError,
             PATH_NOT_STR % ("path", "FsPath", "int")),
            (lambda: TovikWriter(path=FsPath(TypeError("no path")), scratch_path=scratch), TypeError, "no path"),
            (lambda: TovikWriter(path=pathlib.Path(path), scratch_path=b"s"), TypeError,
             NOT_A_PATH % ("scratch_path", "bytes")),
            (lambda: TovikWriter(path=path, scratch_path=7), TypeError, NOT_A_PATH % ("scratch_path", "int")),
            (lambda: TovikWriter(path=path, scratch_path=FsPath(b"s")), TypeError,
             PATH_NOT_STR % ("scratch_path", "FsPath", "bytes")),
            (lambda: TovikWriter(path=path, scratch_path=FsPath(None)), TypeError,
             PATH_NOT_STR % ("scratch_path", "FsPath", "NoneType")),
            (lambda: TovikWriter(path=path, scratch_path=NoPath()), TypeError, NOT_A_PATH % ("scratch_path", "NoPath")),
            (lambda: TovikWriter(path=path, scratch_path=FsPath(TypeError("no path"))), TypeError, "no path"),
            (lambda: TovikWriter(path=path, scratch_path=FsPath(ValueError("no path"))), ValueError, "no path"),
            (lambda: TovikWriter(path=path, scratch_path=scratch, writer_tag=5), TypeError,
             "Argument 'writer_tag' has incorrect type (expected str, got int)"),
            (lambda: TovikWriter(path=path, scratch_path=scratch, writer_tag=b"t"), TypeError,
             "Argument 'writer_tag' has incorrect type (expected str, got bytes)"),
            (lambda: TovikWriter(path=path, scratch_path=scratch, bloom_columns="id"), TypeError,
             "Argument 'bloom_columns' has incorrect type (expected a list or other iterable of str, got str)"),
            (lambda: TovikWriter(path=path, scratch_path=scratch, bloom_columns=[1]), TypeError,
             "Argument 'bloom_columns' item 0 has incorrect type (expected str, got int)"),
            (lambda: TovikWriter(path=pathlib.Path(path), scratch_path=pathlib.Path(path)), TE,
             "Malformed: scratch_path and the output path are both '%s'" % path),
            (lambda: TovikWriter(path=FsPath(path + "\0x"), scratch_path=scratch), ValueError, "embedded null byte"),
            (lambda: TovikWriter(path=path + "\0x", scratch_path=scratch), ValueError, "embedded null byte"),
            (lambda: TovikWriter(path=path, scratch_path=scratch + "\0"), ValueError, "embedded null byte"),
            (lambda: TovikWriter(path=self.file("missing/out"), scratch_path=scratch), TE,
             "Malformed: cannot create '%s': No such file or directory" % self.file("missing/out.tovik-partial")),
            # The part before the NUL names a directory: refused for the NUL, not for the directory.
            (lambda: TovikWriter(path=self.dir + "\0out", scratch_path=scratch), ValueError, "embedded null byte"),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(i):
                with self.assertRaises(exc) as cm:
                    call()
                if exc is TE:
                    self.assertEqual(cm.exception.code, "Malformed")
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                gc.collect()
                self.assertEqual(self.entries(), ["taken"])

    def test_method_argument_errors(self):
        w = TovikWriter()
        cases = [
            (lambda: w.add_row_group(None), TypeError,
             "Argument 'morsel' has incorrect type (expected zarnel.morsels.morsel.Morsel, got NoneType)"),
            (lambda: w.add_row_group(), TypeError, "add_row_group() takes exactly 1 positional argument (0 given)"),
            (lambda: w.add_row_group(batch(0), 1), TypeError,
             "add_row_group() takes exactly 1 positional argument (2 given)"),
            (lambda: w.finish(1), TypeError, "finish() takes exactly 0 positional arguments (1 given)"),
            (lambda: w.finish(x=1), TypeError, "finish() got an unexpected keyword argument 'x'"),
            (lambda: w.write_to(b"p"), TypeError, NOT_A_PATH % ("path", "bytes")),
            (lambda: w.write_to(None), TypeError, NOT_A_PATH % ("path", "NoneType")),
            (lambda: w.write_to(3), TypeError, NOT_A_PATH % ("path", "int")),
            (lambda: w.write_to(FsPath(b"p")), TypeError, PATH_NOT_STR % ("path", "FsPath", "bytes")),
            (lambda: w.write_to(FsPath(pathlib.Path("p"))), TypeError, PATH_NOT_STR % ("path", "FsPath", "PosixPath")),
            (lambda: w.write_to(NoPath()), TypeError, NOT_A_PATH % ("path", "NoPath")),
            (lambda: w.write_to(FsPath(OSError("gone"))), OSError, "gone"),
            (lambda: w.write_to(FsPath(TypeError("gone"))), TypeError, "gone"),
            (lambda: w.write_to(pathlib.Path(self.file("a\0b"))), ValueError, "embedded null byte"),
            (lambda: w.write_to(), TypeError, "write_to() takes exactly 1 positional argument (0 given)"),
            (lambda: w.write_to(self.file("a\0b")), ValueError, "embedded null byte"),
            (lambda: TovikWriter.finish(5), TypeError, None),
            (lambda: pickle.dumps(w), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
            (lambda: copy.copy(w), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
            (lambda: w.__setstate__(None), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(i):
                with self.assertRaises(exc) as cm:
                    call()
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
        self.assertEqual(w.row_group_count, 0)  # nothing above reached the writer
        w.add_row_group(batch(0))
        self.assertEqual(len(w.finish()) > 0, True)

    def test_a_batch_refused_while_staging_fails_the_writer(self):
        w = TovikWriter()
        w.add_row_group(batch(0))
        other = Morsel(["id"], [Vector.from_pylist("INT64", [1])])
        with self.assertRaises(TovikError):
            w.add_row_group(other)
        self.assertEqual(w.row_group_count, 1)
        for call in (w.finish, lambda: w.add_row_group(batch(0)), w.finish):
            with self.assertRaises(TovikError) as cm:
                call()
            self.assertEqual(cm.exception.code, "Malformed")


class Defaults(unittest.TestCase):
    """A keyword left out gives the same file as its documented default given
    explicitly; a value that changes the file shows the default mattered."""

    # Nine row groups fill two blocks of four and part of a third (one block
    # and part of another of eight), and many distinct strings give their
    # column a bloom filter whose size follows the false-positive rate.
    BATCHES = [Morsel(["id", "s"], [
        Vector.from_pylist("INT64", list(range(g * 400, g * 400 + 400))),
        Vector.from_pylist("VARCHAR", ["value %d" % (i * 7919) for i in range(g * 400, g * 400 + 400)]),
    ]) for g in range(9)]
    EXPLICIT = dict(read_acceleration=False, codec="none", zstd_level=0, bloom_columns=None,
                    bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0, writer_tag="")

    @classmethod
    def written(cls, **options):
        w = TovikWriter(**options)
        for b in cls.BATCHES:
            w.add_row_group(b)
        return w.finish()

    def check(self, write, base, blocks):
        default = write(**base)
        accelerated = base.get("read_acceleration", False)
        cases = [
            ({}, True),
            (dict(self.EXPLICIT, read_acceleration=accelerated), True),
            # Without read acceleration no filter is built and the rate is moot.
            (dict(bloom_false_positive_rate=0.01), not accelerated),
            (dict(bloom_false_positive_rate=0.1), not accelerated),
        ]
        if blocks:
            cases += [(dict(block_row_groups=4), True), (dict(block_row_groups=8), False),
                      (dict(block_row_groups=3), False)]
        for options, same_bytes in cases:
            with self.subTest(base=base, options=options):
                self.assertEqual(write(**dict(base, **options)) == default, same_bytes)

    def test_tovik_writer(self):
        for base in ({}, dict(read_acceleration=True)):
            self.check(self.written, base, blocks=True)
        self.assertEqual(native.read_metadata(self.written())["block_row_groups"], 4)

    def test_write_morsel(self):
        b = self.BATCHES[0]
        for base in ({}, dict(read_acceleration=True)):
            self.check(lambda **options: native.write_morsel(b, **options), base, blocks=False)
        self.assertEqual(native.read_metadata(native.write_morsel(b))["block_row_groups"], 4)
        # The one-call writer and the class agree on every default.
        w = TovikWriter()
        w.add_row_group(b)
        self.assertEqual(w.finish(), native.write_morsel(b))


class ObjectModel(TempDir):
    def test_class_shape(self):
        self.assertEqual(TovikWriter.__module__, "tovik.tovik_native")
        self.assertEqual(TovikWriter.__qualname__, "TovikWriter")
        self.assertEqual(TovikWriter.__bases__, (object,))
        w = TovikWriter()
        with self.assertRaises(AttributeError):
            w.extra = 1
        with self.assertRaises(TypeError):
            __import__("weakref").ref(w)
        with self.assertRaises(AttributeError):
            w.nbytes = 3
        self.assertTrue(gc.is_tracked(w))

    def test_subclass(self):
        class Mine(TovikWriter):
            def __init__(self, note, **kwargs):
                self.note = note

        with self.assertRaises(TypeError):
            Mine("n")  # the positional argument reaches the constructor too
        w = Mine.__new__(Mine, path=None)
        w.add_row_group(batch(0))
        self.assertTrue(same(native.read_morsel(w.finish(), 0), batch(0)))

    def test_collected_in_a_cycle(self):
        class Path(str):
            pass

        path = Path(self.file("out"))
        w = TovikWriter(path=path, scratch_path=self.file("s"))
        w.add_row_group(batch(0))
        path.writer = w  # writer -> path -> writer
        self.assertEqual(self.entries(), ["out.tovik-partial"])
        del w, path
        gc.collect()
        self.assertEqual(self.entries(), [])


class Threads(TempDir):
    def test_second_thread_is_refused_while_a_call_runs(self):
        w = TovikWriter(read_acceleration=True)
        big = Morsel(["v"], [Vector.from_pylist("VARCHAR", ["x%d" % (i % 977) for i in range(200000)])])
        done = threading.Event()
        errors = []

        def worker():
            try:
                for _ in range(20):
                    w.add_row_group(big)
            except Exception as e:  # pragma: no cover
                errors.append(e)
            finally:
                done.set()

        t = threading.Thread(target=worker)
        t.start()
        refused = None
        while not done.is_set() and refused is None:
            try:
                w.nbytes
                w.row_group_count
            except RuntimeError as e:
                refused = e
        t.join()
        self.assertEqual(errors, [])
        self.assertIsNotNone(refused)
        self.assertEqual(str(refused), "TovikWriter is already in use by another thread")
        self.assertEqual(w.row_group_count, 20)
        self.assertTrue(same(native.read_morsel(w.finish(), 19), big))

    def test_eight_threads_write_and_read_separate_files(self):
        barrier = threading.Barrier(8)
        results = [None] * 8

        def work(k):
            try:
                barrier.wait()
                batches = [batch(k * 1000 + i * 100, 3000) for i in range(3)]
                w = TovikWriter(path=self.file("f%d" % k), scratch_path=self.file("s%d" % k),
                                read_acceleration=k % 2 == 0, codec="zstd", zstd_level=1)
                for b in batches:
                    w.add_row_group(b)
                w.finish()
                one = native.write_morsel(batches[0], codec="lz4")
                with open(self.file("f%d" % k), "rb") as f:
                    data = f.read()
                ok = all(same(native.read_morsel(data, i), b) for i, b in enumerate(batches))
                ok = ok and same(native.read_morsel(one, 0), batches[0])
                ok = ok and native.read_metadata(data)["row_count"] == 9000
                results[k] = ok
            except Exception as e:  # pragma: no cover
                results[k] = e

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [True] * 8)
        self.assertEqual(self.entries(), sorted("f%d" % k for k in range(8)))


if __name__ == "__main__":
    unittest.main()
