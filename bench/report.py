"""The performance report: the format library, the Python module, the peers
and every kernel family beside NumPy, measured in one run on one thread.

    ./dev bench                 builds the benchmarks and prints this report
    ./dev bench --peers         installs the peers first, then the same
    ./dev bench --rows 1000000  the quick run: every section on fewer rows
    ./dev bench --sections copies
                                reads of bytes that may change (read from
                                copies) against the same reads in place, in
                                the format table's loop and per call, from
                                C++ and Python; never part of the default
    ./dev bench --sections kept
                                the memory kept between calls after one write
                                of 1,000,000 rows in a fresh process (the
                                README's figures); never part of the default

or by hand, from a tree configured with -DTOVIK_BUILD_BENCHMARKS=ON:

    python3 bench/report.py --build build/bench [--peers-dir ~/.cache/tovik-peers]
        [--python python3.13] [--numpy-python /usr/bin/python3] [--sections kernels,numpy]

--rows sets the data set of every section that has one (default 10,000,000:
the format table, the Python module's 10 row groups, the peers). The kernel
families and NumPy always work on 1,000,000 rows, the size compiled into the
kernel benchmarks; a run with fewer rows than the default gives each of their
figures proportionally less time (--min-time), so the quick run stays short.

Every figure is printed once, as the best and the median of at least 5 warm
runs (Google Benchmark repetitions, or the scripts' own samples), beside its
ratio to a baseline measured in the same run: a kernel against the plain loop
of the same operation in its benchmark, and against NumPy; the library and
the peers against the faster peer, in alternate rounds, the peers' reads warm
and each with its minor page faults; the format table against memcpy, XXH3
and the codecs over the same bytes. Rates carry their own unit prefix (k, M, G,
T), so no figure outgrows its column. Standard library only.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SECTIONS = ("format", "python", "peers", "kernels", "numpy")
# Asked for by name only: reads of bytes that may change (read from copies)
# against the same reads in place, from C++ and from Python; the memory kept
# after one write.
EXTRA_SECTIONS = ("copies", "kept")
# The rows of the kept-memory section at most: a write that stages more than
# the kept bound keeps none of its staging memory.
KEPT_ROWS = 1_000_000
FULL_ROWS = 10_000_000
ROW_GROUPS = 10  # the Python module's benchmark writes its rows as 10 row groups

# The kernel benchmark matching each NumPy operation: dense input, no nulls
# (shape 0 is dense in the kernel benchmarks).
NUMPY_MATCH = [
    ("int64_gt", "between_bench", "BM_GreaterThan/0/0"),
    ("int64_range", "between_bench", "BM_Between/0/0"),
    ("float64_lt", "float_bench", "BM_Kernel/2/0"),
    ("int64_add", "arith_wide_bench", "BM_Kernel/0/0"),
    ("int32_add", "arith_int_bench", "BM_Kernel/0/0"),
    ("int32_add_native", "arith_int_bench", "BM_Kernel/0/0"),
    ("float64_min", "float_bench", "BM_Kernel/1/0"),
    ("float64_sum", "float_bench", "BM_Kernel/0/0"),
    ("int64_sum", "aggregate_bench", "BM_Kernel/0"),
    ("int64_take", "gather_bench", "BM_Take/0/0"),
    ("int64_dict_encode", "gather_bench", "BM_DictionaryEncode/0/0"),
    ("int64_dict_encode_hash", "gather_bench", "BM_DictionaryEncode/0/0"),
    ("string_eq", "string_bench", "BM_Kernel/0/0"),
    ("string_eq_fixed", "string_bench", "BM_Kernel/0/0"),
]

# Baselines that the naming alone does not give: (benchmark, name pattern,
# the plain loop it is set against).
BASELINE_RULES = [
    ("arith_wide_bench", r"BM_Kernel/[01]/\d+", "BM_PlainAdd"),
    ("arith_wide_bench", r"BM_Kernel/2/\d+", "BM_PlainCompare"),
    # The reference mixes one INT64 value per row, without nulls: only the
    # INT64 rows without nulls do that same work.
    ("row_hash_bench", r"BM_FixedWidth/type:4/shape:\d+/nulls:0", "BM_RowByRowReference"),
    ("compare_int_bench", r"BM_CompareScalarLargeDictionary/(.*)", r"BM_PlainScalarLoopLargeDictionary/\1"),
    ("compare_int_bench", r"BM_CompareScalar/type:50/shape:0/(nulls:\d)/.*", r"BM_PlainBoolLoop/\1"),
    ("interval_bench", r"BM_Kernel/(\d+)/\d+", r"BM_Plain/\1"),
]
# The compare benchmarks name their type by number, the plain loops by template.
for number, template in ((1, "<int8_t, INT8>"), (3, "<int32_t, INT32>"), (104, "<uint8_t, UINT8>"),
                         (107, "<uint64_t, UINT64>")):
    BASELINE_RULES.append(("compare_int_bench", r"BM_CompareScalar/type:%d/(.*)" % number,
                           r"BM_PlainScalarLoop%s/\1" % template))
    BASELINE_RULES.append(("compare_int_bench", r"BM_CompareVector/type:%d/(.*)" % number,
                           r"BM_PlainVectorLoop%s/\1" % template))
REFERENCE_WORDS = ("Plain", "Reference", "UnorderedMap", "RowByRow")

# Labels for the benchmarks that set none (or only their shape): what the
# argument that picks the operation or the type stands for, as the
# benchmark's source says. (benchmark, name pattern whose first group is
# that argument, the names by argument or one label for every match.)
TYPE_NAMES = {1: "INT8", 2: "INT16", 3: "INT32", 4: "INT64", 20: "FLOAT32", 21: "FLOAT64", 43: "INTERVAL",
              50: "BOOL", 60: "VARCHAR", 104: "UINT8", 105: "UINT16", 106: "UINT32", 107: "UINT64"}
KERNEL_LABELS = [
    ("arith_int_bench", r"BM_(?:Kernel|Reference)/(\d+)(?:/\d+)?",
     ("INT32 add", "UINT32 subtract", "INT32 divide", "INT16 add scalar", "UINT32 multiply scalar",
      "INT32 divide by scalar")),
    ("arith_wide_bench", r"BM_Kernel/(\d+)/\d+", ("INT64 add", "INT64 add scalar", "INT64 x < y")),
    ("float_bench", r"BM_(?:Kernel|Reference)/(\d+)(?:/\d+)?",
     ("sum", "minimum", "x < c", "lo <= x < hi", "x < y")),
    ("between_bench", r"BM_NarrowBetween/(\d+)", TYPE_NAMES),
    ("compare_int_bench", r"BM_\w*LargeDictionary/.*", "large dictionary"),
    ("string_bench", r"BM_Tie(?:Kernel|Reference)/(\d+)",
     ("s < c, every row tied on the prefix", "s <= c, every row tied on the prefix")),
    ("row_hash_bench", r"BM_Strings/.*", "string keys"),
]


def say(text=""):
    print(text, flush=True)


def heading(text):
    say()
    say(text)
    say("=" * len(text))
    say("(load average %s at the start of this section)" % load_now())


def run(cmd, env=None, timeout=3600):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, timeout=timeout).stdout


def ratio(value, base):
    """value over base with two decimals (one from 10x, none from 100x);
    under 0.01x the two figures are too far apart to compare, and it says so."""
    if not value or not base:
        return "-"
    r = value / base
    if r < 0.005:
        return "<0.01x"
    return ("%.0f" if r >= 99.95 else "%.1f" if r >= 9.995 else "%.2f") % r + "x"


def scaled(value, unit):
    """A rate or size with an SI prefix that keeps it to four digits."""
    if value is None:
        return "-"
    for prefix, scale in (("T", 1e12), ("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(value) >= scale:
            return "%.4g %s%s" % (value / scale, prefix, unit)
    return "%.4g %s" % (value, unit)


def load_now():
    return " ".join("%.1f" % x for x in os.getloadavg())


# ---------------------------------------------------------------- kernels

def kernel_benches(bench_dir):
    """The built benchmarks of the kernel families: those whose source uses
    the kernel table or a kernel header."""
    found = []
    for src in sorted((ROOT / "bench").glob("*_bench.cc")):
        text = src.read_text(errors="replace")
        uses = re.findall(r'#include "zarnel/(kernel_table\.h|kernels/[^"]+)"', text)
        if not [u for u in uses if u != "kernels/kernel_test_support.h"]:
            continue
        binary = bench_dir / src.stem
        found.append((src.stem, binary if binary.exists() else None))
    return found


def google_bench(binary, repetitions, min_time, name_filter=None, env=None, warmup=0.0, interleave=False):
    """{name: {best, median, label, unit}} from one run of a Google Benchmark
    binary, items (rows) per second where it counts them, else seconds.
    A warm-up keeps a cold first call (fresh pages for the result) from
    being the one iteration a repetition times. With `interleave` the
    repetitions of all the binary's benchmarks run in a shuffled order, so
    that a kernel and its plain loop are timed in the same minutes rather
    than one after the other: this machine's speed drifts over minutes, and
    a ratio of figures taken apart measures the drift as much as the code."""
    cmd = [str(binary), "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_min_time=%g" % min_time]
    if interleave:
        cmd.append("--benchmark_enable_random_interleaving=true")
    if warmup > 0:
        cmd.append("--benchmark_min_warmup_time=%g" % warmup)
    if name_filter:
        cmd.append("--benchmark_filter=" + name_filter)
    out = run(cmd, env=env)
    if name_filter and not out.lstrip().startswith("{"):
        return {}  # the filter matched none of this binary's benchmarks
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        entry = runs.setdefault(b["run_name"], {"label": b.get("label", ""), "rates": [], "seconds": [],
                                                "bytes": [], "counters": {},
                                                "order": (b.get("family_index", 0),
                                                          b.get("per_family_instance_index", 0))})
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        entry["seconds"].append(b["real_time"] * scale)
        if "items_per_second" in b:
            entry["rates"].append(b["items_per_second"])
        if "bytes_per_second" in b:
            entry["bytes"].append(b["bytes_per_second"])
        for key in ("file_bytes", "raw_bytes", "huge_mib", "minor_faults"):
            if key in b:
                entry["counters"][key] = b[key]
    for entry in runs.values():
        entry["best_rate"] = max(entry["rates"]) if entry["rates"] else None
        entry["median_rate"] = statistics.median(entry["rates"]) if entry["rates"] else None
        entry["best_bytes"] = max(entry["bytes"]) if entry["bytes"] else None
        entry["median_bytes"] = statistics.median(entry["bytes"]) if entry["bytes"] else None
        entry["best_s"] = min(entry["seconds"])
        entry["median_s"] = statistics.median(entry["seconds"])
        entry["runs"] = len(entry["seconds"])
    # In the order the program declares them, however the runs were shuffled.
    return dict(sorted(runs.items(), key=lambda item: item[1]["order"]))


def is_reference(name):
    return any(w in name.split("/")[0] for w in REFERENCE_WORDS)


def baseline_of(bench, name, names):
    """The plain loop a kernel benchmark is set against, or None."""
    for b, pattern, target in BASELINE_RULES:
        if b == bench and re.fullmatch(pattern, name):
            target = re.sub(pattern, target, name)
            return target if target in names else None
    head, _, args = name.partition("/")
    stem = head[3:] if head.startswith("BM_") else head
    first = args.split("/")[0] if args else ""
    candidates = []
    for base in ("BM_Plain" + stem, "BM_%sReference" % stem, "BM_%sUnorderedMap" % stem, "BM_Plain%sLoop" % stem):
        candidates += [base + "/" + args, base] if args else [base]
    candidates += ["BM_Reference/" + first, "BM_Reference/" + args, "BM_Reference"]
    for c in candidates:
        if c in names and c != name:
            return c
    return None


def kernel_label(bench, name, label):
    """The benchmark's label, with the operation or type its arguments pick
    where the benchmark does not name it; a row with nothing to say gets
    'plain loop' (a baseline) or '-', never an empty cell."""
    for b, pattern, names in KERNEL_LABELS:
        m = re.fullmatch(pattern, name) if b == bench else None
        if not m:
            continue
        if isinstance(names, str):
            what = names
        else:
            arg = int(m.group(1))
            what = names.get(arg) if isinstance(names, dict) else names[arg] if arg < len(names) else None
        if what:
            return what + (", " + label if label else "")
    return label or ("plain loop" if is_reference(name) else "-")


def bench_summary(stem):
    """The opening sentence of a benchmark's source comment: what it measures."""
    lines = []
    for line in (ROOT / "bench" / (stem + ".cc")).read_text(errors="replace").splitlines():
        if not line.startswith("//"):
            break
        text = line[2:].strip()
        if not text and lines:
            break
        lines.append(text)
    summary = " ".join(lines)
    end = summary.find(". ")
    return summary[:end + 1] if end >= 0 else summary


