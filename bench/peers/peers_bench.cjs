// The peers on the standard data set: DuckDB (@duckdb/node-api) and Polars
// (nodejs-polars) write it as Parquet with zstd and with no codec, then read
// it back, one thread each, in rounds: each round writes every file once and
// reads it three times in a row, the order of the files reversed every
// other round.
//
// The data set is drawn here from the same 64-bit LCG as
// bench/standard_data_bench.cc and bench/python_bench.py, so the three sides
// hold the same values: `id` INT64 sequential over all rows, `x` FLOAT64 in
// [0, 1) and `s` VARCHAR from 1,000 words of 5 to 15 letters, both drawn
// anew for each row group of 1 M rows (the generator restarts per row group,
// as the C++ side's does). Row groups of 1 M rows where the call takes a
// size (DuckDB's COPY, Polars' sinkParquet); Polars' writeParquet uses its
// own default, and the output says what each file holds.
//
// MB/s counts the raw data: 8 bytes per `id` and per `x` row, the string
// bytes of `s` (10^6 bytes to the MB), over CPU seconds of this process (as
// the library's Google Benchmark figures are, so that other work on the
// machine does not count) and over wall-clock seconds. Writing starts from the data in the
// engine's memory (a DuckDB table, a Polars DataFrame) and ends with the
// file closed; reading starts from the file and ends with all three columns
// in the engine's memory (CREATE TABLE AS for DuckDB, readParquet for Polars).
//
// Every run also counts the process's minor page faults. A read's result
// lands in memory its allocator either reuses or takes fresh from the
// system, and here a fresh page costs more than the work on it: Polars'
// readParquet of 1 M rows takes about 40 ms with ~70 faults and 300 ms with
// ~7,900. So every file is written and read once untimed when the process
// starts, the previous read's result is released before the next read (the
// frame dropped and collected, with node --expose-gc, and its finalizers
// run; DuckDB's table dropped), each round reads a file several times in a
// row, and the figures are the best and the median of all the reads, each
// with its faults: the best is the warm read, the median says how often the
// reads were warm.
//
//   ./dev bench --peers                       installs the packages, then runs this
//   NODE_PATH=<scratch>/node_modules node --expose-gc bench/peers/peers_bench.cjs \
//       [--rows 10000000] [--repeat 5] [--reads 3] [--zstd-level 1] [--dir /tmp/x] [--json out.json]
//   ... --serve                               for bench/report.py: after the
//       warm runs, one JSON line of what the files hold, then one round for
//       each line "round N" read from standard input, answered with one JSON
//       line of that round's runs; bench/report.py alternates the rounds with
//       the library's own, so that both sides share the minutes.
"use strict";

// Polars sizes its pool when first used: one thread, set before it loads.
process.env.POLARS_MAX_THREADS = "1";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const GROUP_ROWS = 1_000_000;

function parseArgs(argv) {
  const args = { rows: 10_000_000, repeat: 5, reads: 3, zstdLevel: 1, dir: null, json: null, serve: false };
  for (let i = 0; i < argv.length; ++i) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case "--rows": args.rows = Number(value()); break;
      case "--repeat": args.repeat = Math.max(5, Number(value())); break;
      case "--reads": args.reads = Math.max(1, Number(value())); break;
      case "--zstd-level": args.zstdLevel = Number(value()); break;
      case "--dir": args.dir = value(); break;
      case "--json": args.json = value(); break;
      case "--serve": args.serve = true; break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!Number.isInteger(args.rows) || args.rows < 1) throw new Error("--rows must be a positive integer");
  return args;
}

// The C++ side's Lcg: state = state * a + c (mod 2^64), drawing state >> 11.
function lcg() {
  let state = 0x9e3779b97f4a7c15n;
  const a = 6364136223846793005n;
  const c = 1442695040888963407n;
  return () => {
    state = BigInt.asUintN(64, state * a + c);
    return state >> 11n;
  };
}

