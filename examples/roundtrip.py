"""Writes a batch of a few typed columns as a tovik file, in memory and on
disk, reads it back, and prints the batch and what the file's metadata says
about it: each column's type, minimum, maximum and nulls, and the distinct
count of `city`, the one column of this batch the writer records one for.

Run it with CPython 3.13 and the built tree on the path, or after
`pip install .` into a virtual environment of CPython 3.13 (with pyenv, whose
3.13 need not be the one selected, "$(pyenv prefix 3.13)/bin/python3" is it):
    PYTHONPATH=build/release/python "$(pyenv prefix 3.13)/bin/python3" examples/roundtrip.py
    "$(pyenv prefix 3.13)/bin/python3" -m venv .venv && .venv/bin/pip install . && .venv/bin/python examples/roundtrip.py
"""
import os
import struct
import tempfile

import tovik.tovik_native as tovik
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

# The type numbers the metadata records, by name.
TYPE_NAMES = {Vector.from_pylist(name, [], child_type="INT32" if name == "ARRAY" else None).type: name
              for name in ("INT32", "INT64", "FLOAT64", "VARCHAR", "ARRAY")}


def batch():
    return Morsel(["id", "price", "city", "tags"], [
        Vector.from_pylist("INT64", [1, 2, 3, 4, 5]),
        Vector.from_pylist("FLOAT64", [9.5, 12.25, None, 7.0, 3.75]),
        Vector.from_pylist("VARCHAR", ["Oslo", "Lima", "Oslo", None, "Ulaanbaatar"]),
        Vector.from_pylist("ARRAY", [[1, 2], [], None, [3], [4, 5, 6]], child_type="INT32"),
    ])


def value_of(ordinal, type_name):
    """The value that a statistics ordinal stands for. Ordinals order every
    type as one signed 64-bit number: an INT64 is itself, a FLOAT64 its bits
    made to sort, a string its first 8 bytes (shifted right by one bit)."""
    if type_name in ("INT32", "INT64"):
        return ordinal
    if type_name == "FLOAT64":
        bits = ordinal if ordinal >= 0 else (~ordinal | 1 << 63) & (2**64 - 1)
        return struct.unpack("<d", struct.pack("<Q", bits))[0]
    prefix = (ordinal << 1).to_bytes(8, "big")
    # The shift loses the lowest bit of the 8th byte: a longer string shows 7.
    # Those 7 bytes may end inside a character ("Asunción" keeps "Asunci" and
    # the first byte of "ó"): the part of it that was kept shows as U+FFFD.
    if prefix[7] == 0:
        return repr(prefix.rstrip(b"\0").decode(errors="replace"))
    return repr(prefix[:7].decode(errors="replace") + "...")


def describe(data, statistics=True):
    meta = tovik.read_metadata(data)
    print("version %d, %d rows in %d row group(s) of %s" % (
        meta["version"], meta["row_count"], len(meta["row_groups"]),
        [g["row_count"] for g in meta["row_groups"]]))
    if not statistics:
        return
    # Statistics come one per column node, depth first: an ARRAY, then its
    # elements.
    nodes = []
    def walk(columns, depth):
        for column in columns:
            nodes.append((column, depth))
            walk(column["children"], depth + 1)
    walk(meta["columns"], 0)
    print("row group 0:")
    for (column, depth), stats in zip(nodes, meta["row_groups"][0]["column_statistics"]):
        type_name = TYPE_NAMES[column["type"]]
        line = "  %-14s %-8s" % ("  " * depth + column["name"], type_name)
        if stats is not None:
            if stats["flags"] & 0x03:  # a minimum and a maximum
                line += " from %s to %s," % (value_of(stats["min_ordinal"], type_name),
                                             value_of(stats["max_ordinal"], type_name))
            line += " %d null" % stats["null_count"]
            # A distinct count is recorded only for a column that read
            # acceleration stored as a sorted dictionary: here `city` alone.
            if stats["ndv"] is not None:
                line += ", %d distinct" % stats["ndv"]
        print(line.rstrip())


def main():
    b = batch()
    print("the batch:")
    for name, rows in b.to_pydict().items():
        print("  %-5s %s" % (name, rows))

    # In memory: the whole file as bytes, compressed with zstd, with the
    # statistics, zone maps and bloom filters of read acceleration.
    data = tovik.write_morsel(b, codec="zstd", zstd_level=3, read_acceleration=True)
    print("\nwrote %d bytes in memory (codec zstd, level 3):" % len(data))
    describe(data)
    assert tovik.read_morsel(data, 0).to_pydict() == b.to_pydict()

    # On disk: a writer in path mode stages its sections in a scratch file and
    # renames the finished file into place; reads take the file's bytes. The
    # spill posture (no read acceleration) records no statistics.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cities.tovik")
        writer = tovik.TovikWriter(path=path, scratch_path=os.path.join(folder, "scratch"), codec="lz4")
        writer.add_row_group(b)
        writer.add_row_group(b)
        size = writer.finish()
        with open(path, "rb") as f:
            on_disk = f.read()
        print("\nwrote %s, %d bytes (codec lz4, two row groups):" % (os.path.basename(path), size))
        describe(on_disk, statistics=False)
        back = tovik.read_morsel(on_disk, 1, ["city", "price"])
        print("row group 1, two columns:", back.to_pydict())
        assert back.to_pydict() == {k: b.to_pydict()[k] for k in ("city", "price")}


if __name__ == "__main__":
    main()
