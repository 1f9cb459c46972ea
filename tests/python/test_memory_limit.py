"""Memory the module keeps between calls never makes a call run out of it.
The bytes a write or a migration returns come from Python's allocator, which
knows nothing of that memory: when it runs out while memory is kept, the kept
memory goes back and the bytes are asked for once more. Shown under a limit
on the address space, in a forked child so that the limit binds it alone."""
import array
import os
import random
import resource
import unittest

import _tovik_native_probe as probe
import tovik.tovik_native as native
from tovik.tovik_native import TovikWriter
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_fork import wait_or_kill
from test_read_write import same

CHILD_SECONDS = 30
# Room for the interpreter's own small allocations during the call; the
# file is several times larger.
ROOM = 2 << 20


def batch_of(rows, columns):
    # INT64 values that no encoding shrinks: the file takes 8 bytes a value.
    values = array.array("q", random.Random(7).randbytes(8 * rows)).tolist()
    return Morsel(["c%d" % k for k in range(columns)],
                  [Vector.from_pylist("INT64", values[k:] + values[:k]) for k in range(columns)])


def address_space():
    with open("/proc/self/statm", "rb") as f:
        return int(f.read().split()[0]) * resource.getpagesize()


class MemoryLimit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.small = batch_of(250000, 3)
        # Twice the columns: its memory, kept, is twice what a write of the
        # small batch takes again.
        cls.large = batch_of(250000, 6)
        cls.expected = native.write_morsel(cls.small)
        # A version-2 file whose migration is about as large as the small
        # write, and the format library's migration of it. By the time a
        # migration's bytes are asked for, what it staged has gone to the
        # kept memory: the bytes are had only by giving that back.
        if hasattr(probe, "version_two_strings"):
            cls.old = probe.version_two_strings(4, 100000)
            cls.migrated = probe.library_migrate(cls.old, True, 0, 0)

    def in_child_after_a_larger_write(self, call):
        """Forks a child that writes the larger batch (which leaves its memory
        kept, more than the call takes), limits its address space to what it holds plus ROOM, and runs
        call(); its exit code: 0 when call() was true, 1 when false, 2 for
        MemoryError, None when it hung."""
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                native.write_morsel(self.large)
                resource.setrlimit(resource.RLIMIT_AS,
                                   (address_space() + ROOM, resource.getrlimit(resource.RLIMIT_AS)[1]))
                code = 0 if call() else 1
            except MemoryError:
                code = 2
            finally:
                os._exit(code)
        return wait_or_kill(pid, CHILD_SECONDS)

    def test_the_bytes_of_a_write_are_had_with_the_kept_memory_full(self):
        self.assertGreater(len(self.expected), 2 * ROOM)

        def buffer_writer():
            w = TovikWriter()
            w.add_row_group(self.small)
            return w.finish() == self.expected

        cases = [
            ("write_morsel", lambda: native.write_morsel(self.small) == self.expected),
            ("TovikWriter.finish", buffer_writer),
        ]
        if hasattr(probe, "version_two_strings"):
            self.assertGreater(len(self.migrated), 2 * ROOM)
            cases.append(("migrate", lambda: native.migrate(self.old) == self.migrated))
        for what, call in cases:
            with self.subTest(what):
                self.assertEqual(self.in_child_after_a_larger_write(call), 0,
                                 "1: other bytes; 2: MemoryError; None: the child hung")
        self.assertTrue(same(native.read_morsel(self.expected, 0), self.small))


if __name__ == "__main__":
    unittest.main()
