"""Writers of one path at once: two path-mode TovikWriters, threads calling
write_to, and a change of working directory while a path-mode writer is under
way; and a writer's files are its own: a child made by os.fork, a partial file
removed or replaced, a writer that failed and a partial name that is no file
of one link neither take nor lose another writer's path. Every file read back
is checked against the rows written."""
import contextlib
import gc
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import tovik.tovik_native as native
from tovik.tovik_native import TovikError, TovikWriter
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_fork import wait_or_kill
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


def begun_elsewhere(path):
    return "Malformed: cannot write to '%s': the write was begun by another process" % path


# A program that begins a path-mode writer, forks, and lets the child end as
# any program ends, its writer dropped when the interpreter finalizes; the
# parent then goes on with the write. It prints what finish() returned.
FORK_AND_END_CHILD = """if 1:
    import os, sys
    sys.path.insert(0, %r)
    from tovik.tovik_native import TovikWriter
    from test_path_writers import rows_of
    path, scratch = sys.argv[1], sys.argv[2]
    w = TovikWriter(path=path, scratch_path=scratch)
    w.add_row_group(rows_of(1, 0, 1000))
    pid = os.fork()
    if pid != 0:
        os.waitpid(pid, 0)
        w.add_row_group(rows_of(1, 1, 1000))
        print(w.finish())
"""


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


