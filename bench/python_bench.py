"""The Python module's own cost: write_morsel, TovikWriter and read_morsel
through tovik.tovik_native on the standard data set, beside the format
library's figures for the same work (bench/standard_data_bench.cc).

Standard data set: `id` INT64 sequential, `x` FLOAT64 random in [0, 1), `s`
VARCHAR drawn from 1,000 words of 5 to 15 letters; row groups of 1 M rows
(TovikWriter: 10 of them). Both sides draw the values from the same LCG.

    PYTHONPATH=build/release/python python3.13 bench/python_bench.py \
        --cxx build/release/bench/standard_data_bench
"""
import argparse
import json
import subprocess
import sys
import time

import tovik.tovik_native as tovik
from zarnel.morsels.morsel import Morsel
from zarnel.vectors.vector import Vector

ROWS = 1_000_000
ROW_GROUPS = 10
MASK = (1 << 64) - 1


def standard_columns(rows=ROWS):
    state = 0x9E3779B97F4A7C15

    def draw():
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) & MASK
        return state >> 11

    words = []
    for _ in range(1000):
        n = 5 + draw() % 11
        words.append("".join(chr(97 + draw() % 26) for _ in range(n)))
    xs, ss = [], []
    for _ in range(rows):
        xs.append(draw() / 9007199254740992.0)
        ss.append(words[draw() % 1000])
    return Vector.from_pylist("FLOAT64", xs), Vector.from_pylist("VARCHAR", ss)


def batch(k, x, s, rows=ROWS):
    return Morsel(["id", "x", "s"], [Vector.from_pylist("INT64", range(k * rows, (k + 1) * rows)), x, s])


def best_seconds(work, repeat, min_total=2.0):
    times = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < min_total:
        t = time.perf_counter()
        work()
        times.append(time.perf_counter() - t)
        if len(times) >= 50:
            break
    return min(times)


def cxx_figures(binary):
    """Seconds per operation of each C++ benchmark, best of five runs."""
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_min_time=0.5"], check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        seconds = b["real_time"] * scale
        figures[b["run_name"]] = min(seconds, figures.get(b["run_name"], seconds))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cxx", help="the standard_data_bench binary, for the library's figures")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    x, s = standard_columns()
    batches = [batch(k, x, s) for k in range(ROW_GROUPS)]
    plain = tovik.write_morsel(batches[0])
    accelerated = tovik.write_morsel(batches[0], read_acceleration=True, codec="zstd", zstd_level=1)

    def writer_10():
        w = tovik.TovikWriter()
        for b in batches:
            w.add_row_group(b)
        return w.finish()

    cases = [
        ("write_morsel spill, no codec", "BM_StdWriteMorsel/accel:0/codec:0", ROWS,
         lambda: tovik.write_morsel(batches[0])),
        ("write_morsel accel, zstd 1", "BM_StdWriteMorsel/accel:1/codec:1", ROWS,
         lambda: tovik.write_morsel(batches[0], read_acceleration=True, codec="zstd", zstd_level=1)),
        ("TovikWriter 10 x 1M, spill", "BM_StdFileWriter/accel:0/codec:0", ROWS * ROW_GROUPS, writer_10),
        ("read_morsel spill file", "BM_StdReadMorsel/accel:0/codec:0", ROWS, lambda: tovik.read_morsel(plain, 0)),
        ("read_morsel accel zstd file", "BM_StdReadMorsel/accel:1/codec:1", ROWS,
         lambda: tovik.read_morsel(accelerated, 0)),
    ]
    cxx = cxx_figures(args.cxx) if args.cxx else {}
    print("%-30s %12s %12s %12s %9s" % ("operation", "Python ms", "C++ ms", "Python Mrow/s", "overhead"))
    for label, cxx_name, rows, work in cases:
        py = best_seconds(work, args.repeat)
        native = cxx.get(cxx_name)
        overhead = "%+.1f %%" % ((py / native - 1) * 100) if native else "-"
        print("%-30s %12.1f %12s %12.1f %9s" % (label, py * 1e3, "%.1f" % (native * 1e3) if native else "-",
                                               rows / py / 1e6, overhead))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