def kernel_section(bench_dir, repetitions, min_time, name_filter, warmup):
    heading("Kernel families: Google Benchmark, 1,000,000 rows, one thread")
    say("Rows per CPU second (Google Benchmark's items_per_second, T/G/M/k prefixes), best and median of %d"
        % repetitions)
    say("repetitions of at least %g s each. A name is the benchmark's function and its arguments, named where"
        % min_time)
    say("the benchmark names them (type:, shape:, nulls:); a shape is 0 dense, 1 constant, 2 a dictionary view,")
    say("3 a stored selection, where a benchmark takes one; the label says what the arguments stand for, and the")
    say("line above each table what the program measures. 'x plain' is the kernel's best over the best of the plain")
    say("loop of the same operation in the same program; the plain loops themselves are marked 'baseline'. The")
    say("repetitions of a program's benchmarks run shuffled together, so a kernel and its loop share the minutes.")
    say("A constant input (shape 1) is one stored value under the zero selection: a kernel works on that value")
    say("once and writes or broadcasts the one answer, so its rate counts rows it never reads and measures the")
    say("output alone; those rows carry 'const' instead of a ratio to a plain loop that reads every row.")
    results = {}
    for bench, binary in kernel_benches(bench_dir):
        if binary is None:
            say()
            say("%s: not built" % bench)
            continue
        try:
            runs = google_bench(binary, repetitions, min_time, name_filter, warmup=warmup, interleave=True)
        except (subprocess.CalledProcessError, json.JSONDecodeError) as e:
            say()
            say("%s: failed (%s)" % (bench, e))
            continue
        results[bench] = runs
        if not runs:
            continue
        say()
        say("%s: %s" % (bench, bench_summary(bench)))
        for name, r in runs.items():
            r["label"] = kernel_label(bench, name, r["label"])
        width = max([len(n) for n in runs] + [9])
        label_width = max([len(r["label"]) for r in runs.values()] + [5])
        line = "  %%-%ds %%-%ds %%13s %%13s %%9s" % (width, label_width)
        say(line % ("benchmark", "label", "best", "median", "x plain"))
        for name, r in runs.items():
            base = None if is_reference(name) else baseline_of(bench, name, runs)
            if is_reference(name):
                vs = "baseline"
            elif "constant" in r["label"]:
                vs = "const"
            else:
                vs = ratio(r["best_rate"], runs[base]["best_rate"] if base else None)
            if r["best_rate"]:
                say(line % (name, r["label"], scaled(r["best_rate"], "row/s"), scaled(r["median_rate"], "row/s"), vs))
            else:
                say(line % (name, r["label"], scaled(r["best_s"], "s"), scaled(r["median_s"], "s"), vs))
    return results


