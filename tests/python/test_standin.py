"""The stand-in zarnel packages: the layout the module checks, the Python API,
and the round trip through the two capsule functions."""
import gc
import math
import unittest

import _tovik_native_probe as probe
from zarnel.morsels import morsel as morsel_module
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

import fake_zarnel

TS = (1, 2, 0, 0, 0, 0)        # a timestamp-like descriptor
DEC = (3, 0, 0, 18, 2, 0)      # a decimal-like descriptor
FIX = (4, 0, 0, 0, 0, 3)       # FIXED2N of dimension 3: 6-byte values
S13 = "m" * 13
S100 = "".join(chr(0x41 + i % 26) for i in range(100))

# (label, type, values, logical, child_type): every type, each with a null row.
DENSE = [
    ("INT8", "INT8", [-128, 127, None, 0], None, None),
    ("INT16", 2, [-32768, 32767, None], None, None),
    ("INT32", "INT32", [-2**31, 2**31 - 1, None], None, None),
    ("INT64", "INT64", [-2**63, 2**63 - 1, None, 5], None, None),
    ("INT64_T5", "INT64_T5", [1, None, -1], TS, None),
    ("FLOAT32", "FLOAT32", [1.5, -0.0, math.inf, None], None, None),
    ("FLOAT64", "FLOAT64", [0.1, -math.inf, None, 2.0 ** -1074], None, None),
    ("INT32_T30", "INT32_T30", [19000, None], None, None),
    ("INT64_T40", "INT64_T40", [10**15, None], TS, None),
    ("INT32_T41", "INT32_T41", [12345, None], DEC, None),
    ("INT64_T42", "INT64_T42", [-10**17, None], DEC, None),
    ("INTERVAL", "INTERVAL", [(1, -2), None, (-2**63, 2**63 - 1)], None, None),
    ("BOOL", "BOOL", [True, False, None, True, True, False, False, True, True], None, None),
    ("VARCHAR", "VARCHAR", ["", "x" * 12, S13, S100, None, "né"], None, None),
    ("STRING_T63", "STRING_T63", [S100, "", None, "a" * 12], None, None),
    ("VARBINARY", "VARBINARY", [b"", b"\x00" * 12, b"\xff" * 13, bytes(range(100)), None], None, None),
    ("STRING_T65", "STRING_T65", ["abc", None, S13], None, None),
    ("ARRAY", "ARRAY", [[1, 2], [], None, [None, 3]], None, "INT32"),
    ("ARRAY of strings", "ARRAY", [["", S13], None, [S100]], None, "VARCHAR"),
    ("NULL_T101", "NULL_T101", [None, None, None], None, None),
    ("FIXED2N_T102", "FIXED2N_T102", [b"abcdef", None, b"\x00" * 6], FIX, None),
    ("INT128_T103", "INT128_T103", [-2**127, 2**127 - 1, None, -1], DEC, None),
    ("UINT8", "UINT8", [0, 255, None], None, None),
    ("UINT16", "UINT16", [65535, None], None, None),
    ("UINT32", "UINT32", [2**32 - 1, None], None, None),
    ("UINT64", "UINT64", [2**64 - 1, None, 0], None, None),
]

# (label, type, value, length, logical)
CONSTANT = [
    ("INT64", "INT64", 7, 4, None),
    ("null INT32", "INT32", None, 3, None),
    ("long string", "VARCHAR", S100, 5, None),
    ("13-byte string", "STRING_T63", S13, 2, None),
    ("null string", "VARCHAR", None, 2, None),
    ("FIXED2N", "FIXED2N_T102", b"123456", 2, FIX),
    ("BOOL", "BOOL", True, 10, None),
    ("NULL_T101", "NULL_T101", None, 3, None),
    ("no rows", "INT16", 9, 0, None),
]

# (label, type, values, codes, validity, logical)
DICTIONARY = [
    ("INT32", "INT32", [10, 20, 30], [2, 0, 0, 1, 2], None, None),
    ("strings with nulls", "VARCHAR", ["", S13, S100, "x" * 12], [3, 1, 2, 0, 1, 3], [1, 1, 0, 1, 1, 0], None),
    ("INTERVAL", "INTERVAL", [(1, 1), (2, 2)], [1, 1, 0], [True, False, True], None),
    ("INT128", "INT128_T103", [2**100, -5], [0, 1, 1, 0], None, DEC),
]


def shape(v):
    return (v.type, v.length, v.data_length, v.flags, v.logical, v.selection, v.validity)


def same_values(a, b):
    """Equality that also tells -0.0 from 0.0."""
    return repr(a) == repr(b)


