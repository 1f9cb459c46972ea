"""migrate: a version-2 file rewritten as version 3, through tovik.tovik_native."""
import unittest

import _tovik_native_probe as probe
import tovik.tovik_native as native

from test_read_write import raises, sample_morsel

HAS_VERSION_TWO = hasattr(probe, "version_two_file")


def with_version(file, version):
    """The file with the head's version field replaced."""
    image = bytearray(file)
    image[4:6] = version.to_bytes(2, "little")
    return bytes(image)


@unittest.skipUnless(HAS_VERSION_TWO, "the probe was built without the test helpers")
class Migrate(unittest.TestCase):
    def test_every_codec_and_posture_reads_back_equal(self):
        source = probe.version_two_file()
        self.assertEqual(native.probe_version(source[:8]), 2)
        expected = native.read_morsel(source, 0).to_pydict()
        for codec, level in [("none", 0), ("zstd", 1), ("lz4", 0)]:
            for accel in (False, True):
                with self.subTest(codec=codec, read_acceleration=accel):
                    out = native.migrate(bytearray(source), read_acceleration=accel, codec=codec, zstd_level=level)
                    self.assertIsInstance(out, bytes)
                    self.assertEqual(native.probe_version(out[:8]), 3)
                    self.assertEqual(repr(native.read_morsel(out, 0).to_pydict()), repr(expected))
                    before, after = native.read_metadata(source), native.read_metadata(out)
                    for key in ("row_count", "file_uuid", "created_at_unix_us", "writer_tag"):
                        self.assertEqual(after[key], before[key], key)

    def test_defaults_read_accelerated(self):
        out = native.migrate(probe.version_two_file())
        column = native.read_row_group_metadata(out, 0)["columns"][0]
        self.assertNotEqual(column["statistics"], None)

    def test_same_bytes_as_the_library(self):
        # Many distinct strings over more row groups than one block holds:
        # the bloom filters' sizes and the blocks follow the fixed posture.
        source = probe.version_two_strings(6, 1500)
        codecs = {"none": 0, "zstd": 1, "lz4": 2}
        for codec, level in [("none", 0), ("zstd", 3), ("lz4", 0)]:
            for accel in (False, True):
                with self.subTest(codec=codec, read_acceleration=accel):
                    out = native.migrate(bytearray(source), read_acceleration=accel, codec=codec, zstd_level=level)
                    self.assertEqual(out, probe.library_migrate(source, accel, codecs[codec], level))
        self.assertEqual(native.migrate(source), probe.library_migrate(source, True, 0, 0))


class Refusals(unittest.TestCase):
    def test_table(self):
        v3 = native.write_morsel(sample_morsel())
        TE = native.TovikError
        advice = raises(self, lambda: native.migrate(with_version(v3, 4)), TE, None)
        self.assertTrue(str(advice).startswith("UnsupportedVersion: "), str(advice))
        self.assertIn("4", str(advice))
        cases = [
            (lambda: native.migrate(v3), TE, "Malformed: file is already version 3; there is nothing to migrate"),
            (lambda: native.migrate(b""), TE, "Truncated: probe_version: need at least 8 bytes, got 0"),
            (lambda: native.migrate(b"NOTTOVIK"), TE, "NotTovik: probe_version: not a .tovik file (magic mismatch)"),
            (lambda: native.migrate(None), TypeError, "Argument 'file' must not be None"),
            (lambda: native.migrate(v3, codec="brotli"), ValueError, None),
            (lambda: native.migrate(), TypeError, "migrate() takes exactly 1 positional argument (0 given)"),
            (lambda: native.migrate(v3, True), TypeError, "migrate() takes exactly 1 positional argument (2 given)"),
        ]
        if HAS_VERSION_TWO:
            cases.append((lambda: native.migrate(probe.version_two_file(), codec="zstd"), TE,
                          "Malformed: codec is zstd but zstd_level is 0 \u2014 zstd levels run 1 to 22"))
        for call, exc, text in cases:
            with self.subTest(text=text):
                raises(self, call, exc, text)


if __name__ == "__main__":
    unittest.main()
