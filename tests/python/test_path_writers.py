"""Writers of one path at once: two path-mode TovikWriters, threads calling
write_to, and a change of working directory while a path-mode writer is under
way. Every file read back is checked against the rows written."""
import contextlib
import gc
import os
import tempfile
import threading
import unittest

import tovik.tovik_native as native
from tovik.tovik_native import TovikError, TovikWriter
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_writer import TempDir


def ids_of(writer, group, rows):
    return [writer * 100_000_000 + group * 1_000_000 + i for i in range(rows)]


def strings_of(writer, rows):
    return ["writer %d row %d" % (writer, i) for i in range(rows)]


def rows_of(writer, group, rows=2000):
    """Values that name their writer and row group, so a file read back shows
    whose rows it holds and whether they are all there."""
    return Morsel(["id", "s"], [
        Vector.from_pylist("INT64", ids_of(writer, group, rows)),
        Vector.from_pylist("VARCHAR", strings_of(writer, rows)),
    ])


def expected(writer, groups, rows=2000):
    return [{"id": ids_of(writer, g, rows), "s": strings_of(writer, rows)} for g in range(groups)]


def read_back(path):
    """Every row group of the file at path as plain values; raises when the
    file cannot be read whole."""
    with open(path, "rb") as f:
        data = f.read()
    groups = len(native.read_metadata(data)["row_groups"])
    return [native.read_morsel(data, g).to_pydict() for g in range(groups)]


def busy(path):
    return "Malformed: cannot write to '%s': another write to it is in progress" % path


@contextlib.contextmanager
def working_directory_kept():
    cwd = os.getcwd()
    try:
        yield
    finally:
        os.chdir(cwd)


def relative_writer(folder, writer):
    """A path-mode writer of "rel.tovik" begun in `folder` as the working
    directory, holding one row group."""
    os.chdir(folder)
    w = TovikWriter(path="rel.tovik", scratch_path=os.path.join(folder, "scratch"))
    w.add_row_group(rows_of(writer, 0))
    return w


class PathWriters(TempDir):
    def writer(self, path, n):
        return TovikWriter(path=path, scratch_path=self.file("scratch%d" % n))

    def assert_busy(self, call, path):
        with self.assertRaises(TovikError) as cm:
            call()
        self.assertEqual((cm.exception.code, str(cm.exception)), ("Malformed", busy(path)))

    def test_a_second_writer_of_one_path_is_refused_while_the_first_is_under_way(self):
        path = self.file("out.tovik")
        a = self.writer(path, 1)
        a.add_row_group(rows_of(1, 0))
        # A second path writer, and a buffer writer's write_to, are refused.
        self.assert_busy(lambda: self.writer(path, 2), path)
        gc.collect()
        buffered = TovikWriter()
        buffered.add_row_group(rows_of(3, 0))
        self.assert_busy(lambda: buffered.write_to(path), path)
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.tovik.tovik-partial"])
        a.add_row_group(rows_of(1, 1))
        n = a.finish()
        self.assertEqual(n, os.path.getsize(path))
        self.assertEqual(read_back(path), expected(1, 2))
        # Once the first has finished, the refused write_to delivers the file
        # it kept, and a new path writer begins as usual.
        self.assertEqual(buffered.write_to(path), os.path.getsize(path))
        self.assertEqual(read_back(path), expected(3, 1))
        b = self.writer(path, 2)
        b.add_row_group(rows_of(2, 0))
        self.assertEqual(b.finish(), os.path.getsize(path))
        self.assertEqual(read_back(path), expected(2, 1))
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.tovik"])

    def test_a_dropped_writer_frees_the_path(self):
        path = self.file("out.tovik")
        with open(path, "wb") as f:
            f.write(b"the old file")
        a = self.writer(path, 1)
        a.add_row_group(rows_of(1, 0))
        self.assert_busy(lambda: self.writer(path, 2), path)
        del a
        gc.collect()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"the old file")
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.tovik"])
        b = self.writer(path, 2)
        b.add_row_group(rows_of(2, 0))
        b.finish()
        self.assertEqual(read_back(path), expected(2, 1))

    def test_threads_calling_write_to_on_one_path(self):
        threads, rounds, rows = 4, 12, 30000
        path = self.file("out.tovik")
        known = [expected(t, 1, rows) for t in range(threads)]
        images = []
        for t in range(threads):
            w = TovikWriter()
            w.add_row_group(rows_of(t, 0, rows))
            images.append(w)
        faults, outcomes = [], [[0, 0] for _ in range(threads)]
        start = threading.Barrier(threads)

        def work(t):
            start.wait()
            for _ in range(rounds):
                w = TovikWriter()
                w.add_row_group(rows_of(t, 0, rows))
                try:
                    w.write_to(path)
                except TovikError as e:
                    if str(e) == busy(path):
                        outcomes[t][1] += 1
                    else:
                        faults.append("refused otherwise: %s" % e)
                    continue
                outcomes[t][0] += 1
                # Another thread may have replaced the file since, but only
                # by a whole file of its own.
                try:
                    got = read_back(path)
                except TovikError as e:
                    faults.append("a reported success left an unreadable file: %s" % e)
                    continue
                if got not in known:
                    faults.append("the file holds no writer's rows whole")

        workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for th in workers:
            th.start()
        for th in workers:
            th.join()
        self.assertEqual(faults, [])
        self.assertEqual([sum(o) for o in outcomes], [rounds] * threads)
        self.assertGreater(sum(o[0] for o in outcomes), 0)
        self.assertIn(read_back(path), known)
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.tovik"])

    def test_a_relative_path_stays_in_the_folder_of_the_writers_start(self):
        for other_in_second in (False, True):
            with self.subTest(other_in_second=other_in_second), tempfile.TemporaryDirectory() as first, \
                    tempfile.TemporaryDirectory() as second, working_directory_kept():
                a = relative_writer(first, 1)
                os.chdir(second)
                if other_in_second:
                    b = relative_writer(second, 2)
                a.add_row_group(rows_of(1, 1))
                n = a.finish()
                target = os.path.join(first, "rel.tovik")
                self.assertEqual(n, os.path.getsize(target))
                self.assertEqual(read_back(target), expected(1, 2))
                self.assertEqual(os.listdir(first), ["rel.tovik"])
                if other_in_second:
                    self.assertEqual(os.listdir(second), ["rel.tovik.tovik-partial"])
                    self.assertEqual(b.finish(), os.path.getsize(os.path.join(second, "rel.tovik")))
                    self.assertEqual(read_back(os.path.join(second, "rel.tovik")), expected(2, 1))
                    self.assertEqual(os.listdir(second), ["rel.tovik"])
                    self.assertEqual(read_back(target), expected(1, 2))
                else:
                    self.assertEqual(os.listdir(second), [])

    def test_a_dropped_writer_removes_its_partial_file_from_the_folder_of_its_start(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second, \
                working_directory_kept():
            a = relative_writer(first, 1)
            b = relative_writer(second, 2)
            del a
            gc.collect()
            self.assertEqual(os.listdir(first), [])
            self.assertEqual(os.listdir(second), ["rel.tovik.tovik-partial"])
            b.finish()
            self.assertEqual(read_back(os.path.join(second, "rel.tovik")), expected(2, 1))

if __name__ == "__main__":
    unittest.main()