// One row group's x and s for `rows` rows, and the 1,000 words.
function drawGroup(rows) {
  const next = lcg();
  const words = [];
  for (let w = 0; w < 1000; ++w) {
    const n = 5 + Number(next() % 11n);
    let word = "";
    for (let i = 0; i < n; ++i) word += String.fromCharCode(97 + Number(next() % 26n));
    words.push(word);
  }
  const x = new Float64Array(rows);
  const s = new Array(rows);
  for (let i = 0; i < rows; ++i) {
    x[i] = Number(next()) / 9007199254740992;
    s[i] = words[Number(next() % 1000n)];
  }
  return { x, s };
}

function dataSet(rows) {
  const id = new BigInt64Array(rows);
  const x = new Float64Array(rows);
  const s = new Array(rows);
  const group = drawGroup(Math.min(rows, GROUP_ROWS));
  let stringBytes = 0;
  for (let i = 0; i < group.s.length; ++i) stringBytes += group.s[i].length;
  let rawBytes = 0;
  for (let start = 0; start < rows; start += GROUP_ROWS) {
    const n = Math.min(GROUP_ROWS, rows - start);
    x.set(n === group.x.length ? group.x : group.x.subarray(0, n), start);
    for (let i = 0; i < n; ++i) {
      id[start + i] = BigInt(start + i);
      s[start + i] = group.s[i];
    }
    if (n === group.s.length) rawBytes += 16 * n + stringBytes;
    else for (let i = 0; i < n; ++i) rawBytes += 16 + group.s[i].length;
  }
  return { id, x, s, rawBytes };
}

// Lets go of what the last read made: a collection (when node runs with
// --expose-gc), then two turns of the event loop, in which the native
// finalizers of what was collected run and free their memory.
async function release() {
  if (typeof global.gc === "function") global.gc();
  for (let i = 0; i < 2; ++i) await new Promise((resolve) => setImmediate(resolve));
}

// One timed run of `work`: CPU and wall seconds, and the minor page faults
// the process took meanwhile.
async function sample(work) {
  const faults = process.resourceUsage().minorPageFault;
  const cpu = process.cpuUsage();
  const t = process.hrtime.bigint();
  await work();
  const wall = Number(process.hrtime.bigint() - t) / 1e9;
  const used = process.cpuUsage(cpu);
  return { cpu: (used.user + used.system) / 1e6, wall, faults: process.resourceUsage().minorPageFault - faults };
}

