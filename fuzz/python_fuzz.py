"""The Python module's read and write entry points under mutated files.

    python_fuzz.py SECONDS RESEAL CORPUS_DIR... FINDINGS_DIR

Mutates the files of the corpus directories (byte flips, runs of random
bytes, truncation, insertion), reseals each batch of mutants with the
RESEAL executable (so that mutations reach the parsers behind the
checksums), and drives each mutant through read_metadata, read_morsel (all
columns and the first one), migrate, and write_morsel of whatever was read.
A bad file must raise TovikError (or UnicodeDecodeError, for a name that is
not UTF-8: names are decoded strictly); any other exception is a finding, saved
under FINDINGS_DIR. Before each call the input is written to
FINDINGS_DIR/current, so a crash leaves it behind. Exits 1 on findings.
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import tovik.tovik_native as native
from tovik.tovik_native import TovikError

BATCH = 64


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(4)
        if not data:
            break
        at = rng.randrange(len(data))
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            n = rng.randint(1, 8)
            data[at:at + n] = bytes(rng.randrange(256) for _ in range(n))
        elif kind == 2:
            del data[rng.randrange(len(data)):]
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    return bytes(data)


def exercise(data):
    try:
        md = native.read_metadata(data)
    except TovikError:
        md = None
    groups = len(md["row_groups"]) if md else 1
    for rg in range(min(groups, 4) + 1):
        try:
            m = native.read_morsel(data, rg)
        except TovikError:
            continue
        try:
            native.write_morsel(m)
        except TovikError:
            pass
        if md and md["columns"]:
            try:
                native.read_morsel(bytearray(data), rg, [md["columns"][0]["name"]])
            except TovikError:
                pass
    try:
        native.migrate(data)
    except TovikError:
        pass


def main():
    seconds, reseal = float(sys.argv[1]), sys.argv[2]
    corpora, findings = sys.argv[3:-1], sys.argv[-1]
    os.makedirs(findings, exist_ok=True)
    seeds = []
    for d in corpora:
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                seeds.append(f.read())
    rng = random.Random(0x70F1)
    end, runs, found = time.monotonic() + seconds, 0, 0
    current = os.path.join(findings, "current")
    # A sanitizer runtime preloaded for the module is not the resealer's.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with tempfile.TemporaryDirectory() as tmp:
        while time.monotonic() < end:
            paths = []
            for i in range(BATCH):
                p = os.path.join(tmp, str(i))
                with open(p, "wb") as f:
                    f.write(mutate(rng, rng.choice(seeds)))
                paths.append(p)
            subprocess.run([reseal, "--reseal"] + paths, check=True, env=env)
            for p in paths:
                with open(p, "rb") as f:
                    data = f.read()
                with open(current, "wb") as f:
                    f.write(data)
                try:
                    exercise(data)
                except UnicodeDecodeError:
                    pass
                except Exception as e:  # anything else is a finding
                    found += 1
                    name = os.path.join(findings, "python-%d" % runs)
                    with open(name, "wb") as f:
                        f.write(data)
                    print("python: %s: %r" % (name, e), file=sys.stderr)
                runs += 1
    os.remove(current)
    print("python: %d executions, %d findings" % (runs, found), file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
