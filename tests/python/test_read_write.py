"""The read functions, the metadata dictionaries, write_morsel and the
conversion of write options, through tovik.tovik_native."""
import array
import ctypes
import struct
import unittest

import _tovik_native_probe as probe
import tovik.tovik_native as native
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

from test_standin import CONSTANT, DENSE, DICTIONARY

CODECS = [("none", 0), ("zstd", 3), ("lz4", 0)]


def same(a, b):
    """Morsels hold the same names, types, logical types and rows."""
    return (a.names == b.names and [(c.type, c.logical) for c in a.columns] == [(c.type, c.logical) for c in b.columns]
            and repr(a.to_pydict()) == repr(b.to_pydict()))


def sample_morsel(rows=20):
    return Morsel(["id", "x", "s"], [
        Vector.from_pylist("INT64", list(range(rows))),
        Vector.from_pylist("FLOAT64", [i / 4 for i in range(rows)]),
        Vector.from_pylist("VARCHAR", [None if i % 5 == 0 else "w%d" % (i % 3) for i in range(rows)]),
    ])


def every_column():
    for label, type_, values, logical, child in DENSE:
        yield "dense " + label, Vector.from_pylist(type_, values, logical=logical, child_type=child)
    for label, type_, value, length, logical in CONSTANT:
        yield "constant " + label, Vector.constant(type_, value, length, logical=logical)
    for label, type_, values, codes, validity, logical in DICTIONARY:
        yield "dictionary " + label, Vector.dictionary(type_, values, codes, validity=validity, logical=logical)


def interpreter_u64_error(value):
    """The exception type and text of the interpreter's own conversion of
    `value` to an unsigned 64-bit integer."""
    convert = ctypes.pythonapi.PyLong_AsUnsignedLongLong
    convert.argtypes, convert.restype = [ctypes.py_object], ctypes.c_ulonglong
    try:
        convert(value)
    except Exception as e:  # noqa: BLE001 - whatever the interpreter raises is the expectation
        return type(e), str(e)
    raise AssertionError("%d converted to uint64" % value)


def raises(test, call, exc, text):
    with test.assertRaises(exc) as cm:
        call()
    test.assertIs(type(cm.exception), exc)
    if text is not None:
        test.assertEqual(str(cm.exception), text)
    return cm.exception


class Name(str):
    pass


# The texts of the argument-kind refusals: (argument, type given) and, for an
# item of a names list, (argument, index, type given).
NOT_STR = "Argument '%s' has incorrect type (expected str, got %s)"
NOT_NAMES = "Argument '%s' has incorrect type (expected a list or other iterable of str, got %s)"
NOT_A_NAME = "Argument '%s' item %d has incorrect type (expected str, got %s)"


class RoundTrip(unittest.TestCase):
    def test_every_type_codec_and_posture(self):
        for label, column in every_column():
            m = Morsel([label, "n"], [column, Vector.constant("INT32", 7, column.length)])
            for codec, level in CODECS:
                for accel in (False, True):
                    with self.subTest(label, codec=codec, read_acceleration=accel):
                        data = native.write_morsel(m, codec=codec, zstd_level=level, read_acceleration=accel)
                        self.assertIs(type(data), bytes)
                        back = native.read_morsel(data, 0)
                        self.assertIs(type(back), Morsel)
                        self.assertTrue(same(back, m), (back.to_pydict(), m.to_pydict()))

    def test_byte_inputs_of_every_kind(self):
        data = native.write_morsel(sample_morsel())
        for obj in (data, bytearray(data), memoryview(data), array.array("B", data), memoryview(bytearray(data))):
            with self.subTest(type(obj).__name__):
                self.assertTrue(same(native.read_morsel(obj, 0), sample_morsel()))
                self.assertEqual(native.read_metadata(obj)["row_count"], 20)
                self.assertEqual(native.read_row_group_metadata(obj, 0)["row_count"], 20)
                self.assertEqual(native.probe_version(obj[:8]), 3)

    def test_column_choice(self):
        data = native.write_morsel(Morsel(["a", "b", "ab"], [Vector.from_pylist("INT8", [1, 2])] * 3))
        self.assertEqual(native.read_morsel(data, 0, []).names, ("a", "b", "ab"))
        self.assertEqual(native.read_morsel(data, 0, None).names, ("a", "b", "ab"))
        self.assertEqual(native.read_morsel(data, 0, ["b", "a"]).names, ("b", "a"))
        self.assertEqual(native.read_morsel(data, 0, [Name("ab"), "a"]).names, ("ab", "a"))
        self.assertEqual(native.read_morsel(data, 0, iter(["ab"])).names, ("ab",))
        self.assertEqual(native.read_morsel(file=data, row_group=0, columns=("b",)).names, ("b",))

    def test_result_does_not_hold_the_buffer(self):
        buf = bytearray(native.write_morsel(sample_morsel()))
        m = native.read_morsel(buf, 0)
        buf.extend(b"x" * 10)  # would raise BufferError if the buffer were still exported
        self.assertTrue(same(m, sample_morsel()))