class Layout(unittest.TestCase):
    def test_instance_sizes_and_method_tables(self):
        self.assertEqual(Vector.__basicsize__, 40)
        self.assertEqual(Morsel.__basicsize__, 80)
        for cls in (Vector, Morsel):
            self.assertEqual(type(cls.__dict__["__pyx_vtable__"]).__name__, "PyCapsule")

    def test_capsule_names(self):
        capi = morsel_module.__pyx_capi__
        self.assertEqual(sorted(capi), ["cxx_to_morsel", "morsel_to_cxx"])
        self.assertIn(f"capsule object \"{fake_zarnel.MORSEL_TO_CXX}\"", repr(capi["morsel_to_cxx"]))
        self.assertIn(f"capsule object \"{fake_zarnel.CXX_TO_MORSEL}\"", repr(capi["cxx_to_morsel"]))

    def test_morsel_is_subclassable(self):
        class Batch(Morsel):
            def __init__(self, names, columns, row_count=None):
                self.note = "hello"

        b = Batch(["a"], [Vector.from_pylist("INT8", [1])])
        self.assertEqual((b.note, b.to_pydict()), ("hello", {"a": [1]}))
        self.assertEqual(probe.to_cxx(b), 1)
        again = probe.roundtrip(b)
        self.assertIs(type(again), Morsel)
        self.assertEqual(again.to_pydict(), {"a": [1]})


