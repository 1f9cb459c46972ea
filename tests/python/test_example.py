"""examples/roundtrip.py's value_of, which turns statistics ordinals back into
values, over the statistics of files written with known values."""
import importlib.util
import os
import unittest

import tovik.tovik_native as native
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "roundtrip.py")


def load_example():
    spec = importlib.util.spec_from_file_location("roundtrip_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class ValueOf(unittest.TestCase):
    def test_minimum_and_maximum_of_each_type(self):
        value_of = load_example().value_of
        # (type, values, minimum shown, maximum shown)
        cases = [
            ("INT64", [9, -5, 0], -5, 9),
            ("FLOAT64", [3.25, -2.5], -2.5, 3.25),
            ("VARCHAR", ["Oslo", "Lima"], "'Lima'", "'Oslo'"),
            ("VARCHAR", ["abcdefg", "Zeta"], "'Zeta'", "'abcdefg'"),  # 7 bytes: whole
            ("VARCHAR", ["Ulaanbaatar", "Bergen"], "'Bergen'", "'Ulaanba...'"),
            # the 7 bytes kept end inside a character: "ó" and "語" keep one byte
            ("VARCHAR", ["Asunción", "Lima"], repr("Asunci\ufffd..."), "'Lima'"),
            ("VARCHAR", ["\u65e5\u672c\u8a9e", "Oslo"], "'Oslo'", repr("\u65e5\u672c\ufffd...")),
            ("VARCHAR", ["\u00f1and\u00fa", "Oslo"], "'Oslo'", "'\u00f1and\u00fa'"),  # 7 bytes, two characters of two
        ]
        for type_name, values, low, high in cases:
            with self.subTest(type_name, values=values):
                data = native.write_morsel(Morsel(["c"], [Vector.from_pylist(type_name, values)]),
                                           read_acceleration=True)
                stats = native.read_metadata(data)["row_groups"][0]["column_statistics"][0]
                self.assertEqual(stats["flags"] & 0x03, 0x03)
                self.assertEqual(value_of(stats["min_ordinal"], type_name), low)
                self.assertEqual(value_of(stats["max_ordinal"], type_name), high)


if __name__ == "__main__":
    unittest.main()
