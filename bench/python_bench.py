"""The Python module's own cost: write_morsel, TovikWriter and read_morsel
through tovik.tovik_native on the standard data set, beside the format
library's figures for the same work (bench/standard_data_bench.cc).

"module" is the Python call's time over the library's own time for the same
work on the same batch, measured alternately in this process (through the
test probe _tovik_native_probe, when it is on the path). Both sides are timed
in CPU seconds of this process (time.process_time), so that other load on the
machine does not count, and both include freeing what the call made. "C++
bench" is standard_data_bench run as a process of its own (real time).

"steady write_morsel" repeats one spill-posture, no-codec write_morsel of
100,000 and of 1,000,000 rows after the allocation pattern of the report's
own sequence (a plain write, an accelerated zstd write and a read of the same
batch), with the minor page faults per call, beside the library's
BM_StdWriteMorselSteady of the same batch in a process of its own (its CPU
time, as this side's).

Standard data set: `id` INT64 sequential, `x` FLOAT64 random in [0, 1), `s`
VARCHAR drawn from 1,000 words of 5 to 15 letters; row groups of 1 M rows
(TovikWriter: 10 of them). Both sides draw the values from the same LCG.

"copies" (--copies, alone) reads a file of 10 row groups from a bytearray,
whose bytes may change and so are read from copies, against the same reads
of the same bytes as `bytes`, read in place: in a loop (runs of reads of
every row group, the two kinds alternating run for run, each result freed
before the next read) and per call (each read of one row group timed alone,
the result freed after the clock stops, the two kinds in turn and the order
swapped every pair).

    PYTHONPATH=build/release/python python3.13 bench/python_bench.py \
        --cxx build/release/bench/standard_data_bench
"""
import argparse
import json
import resource
import statistics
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


def cpu_seconds(work):
    """CPU seconds of one call of `work`, its result freed included."""
    t = time.process_time()
    work()
    return time.process_time() - t


def timed_runs(work, repeat, min_total=2.0):
    """CPU seconds of each run: at least `repeat` of them, more while under
    `min_total` seconds, at most 50."""
    work()  # warm
    times = []
    start = time.process_time()
    while len(times) < repeat or time.process_time() - start < min_total:
        times.append(cpu_seconds(work))
        if len(times) >= 50:
            break
    return times


def cxx_figures(binary, only=None, clock="real_time"):
    """Seconds per operation of each C++ benchmark (those matching `only`, a
    regular expression), best of five runs, by `clock` (real_time or
    cpu_time)."""
    cmd = [binary, "--benchmark_format=json", "--benchmark_repetitions=5", "--benchmark_min_time=0.5"]
    if only:
        cmd.append("--benchmark_filter=" + only)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        seconds = b[clock] * scale
        figures[b["run_name"]] = min(seconds, figures.get(b["run_name"], seconds))
    return figures