# ---------------------------------------------------------------- NumPy

def first_line(proc):
    """The JSON of the first line a started server prints; if it stops
    first, the last line of what it said on stderr, as a RuntimeError."""
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        said = proc.stderr.read().strip().splitlines()
        raise RuntimeError(said[-1] if said else "exit code %s" % proc.returncode)
    return json.loads(line)


def numpy_server(numpy_python):
    """bench/numpy_bench.py --serve, started, and the first line it prints."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    proc = subprocess.Popen([numpy_python, str(ROOT / "bench" / "numpy_bench.py"), "--serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    return proc, first_line(proc)


def numpy_sample(proc, key, seconds):
    """NumPy's seconds for one call of `key`, one sample of about `seconds`."""
    proc.stdin.write("%s %g\n" % (key, seconds))
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())


def interleaved(proc, rows, key, binary, name, rounds, min_time, warmup):
    """Kernel and NumPy samples taken in turn, in the same minutes: each
    round runs the kernel's benchmark alone for one repetition and asks
    NumPy for one sample of the same length, the order swapped every round
    so that a machine slowing down or speeding up charges both sides alike.
    Returns (kernel rates, NumPy rates, the kernel's huge-page MiB)."""
    pattern = "^%s$" % re.escape(name)
    kernel, numpy, huge = [], [], None
    for i in range(rounds):
        for side in ("kernel", "numpy") if i % 2 == 0 else ("numpy", "kernel"):
            if side == "numpy":
                numpy.append(rows / numpy_sample(proc, key, min_time)["seconds"])
                continue
            r = google_bench(binary, 1, min_time, pattern, warmup=warmup).get(name)
            if not r or not r["best_rate"]:
                return None, None, None
            kernel.append(r["best_rate"])
            huge = r["counters"].get("huge_mib", huge)
    return kernel, numpy, huge


