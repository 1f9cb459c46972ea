"""NumPy doing the work of the kernel families, on 1,000,000 rows, for the
performance report (bench/report.py) to set beside the kernels' figures.

Run it with the system Python and Debian's python3-numpy:

    /usr/bin/python3 bench/numpy_bench.py [--json] [--repeat 7]

Each operation is timed as the kernels' Google Benchmark rates are: one
thread, warm (one untimed call first), in CPU seconds of this process (so
that other work on the machine does not count), each sample the mean of
enough calls to last about 50 ms, and the best and the median of the samples
reported as M rows/s. The inputs
follow the kernel benchmarks': INT64 values spread over [-2^41, 2^41) so
that about half pass `x > c`, 1,000 distinct values for the dictionary
encoding, strings drawn from 1,000 words of 5 to 15 letters.

The predicates end in packed bits (np.packbits, one bit per row, least
significant first), as a kernel's bitmap does. NumPy's addition does not
check for overflow; the kernel's does.

Two operations are measured by two routes each, since NumPy's obvious one is
not its fastest: dictionary encoding by np.unique (which sorts) and by a
hash table (a Python dict assigning codes in first-seen order, as the kernel
does, over the values as a list); string equality over an object array and
over fixed-width bytes (dtype S15, the longest word's width).

With --serve the script builds its inputs once and then times one sample per
request, so that bench/report.py can alternate NumPy's samples with the
kernel's in the same minutes: it first prints one JSON line (versions, the
operations, the MiB of the process on transparent huge pages), then reads
lines "<key> <seconds>" from its standard input and answers each with a JSON
line {"key", "seconds"}: the CPU seconds of one call, the mean of enough
calls to last about <seconds>. An operation's first request also makes the
untimed warm call. NumPy advises transparent huge pages for every array of
4 MiB and more (its inputs and its results); the kernel benchmarks set beside
it advise their inputs alike.
"""
import argparse
import json
import statistics
import sys
import time

import numpy as np

ROWS = 1_000_000


def inputs(rows):
    rng = np.random.default_rng(20261214)
    ints = rng.integers(-(1 << 41), 1 << 41, rows, dtype=np.int64)
    left = rng.integers(0, 1_000_000, rows, dtype=np.int64)
    right = rng.integers(0, 1_000_000, rows, dtype=np.int64)
    floats = rng.uniform(-1000.0, 1000.0, rows)
    rows_to_take = rng.integers(0, rows, rows, dtype=np.intp)
    thousand = rng.integers(0, 1000, rows, dtype=np.int64) * 0x10001
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    words = ["".join(rng.choice(letters, int(rng.integers(5, 16)))) for _ in range(1000)]
    strings = np.array([words[i] for i in rng.integers(0, 1000, rows)], dtype=object)
    probe = sorted(words)[500]
    fixed = strings.astype("S15")
    return ints, left, right, floats, rows_to_take, thousand, strings, fixed, probe


def hash_encode(values):
    """Codes in first-seen order and the distinct values, through a dict."""
    seen = {}
    codes = np.fromiter((seen.setdefault(v, len(seen)) for v in values.tolist()), dtype=np.uint32,
                        count=len(values))
    return codes, np.fromiter(seen, dtype=values.dtype, count=len(seen))