def interleaved(py_work, native_work, rounds):
    """CPU seconds of each run of the Python call and of the library's own
    call on the same batch, run alternately so that load on the machine hits
    both alike."""
    py_work()
    native_work()
    py, native = [], []
    for _ in range(rounds):
        py.append(cpu_seconds(py_work))
        native.append(cpu_seconds(native_work))
    return py, native


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cxx", help="the standard_data_bench binary, for the library's figures in a process "
                                      "of its own")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rows", type=int, default=ROWS, help="rows per row group (default 1,000,000)")
    parser.add_argument("--copies", action="store_true", help="only the reads of a bytearray against bytes")
    args = parser.parse_args()
    if args.copies:
        x, s = standard_columns(args.rows)
        copies([batch(k, x, s, args.rows) for k in range(ROW_GROUPS)], args.rows, args.repeat)
        return
    try:
        import _tovik_native_probe as probe  # the test probe, built beside the module
    except ImportError:
        probe = None

    rows = args.rows
    x, s = standard_columns(rows)
    batches = [batch(k, x, s, rows) for k in range(ROW_GROUPS)]
    plain = tovik.write_morsel(batches[0])
    accelerated = tovik.write_morsel(batches[0], read_acceleration=True, codec="zstd", zstd_level=1)

    def writer_10():
        w = tovik.TovikWriter()
        for b in batches:
            w.add_row_group(b)
        return w.finish()

    # (label, C++ benchmark, rows, Python call, the library's own call)
    cases = [
        ("write_morsel spill, no codec", "BM_StdWriteMorsel/accel:0/codec:0", rows,
         lambda: tovik.write_morsel(batches[0]),
         lambda: probe.native_write([batches[0]], False, 0, 0)),
        ("write_morsel accel, zstd 1", "BM_StdWriteMorsel/accel:1/codec:1", rows,
         lambda: tovik.write_morsel(batches[0], read_acceleration=True, codec="zstd", zstd_level=1),
         lambda: probe.native_write([batches[0]], True, 1, 1)),
        ("TovikWriter 10 row groups", "BM_StdFileWriter/accel:0/codec:0", rows * ROW_GROUPS, writer_10,
         lambda: probe.native_write(batches, False, 0, 0)),
        ("read_morsel spill file", "BM_StdReadMorsel/accel:0/codec:0", rows, lambda: tovik.read_morsel(plain, 0),
         lambda: probe.native_read(plain, 0)),
        ("read_morsel accel zstd file", "BM_StdReadMorsel/accel:1/codec:1", rows,
         lambda: tovik.read_morsel(accelerated, 0), lambda: probe.native_read(accelerated, 0)),
    ]
    cxx = cxx_figures(args.cxx) if args.cxx and rows == ROWS else {}
    print("standard data set: %d rows per row group; best and median CPU time of at least %d warm runs" % (rows, args.repeat))
    print("%-29s %10s %8s %12s %9s %14s %9s %9s" % ("operation", "Python ms", "median", "library ms", "module",
                                                   "C++ bench ms", "Mrow/s", "median"))
    for label, cxx_name, n, py_work, native_work in cases:
        if probe is not None:
            py_runs, native_runs = interleaved(py_work, native_work, args.repeat)
            native = min(native_runs)
            own = "%+.1f %%" % ((min(py_runs) / native - 1) * 100)
        else:
            py_runs, native, own = timed_runs(py_work, args.repeat), None, "-"
        py, py_median = min(py_runs), statistics.median(py_runs)
        bench = cxx.get(cxx_name)
        print("%-29s %10.1f %8.1f %12s %9s %14s %9.1f %9.1f" % (
            label, py * 1e3, py_median * 1e3, "%.1f" % (native * 1e3) if native else "-", own,
            "%.1f" % (bench * 1e3) if bench else "-", n / py / 1e6, n / py_median / 1e6))
    steady_writes(rows, x, s, args)
    sys.stdout.flush()