class ProbeAndFooter(unittest.TestCase):
    def test_probe_version(self):
        data = native.write_morsel(sample_morsel())
        self.assertEqual(native.probe_version(data[:8]), 3)
        self.assertEqual(native.probe_version(data[:4] + struct.pack("<H", 9) + data[6:8]), 9)
        for n in (1, 7):
            self.assertEqual(raises(self, lambda: native.probe_version(data[:n]), native.TovikError, None).code,
                             "Truncated")
        self.assertEqual(raises(self, lambda: native.probe_version(b"NOTTOVIK"), native.TovikError, None).code,
                         "NotTovik")

    def test_footer_extent(self):
        data = native.write_morsel(sample_morsel())
        offset, length = native.footer_extent(data[-24:], len(data))
        self.assertEqual(native.footer_extent(data[-100:], len(data)), (offset, length))
        self.assertGreater(offset, 0)
        self.assertEqual(offset + length + 24, len(data))
        with self.assertRaises(native.TovikError):
            native.footer_extent(data[-24:], 30)
        # The docstring gives the tail's size in bytes, which is what the call needs.
        self.assertIn("the last 24 bytes", native.footer_extent.__doc__)
        self.assertEqual(raises(self, lambda: native.footer_extent(data[-23:], len(data)), native.TovikError,
                                None).code, "Truncated")


class Metadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = native.write_morsel(Morsel(["id", "s", "arr"], [
            Vector.from_pylist("INT64", [5, -3, None, 2**62, 2**62]),
            Vector.from_pylist("VARCHAR", ["b", "a", None, "b", "c"]),
            Vector.from_pylist("ARRAY", [[1], [], None, [2, 3], [4]], child_type="INT32"),
        ]), read_acceleration=True, created_at_unix_us=2**64 - 1, writer_tag="tag \u00e9", field_ids=[1, 2, 3])

    def test_file_dictionary(self):
        m = native.read_metadata(self.data)
        self.assertEqual(list(m), ["version", "row_count", "file_uuid", "created_at_unix_us", "writer_tag", "columns",
                                   "row_groups", "block_row_groups", "sketches"])
        self.assertEqual((m["version"], m["row_count"], m["file_uuid"], m["created_at_unix_us"], m["writer_tag"],
                          m["block_row_groups"]), (3, 5, bytes(16), 2**64 - 1, "tag \u00e9", 4))
        self.assertEqual(m["columns"], [
            {"name": "id", "field_id": 1, "type": 4, "logical": None, "children": []},
            {"name": "s", "field_id": 2, "type": 60, "logical": None, "children": []},
            {"name": "arr", "field_id": 3, "type": 80, "logical": None,
             "children": [{"name": "arr.element", "field_id": 3, "type": 3, "logical": None, "children": []}]},
        ])
        [rg] = m["row_groups"]
        self.assertEqual(list(rg), ["row_count", "first_row", "column_statistics"])
        self.assertEqual((rg["row_count"], rg["first_row"], len(rg["column_statistics"])), (5, 0, 4))
        ids = rg["column_statistics"][0]
        self.assertEqual(list(ids), ["flags", "min_ordinal", "max_ordinal", "null_count", "sum", "ndv", "ndv_exact"])
        self.assertEqual((ids["null_count"], ids["sum"], ids["ndv"], ids["ndv_exact"]),
                         (1, 5 - 3 + 2 * 2**62, 3, True))
        self.assertEqual(len(m["sketches"]), 4)
        sketch = m["sketches"][0]
        self.assertEqual(list(sketch), ["hash_family", "k", "hashes"])
        self.assertEqual(sketch["hash_family"], 2)
        self.assertEqual(sketch["hashes"], sorted(sketch["hashes"]))

    def test_column_dictionary(self):
        rgm = native.read_row_group_metadata(self.data, 0)
        self.assertEqual(list(rgm), ["row_count", "columns"])
        self.assertEqual(rgm["row_count"], 5)
        self.assertEqual([c["name"] for c in rgm["columns"]], ["id", "s", "arr"])
        for c in rgm["columns"]:
            self.assertEqual(list(c), ["name", "field_id", "type", "logical", "length", "data_length",
                                       "vector_flags", "selection_kind", "value_order", "byte_offset", "byte_bytes",
                                       "statistics", "zone_map", "has_bloom", "children"])
        ids, s, arr = rgm["columns"]
        self.assertEqual((ids["length"], ids["statistics"]["null_count"], ids["has_bloom"], s["has_bloom"]),
                         (5, 1, False, True))
        self.assertIsNone(ids["zone_map"])  # 5 rows: too few for zones
        self.assertEqual([child["name"] for child in arr["children"]], ["arr.element"])
        self.assertEqual(arr["children"][0]["children"], [])
        self.assertGreater(ids["byte_bytes"], 0)

    def test_spill_posture_has_no_statistics(self):
        data = native.write_morsel(sample_morsel())
        m = native.read_metadata(data)
        self.assertEqual(m["row_groups"][0]["column_statistics"], [None, None, None])
        self.assertEqual(m["sketches"], [None, None, None])
        self.assertEqual(m["writer_tag"], "")

    def test_zone_map_of_a_large_column(self):
        data = native.write_morsel(Morsel(["v"], [Vector.from_pylist("INT64", list(range(20000)))]),
                                   read_acceleration=True)
        zone_map = native.read_row_group_metadata(data, 0)["columns"][0]["zone_map"]
        self.assertEqual(list(zone_map), ["chunk_rows", "chunks"])
        self.assertEqual(zone_map["chunks"][0][0], 0)
        self.assertIsInstance(zone_map["chunks"][0], tuple)

    def test_statistics_images(self):
        def image(flags=0, lo=0, hi=0, ndv=0, mn=0, mx=0, nulls=0):
            return struct.pack("<IIqqQQqQ", flags, 0, mn, mx, nulls, lo, hi, ndv)
        # (image, expected sum, ndv, ndv_exact)
        cases = [
            (image(lo=2**64 - 1, hi=-1), -1, None, None),
            (image(lo=0, hi=1), 2**64, None, None),
            (image(lo=0, hi=-2**63), -2**127, None, None),
            (image(lo=2**64 - 1, hi=2**63 - 1), 2**127 - 1, None, None),
            (image(flags=0x80, ndv=5), 0, None, None),
            (image(flags=0x40, ndv=5), 0, 5, False),
            (image(flags=0xC0, ndv=2**64 - 1), 0, 2**64 - 1, True),
        ]
        for img, total, ndv, exact in cases:
            with self.subTest(img.hex()):
                d = probe.statistics_dict(img)
                self.assertEqual((d["sum"], d["ndv"], d["ndv_exact"]), (total, ndv, exact))
        d = probe.statistics_dict(image(flags=0xFFFFFFFF, mn=-2**63, mx=2**63 - 1, nulls=2**64 - 1))
        self.assertEqual((d["flags"], d["min_ordinal"], d["max_ordinal"], d["null_count"]),
                         (0xFFFFFFFF, -2**63, 2**63 - 1, 2**64 - 1))

    def test_schema_names_and_logical_descriptors(self):
        logical = struct.pack("<BBhBBxxI", 250, 3, -1, 38, 255, 2**32 - 1)
        d = probe.schema_dict(b"na\xc3\xafve", logical)
        self.assertEqual(d["name"], "na\u00efve")
        self.assertEqual(d["field_id"], 2**32 - 1)
        self.assertEqual(d["logical"], {"kind": 250, "unit": 3, "offset_minutes": -1, "precision": 38, "scale": 255,
                                        "dimension": 2**32 - 1})
        self.assertEqual(list(d["logical"]), ["kind", "unit", "offset_minutes", "precision", "scale", "dimension"])
        self.assertEqual(d["children"][0]["name"], "element")
        self.assertIsNone(probe.schema_dict(b"", None)["logical"])
        self.assertEqual(probe.schema_dict(b"", None)["name"], "")
        with self.assertRaises(UnicodeDecodeError):
            probe.schema_dict(b"bad\xff", None)

    def test_a_name_that_is_not_utf8_fails_the_whole_read(self):
        data = native.write_morsel(Morsel([b"bad\xff"], [Vector.from_pylist("INT8", [1])]))
        with self.assertRaises(UnicodeDecodeError):
            native.read_metadata(data)
        with self.assertRaises(UnicodeDecodeError):
            native.read_row_group_metadata(data, 0)

    def test_file_record_edges(self):
        d = probe.file_dict(b"ok \xff end")
        self.assertEqual(d["writer_tag"], "ok \ufffd end")
        self.assertEqual(probe.file_dict(b"")["writer_tag"], "")
        self.assertEqual((d["row_count"], d["file_uuid"], d["block_row_groups"]),
                         (2**64 - 1, b"\xab" + bytes(14) + b"\xcd", 0))
        self.assertEqual([rg["column_statistics"][0] for rg in d["row_groups"]], [None, None])
        self.assertEqual(d["row_groups"][0]["column_statistics"][1]["ndv"], 0)
        self.assertIsNone(d["row_groups"][1]["column_statistics"][1])
        self.assertEqual(d["row_groups"][1]["first_row"], 5)
        self.assertEqual(d["sketches"], [None, {"hash_family": 1, "k": 4, "hashes": [3, 2**64 - 1]}])

    def test_zone_maps(self):
        self.assertIsNone(probe.zone_map_dict(0, 3))
        self.assertIsNone(probe.zone_map_dict(8192, 0))
        self.assertEqual(probe.zone_map_dict(2**32 - 1, 2),
                         {"chunk_rows": 2**32 - 1, "chunks": [(-2**63, 2**63 - 1), (-1, 1)]})