class VectorApi(unittest.TestCase):
    def test_dense(self):
        for label, type_, values, logical, child in DENSE:
            with self.subTest(label):
                v = Vector.from_pylist(type_, values, logical=logical, child_type=child)
                self.assertTrue(same_values(v.to_pylist(), values), v.to_pylist())
                self.assertEqual((v.length, v.data_length, v.flags), (len(values), len(values), 3))
                self.assertEqual(v.selection, tuple(range(len(values))))
                self.assertEqual(v.logical, logical)
                nulls = [i for i, x in enumerate(values) if x is None]
                if v.validity is not None:
                    bits = [(v.validity[i // 8] >> (i % 8)) & 1 for i in range(len(values))]
                    self.assertEqual([i for i, b in enumerate(bits) if not b], nulls)
                else:
                    self.assertTrue(not nulls or label == "NULL_T101")

    def test_constant(self):
        for label, type_, value, length, logical in CONSTANT:
            with self.subTest(label):
                v = Vector.constant(type_, value, length, logical=logical)
                self.assertEqual(v.to_pylist(), [value] * length)
                self.assertEqual((v.length, v.data_length, v.flags, v.selection), (length, 1, 0, (0,) * length))

    def test_dictionary(self):
        for label, type_, values, codes, validity, logical in DICTIONARY:
            with self.subTest(label):
                v = Vector.dictionary(type_, values, codes, validity=validity, logical=logical)
                valid = validity or [1] * len(codes)
                self.assertEqual(v.to_pylist(), [values[c] if ok else None for c, ok in zip(codes, valid)])
                self.assertEqual((v.length, v.data_length, v.flags, v.selection),
                                 (len(codes), len(values), 0, tuple(codes)))

    def test_type_by_number_or_name(self):
        self.assertEqual(Vector.from_pylist(4, [1]).type, Vector.from_pylist("INT64", [1]).type)
        self.assertEqual(Vector.from_pylist("UINT64", []).type, 107)

    def test_bad_input(self):
        fl = Vector.from_pylist
        cases = [
            (lambda: fl("INT65", [1]), ValueError, "unknown type name"),
            (lambda: fl(6, [1]), ValueError, "not an assigned type"),
            (lambda: fl(200, [1]), ValueError, "not an assigned type"),
            (lambda: fl(4.0, [1]), TypeError, "type number or name"),
            (lambda: fl(True, [1]), TypeError, "type number or name"),
            (lambda: fl("INT64", "123"), TypeError, "sequence"),
            (lambda: fl("INT64", 5), TypeError, ""),
            (lambda: fl("INT8", [128]), OverflowError, "out of range for INT8"),
            (lambda: fl("INT8", [-129]), OverflowError, "out of range for INT8"),
            (lambda: fl("INT64", [2**63]), OverflowError, "out of range for INT64"),
            (lambda: fl("UINT8", [-1]), OverflowError, "out of range for UINT8"),
            (lambda: fl("UINT32", [2**32]), OverflowError, "out of range for UINT32"),
            (lambda: fl("UINT64", [2**64]), OverflowError, "out of range for UINT64"),
            (lambda: fl("INT128_T103", [2**127], logical=DEC), OverflowError, "out of range"),
            (lambda: fl("INT128_T103", [-2**127 - 1], logical=DEC), OverflowError, "out of range"),
            (lambda: fl("INT32", ["1"]), TypeError, "must be int"),
            (lambda: fl("INT32", [1.0]), TypeError, "must be int"),
            (lambda: fl("FLOAT64", ["1"]), TypeError, "float or int"),
            (lambda: fl("BOOL", [1]), TypeError, "must be bool"),
            (lambda: fl("VARBINARY", ["text"]), TypeError, "must be bytes"),
            (lambda: fl("VARCHAR", [1]), TypeError, "str or bytes"),
            (lambda: fl("INTERVAL", [(1,)]), TypeError, "(months, micros)"),
            (lambda: fl("INTERVAL", [(1, 2**63)]), OverflowError, "out of range"),
            (lambda: fl("INT64_T5", [1]), ValueError, "needs a logical type"),
            (lambda: fl("FIXED2N_T102", [b"ab"], logical=FIX), ValueError, "must be 6 bytes"),
            (lambda: fl("FIXED2N_T102", [b""], logical=(0, 0, 0, 0, 0, 0)), ValueError, "dimension 1 or more"),
            (lambda: fl("INT64", [1], logical=(1, 2, 3)), TypeError, "tuple"),
            (lambda: fl("INT64", [1], logical=(256, 0, 0, 0, 0, 0)), OverflowError, "kind"),
            (lambda: fl("INT64", [1], logical=(0, 0, -32769, 0, 0, 0)), OverflowError, "offset_minutes"),
            (lambda: fl("INT64", [1], logical=(0, 0, 0, 0, 0, 2**32)), OverflowError, "dimension"),
            (lambda: fl("NULL_T101", [1]), ValueError, "must be None"),
            (lambda: fl("ARRAY", [[1]]), ValueError, "needs child_type"),
            (lambda: fl("ARRAY", [1], child_type="INT8"), TypeError, "must be a list"),
            (lambda: fl("ARRAY", [[300]], child_type="INT8"), OverflowError, "out of range for INT8"),
            (lambda: fl("ARRAY", [[[1]]], child_type="ARRAY"), ValueError, "one level"),
            (lambda: fl("INT64", [1], child_type="INT8"), ValueError, "only given for an ARRAY"),
            (lambda: fl("INT64", [1], child_logical=DEC), ValueError, "needs child_type"),
            (lambda: Vector.constant("INT64", 1, -1), OverflowError, "rows"),
            (lambda: Vector.constant("ARRAY", [1], 1), ValueError, "ARRAY"),
            (lambda: Vector.dictionary("INT64", [1, 2], [2]), ValueError, "outside the 2 dictionary values"),
            (lambda: Vector.dictionary("INT64", [1, 2], [-1]), ValueError, "outside"),
            (lambda: Vector.dictionary("INT64", [], [0]), ValueError, "at least one dictionary value"),
            (lambda: Vector.dictionary("INT64", [1, None], [0]), ValueError, "cannot be None"),
            (lambda: Vector.dictionary("INT64", [1], [0, 0], validity=[1]), ValueError, "1 entries for 2 rows"),
            (lambda: Vector.dictionary("INT64", [1], ["0"]), TypeError, "code must be int"),
            (lambda: Vector(), TypeError, ""),
        ]
        for i, (call, exc, fragment) in enumerate(cases):
            with self.subTest(i):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIn(fragment, str(cm.exception))

    def test_properties_are_read_only(self):
        v = Vector.from_pylist("INT8", [1])
        for name in ("type", "length", "data_length", "flags", "logical", "selection", "validity"):
            with self.subTest(name), self.assertRaises(AttributeError):
                setattr(v, name, 0)


class MorselApi(unittest.TestCase):
    def test_construction(self):
        a = Vector.from_pylist("INT32", [1, 2, None])
        s = Vector.constant("VARCHAR", "k", 3)
        m = Morsel(["a", b"\xffs"], [a, s])
        self.assertEqual((m.names, m.row_count, len(m)), (("a", b"\xffs"), 3, 3))
        self.assertEqual(m.columns, (a, s))
        self.assertEqual(m.to_pydict(), {"a": [1, 2, None], b"\xffs": ["k", "k", "k"]})
        self.assertEqual(Morsel([b"utf8 name"], [a]).names, ("utf8 name",))
        self.assertEqual(Morsel([], []).row_count, 0)
        self.assertEqual(Morsel([], [], 5).row_count, 5)

    def test_bad_input(self):
        a = Vector.from_pylist("INT32", [1, 2])
        cases = [
            (lambda: Morsel(["a", "b"], [a]), ValueError, "2 names for 1 columns"),
            (lambda: Morsel(["a"], [[1, 2]]), TypeError, "must be a zarnel Vector"),
            (lambda: Morsel([1], [a]), TypeError, "str or bytes"),
            (lambda: Morsel(["a"], [a], 3), ValueError, "column 0 has 2 rows, but the morsel has 3"),
            (lambda: Morsel(["a"], [a], -1), OverflowError, ""),
            (lambda: Morsel(["a"], [a], 2**32), OverflowError, ""),
            (lambda: Morsel(["a"], [a], "2"), TypeError, "row_count"),
            (lambda: Morsel(["\ud800"], [a]), UnicodeEncodeError, ""),
            (lambda: Morsel("a", 5), TypeError, ""),
        ]
        for i, (call, exc, fragment) in enumerate(cases):
            with self.subTest(i):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIn(fragment, str(cm.exception))

    def test_morsel_to_cxx_wants_a_morsel(self):
        with self.assertRaises(TypeError):
            probe.to_cxx(Vector.from_pylist("INT8", [1]))
        with self.assertRaises(TypeError):
            probe.to_cxx(None)
        self.assertEqual(probe.to_cxx(Morsel(["a"], [Vector.constant("INT8", 1, 9)])), 9)


class RoundTrip(unittest.TestCase):
    def columns(self):
        for label, type_, values, logical, child in DENSE:
            yield "dense " + label, Vector.from_pylist(type_, values, logical=logical, child_type=child)
        for label, type_, value, length, logical in CONSTANT:
            yield "constant " + label, Vector.constant(type_, value, length, logical=logical)
        for label, type_, values, codes, validity, logical in DICTIONARY:
            yield "dictionary " + label, Vector.dictionary(type_, values, codes, validity=validity, logical=logical)

    def test_every_column_alone(self):
        for label, v in self.columns():
            with self.subTest(label):
                m = Morsel([label], [v])
                back = probe.roundtrip(m)
                self.assertIsNot(back, m)
                self.assertEqual(back.names, (label,))
                self.assertEqual(back.row_count, v.length)
                self.assertEqual(shape(back.columns[0]), shape(v))
                self.assertTrue(same_values(back.to_pydict(), m.to_pydict()))

    def test_one_batch_of_many_columns_outlives_its_source(self):
        rows = 4
        m = Morsel(["i", "s", "n", b"\xfe"], [
            Vector.from_pylist("INT64", [1, None, 3, 4]),
            Vector.dictionary("VARCHAR", [S100, ""], [0, 1, 0, 0], validity=[1, 1, 0, 1]),
            Vector.constant("NULL_T101", None, rows),
            Vector.from_pylist("ARRAY", [[S13], [], None, ["a", None]], child_type="STRING_T63"),
        ])
        expected = m.to_pydict()
        back = probe.roundtrip(m)
        del m
        gc.collect()
        self.assertEqual(back.to_pydict(), expected)
        self.assertEqual(back.names, ("i", "s", "n", b"\xfe"))
        self.assertEqual(probe.roundtrip(back).to_pydict(), expected)

    def test_the_batch_lives_as_long_as_its_pointer(self):
        m = Morsel(["s", "a"], [Vector.from_pylist("VARCHAR", [S100, S13, None]),
                                Vector.from_pylist("ARRAY", [[1], [], [2, 3]], child_type="INT64")])
        expected = m.to_pydict()
        probe.hold(m)
        del m
        gc.collect()
        self.assertEqual(probe.take_held().to_pydict(), expected)


class ThroughTheReader(unittest.TestCase):
    """Batches that the format library's reader built reach cxx_to_morsel:
    identity views, constants, ordered dictionaries with stored selections,
    NULL_T101, ARRAY with its child, interned logical types."""

    def test_every_column_in_both_postures(self):
        for acceleration in (False, True):
            for label, v in RoundTrip.columns(self):
                with self.subTest(label, read_acceleration=acceleration):
                    m = Morsel(["c"], [v])
                    back = probe.through_file(m, acceleration)
                    self.assertEqual(back.row_count, v.length)
                    self.assertEqual(back.columns[0].type, v.type)
                    self.assertEqual(back.columns[0].logical, v.logical)
                    self.assertTrue(same_values(back.to_pydict(), m.to_pydict()))

    def test_read_acceleration_yields_the_shapes_a_host_must_accept(self):
        m = Morsel(["d", "k"], [Vector.from_pylist("INT32", [3, 1, 3, 3, 1]), Vector.constant("INT8", 4, 5)])
        back = probe.through_file(m, True)
        d, k = back.columns
        self.assertEqual((d.data_length, d.selection), (2, (1, 0, 1, 1, 0)))
        self.assertEqual((k.data_length, k.selection), (1, (0,) * 5))
        self.assertEqual(back.to_pydict(), m.to_pydict())

    def test_elided_payloads(self):
        m = Morsel(["short", "long"], [Vector.from_pylist("VARCHAR", ["", "a" * 12, None]),
                                       Vector.from_pylist("VARBINARY", [b"x" * 13, b"y", None])])
        back = probe.through_file(m, False, True)
        self.assertEqual(back.columns[0].to_pylist(), ["", "a" * 12, None])
        with self.assertRaisesRegex(ValueError, "13-byte string is elided"):
            back.columns[1].to_pylist()
        self.assertEqual(probe.to_cxx(back), 3)


if __name__ == "__main__":
    unittest.main()