const sqlString = (s) => "'" + s.replace(/'/g, "''") + "'";

// The files and how each is written and read: Polars writes through two
// calls, DataFrame.writeParquet, the one most of its users make, which takes
// a codec but neither a zstd level nor a row-group size (Polars' defaults),
// and lazy().sinkParquet, which takes both; DuckDB through COPY from a table
// loaded from a file Polars wrote of the same data (DuckDB's own writer is
// what is timed, not the loading). Each file is read back as written.
async function makeCases(pl, duckdb, data, args, files) {
  const frame = pl.DataFrame({ id: data.id, x: data.x, s: data.s });
  const cases = [];
  let lastFrame = null;
  for (const codec of ["zstd", "none"]) {
    const compression = codec === "zstd" ? "zstd" : "uncompressed";
    const options = { compression, rowGroupSize: GROUP_ROWS, statistics: true };
    if (codec === "zstd") options.compressionLevel = args.zstdLevel;
    const sunk = files(`polars_${codec}.parquet`), written = files(`polars_write_${codec}.parquet`);
    const readFile = (file) => () => {
      lastFrame = pl.readParquet(file, { parallel: "none" });
      if (lastFrame.height !== args.rows) throw new Error(`polars read ${lastFrame.height} rows of ${args.rows}`);
    };
    const dropFrame = async () => {
      lastFrame = null;
      await release();
    };
    cases.push({ peer: "Polars", call: "sinkParquet", codec, file: sunk,
                 write: () => frame.lazy().sinkParquet(sunk, options).collectSync(), read: readFile(sunk),
                 release: dropFrame });
    cases.push({ peer: "Polars", call: "writeParquet", codec, file: written,
                 write: () => frame.writeParquet(written, { compression }), read: readFile(written),
                 release: dropFrame });
  }
  // DuckDB loads its table from the no-codec file that sinkParquet writes.
  for (const c of cases) await c.write();
  const instance = await duckdb.DuckDBInstance.create(":memory:", { threads: "1" });
  const con = await instance.connect();
  await con.run(`CREATE TABLE t AS SELECT id, x, s FROM read_parquet(${sqlString(files("polars_none.parquet"))}) ` +
                "ORDER BY id");
  const check = await con.runAndReadAll("SELECT count(*), sum(length(s)) FROM t");
  const [count, chars] = check.getRows()[0].map(Number);
  if (count !== args.rows || 16 * count + chars !== data.rawBytes) throw new Error("duckdb loaded other data");
  for (const codec of ["zstd", "none"]) {
    const file = files(`duckdb_${codec}.parquet`);
    const compression = codec === "zstd" ? `ZSTD, COMPRESSION_LEVEL ${args.zstdLevel}` : "UNCOMPRESSED";
    const copy = `COPY t TO ${sqlString(file)} (FORMAT PARQUET, COMPRESSION ${compression}, ROW_GROUP_SIZE ${GROUP_ROWS})`;
    cases.push({ peer: "DuckDB", call: "COPY", codec, file, write: () => con.run(copy),
                 read: () => con.run(`CREATE OR REPLACE TABLE r AS SELECT * FROM read_parquet(${sqlString(file)})`),
                 release: async () => {
                   await con.run("DROP TABLE IF EXISTS r");
                   await release();
                 } });
  }
  // The untimed warm runs: every file written, then read once, as it is
  // in every round.
  for (const c of cases) {
    await c.write();
    await c.release();
    await c.read();
    await c.release();
  }
  // How many rows each file's row groups hold, as the file's own metadata says.
  for (const c of cases) {
    const groups = await con.runAndReadAll(
      `SELECT count(DISTINCT row_group_id), max(row_group_num_rows) FROM parquet_metadata(${sqlString(c.file)})`);
    [c.row_groups, c.row_group_rows] = groups.getRows()[0].map(Number);
    c.key = `${c.peer} ${c.call} ${c.codec}`;
    c.file_bytes = fs.statSync(c.file).size;
  }
  const version = (await con.runAndReadAll("SELECT version()")).getRows()[0][0];
  return { cases, version, close: () => con.closeSync?.() };
}

// One round: every file written once, then read `reads` times in a row,
// timed; the files in turn, reversed on odd rounds, so that no file always
// comes first.
async function round(cases, n, reads) {
  const order = n % 2 ? [...cases].reverse() : cases;
  const out = {};
  for (const c of order) {
    const write = await sample(c.write);
    await c.release();
    const read = [];
    for (let i = 0; i < reads; ++i) {
      read.push(await sample(c.read));
      await c.release();
    }
    out[c.key] = { write, read };
  }
  return out;
}

function describe(cases) {
  return cases.map((c) => ({ key: c.key, peer: c.peer, call: c.call, codec: c.codec, file_bytes: c.file_bytes,
                             row_groups: c.row_groups, row_group_rows: c.row_group_rows }));
}

function median(values) {
  const sorted = [...values].sort((p, q) => p - q);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// MB/s over CPU seconds (best_mbs, median_mbs) and over wall seconds; the
// faults of the best run and the median faults of all.
function stats(runs, rawBytes) {
  const best = runs.reduce((p, q) => (q.cpu < p.cpu ? q : p));
  return {
    runs: runs.length,
    best_mbs: rawBytes / best.cpu / 1e6,
    median_mbs: rawBytes / median(runs.map((r) => r.cpu)) / 1e6,
    wall_best_mbs: rawBytes / Math.min(...runs.map((r) => r.wall)) / 1e6,
    best_faults: best.faults,
    median_faults: median(runs.map((r) => r.faults)),
  };
}

function packageVersion(name) {
  try {
    return require(`${name}/package.json`).version;
  } catch {
    return "?";
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const pl = require("nodejs-polars");
  const duckdb = require("@duckdb/node-api");
  const dir = args.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), "tovik-peers-"));
  fs.mkdirSync(dir, { recursive: true });
  const files = (name) => path.join(dir, name);
  const data = dataSet(args.rows);
  const { cases, version, close } = await makeCases(pl, duckdb, data, args, files);
  const info = {
    rows: args.rows, row_group_rows: GROUP_ROWS, raw_bytes: data.rawBytes, zstd_level: args.zstdLevel, reads: args.reads,
    threads: 1, node: process.version, collected: typeof global.gc === "function",
    peers: { "nodejs-polars": packageVersion("nodejs-polars"), "@duckdb/node-api": packageVersion("@duckdb/node-api"),
             duckdb: version },
    cases: describe(cases),
  };
  const done = () => {
    close();
    if (args.dir === null) fs.rmSync(dir, { recursive: true, force: true });
  };
  if (args.serve) {
    console.log(JSON.stringify(info));
    for await (const line of readline.createInterface({ input: process.stdin })) {
      const m = /^round (\d+)$/.exec(line.trim());
      if (!m) throw new Error(`unknown request '${line}'`);
      console.log(JSON.stringify(await round(cases, Number(m[1]), args.reads)));
    }
    done();
    return;
  }
  const runs = {};
  for (let n = 0; n < args.repeat; ++n) {
    for (const [key, r] of Object.entries(await round(cases, n, args.reads))) {
      runs[key] ??= { write: [], read: [] };
      runs[key].write.push(r.write);
      runs[key].read.push(...r.read);
    }
  }
  done();
  const results = info.cases.map((c) => ({ ...c, write: stats(runs[c.key].write, data.rawBytes),
                                           read: stats(runs[c.key].read, data.rawBytes) }));
  if (args.json) fs.writeFileSync(args.json, JSON.stringify({ ...info, results }, null, 1));
  console.log(`peers: ${args.rows} rows, ${(data.rawBytes / 1e6).toFixed(1)} MB raw, one thread, ` +
              `best and median of ${args.repeat} rounds (reads: ${args.reads} a round); zstd level ${args.zstdLevel}; MB per CPU second, ` +
              `minor page faults of the best run / the median run`);
  const pad = (v, n) => String(v).padStart(n);
  console.log(`${"peer".padEnd(8)}${"call".padEnd(14)}${"codec".padEnd(6)}${pad("write MB/s", 12)}${pad("median", 9)}` +
              `${pad("faults", 13)}${pad("read MB/s", 11)}${pad("median", 9)}${pad("faults", 13)}${pad("file MB", 10)}`);
  for (const r of results) {
    console.log(`${r.peer.padEnd(8)}${r.call.padEnd(14)}${r.codec.padEnd(6)}${pad(r.write.best_mbs.toFixed(0), 12)}` +
                `${pad(r.write.median_mbs.toFixed(0), 9)}${pad(`${r.write.best_faults} / ${r.write.median_faults}`, 13)}` +
                `${pad(r.read.best_mbs.toFixed(0), 11)}${pad(r.read.median_mbs.toFixed(0), 9)}` +
                `${pad(`${r.read.best_faults} / ${r.read.median_faults}`, 13)}${pad((r.file_bytes / 1e6).toFixed(1), 10)}` +
                `  row groups ${r.row_groups} of up to ${r.row_group_rows}`);
  }
}

main().catch((e) => {
  console.error(`peers_bench: ${e.message}`);
  process.exit(1);
});
