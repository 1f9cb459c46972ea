// The peers on the standard data set: DuckDB (@duckdb/node-api) and Polars
// (nodejs-polars) write it as Parquet with zstd and with no codec, then read
// it back, one thread each, best and median of at least 5 warm runs.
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
//   ./dev bench --peers                       installs the packages, then runs this
//   NODE_PATH=<scratch>/node_modules node bench/peers/peers_bench.cjs \
//       [--rows 10000000] [--repeat 5] [--zstd-level 1] [--dir /tmp/x] [--json out.json]
"use strict";

// Polars sizes its pool when first used: one thread, set before it loads.
process.env.POLARS_MAX_THREADS = "1";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const GROUP_ROWS = 1_000_000;

function parseArgs(argv) {
  const args = { rows: 10_000_000, repeat: 5, zstdLevel: 1, dir: null, json: null };
  for (let i = 0; i < argv.length; ++i) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case "--rows": args.rows = Number(value()); break;
      case "--repeat": args.repeat = Math.max(5, Number(value())); break;
      case "--zstd-level": args.zstdLevel = Number(value()); break;
      case "--dir": args.dir = value(); break;
      case "--json": args.json = value(); break;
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

function bestAndMedian(seconds) {
  const sorted = [...seconds].sort((p, q) => p - q);
  const mid = sorted.length >> 1;
  return [sorted[0], sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2];
}

// MB/s over CPU seconds (best_mbs, median_mbs) and over wall seconds.
function stats(runs, rawBytes) {
  const [cpuBest, cpuMedian] = bestAndMedian(runs.map((r) => r.cpu));
  const [wallBest, wallMedian] = bestAndMedian(runs.map((r) => r.wall));
  return {
    runs: runs.length,
    best_s: cpuBest,
    median_s: cpuMedian,
    best_mbs: rawBytes / cpuBest / 1e6,
    median_mbs: rawBytes / cpuMedian / 1e6,
    wall_best_s: wallBest,
    wall_median_s: wallMedian,
    wall_best_mbs: rawBytes / wallBest / 1e6,
    wall_median_mbs: rawBytes / wallMedian / 1e6,
  };
}

// One untimed warm run, then `repeat` timed runs of `work`: wall and CPU
// seconds of each.
async function timed(work, repeat, after) {
  await work();
  if (after) await after();
  const runs = [];
  for (let r = 0; r < repeat; ++r) {
    const cpu = process.cpuUsage();
    const t = process.hrtime.bigint();
    await work();
    const wall = Number(process.hrtime.bigint() - t) / 1e9;
    const used = process.cpuUsage(cpu);
    runs.push({ wall, cpu: (used.user + used.system) / 1e6 });
    if (after) await after();
  }
  return runs;
}

// Two works timed in turn, the order swapped every round, after one untimed
// warm run of each: the runs of each, as timed() returns them.
async function timedPair(first, second, repeat) {
  await first();
  await second();
  const runs = [[], []];
  const works = [first, second];
  for (let r = 0; r < repeat; ++r) {
    for (const w of r % 2 ? [1, 0] : [0, 1]) {
      const cpu = process.cpuUsage();
      const t = process.hrtime.bigint();
      await works[w]();
      const wall = Number(process.hrtime.bigint() - t) / 1e9;
      const used = process.cpuUsage(cpu);
      runs[w].push({ wall, cpu: (used.user + used.system) / 1e6 });
    }
  }
  return runs;
}

const sqlString = (s) => "'" + s.replace(/'/g, "''") + "'";

// Polars writes through two calls: DataFrame.writeParquet, the one most of
// its users make, which takes a codec but neither a zstd level nor a row-group
// size (Polars' defaults), and lazy().sinkParquet, which takes both. The two
// are timed in the same rounds, alternating, so that both see the machine of
// the same minutes; each file is read back as written.
async function polarsRuns(pl, data, args, files) {
  const frame = pl.DataFrame({ id: data.id, x: data.x, s: data.s });
  const out = [];
  for (const codec of ["zstd", "none"]) {
    const compression = codec === "zstd" ? "zstd" : "uncompressed";
    const sunk = files(`polars_${codec}.parquet`), written = files(`polars_write_${codec}.parquet`);
    const options = { compression, rowGroupSize: GROUP_ROWS, statistics: true };
    if (codec === "zstd") options.compressionLevel = args.zstdLevel;
    const [sink, write] = await timedPair(() => frame.lazy().sinkParquet(sunk, options).collectSync(),
                                          () => frame.writeParquet(written, { compression }), args.repeat);
    for (const [call, file, runs] of [["sinkParquet", sunk, sink], ["writeParquet", written, write]]) {
      const size = fs.statSync(file).size;
      let rows = 0;
      const read = await timed(() => { rows = pl.readParquet(file, { parallel: "none" }).height; }, args.repeat);
      if (rows !== args.rows) throw new Error(`polars read ${rows} rows of ${args.rows}`);
      out.push({ peer: "Polars", call, codec, file, file_bytes: size, write: stats(runs, data.rawBytes),
                 read: stats(read, data.rawBytes) });
    }
  }
  return out;
}

async function duckdbRuns(duckdb, loadFrom, data, args, files, polars) {
  const instance = await duckdb.DuckDBInstance.create(":memory:", { threads: "1" });
  const con = await instance.connect();
  // The table is loaded from a file Polars wrote of the same data: DuckDB's
  // own writer is what is timed, not the loading.
  await con.run(`CREATE TABLE t AS SELECT id, x, s FROM read_parquet(${sqlString(loadFrom)}) ORDER BY id`);
  const check = await con.runAndReadAll("SELECT count(*), sum(length(s)) FROM t");
  const [count, chars] = check.getRows()[0].map(Number);
  if (count !== args.rows || 16 * count + chars !== data.rawBytes) throw new Error("duckdb loaded other data");
  const out = [];
  for (const codec of ["zstd", "none"]) {
    const file = files(`duckdb_${codec}.parquet`);
    const compression = codec === "zstd" ? `ZSTD, COMPRESSION_LEVEL ${args.zstdLevel}` : "UNCOMPRESSED";
    const copy = `COPY t TO ${sqlString(file)} (FORMAT PARQUET, COMPRESSION ${compression}, ROW_GROUP_SIZE ${GROUP_ROWS})`;
    const write = await timed(() => con.run(copy), args.repeat);
    const size = fs.statSync(file).size;
    const read = await timed(
      () => con.run(`CREATE OR REPLACE TABLE r AS SELECT * FROM read_parquet(${sqlString(file)})`), args.repeat,
      () => con.run("DROP TABLE IF EXISTS r"));
    out.push({ peer: "DuckDB", call: "COPY", codec, file, file_bytes: size, write: stats(write, data.rawBytes),
               read: stats(read, data.rawBytes) });
  }
  // How many rows each file's row groups hold, as the file's own metadata says.
  for (const r of [...polars, ...out]) {
    const groups = await con.runAndReadAll(
      `SELECT count(DISTINCT row_group_id), max(row_group_num_rows) FROM parquet_metadata(${sqlString(r.file)})`);
    const [count, largest] = groups.getRows()[0].map(Number);
    r.row_groups = count;
    r.row_group_rows = largest;
    delete r.file;
  }
  const version = (await con.runAndReadAll("SELECT version()")).getRows()[0][0];
  con.closeSync?.();
  return { out, version };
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
  const results = await polarsRuns(pl, data, args, files);
  const duck = await duckdbRuns(duckdb, files("polars_none.parquet"), data, args, files, results);
  results.push(...duck.out);
  const report = {
    rows: args.rows, row_group_rows: GROUP_ROWS, raw_bytes: data.rawBytes, zstd_level: args.zstdLevel,
    threads: 1, node: process.version,
    peers: { "nodejs-polars": packageVersion("nodejs-polars"), "@duckdb/node-api": packageVersion("@duckdb/node-api"),
             duckdb: duck.version },
    results,
  };
  if (args.dir === null) fs.rmSync(dir, { recursive: true, force: true });
  if (args.json) fs.writeFileSync(args.json, JSON.stringify(report, null, 1));
  console.log(`peers: ${args.rows} rows, ${(data.rawBytes / 1e6).toFixed(1)} MB raw, one thread, ` +
              `best and median of ${args.repeat}; zstd level ${args.zstdLevel}; MB per CPU second`);
  const pad = (v, n) => String(v).padStart(n);
  console.log(`${"peer".padEnd(8)}${"call".padEnd(14)}${"codec".padEnd(6)}${pad("write MB/s", 12)}${pad("median", 9)}` +
              `${pad("read MB/s", 11)}${pad("median", 9)}${pad("file MB", 10)}`);
  for (const r of results) {
    console.log(`${r.peer.padEnd(8)}${r.call.padEnd(14)}${r.codec.padEnd(6)}${pad(r.write.best_mbs.toFixed(0), 12)}` +
                `${pad(r.write.median_mbs.toFixed(0), 9)}${pad(r.read.best_mbs.toFixed(0), 11)}` +
                `${pad(r.read.median_mbs.toFixed(0), 9)}${pad((r.file_bytes / 1e6).toFixed(1), 10)}` +
                `  row groups ${r.row_groups} of up to ${r.row_group_rows}`);
  }
}

main().catch((e) => {
  console.error(`peers_bench: ${e.message}`);
  process.exit(1);
});