def numpy_section(numpy_python, bench_dir, rounds, min_time, warmup):
    heading("Kernels beside NumPy, 1,000,000 rows, dense, no nulls, measured in turn")
    # Both sides on one CPU, the last this run may use: neither gets a core
    # (or a cache) that the other did not have.
    usable = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {usable[-1]})
    try:
        proc, info = numpy_server(numpy_python)
    except (OSError, RuntimeError, json.JSONDecodeError) as e:
        os.sched_setaffinity(0, usable)
        say("NumPy not measured: %s (Debian's python3-numpy for %s)" % (e, numpy_python))
        return
    say("NumPy %s on Python %s (%s); NumPy's addition does not check overflow, the kernel's does."
        % (info["numpy"], info["python"], numpy_python))
    say(textwrap.fill(
        "Each row alternates the two sides %d times: the kernel's Google Benchmark run alone (the benchmark named "
        "here, one repetition of at least %g s) and one NumPy sample of as long, the order swapped every round, so "
        "that both see the machine of the same minutes; both are pinned to CPU %d. Rows per CPU second of one "
        "thread, best and median of the rounds; 'x NumPy' is the kernel's best over NumPy's best, 'rounds' the "
        "lowest and highest of the round-by-round ratios." % (rounds, min_time, usable[-1]), 110))
    say(textwrap.fill(
        "Both sides work on the same distributions (uniform doubles in [-1000, 1000), INT64 sums of values in "
        "[0, 10^6), take of 10^6 row numbers drawn uniformly from 10^6 rows) and pay the same costs. Inputs are "
        "built once, in memory advised for transparent huge pages: NumPy advises every array of 4 MiB and more, "
        "the kernel benchmarks advise theirs, and 'THP MiB' is what the system granted each process "
        "(kernel/NumPy). Every call allocates its result, NumPy through malloc, the kernel through the library's "
        "allocator; both reuse the freed block, so neither pays page faults for it after the first call. "
        "NumPy's take reads 64-bit row numbers, the kernel's 32-bit ones, each side's native form; a random "
        "take waits on memory for nearly every row, so it moves most with what else the machine is doing, and "
        "only figures of the same minutes compare. The FLOAT64 sum adds the rows in order into one accumulator, "
        "so that every shape and path gives the same bits; NumPy sums pairwise in blocks, which rounds "
        "differently and runs several additions at once. Where NumPy has more than one route to the same "
        "result, each is a row of its own.", 110))
    line = "%-50s %13s %13s %13s %13s  %-30s %8s %13s %9s"
    say(line % ("operation", "kernel best", "median", "NumPy best", "median", "kernel benchmark", "x NumPy",
                "rounds", "THP MiB"))
    labels = {op["key"]: op["label"] for op in info["ops"]}
    try:
        for key, bench, name in NUMPY_MATCH:
            if key not in labels:
                continue
            binary = bench_dir / bench
            where = "%s %s" % (bench.replace("_bench", ""), name)
            if not binary.exists():
                say(line % (labels[key], "-", "-", "-", "-", where + " (not built)", "-", "-", "-"))
                continue
            try:
                kernel, numpy, huge = interleaved(proc, info["rows"], key, binary, name, rounds, min_time, warmup)
            except subprocess.CalledProcessError as e:
                say("%s: %s failed (%s)" % (labels[key], where, e))
                continue
            if not kernel:
                say(line % (labels[key], "-", "-", "-", "-", where + " (no figure)", "-", "-", "-"))
                continue
            by_round = sorted(k / n for k, n in zip(kernel, numpy))
            say(line % (labels[key], scaled(max(kernel), "row/s"), scaled(statistics.median(kernel), "row/s"),
                        scaled(max(numpy), "row/s"), scaled(statistics.median(numpy), "row/s"), where,
                        ratio(max(kernel), max(numpy)),
                        "%s-%s" % (ratio(by_round[0], 1), ratio(by_round[-1], 1)),
                        "%s/%.0f" % ("-" if huge is None else "%.0f" % huge, info["huge_mib"])))
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        os.sched_setaffinity(0, usable)


