"""Reads of buffers that something may change during the call: only the bytes
of a bytes object are hashed and used where they lie; every other buffer,
read-only or not, only in copies."""
import array
import contextlib
import mmap
import tempfile
import threading
import unittest

import _tovik_native_probe as probe
import tovik.tovik_native as native

from test_read_write import sample_morsel

CODECS = [("none", 0), ("lz4", 0), ("zstd", 1)]
HAS_VERSION_TWO = hasattr(probe, "version_two_file")


def files():
    for codec, level in CODECS:
        yield codec, native.write_morsel(sample_morsel(), codec=codec, zstd_level=level)


class BytesSubclass(bytes):
    pass


class BytesOverOtherMemory(bytes):
    """A bytes object whose buffer protocol hands out a read-only view of a
    bytearray: its type alone says nothing of the memory read."""

    def __new__(cls, backing):
        self = super().__new__(cls, bytes(backing))
        self.backing = backing
        return self

    def __buffer__(self, flags):
        return memoryview(self.backing).toreadonly()


def padded_view(file):
    return memoryview(b"head" + file + b"tail")[4:-4]


# (label, hashed in place, the buffer from the file's bytes and a read-only
# mapping of them). Views are released and mappings closed after each use.
BUFFERS = [
    ("bytes", True, lambda f, m: f),
    ("bytes subclass", True, lambda f, m: BytesSubclass(f)),
    ("view of bytes", True, lambda f, m: memoryview(f)),
    ("read-only slice of a view of bytes", True, lambda f, m: padded_view(f).toreadonly()),
    ("view of a slice of a view of bytes", True, lambda f, m: memoryview(padded_view(f))),
    ("bytearray", False, lambda f, m: bytearray(f)),
    ("view of a bytearray", False, lambda f, m: memoryview(bytearray(f))),
    ("read-only view of a bytearray", False, lambda f, m: memoryview(bytearray(f)).toreadonly()),
    ("bytes subclass over a bytearray", False, lambda f, m: BytesOverOtherMemory(bytearray(f))),
    ("exporter naming bytes over a bytearray", False, lambda f, m: probe.foreign_bytes(f, bytearray(f))),
    ("array", False, lambda f, m: array.array("B", f)),
    ("read-only mmap", False, lambda f, m: m),
    ("view of a read-only mmap", False, lambda f, m: memoryview(m)),
    ("writable mmap", False, lambda f, m: anonymous_mapping(f)),
]


def anonymous_mapping(file):
    mapped = mmap.mmap(-1, len(file))
    mapped[:] = file
    return mapped


@contextlib.contextmanager
def read_only_mapping(file):
    with tempfile.TemporaryFile() as f:
        f.write(file)
        f.flush()
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        try:
            yield mapped
        finally:
            mapped.close()


def names_and_null_counts(columns, statistics):
    return [c["name"] for c in columns], [s["null_count"] for s in statistics]


# What sample_morsel() holds: 20 rows of "id", "x" and "s", 4 of them null.
SAMPLE_COLUMNS = (["id", "x", "s"], [0, 0, 4])


class Posture(unittest.TestCase):
    def check_written_values(self, entry, result, written):
        if entry == "read_morsel":
            self.assertEqual(repr(result.to_pydict()), repr(written.to_pydict()))
        elif entry == "read_metadata":
            self.assertEqual(result["row_count"], 20)
            self.assertEqual([c["type"] for c in result["columns"]], [4, 21, 60])
            [row_group] = result["row_groups"]
            self.assertEqual(names_and_null_counts(result["columns"], row_group["column_statistics"]), SAMPLE_COLUMNS)
            self.assertEqual(row_group["column_statistics"][0]["sum"], sum(range(20)))
        elif entry == "read_row_group_metadata":
            self.assertEqual(result["row_count"], 20)
            columns = result["columns"]
            self.assertEqual(names_and_null_counts(columns, [c["statistics"] for c in columns]), SAMPLE_COLUMNS)
            self.assertEqual([c["length"] for c in columns], [20, 20, 20])
            self.assertEqual([c["has_bloom"] for c in columns], [False, False, True])
        else:  # migrate: the version-2 file the probe builds, as version 3
            self.assertEqual(native.probe_version(result[:8]), 3)
            self.assertEqual(repr(native.read_morsel(result, 0).to_pydict()), repr({
                "id": [1, 2, 3, 4, 5],
                "s": ["b", "a", "a string longer than twelve", "a", "b"],
                "x": [2.5] * 5,
            }))

    def cases(self):
        """(entry point, codec, file): every reading entry point over an
        accelerated file (its bloom filter is hashed by the row group's
        metadata) of each codec, and migrate over a version-2 file."""
        written = sample_morsel()
        for codec, level in CODECS:
            file = native.write_morsel(written, codec=codec, zstd_level=level, read_acceleration=True)
            for entry in ("read_morsel", "read_metadata", "read_row_group_metadata"):
                yield entry, codec, file
        if HAS_VERSION_TWO:
            yield "migrate", "version 2", probe.version_two_file()

    def test_only_bytes_are_hashed_in_place(self):
        written = sample_morsel()
        for entry, codec, file in self.cases():
            with read_only_mapping(file) as mapped:
                for label, in_place, make in BUFFERS:
                    with self.subTest(entry=entry, codec=codec, buffer=label):
                        buffer = make(file, mapped)
                        try:
                            result, hashes, hashed_in_place = probe.watched_read(buffer, entry=entry)
                        finally:
                            if isinstance(buffer, memoryview):
                                buffer.release()
                            elif label == "writable mmap":
                                buffer.close()
                        self.assertNotIsInstance(result, Exception)
                        self.check_written_values(entry, result, written)
                        self.assertGreater(hashes, 0)
                        # The file's metadata is read from a copy of the
                        # footer whatever the buffer.
                        if in_place and entry != "read_metadata":
                            self.assertGreater(hashed_in_place, 0)
                            self.assertLessEqual(hashed_in_place, hashes)
                        else:
                            self.assertEqual(hashed_in_place, 0)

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
