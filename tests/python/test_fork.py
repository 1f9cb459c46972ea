"""A process forked while another thread is writing (os.fork, or a
multiprocessing pool started by fork) can write and read in the child: the
library's process-wide locks are held across the fork, never left taken in
the child. The writing thread releases the interpreter's lock while it works,
so the forks land in the middle of its calls. The C++ test Fork.* holds each
lock deterministically; this one shows the module's own copy behaves."""
import os
import signal
import tempfile
import threading
import time
import unittest
import warnings

import tovik.tovik_native as native
from tovik.tovik_native import TovikWriter
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_read_write import same

FORKS = 16
CHILD_SECONDS = 30


def batch_of(seed, rows=20000):
    # Large enough that each write keeps and takes memory kept between calls.
    return Morsel(["id", "s"], [
        Vector.from_pylist("INT64", [(seed * 7919 + i * 104729) % 1000003 for i in range(rows)]),
        Vector.from_pylist("VARCHAR", ["row %d of %d" % (i, seed) for i in range(rows)]),
    ])


def child_round_trip(root, n, m):
    """In the child: a buffer write and read, then a path write and read."""
    if not same(native.read_morsel(native.write_morsel(m), 0), m):
        return False
    path = os.path.join(root, "child-%d.tvk" % n)
    w = TovikWriter(path=path, scratch_path=path + ".scratch")
    w.add_row_group(m)
    w.finish()
    with open(path, "rb") as f:
        return same(native.read_morsel(f.read(), 0), m)


def wait_or_kill(pid, seconds):
    """The child's exit code, or None when it had to be killed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


class Fork(unittest.TestCase):
    def test_children_forked_while_another_thread_writes_write_and_read(self):
        stop = threading.Event()
        errors = []
        batch = batch_of(1)
        child_batch = batch_of(2, rows=500)

        def writer():
            try:
                if not same(native.read_morsel(native.write_morsel(batch), 0), batch):
                    errors.append("the writing thread's round trip differs")
                # Then only calls into the library, so that the forks land
                # inside them.
                while not stop.is_set():
                    native.read_morsel(native.write_morsel(batch), 0)
            except Exception as e:  # reported on the main thread
                errors.append(repr(e))

        thread = threading.Thread(target=writer)
        results = []
        with tempfile.TemporaryDirectory() as root:
            thread.start()
            try:
                with warnings.catch_warnings():
                    # Forking a process with threads is what this test does.
                    warnings.simplefilter("ignore", DeprecationWarning)
                    for n in range(FORKS):
                        time.sleep(0.003 * (n % 5))
                        pid = os.fork()
                        if pid == 0:
                            ok = False
                            try:
                                ok = child_round_trip(root, n, child_batch)
                            finally:
                                os._exit(0 if ok else 1)
                        results.append(wait_or_kill(pid, CHILD_SECONDS))
            finally:
                stop.set()
                thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(results, [0] * FORKS, "None: a child hung and was killed; 1: its round trip failed")


if __name__ == "__main__":
    unittest.main()