# ---------------------------------------------------------------- peers

PEER_OPS = [("write", "zstd"), ("write", "none"), ("read", "zstd"), ("read", "none")]


def peer_server(modules, rows, repetitions, zstd_level, scratch):
    """bench/peers/peers_bench.cjs --serve, started, and what it says its
    files hold once it has written and read each of them untimed."""
    env = dict(os.environ, NODE_PATH=str(modules), POLARS_MAX_THREADS="1")
    proc = subprocess.Popen(["node", "--expose-gc", str(ROOT / "bench" / "peers" / "peers_bench.cjs"), "--serve",
                             "--rows", str(rows), "--repeat", str(repetitions), "--zstd-level", str(zstd_level),
                             "--dir", scratch], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    return proc, first_line(proc)


def peer_round(proc, n):
    """One round of the peers: {case: {"write": run, "read": [runs]}}, each
    run {cpu, wall, faults}."""
    proc.stdin.write("round %d\n" % n)
    proc.stdin.flush()
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError("the peers' script stopped: %s" % proc.stderr.read().strip()[-500:])
    return json.loads(line)


def peer_rows(info, runs, raw_bytes):
    """The table's rows of the peers: (who, op, codec, best MB/s, median MB/s,
    file bytes, best wall MB/s, faults of the best run, median faults)."""
    out = []
    for case in info["cases"]:
        who = "%s %s" % (case["peer"], case["call"])
        for op in ("write", "read"):
            samples = runs[case["key"]][op]
            if not samples:
                continue
            best = min(samples, key=lambda r: r["cpu"])
            out.append((who, op, case["codec"], raw_bytes / best["cpu"] / 1e6,
                        raw_bytes / statistics.median(r["cpu"] for r in samples) / 1e6, case["file_bytes"],
                        raw_bytes / min(r["wall"] for r in samples) / 1e6, best["faults"],
                        statistics.median(r["faults"] for r in samples)))
    return out


def faults_text(best, median):
    if best is None:
        return "-"
    return "%.0f / %.0f" % (best, median)


def peers_section(peers_dir, bench_dir, rows, repetitions, zstd_level):
    heading("Peers: Parquet through DuckDB and Polars, %s rows, one thread" % format(rows, ","))
    modules = Path(peers_dir).expanduser() / "node_modules" if peers_dir else None
    binary = bench_dir / "peer_set_bench"
    have_peers = False
    if modules is None or not (modules / "nodejs-polars").exists() or not (modules / "@duckdb" / "node-api").exists():
        say("The peers are not installed: ./dev bench --peers installs them into a scratch folder and runs this.")
    elif shutil.which("node") is None:
        say("node is not on the PATH: the peers were skipped.")
    else:
        have_peers = True
    if not binary.exists():
        say("peer_set_bench is not built: the library's side of this table is missing.")
    # The rounds alternate the two sides, the order swapped every round, so
    # that the library's figures and the peers' share the minutes: the peers'
    # script stays one warm process for all of them, and each round of the
    # library is a run of peer_set_bench (one untimed warm run of each
    # benchmark, then one timed).
    peer_runs, info, ours = {}, None, {}
    with tempfile.TemporaryDirectory(prefix="tovik-peers-") as scratch:
        proc = None
        if have_peers:
            try:
                proc, info = peer_server(modules, rows, repetitions, zstd_level, scratch)
            except (OSError, RuntimeError, json.JSONDecodeError) as e:
                say("The peers' run failed: %s" % e)
        try:
            for n in range(repetitions):
                for side in ("peers", "tovik") if n % 2 == 0 else ("tovik", "peers"):
                    if side == "peers" and proc is not None:
                        for key, r in peer_round(proc, n).items():
                            entry = peer_runs.setdefault(key, {"write": [], "read": []})
                            entry["write"].append(r["write"])
                            entry["read"].extend(r["read"])
                    elif side == "tovik" and binary.exists():
                        env = dict(os.environ, TOVIK_PEER_ROWS=str(rows))
                        for name, r in google_bench(binary, 1, 0.0, None, env).items():
                            entry = ours.setdefault(name, {"bytes": [], "seconds": [], "faults": [],
                                                           "counters": r["counters"]})
                            entry["bytes"] += r["bytes"]
                            entry["seconds"] += r["seconds"]
                            if "minor_faults" in r["counters"]:
                                entry["faults"].append(r["counters"]["minor_faults"])
        except (subprocess.CalledProcessError, json.JSONDecodeError, RuntimeError) as e:
            say("The peers' rounds failed: %s" % (getattr(e, "stderr", None) or e))
            return
        finally:
            if proc is not None:
                try:
                    proc.stdin.close()
                except OSError:
                    pass  # the script had stopped: its error is said above
                proc.wait(timeout=300)
    if info is None and not ours:
        return
    rows_of = []  # (who, op, codec, best MB/s, median MB/s, file bytes, best wall MB/s, best faults, median faults)
    if info is not None:
        say("Node %s, nodejs-polars %s, @duckdb/node-api %s (DuckDB %s); zstd level %d. MB/s of raw data"
            % (info["node"], info["peers"]["nodejs-polars"], info["peers"]["@duckdb/node-api"],
               info["peers"]["duckdb"], info["zstd_level"]))
        say("(8 bytes per id and x row, the string bytes of s) per CPU second of the process, best and median")
        say("of %d rounds; 'wall' is the best over wall-clock seconds." % repetitions)
        say(textwrap.fill(
            "Each round writes every peer file once and then reads it %d times in a row, in one Node process that "
            "stays warm through all the rounds; the previous read's result is released (dropped, collected and "
            "finalized%s) before each read, and every file was written and read once before the first round. "
            "'faults' gives the minor page faults of the best run and the median of the runs: a read whose result "
            "lands in pages its allocator reuses is the warm read, one that takes fresh pages from the system pays "
            "for each first touch, here more than the decoding."
            % (info["reads"], "" if info.get("collected") else "; node lacked --expose-gc, so not collected"), 110))
        say("Polars writes through two calls, timed in the same rounds: writeParquet (what most of its users")
        say("call; it takes no zstd level and no row-group size, so Polars' defaults apply: zstd level 3) and")
        say("lazy().sinkParquet (zstd level %d, row groups of 1 M rows, as DuckDB's COPY). Row groups as written:"
            % info["zstd_level"])
        for case in info["cases"]:
            say("  %-24s %-5s %d row group(s) of up to %s rows" % (
                "%s %s" % (case["peer"], case["call"]), case["codec"], case["row_groups"],
                format(case["row_group_rows"], ",")))
        rows_of += peer_rows(info, peer_runs, info["raw_bytes"])
    for name, r in ours.items():
        m = re.fullmatch(r"BM_PeerSet(Write|Read)/accel:(\d)/codec:(\d)(?:/output:(\d))?(?:/.*)?", name)
        if not m or not r["bytes"]:
            continue
        who = "tovik accel " + ("on" if m.group(2) == "1" else "off") + (", buffer" if m.group(4) == "0" else "")
        raw = r["counters"].get("raw_bytes")
        best_faults = r["faults"][r["bytes"].index(max(r["bytes"]))] if r["faults"] else None
        rows_of.append((who, m.group(1).lower(), "zstd" if m.group(3) == "1" else "none", max(r["bytes"]) / 1e6,
                        statistics.median(r["bytes"]) / 1e6, r["counters"].get("file_bytes"),
                        raw / min(r["seconds"]) / 1e6 if raw else None, best_faults,
                        statistics.median(r["faults"]) if r["faults"] else None))
    if ours:
        say("tovik (bench/peer_set_bench.cc): FileWriter to a file (', buffer': into a byte vector), zstd level 1;")
        say("reading maps the file, opens a FileReader on its bytes and reads every row group, all columns; one")
        say("run per round, after an untimed warm run in the same process.")
        say("These rows differ from the format table's on purpose: they time what a peer's figure covers (a")
        say("file on disk, mapped and opened, each run one pass over the whole file, per CPU second), while the")
        say("format table reads a file already in memory with one reader and writes into a buffer (wall-clock,")
        say("best of its runs). Both tables count the same raw bytes.")
    say("'x peer' is the best over the faster peer's best; 'x file' the file over the smaller peer file.")
    line = "%-24s %-6s %-5s %11s %11s %8s %11s %13s %9s %8s"
    say(line % ("who", "op", "codec", "best", "median", "x peer", "wall", "faults", "file MB", "x file"))
    for op, codec in PEER_OPS:
        group = [r for r in rows_of if r[1] == op and r[2] == codec]
        peer_best = max((r[3] for r in group if not r[0].startswith("tovik")), default=None)
        peer_file = min((r[5] for r in group if not r[0].startswith("tovik") and r[5]), default=None)
        for who, _, _, best, median, size, wall, best_faults, median_faults in group:
            say(line % (who, op, codec, scaled(best * 1e6, "B/s"), scaled(median * 1e6, "B/s"), ratio(best, peer_best),
                        scaled(wall * 1e6, "B/s") if wall else "-", faults_text(best_faults, median_faults),
                        "%.2f" % (size / 1e6) if size else "-",
                        "%.3f" % (size / peer_file) if size and peer_file else "-"))
    if info is not None and ours:
        say()
        say("Targets: accel on at least 2x the faster peer with files no larger; accel off at least 1x.")
        for op, codec in PEER_OPS:
            group = [r for r in rows_of if r[1] == op and r[2] == codec]
            peer_best = max((r[3] for r in group if not r[0].startswith("tovik")), default=None)
            peer_file = min((r[5] for r in group if not r[0].startswith("tovik") and r[5]), default=None)
            for who, _, _, best, _, size, *_ in group:
                if not who.startswith("tovik") or who.endswith("buffer") or not peer_best:
                    continue
                need = 2.0 if who.endswith("on") else 1.0
                fast = best >= need * peer_best
                small = size is None or peer_file is None or size <= peer_file or who.endswith("off")
                say("  %-24s %-5s %-4s %s" % (who, op, codec, "met" if fast and small else "missed (%s%s)" % (
                    ratio(best, peer_best), "" if small else ", file larger")))


# ---------------------------------------------------------------- format table, Python

def format_section(bench_dir, rows, repetitions):
    heading("The format library (C++), %s rows" % format(rows, ","))
    binary = bench_dir / "format_bench"
    if not binary.exists():
        say("bench/format_bench.cc is not built in this tree yet: the format library's table is missing here.")
        return
    cmd = [str(binary), "--rows", str(rows), "--runs", str(repetitions)]
    try:
        say(run(cmd).rstrip())
    except subprocess.CalledProcessError as e:
        say("format_bench failed with exit code %d:\n%s" % (e.returncode, e.stderr))
        return
    say(textwrap.fill(
        "In the tables of one column (id, x, s), a write's 'size MB' is the file of that column alone; a read "
        "gives none, since it takes only that column's sections out of the three-column file (about the size of "
        "that column's own write in the same posture and codec), and its MB/s count that column's raw bytes.", 110))


def kept_section(bench_dir, rows):
    rows = min(rows, KEPT_ROWS)
    heading("Memory kept between calls after one write_morsel, %s rows" % format(rows, ","))
    binary = bench_dir / "kept_memory_bench"
    if not binary.exists():
        say("bench/kept_memory_bench.cc is not built in this tree yet: the kept-memory table is missing here.")
        return
    try:
        say(run([str(binary), "--rows", str(rows)]).rstrip())
    except subprocess.CalledProcessError as e:
        say("kept_memory_bench failed with exit code %d:\n%s" % (e.returncode, e.stderr))


def python_section(python, pythonpath, bench_dir, repetitions, rows):
    per_group = max(1, rows // ROW_GROUPS)
    heading("The format library from Python (tovik.tovik_native), row groups of %s rows" % format(per_group, ","))
    if not python:
        say("CPython 3.13 not found: the Python module's benchmark was skipped.")
        return
    if not pythonpath or not (Path(pythonpath) / "tovik").exists():
        say("The Python module is not built in %s: skipped." % pythonpath)
        return
    env = dict(os.environ, PYTHONPATH=str(pythonpath))
    cmd = [python, str(ROOT / "bench" / "python_bench.py"), "--repeat", str(max(repetitions, 5)),
           "--rows", str(per_group)]
    if (bench_dir / "standard_data_bench").exists():
        cmd += ["--cxx", str(bench_dir / "standard_data_bench")]
    try:
        say(run(cmd, env=env).rstrip())
    except subprocess.CalledProcessError as e:
        say("python_bench.py failed with exit code %d:\n%s" % (e.returncode, e.stderr))


def copies_section(bench_dir, python, pythonpath, rows, repetitions):
    """Reads of bytes that may change (ReadOptions::bytes_may_change; from
    Python a bytearray) against the same reads in place, in the loop of the
    format table and per call."""
    heading("Reads of bytes that may change against the same reads in place, %s rows" % format(rows, ","))
    binary = bench_dir / "format_bench"
    if binary.exists():
        try:
            say(run([str(binary), "--copies", "--rows", str(rows), "--runs", str(repetitions)]).rstrip())
        except subprocess.CalledProcessError as e:
            say("format_bench failed with exit code %d:\n%s" % (e.returncode, e.stderr))
    else:
        say("bench/format_bench.cc is not built in this tree yet: the C++ figures are missing here.")
    say()
    if not python or not pythonpath or not (Path(pythonpath) / "tovik").exists():
        say("CPython 3.13 or the built module is missing: the Python figures were skipped.")
        return
    env = dict(os.environ, PYTHONPATH=str(pythonpath))
    cmd = [python, str(ROOT / "bench" / "python_bench.py"), "--copies", "--repeat", str(repetitions),
           "--rows", str(max(1, rows // ROW_GROUPS))]
    try:
        say(run(cmd, env=env).rstrip())
    except subprocess.CalledProcessError as e:
        say("python_bench.py failed with exit code %d:\n%s" % (e.returncode, e.stderr))


# ---------------------------------------------------------------- main

def machine():
    model = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 0
    return ("%s; %d CPUs (%d usable by this run); load average %s (1, 5, 15 min): a load near or above the CPU "
            "count means other work shared the machine and every figure is pessimistic"
            % (model, os.cpu_count() or 0, usable, load_now()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "bench"), help="the benchmark build tree")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="a comma list of %s (the default), and %s" % (", ".join(SECTIONS),
                                                                          ", ".join(EXTRA_SECTIONS)))
    parser.add_argument("--repetitions", type=int, default=5, help="runs per figure (at least 5)")
    parser.add_argument("--min-time", type=float, help="Google Benchmark's seconds per repetition (default 0.2, "
                        "scaled down with --rows)")
    parser.add_argument("--warmup", type=float, help="Google Benchmark's warm-up seconds per benchmark (default "
                        "0.1, scaled down with --rows)")
    parser.add_argument("--kernel-filter", help="a Google Benchmark filter for the kernel families")
    parser.add_argument("--rows", type=int, default=FULL_ROWS,
                        help="rows of the data set of every section that has one (default 10,000,000)")
    parser.add_argument("--peer-rows", type=int, help="rows of the peers' data set (default: --rows)")
    parser.add_argument("--zstd-level", type=int, default=1, help="the peers' zstd level")
    parser.add_argument("--peers-dir", help="the scratch folder the peers are installed in")
    parser.add_argument("--python", help="CPython 3.13, for the Python module")
    parser.add_argument("--pythonpath", help="where the built module lives (default: <build>/python)")
    parser.add_argument("--numpy-python", default="/usr/bin/python3", help="the Python that has NumPy")
    args = parser.parse_args()
    sections = [s.strip() for s in args.sections.split(",") if s.strip()]
    unknown = [s for s in sections if s not in SECTIONS + EXTRA_SECTIONS]
    if unknown:
        parser.error("unknown sections: " + ", ".join(unknown))
    repetitions = max(5, args.repetitions)
    if args.rows < 1:
        parser.error("--rows must be at least 1")
    # The kernels' rows are fixed; a smaller run shortens their timing alike.
    share = min(1.0, args.rows / FULL_ROWS)
    min_time = args.min_time if args.min_time is not None else max(0.01, 0.2 * share)
    warmup = args.warmup if args.warmup is not None else max(0.005, 0.1 * share)
    peer_rows = args.peer_rows or args.rows
    build = Path(args.build)
    bench_dir = build / "bench"
    started = time.time()
    say("tovik performance report, %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    say(machine())
    say("One thread, warm unless said; best and median of %d runs; ratios are to baselines of this run." % repetitions)
    say("Data sets of %s rows (peers %s); kernels and NumPy 1,000,000 rows, Google Benchmark repetitions of %g s."
        % (format(args.rows, ","), format(peer_rows, ","), min_time))
    if "format" in sections:
        format_section(bench_dir, args.rows, repetitions)
    if "python" in sections:
        python_section(args.python, args.pythonpath or str(build / "python"), bench_dir, repetitions, args.rows)
    if "copies" in sections:
        copies_section(bench_dir, args.python, args.pythonpath or str(build / "python"), args.rows, repetitions)
    if "kept" in sections:
        kept_section(bench_dir, args.rows)
    if "peers" in sections:
        peers_section(args.peers_dir, bench_dir, peer_rows, repetitions, args.zstd_level)
    if "kernels" in sections:
        kernel_section(bench_dir, repetitions, min_time, args.kernel_filter, warmup)
    if "numpy" in sections:
        # Samples of at least 50 ms, and at least 7 rounds: the ratios are the
        # point of this section, and shorter samples leave them to chance.
        numpy_section(args.numpy_python, bench_dir, max(repetitions, 7), max(min_time, 0.05), warmup)
    say()
    say("report done in %.0f s; load average now %s" % (time.time() - started, load_now()))


if __name__ == "__main__":
    sys.exit(main())