class Errors(unittest.TestCase):
    """(call, exception type, exact str(exc)) for argument, option and library errors."""

    def test_table(self):
        data = native.write_morsel(sample_morsel())
        m = sample_morsel()
        two_d = memoryview(bytes(4)).cast("B", (2, 2))
        TE = native.TovikError
        cases = [
            # read functions
            (lambda: native.probe_version(b""), TE, "Truncated: empty buffer"),
            (lambda: native.footer_extent(bytearray(), 5), TE, "Truncated: empty buffer"),
            (lambda: native.read_metadata(b""), TE, "Truncated: empty buffer"),
            (lambda: native.read_row_group_metadata(b"", 0), TE, "Truncated: empty buffer"),
            (lambda: native.read_morsel(b"", 0, 5), TE, "Truncated: empty buffer"),
            (lambda: native.probe_version(None), TypeError, "Argument 'head' must not be None"),
            (lambda: native.footer_extent(None, 0), TypeError, "Argument 'tail' must not be None"),
            (lambda: native.footer_extent(None, -1), OverflowError, "can't convert negative value to uint64_t"),
            (lambda: native.footer_extent(data[-40:], 2**64), *interpreter_u64_error(2**64)),
            (lambda: native.footer_extent(data[-40:], 2**100), *interpreter_u64_error(2**100)),
            (lambda: native.read_metadata(None), TypeError, "Argument 'file' must not be None"),
            (lambda: native.read_morsel(None, -1), OverflowError, "can't convert negative value to uint32_t"),
            (lambda: native.read_morsel(data, -1), OverflowError, "can't convert negative value to uint32_t"),
            (lambda: native.read_row_group_metadata(data, 2**32), OverflowError,
             "value too large to convert to uint32_t"),
            (lambda: native.read_row_group_metadata(data, "0"), TypeError, "an integer is required"),
            (lambda: native.read_metadata("text"), TypeError, None),
            (lambda: native.read_metadata(two_d), ValueError, None),
            (lambda: native.read_metadata(array.array("i", [1])), ValueError, None),
            # a names list: an iterable of str, but not one str read a character at a time
            (lambda: native.read_morsel(data, 0, 5), TypeError, NOT_NAMES % ("columns", "int")),
            (lambda: native.read_morsel(data, 0, "id"), TypeError, NOT_NAMES % ("columns", "str")),
            (lambda: native.read_morsel(data, 0, Name("id")), TypeError, NOT_NAMES % ("columns", "Name")),
            (lambda: native.read_morsel(data, 0, [b"id"]), TypeError, NOT_A_NAME % ("columns", 0, "bytes")),
            (lambda: native.read_morsel(data, 0, ("id", None)), TypeError, NOT_A_NAME % ("columns", 1, "NoneType")),
            (lambda: native.read_morsel(data, 0, iter(["id", 7])), TypeError, NOT_A_NAME % ("columns", 1, "int")),
            (lambda: native.read_morsel(data, 0, ["\ud800"]), UnicodeEncodeError, None),
            (lambda: native.read_morsel(data), TypeError, "read_morsel() takes at least 2 positional arguments "
                                                          "(1 given)"),
            (lambda: native.read_morsel(data, 0, ["nope"]), TE, None),
            (lambda: native.read_morsel(data, 1), TE, None),
            (lambda: native.read_metadata(data[:-1]), TE, None),
            (lambda: native.probe_version(b"12345678"), TE, None),
            # write_morsel arguments
            (lambda: native.write_morsel(None), TypeError,
             "Argument 'morsel' has incorrect type (expected zarnel.morsels.morsel.Morsel, got NoneType)"),
            (lambda: native.write_morsel(m, 1), TypeError,
             "write_morsel() takes exactly 1 positional argument (2 given)"),
            (lambda: native.write_morsel(), TypeError, "write_morsel() takes exactly 1 positional argument (0 given)"),
            (lambda: native.write_morsel(m, level=1), TypeError,
             "write_morsel() got an unexpected keyword argument 'level'"),
            # options, in their order of conversion
            (lambda: native.write_morsel(m, codec=None), ValueError,
             "unknown section codec None \u2014 expected 'none', 'zstd' or 'lz4'"),
            (lambda: native.write_morsel(m, codec="ZSTD", zstd_level=2**31), ValueError,
             "unknown section codec 'ZSTD' \u2014 expected 'none', 'zstd' or 'lz4'"),
            (lambda: native.write_morsel(m, zstd_level=2**31), OverflowError, "value too large to convert to int"),
            (lambda: native.write_morsel(m, zstd_level=-2**31 - 1), OverflowError,
             "value too large to convert to int"),
            (lambda: native.write_morsel(m, zstd_level=2**64), OverflowError, "value too large to convert to int"),
            (lambda: native.write_morsel(m, zstd_level="3"), TypeError, "an integer is required"),
            (lambda: native.write_morsel(m, bloom_false_positive_rate="x"), TypeError, None),
            (lambda: native.write_morsel(m, created_at_unix_us=-1), OverflowError,
             "can't convert negative value to uint64_t"),
            (lambda: native.write_morsel(m, created_at_unix_us=2**64), *interpreter_u64_error(2**64)),
            (lambda: native.write_morsel(m, created_at_unix_us=-2**64), OverflowError,
             "can't convert negative value to uint64_t"),
            (lambda: native.write_morsel(m, writer_tag=b"x"), TypeError, NOT_STR % ("writer_tag", "bytes")),
            (lambda: native.write_morsel(m, writer_tag=5), TypeError, NOT_STR % ("writer_tag", "int")),
            (lambda: native.write_morsel(m, writer_tag=None), TypeError, NOT_STR % ("writer_tag", "NoneType")),
            (lambda: native.write_morsel(m, writer_tag="\ud800"), UnicodeEncodeError, None),
            (lambda: native.write_morsel(m, bloom_columns=5), TypeError, NOT_NAMES % ("bloom_columns", "int")),
            (lambda: native.write_morsel(m, bloom_columns="s"), TypeError, NOT_NAMES % ("bloom_columns", "str")),
            (lambda: native.write_morsel(m, bloom_columns=[b"s"]), TypeError,
             NOT_A_NAME % ("bloom_columns", 0, "bytes")),
            (lambda: native.write_morsel(m, bloom_columns=["s", 5]), TypeError,
             NOT_A_NAME % ("bloom_columns", 1, "int")),
            (lambda: native.write_morsel(m, field_ids=[1, 2**32]), OverflowError,
             "value too large to convert to uint32_t"),
            (lambda: native.write_morsel(m, field_ids=[2**64]), OverflowError,
             "value too large to convert to uint32_t"),
            (lambda: native.write_morsel(m, field_ids=[-1]), OverflowError,
             "can't convert negative value to uint32_t"),
            (lambda: native.write_morsel(m, field_ids=[BadInt()]), TypeError, "__int__ returned non-int (type str)"),
            # the writer's refusals
            (lambda: native.write_morsel(m, codec="zstd"), TE,
             "Malformed: codec is zstd but zstd_level is 0 \u2014 zstd levels run 1 to 22"),
            (lambda: native.write_morsel(m, codec="lz4", zstd_level=1), TE,
             "Malformed: zstd_level is 1 but the selected codec is not zstd \u2014 the level would be ignored"),
            (lambda: native.write_morsel(m, zstd_level=-5), TE, None),
            # both ends of the signed 32-bit range reach the writer's own check
            (lambda: native.write_morsel(m, zstd_level=-2**31), TE,
             "Malformed: zstd_level is -2147483648 but the selected codec is not zstd — the level would be "
             "ignored"),
            (lambda: native.write_morsel(m, codec="zstd", zstd_level=-2**31), TE,
             "Malformed: codec is zstd but zstd_level is -2147483648 — zstd levels run 1 to 22"),
            (lambda: native.write_morsel(m, codec="zstd", zstd_level=2**31 - 1), TE,
             "Malformed: codec is zstd but zstd_level is 2147483647 — zstd levels run 1 to 22"),
            (lambda: native.write_morsel(m, field_ids=[1]), TE, None),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(i):
                e = raises(self, call, exc, text)
                if exc is TE:
                    self.assertIn(e.code, native._CODE_NAMES.values())

    def test_errors_carry_the_function_in_the_traceback(self):
        import traceback
        try:
            native.read_metadata(b"")
        except native.TovikError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
        self.assertIn("tovik.tovik_native.read_metadata", names)


class BadInt:
    def __int__(self):
        return "1"



class Options(unittest.TestCase):
    """What each option does, seen through the file it writes."""

    def test_accepted_values(self):
        m = sample_morsel()

        class Lz4(str):
            pass

        cases = [
            ({}, lambda md: md["row_groups"][0]["column_statistics"] == [None] * 3),
            ({"read_acceleration": "yes"}, lambda md: md["row_groups"][0]["column_statistics"][0] is not None),
            ({"read_acceleration": 0}, lambda md: md["sketches"] == [None] * 3),
            ({"codec": Lz4("lz4")}, lambda md: True),
            ({"codec": "zstd", "zstd_level": 3.9}, lambda md: True),
            ({"field_ids": [2.7, 3, 4]}, lambda md: [c["field_id"] for c in md["columns"]] == [2, 3, 4]),
            ({"field_ids": iter([9, 8, 7])}, lambda md: [c["field_id"] for c in md["columns"]] == [9, 8, 7]),
            ({"created_at_unix_us": 2**64 - 1}, lambda md: md["created_at_unix_us"] == 2**64 - 1),
            ({"created_at_unix_us": 12.9}, lambda md: md["created_at_unix_us"] == 12),
            ({"writer_tag": "h\u00e9llo"}, lambda md: md["writer_tag"] == "h\u00e9llo"),
            ({"writer_tag": Name("tag")}, lambda md: md["writer_tag"] == "tag"),
            ({"bloom_columns": [], "read_acceleration": True}, lambda md: True),
            ({"bloom_false_positive_rate": 1, "read_acceleration": True}, lambda md: True),
        ]
        for kwargs, check in cases:
            with self.subTest(kwargs=kwargs):
                data = native.write_morsel(m, **kwargs)
                self.assertTrue(check(native.read_metadata(data)))
                self.assertTrue(same(native.read_morsel(data, 0), m))

    def test_bloom_columns_choose_the_filtered_columns(self):
        m = Morsel(["a", "b"], [Vector.from_pylist("VARCHAR", ["x", "y"])] * 2)
        def blooms(**kwargs):
            data = native.write_morsel(m, read_acceleration=True, **kwargs)
            return [c["has_bloom"] for c in native.read_row_group_metadata(data, 0)["columns"]]
        self.assertEqual(blooms(), [True, True])
        self.assertEqual(blooms(bloom_columns=[]), [True, True])
        self.assertEqual(blooms(bloom_columns=["b"]), [False, True])
        self.assertEqual(blooms(bloom_columns=("a",)), [True, False])
        self.assertEqual(blooms(bloom_columns=iter([Name("b")])), [False, True])
        with self.assertRaises(TypeError):
            blooms(bloom_columns="a")  # one name, not a list of one-character names

    def test_morsel_subclass_and_keyword(self):
        class Batch(Morsel):
            pass
        b = Batch(["a"], [Vector.from_pylist("INT8", [1, 2])])
        self.assertTrue(same(native.read_morsel(native.write_morsel(morsel=b), 0), b))


if __name__ == "__main__":
    unittest.main()