def operations(rows):
    """(key, what it does, the call) for each operation."""
    ints, left, right, floats, rows_to_take, thousand, strings, fixed, probe = inputs(rows)
    fixed_probe = probe.encode()
    lo, hi = -(1 << 40), 1 << 40
    left32, right32 = left.astype(np.int32), right.astype(np.int32)
    return [
        ("int64_gt", "INT64 x > c, packed bits", lambda: np.packbits(ints > 12345, bitorder="little")),
        ("int64_range", "INT64 lo <= x <= hi, packed bits",
         lambda: np.packbits((ints >= lo) & (ints <= hi), bitorder="little")),
        ("float64_lt", "FLOAT64 x < c, packed bits", lambda: np.packbits(floats < 12.5, bitorder="little")),
        ("int64_add", "INT64 x + y (unchecked)", lambda: left + right),
        ("int32_add", "INT32 x + y, NumPy widened to INT64 (as the kernel)",
         lambda: np.add(left32, right32, dtype=np.int64)),
        ("int32_add_native", "INT32 x + y, NumPy's own INT32 result (wraps)", lambda: left32 + right32),
        ("float64_min", "FLOAT64 min", lambda: floats.min()),
        ("float64_sum", "FLOAT64 sum", lambda: floats.sum()),
        ("int64_sum", "INT64 sum (wraps)", lambda: ints.sum()),
        ("int64_take", "INT64 take of random rows", lambda: ints.take(rows_to_take)),
        ("int64_dict_encode", "INT64 dictionary encode, 1,000 values, np.unique",
         lambda: np.unique(thousand, return_inverse=True)),
        ("int64_dict_encode_hash", "INT64 dictionary encode, 1,000 values, dict",
         lambda: hash_encode(thousand)),
        ("string_eq", "string s == c, object array, packed bits",
         lambda: np.packbits(strings == probe, bitorder="little")),
        ("string_eq_fixed", "string s == c, S15 bytes, packed bits",
         lambda: np.packbits(fixed == fixed_probe, bitorder="little")),
    ]


def calls_for(work, target):
    """How many calls last about target seconds, after one warm call that
    pages in the inputs and the result's allocation."""
    work()
    t = time.process_time()
    work()
    once = max(time.process_time() - t, 1e-6)
    return max(1, int(target / once))


def sample(work, calls):
    """CPU seconds of one call, the mean of `calls` calls."""
    t = time.process_time()
    for _ in range(calls):
        work()
    return (time.process_time() - t) / calls


def samples(work, repeat, target=0.05):
    calls = calls_for(work, target)
    return [sample(work, calls) for _ in range(repeat)]


def huge_page_mib():
    """MiB of this process's anonymous memory on transparent huge pages."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("AnonHugePages:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def serve(rows):
    ops = operations(rows)
    work = {key: fn for key, _, fn in ops}
    json.dump({"numpy": np.__version__, "python": sys.version.split()[0], "rows": rows,
               "huge_mib": huge_page_mib(), "ops": [{"key": k, "label": label} for k, label, _ in ops]}, sys.stdout)
    print(flush=True)
    calls = {}
    for line in sys.stdin:
        key, target = line.split()
        if key not in calls:
            calls[key] = calls_for(work[key], float(target))
        json.dump({"key": key, "seconds": sample(work[key], calls[key]), "huge_mib": huge_page_mib()}, sys.stdout)
        print(flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--repeat", type=int, default=7, help="samples per operation (at least 5)")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    parser.add_argument("--serve", action="store_true", help="time one sample per request on standard input")
    args = parser.parse_args()
    if args.serve:
        serve(args.rows)
        return
    repeat = max(5, args.repeat)
    results = []
    for key, label, work in operations(args.rows):
        seconds = samples(work, repeat)
        results.append({"key": key, "label": label, "rows": args.rows, "samples": len(seconds),
                        "best_mrows": args.rows / min(seconds) / 1e6,
                        "median_mrows": args.rows / statistics.median(seconds) / 1e6})
    if args.json:
        json.dump({"numpy": np.__version__, "python": sys.version.split()[0], "results": results}, sys.stdout)
        print()
        return
    print("NumPy %s, %d rows, best and median of %d samples" % (np.__version__, args.rows, repeat))
    print("%-50s %12s %12s" % ("operation", "best Mrow/s", "median"))
    for r in results:
        print("%-50s %12.1f %12.1f" % (r["label"], r["best_mrows"], r["median_mrows"]))


if __name__ == "__main__":
    main()
