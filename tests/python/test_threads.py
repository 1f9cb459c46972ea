"""Eight threads, each writing and reading its own files through
tovik.tovik_native at once: every call releases the interpreter lock around
the library, so the threads really overlap. ./dev tsan runs this under
ThreadSanitizer."""
import os
import tempfile
import threading
import unittest

import tovik.tovik_native as native
from tovik.tovik_native import TovikWriter
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_read_write import CODECS, same

THREADS = 8


def batch_of(t, rows=200):
    return Morsel(["id", "x", "s"], [
        Vector.from_pylist("INT64", [t * 1000 + i for i in range(rows)]),
        Vector.from_pylist("FLOAT64", [i / (t + 1) for i in range(rows)]),
        Vector.from_pylist("VARCHAR", [None if i % 7 == t else "thread %d row %d" % (t, i % 11) for i in range(rows)]),
    ])


class Threads(unittest.TestCase):
    def test_eight_threads_write_and_read_separate_files(self):
        errors = []
        start = threading.Barrier(THREADS)

        with tempfile.TemporaryDirectory() as root:
            def work(t):
                try:
                    codec, level = CODECS[t % len(CODECS)]
                    start.wait()
                    for round_ in range(3):
                        m = batch_of(t + round_)
                        data = native.write_morsel(m, codec=codec, zstd_level=level, read_acceleration=t % 2 == 0)
                        if not same(native.read_morsel(data, 0), m):
                            errors.append("thread %d: buffer round trip differs" % t)
                        path = os.path.join(root, "t%d-%d" % (t, round_))
                        w = TovikWriter(path=path, scratch_path=path + ".scratch", codec=codec, zstd_level=level)
                        w.add_row_group(m)
                        w.add_row_group(batch_of(t + 1))
                        w.finish()
                        with open(path, "rb") as f:
                            back = f.read()
                        if native.read_metadata(back)["row_count"] != 400:
                            errors.append("thread %d: wrong row count" % t)
                        if not same(native.read_morsel(bytearray(back), 1), batch_of(t + 1)):
                            errors.append("thread %d: file round trip differs" % t)
                except Exception as e:  # reported on the main thread
                    errors.append("thread %d: %r" % (t, e))

            threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