def copies(batches, rows, repeat):
    """Reads of a bytearray (from copies) against the same reads of bytes (in
    place), CPU time: the loop's runs and single calls, each pair in turn."""
    def file_of(**options):
        w = tovik.TovikWriter(**options)
        for b in batches:
            w.add_row_group(b)
        return w.finish()

    groups = range(len(batches))
    print("reads of a bytearray (its bytes may change: read from copies) against the same bytes as bytes (read in "
          "place), %d row groups of %s rows; CPU time, time of the bytearray's read over the bytes' read"
          % (len(batches), format(rows, ",")))
    print("%-22s %-26s %10s %8s %10s %8s %8s %8s %8s %7s" % (
        "file", "timed", "copies ms", "median", "in place", "median", "x best", "x median", "x pairs", "runs"))
    for label, options in (("no codec", {}), ("zstd 1, acceleration", dict(read_acceleration=True, codec="zstd",
                                                                          zstd_level=1))):
        in_place = file_of(**options)
        changing = bytearray(in_place)

        def whole(data):
            def read():
                for g in groups:
                    tovik.read_morsel(data, g)  # each result freed before the next read, as in C++
            return read

        # A run reads the whole file as often as it takes to last 20 ms, as
        # the format table's runs do; the first read is the warm-up.
        reads = {id(data): max(1, int(0.02 / max(cpu_seconds(whole(data)), 1e-6)) + 1)
                 for data in (changing, in_place)}

        def run(data):
            return cpu_seconds(lambda: [whole(data)() for _ in range(reads[id(data)])]) / reads[id(data)]

        loop_copies, loop_in_place = [], []
        for r in range(max(repeat, 5)):
            first, second = (changing, in_place) if r % 2 == 0 else (in_place, changing)
            for data in (first, second):
                (loop_copies if data is changing else loop_in_place).append(run(data))

        def one(data, g):
            t = time.process_time()
            result = tovik.read_morsel(data, g)
            spent = time.process_time() - t
            del result
            return spent

        call_copies, call_in_place, pairs = [], [], []
        for r in range(max(20, 4 * repeat)):
            for g in groups:
                if len(call_copies) % 2 == 0:
                    c = one(changing, g)
                    p = one(in_place, g)
                else:
                    p = one(in_place, g)
                    c = one(changing, g)
                call_copies.append(c)
                call_in_place.append(p)
                pairs.append(c / p if p > 0 else float("nan"))
        for timed, c, p, pair in (("loop (whole-file runs)", loop_copies, loop_in_place, None),
                                  ("per call (one row group)", call_copies, call_in_place, pairs)):
            print("%-22s %-26s %10.2f %8.2f %10.2f %8.2f %7.3fx %7.3fx %8s %7d" % (
                label, timed, min(c) * 1e3, statistics.median(c) * 1e3, min(p) * 1e3, statistics.median(p) * 1e3,
                min(c) / min(p), statistics.median(c) / statistics.median(p),
                "%.3fx" % statistics.median(pair) if pair else "-", len(c)))
            sys.stdout.flush()


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def steady_writes(columns_rows, x, s, args):
    """The same write_morsel called over and over, after the report's own
    allocation pattern: CPU time and minor page faults per call."""
    # CPU time on both sides: the machine may be busy with other work.
    cxx = cxx_figures(args.cxx, "BM_StdWriteMorselSteady", "cpu_time") if args.cxx else {}
    print()
    print("steady write_morsel (spill, no codec) after a plain write, a zstd write and a read; "
          "best and median CPU time of %d calls" % max(args.repeat, 20))
    print("%-29s %10s %8s %14s %9s %12s %9s" % ("rows", "Python ms", "median", "C++ bench ms", "Python/C++",
                                              "faults/call", "Mrow/s"))
    for rows in (100_000, 1_000_000):
        if rows == columns_rows:
            xs, ss = x, s
        else:
            xs, ss = standard_columns(rows)
        b = batch(0, xs, ss, rows)
        plain = tovik.write_morsel(b)
        tovik.write_morsel(b, read_acceleration=True, codec="zstd", zstd_level=1)
        tovik.read_morsel(plain, 0)
        del plain
        tovik.write_morsel(b)
        calls = max(args.repeat, 20)
        faults = minor_faults()
        times = [cpu_seconds(lambda: tovik.write_morsel(b)) for _ in range(calls)]
        per_call = (minor_faults() - faults) / calls
        best, median = min(times), statistics.median(times)
        bench = cxx.get("BM_StdWriteMorselSteady/rows:%d" % rows)
        print("%-29s %10.2f %8.2f %14s %9s %12.1f %9.1f" % (
            format(rows, ","), best * 1e3, median * 1e3, "%.2f" % (bench * 1e3) if bench else "-",
            "%.2f x" % (best / bench) if bench else "-", per_call, rows / best / 1e6))


if __name__ == "__main__":
    main()
