"""Reads of buffers that another thread may write: a writable buffer is hashed
and used only in copies, a read-only one where it lies."""
import mmap
import tempfile
import threading
import unittest

import _tovik_native_probe as probe
import tovik.tovik_native as native

from test_read_write import sample_morsel

CODECS = [("none", 0), ("lz4", 0), ("zstd", 1)]


def files():
    for codec, level in CODECS:
        yield codec, native.write_morsel(sample_morsel(), codec=codec, zstd_level=level)


class Posture(unittest.TestCase):
    def test_writable_buffers_are_hashed_only_in_copies(self):
        for codec, file in files():
            expected = repr(native.read_morsel(file, 0).to_pydict())
            anonymous = mmap.mmap(-1, len(file))
            anonymous[:] = file
            for name, buffer in [("bytearray", bytearray(file)), ("memoryview", memoryview(bytearray(file))),
                                 ("mmap", anonymous)]:
                with self.subTest(codec=codec, buffer=name):
                    batch, hashes, in_place = probe.watched_read(buffer)
                    self.assertEqual(repr(batch.to_pydict()), expected)
                    self.assertGreater(hashes, 0)
                    self.assertEqual(in_place, 0)
            anonymous.close()

    def test_read_only_buffers_are_hashed_in_place(self):
        for codec, file in files():
            with tempfile.TemporaryFile() as f:
                f.write(file)
                f.flush()
                mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
                for name, buffer in [("bytes", file), ("memoryview", memoryview(file)), ("mmap", mapped)]:
                    with self.subTest(codec=codec, buffer=name):
                        _, hashes, in_place = probe.watched_read(buffer)
                        self.assertGreater(in_place, 0)
                        self.assertLessEqual(in_place, hashes)
                mapped.close()

    def test_a_byte_changed_between_two_checksums_is_never_returned(self):
        # Each byte of the data region in turn is flipped just after one
        # checksum and back just after the next: the read returns the file's
        # values or refuses it as damaged.
        for codec, file in files():
            expected = repr(native.read_morsel(file, 0).to_pydict())
            buffer = bytearray(file)
            _, hashes, _ = probe.watched_read(buffer)
            outcomes = {"same": 0, "damaged": 0}
            for at in range(16, len(file) // 2, 7):
                for after in range(1, hashes + 1):
                    with self.subTest(codec=codec, at=at, after=after):
                        batch = probe.watched_read(buffer, at, after)[0]
                        if isinstance(batch, Exception):  # the probe raises its own TovikError
                            self.assertEqual(batch.code, "ChecksumMismatch")
                            outcomes["damaged"] += 1
                        else:
                            self.assertEqual(repr(batch.to_pydict()), expected)
                            outcomes["same"] += 1
            self.assertEqual(buffer, bytearray(file))
            self.assertGreater(outcomes["same"], 0, codec)
            self.assertGreater(outcomes["damaged"], 0, codec)


class Race(unittest.TestCase):
    def test_reads_beside_a_thread_that_flips_bytes(self):
        # The same with a real writer: a quick run that can only ever pass
        # when no torn read is returned.
        file = native.write_morsel(sample_morsel())
        expected = repr(native.read_morsel(file, 0).to_pydict())
        buffer = bytearray(file)
        stop = threading.Event()

        def flip():
            at = 16
            while not stop.is_set():
                buffer[at] ^= 0x5A
                buffer[at] ^= 0x5A
                at = 16 + (at * 31 + 7) % (len(file) // 2)

        writer = threading.Thread(target=flip)
        writer.start()
        try:
            for _ in range(300):
                try:
                    batch = native.read_morsel(buffer, 0)
                except native.TovikError as e:
                    self.assertEqual(e.code, "ChecksumMismatch")
                    continue
                self.assertEqual(repr(batch.to_pydict()), expected)
        finally:
            stop.set()
            writer.join()


if __name__ == "__main__":
    unittest.main()