class AWritersFilesAreItsOwn(TempDir):
    def writer(self, path, n):
        return TovikWriter(path=path, scratch_path=self.file("scratch%d" % n))

    def assert_refused(self, message, call):
        with self.assertRaises(TovikError) as cm:
            call()
        self.assertEqual((cm.exception.code, str(cm.exception)), ("Malformed", message))

    def test_a_forked_child_neither_goes_on_with_nor_removes_the_parents_write(self):
        path = self.file("out.tovik")
        partial = path + ".tovik-partial"
        for child_uses_it in (False, True):
            with self.subTest(child_uses_it=child_uses_it):
                w = self.writer(path, 1)
                w.add_row_group(rows_of(1, 0, 1000))
                pid = os.fork()
                if pid == 0:
                    ok = False
                    try:
                        if child_uses_it:
                            for name, args in (("add_row_group", (rows_of(1, 1, 1000),)), ("finish", ())):
                                try:
                                    getattr(w, name)(*args)
                                    raise AssertionError("the child's %s went through" % name)
                                except TovikError as e:
                                    if str(e) != begun_elsewhere(path):
                                        raise
                            if w.row_group_count != 1:
                                raise AssertionError("the child's refused call changed the writer")
                        del w
                        gc.collect()
                        ok = os.path.exists(partial) and not os.path.exists(path)
                    finally:
                        os._exit(0 if ok else 1)
                self.assertEqual(wait_or_kill(pid, 30), 0, "1: the child went on with the write or removed its file")
                # The parent's writer still holds the path, and finishes.
                self.assert_refused(busy(path), lambda: self.writer(path, 2))
                w.add_row_group(rows_of(1, 1, 1000))
                self.assertEqual(w.finish(), os.path.getsize(path))
                self.assertEqual(read_back(path), expected(1, 2, 1000))
                self.assertEqual(self.entries(), ["out.tovik"])
                os.unlink(path)
                del w

    def test_a_forked_child_that_ends_as_a_program_ends_leaves_the_write_to_the_parent(self):
        path = self.file("out.tovik")
        out = subprocess.run([sys.executable, "-c", FORK_AND_END_CHILD % os.path.dirname(os.path.abspath(__file__)),
                              path, self.file("scratch")], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.split(), [str(os.path.getsize(path))])
        self.assertEqual(read_back(path), expected(1, 2, 1000))
        self.assertEqual(self.entries(), ["out.tovik"])

    def test_a_partial_file_removed_or_replaced_is_neither_finished_nor_removed(self):
        # Removed (a clean-up of leftover partial files), replaced, or removed
        # and taken by a second writer: finishing fails and dropping the
        # writer instead removes nothing either; the path stays as it was.
        path = self.file("out.tovik")
        partial = path + ".tovik-partial"
        gone = "Malformed: cannot write to '%s': its partial file was removed or replaced during the write" % path
        for change in ("removed", "replaced", "taken by another writer"):
            for finish in (True, False):
                with self.subTest(change=change, finish=finish):
                    with open(path, "wb") as f:
                        f.write(b"the old file")
                    w = self.writer(path, 1)
                    w.add_row_group(rows_of(1, 0))
                    os.unlink(partial)
                    if change == "replaced":
                        with open(partial, "wb") as f:
                            f.write(b"12345")
                    if change == "taken by another writer":
                        b = self.writer(path, 2)
                        b.add_row_group(rows_of(2, 0))
                    if finish:
                        self.assert_refused(gone, w.finish)
                    del w
                    gc.collect()
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), b"the old file")
                    if change == "removed":
                        self.assertEqual(self.entries(), ["out.tovik"])
                    elif change == "replaced":
                        with open(partial, "rb") as f:
                            self.assertEqual(f.read(), b"12345")
                        os.unlink(partial)
                    else:
                        self.assertEqual(b.finish(), os.path.getsize(path))
                        self.assertEqual(read_back(path), expected(2, 1))
                        self.assertEqual(self.entries(), ["out.tovik"])
                        del b

    def test_a_save_that_failed_can_be_tried_again_at_once(self):
        # The traceback of the first save keeps its writer alive while the
        # second runs.
        path = self.file("out.tovik")
        partial = path + ".tovik-partial"

        def save(fault=None):
            w = self.writer(path, 1 if fault else 2)
            w.add_row_group(rows_of(1, 0))
            if fault == "a row group of another schema":
                w.add_row_group(Morsel(["id"], [Vector.from_pylist("INT64", [1, 2, 3])]))
            if fault == "the partial file removed":
                os.unlink(partial)
            w.add_row_group(rows_of(1, 1))
            return w.finish()

        for fault in ("a row group of another schema", "the partial file removed"):
            with self.subTest(fault=fault):
                try:
                    save(fault)
                    self.fail("the faulty save succeeded")
                except TovikError:
                    self.assertEqual(save(), os.path.getsize(path))
                self.assertEqual(read_back(path), expected(1, 2))
                self.assertEqual(self.entries(), ["out.tovik"])
                os.unlink(path)

    def test_a_partial_name_that_is_no_file_of_one_link_is_refused(self):
        path = self.file("out.tovik")
        partial = path + ".tovik-partial"
        other = self.file("other")

        def fifo():
            os.mkfifo(partial)

        def unix_socket():
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(partial)

        def hard_link():
            with open(other, "wb") as f:
                f.write(b"another file's bytes")
            os.link(other, partial)

        def in_path_mode():
            self.writer(path, 1)

        def by_write_to():
            w = TovikWriter()
            w.add_row_group(rows_of(1, 0, 100))
            w.write_to(path)

        for make, shown in ((fifo, "a FIFO"), (unix_socket, "a socket"), (hard_link, "a file with 2 links")):
            for route in (in_path_mode, by_write_to):
                with self.subTest(kind=shown, route=route.__name__):
                    with open(path, "wb") as f:
                        f.write(b"the old file")
                    make()
                    before = self.entries()
                    # In a child, which is killed if it waits for a reader of
                    # the FIFO (the constructor holds the interpreter's lock,
                    # so no thread here could let it go); it sends back the
                    # error it met.
                    read_end, write_end = os.pipe()
                    pid = os.fork()
                    if pid == 0:
                        try:
                            os.close(read_end)
                            try:
                                route()
                                message = "no error"
                            except TovikError as e:
                                message = str(e)
                            os.write(write_end, message.encode())
                        finally:
                            os._exit(0)
                    os.close(write_end)
                    code = wait_or_kill(pid, 10)
                    with os.fdopen(read_end, "rb") as r:
                        message = r.read().decode()
                    self.assertEqual(code, 0, "the write waited for a reader of the FIFO")
                    self.assertEqual(message, "Malformed: cannot write to '%s': '%s' is not a regular file with one "
                                              "link (%s)" % (path, partial, shown))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), b"the old file")
                    self.assertEqual(self.entries(), before)
                    if make is hard_link:
                        with open(other, "rb") as f:
                            self.assertEqual(f.read(), b"another file's bytes")
                        os.unlink(other)
                    os.unlink(partial)

if __name__ == "__main__":
    unittest.main()
