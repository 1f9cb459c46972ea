"""Writes a batch of a few typed columns as a tovik file (zstd, read
acceleration on), reads it back, and prints the batch and the file's
metadata.

Run it with the built tree on the path, or after `pip install .`:
    PYTHONPATH=build/release/python python3.13 examples/roundtrip.py
"""
import pprint

import tovik.tovik_native as tovik
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector


def main():
    batch = Morsel(["id", "price", "city", "tags"], [
        Vector.from_pylist("INT64", [1, 2, 3, 4, 5]),
        Vector.from_pylist("FLOAT64", [9.5, 12.25, None, 7.0, 3.75]),
        Vector.from_pylist("VARCHAR", ["Oslo", "Lima", "Oslo", None, "a city with a long name"]),
        Vector.from_pylist("ARRAY", [[1, 2], [], None, [3], [4, 5, 6]], child_type="INT32"),
    ])
    data = tovik.write_morsel(batch, codec="zstd", zstd_level=3, read_acceleration=True,
                              writer_tag="examples/roundtrip.py")
    print("wrote %d bytes, version %d" % (len(data), tovik.probe_version(data[:8])))

    back = tovik.read_morsel(data, 0)
    print("\nrow group 0:")
    for name, rows in back.to_pydict().items():
        print("  %-6s %s" % (name, rows))
    assert back.to_pydict() == batch.to_pydict()

    print("\nfile metadata:")
    pprint.pprint(tovik.read_metadata(data), width=110, sort_dicts=False)
    print("\nrow group 0, column 'city':")
    pprint.pprint(tovik.read_row_group_metadata(data, 0)["columns"][2], width=110, sort_dicts=False)


if __name__ == "__main__":
    main()
