// Writes the seed corpora of the fuzz targets into DIR/<target>/:
//
//   make_corpus DIR
//   make_corpus --reseal FILE...   (recomputes every checksum of each file in
//                                   place; the Python fuzz loop uses it)
//
// Version-2 files come from the test builder, every type and shape of it in
// small files of a few columns and two row groups; version-3 files are those
// files migrated through the writer under every codec, with read
// acceleration on and off. The patch and migrate seeds frame files the way
// their targets expect, and the decode seeds wrap sections the library's own
// encoders made. Files past 64 KiB, of both versions, reach the paths that
// check a section while copying it. Names are stable, so rerunning rewrites the same files.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/reseal.h"
#include "tests/support/v2_builder.h"
#include "tests/support/writer_test_util.h"
#include "tovik/rewrite.h"
#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/encoding/bloom.h"
#include "tovik/src/encoding/codecs.h"
#include "tovik/writer.h"

namespace {

namespace fs = std::filesystem;
namespace b = tovik::test::v2;
using tovik::Codec;
using tovik::WriteOptions;

constexpr size_t kColumnsPerFile = 6;

fs::path g_dir;

void put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(g_dir / target);
  std::ofstream out(g_dir / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every shape of the test builder, a few columns per file, each file of two
// row groups holding the same columns.
std::vector<std::vector<uint8_t>> version_two_files() {
  std::vector<b::NamedColumn> all = b::every_type_and_shape();
  std::vector<std::vector<uint8_t>> files;
  std::vector<b::ColumnData> group;
  std::vector<std::string> names;
  auto flush = [&] {
    if (group.empty()) return;
    files.push_back(b::build_file(names, {group, group}));
    group.clear();
    names.clear();
  };
  for (const b::NamedColumn& c : all) {
    if (!group.empty() && (group.size() == kColumnsPerFile || c.data.length != group[0].length)) flush();
    names.push_back(std::string(1, static_cast<char>('a' + group.size())));
    group.push_back(c.data);
  }
  flush();
  return files;
}

struct Posture {
  const char* name;
  Codec codec;
  bool accel;
};
constexpr Posture kPostures[] = {{"plain", Codec::kNone, false}, {"plain-accel", Codec::kNone, true},
                                 {"zstd", Codec::kZstd, false},  {"zstd-accel", Codec::kZstd, true},
                                 {"lz4", Codec::kLz4, false},    {"lz4-accel", Codec::kLz4, true}};

WriteOptions posture_options(const Posture& p) {
  WriteOptions o;
  o.codec = p.codec;
  o.zstd_level = p.codec == Codec::kZstd ? 3 : 0;
  o.read_acceleration = p.accel;
  o.block_row_groups = 1;
  return o;
}

std::vector<uint8_t> migrated(const std::vector<uint8_t>& v2, const Posture& p) {
  std::vector<uint8_t> out;
  const tovik::Status s = tovik::migrate_file(v2.data(), v2.size(), posture_options(p), &out);
  if (!s.ok()) {
    std::fprintf(stderr, "make_corpus: migration failed: %s\n", s.message.c_str());
    std::exit(1);
  }
  return out;
}

// A one-column, one-row file: what patching takes a constant column from.
std::vector<uint8_t> donor(CxxColumn column) {
  std::vector<uint8_t> out;
  const tovik::Status s = tovik::write_morsel(tovik::test::morsel({{"added", std::move(column)}}), {}, &out);
  if (!s.ok()) {
    std::fprintf(stderr, "make_corpus: donor failed: %s\n", s.message.c_str());
    std::exit(1);
  }
  return out;
}

std::vector<uint8_t> framed(uint8_t operations, const std::vector<uint8_t>& donor, const std::vector<uint8_t>& source) {
  std::vector<uint8_t> out(5);
  out[0] = operations;
  tovik::store_u32(&out[1], static_cast<uint32_t>(donor.size()));
  out.insert(out.end(), donor.begin(), donor.end());
  out.insert(out.end(), source.begin(), source.end());
  return out;
}

// The decode target's 16-byte header, then the payload.
std::vector<uint8_t> section(uint8_t decoder, uint32_t count, uint32_t encoded, uint32_t plain, uint8_t encoding,
                             uint8_t codec, uint8_t width, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(16);
  out[0] = decoder;
  tovik::store_u32(&out[1], count);
  tovik::store_u32(&out[5], encoded);
  tovik::store_u32(&out[9], plain);
  out[13] = encoding;
  out[14] = codec;
  out[15] = width;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void decode_seeds() {
  std::vector<uint32_t> codes;
  std::vector<int64_t> wide;
  std::vector<int32_t> narrow;
  for (uint32_t i = 0; i < 100; ++i) {
    codes.push_back((i * 7) % 13);
    wide.push_back(1000000007LL * i - 5 * (i % 3));
    narrow.push_back(static_cast<int32_t>(i * i) - 40);
  }
  const auto plain_bytes = tovik::test::value_bytes(wide);
  std::vector<uint8_t> out;
  // Width indexes into the target's table {0, 1, 2, 4, 8, 16}.
  tovik::bitpack_encode_codes(codes.data(), 100, 13, &out);
  put("decode", "codes", section(0, 100, 0, 0, 0, 0, 3, out));
  put("decode", "section-bitpack", section(6, 100, out.size(), 400, 1, 0, 3, out));
  tovik::delta_bitpack_encode(narrow.data(), 100, 4, &out);
  put("decode", "delta4", section(1, 100, 0, 0, 0, 0, 3, out));
  tovik::delta_bitpack_encode(wide.data(), 100, 8, &out);
  put("decode", "delta8", section(2, 100, 0, 0, 0, 0, 4, out));
  const std::vector<uint8_t> delta = out;
  put("decode", "section-delta", section(6, 100, delta.size(), 800, 2, 0, 4, delta));
  tovik::zstd_encode(plain_bytes.data(), plain_bytes.size(), 3, &out);
  put("decode", "zstd", section(3, 0, 0, plain_bytes.size(), 0, 0, 0, out));
  put("decode", "section-zstd", section(6, 100, plain_bytes.size(), plain_bytes.size(), 0, 1, 4, out));
  tovik::zstd_encode(delta.data(), delta.size(), 3, &out);
  put("decode", "section-zstd-delta", section(6, 100, delta.size(), 800, 2, 1, 4, out));
  tovik::lz4_encode(plain_bytes.data(), plain_bytes.size(), &out);
  put("decode", "lz4", section(4, 0, 0, plain_bytes.size(), 0, 0, 0, out));
  put("decode", "materialize-lz4", section(7, 0, plain_bytes.size(), plain_bytes.size(), 0, 2, 0, out));
  CxxColumn strings = tovik::test::string_column({"a", "b", "a considerably longer string"});
  tovik::bloom_build(strings.vector, 0.05, &out);
  put("decode", "bloom", section(5, 0, 0, 0, 0, 0, 0, out));
  // Zone map of 5 rows in zones of 2: 3 zones, the last one all null.
  std::vector<uint8_t> zones(8 + 16 * 3);
  tovik::store_u32(&zones[0], 2);
  tovik::store_u32(&zones[4], 3);
  const int64_t bounds[] = {-3, 4, 7, 7, INT64_MAX, INT64_MIN};
  for (int i = 0; i < 6; ++i) tovik::store_i64(&zones[8 + 8 * i], bounds[i]);
  put("decode", "zone-map", section(8, 5, zones.size(), zones.size(), 0, 0, 0, zones));
  tovik::zstd_encode(zones.data(), zones.size(), 3, &out);
  put("decode", "zone-map-zstd", section(8, 5, zones.size(), zones.size(), 0, 1, 0, out));
}

// Sections under the writer's compression threshold are stored plain, so
// only a column this long reaches the codecs: values that repeat every 61
// rows (no delta pattern, much redundancy), and strings of a few lengths.
constexpr uint32_t kLongRows = 1536;

CxxMorsel long_batch() {
  std::vector<int64_t> values;
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < kLongRows; ++i) {
    values.push_back(static_cast<int64_t>((i % 61) * 0x9E3779B97F4A7C15ull >> 7));
    strings.push_back(i % 5 == 0 ? "a string past twelve bytes " + std::to_string(i % 7) : "s" + std::to_string(i % 9));
  }
  return tovik::test::morsel({{"v", tovik::test::int64_column(values)}, {"s", tovik::test::string_column(strings)}});
}

void long_seeds() {
  for (const Posture& p : kPostures) {
    if (p.codec == Codec::kNone) continue;
    std::vector<uint8_t> out;
    const tovik::Status s = tovik::write_morsel(long_batch(), posture_options(p), &out);
    if (!s.ok()) {
      std::fprintf(stderr, "make_corpus: long file failed: %s\n", s.message.c_str());
      std::exit(1);
    }
    const std::string name = std::string("v3-long-") + p.name;
    put("reader", name, out);
    if (p.accel) put("ranged", name, out);
    if (p.accel) put("patch", name, framed(7, donor(tovik::test::int64_column({5})), out));
  }
  // A version-2 file as long, so that migration compresses.
  std::vector<int64_t> values;
  for (uint32_t i = 0; i < kLongRows; ++i)
    values.push_back(static_cast<int64_t>((i % 61) * 0x9E3779B97F4A7C15ull >> 7));
  std::vector<uint8_t> v2 = b::build_file({"v"}, {{b::dense_data(INT64, b::le_bytes(values), kLongRows)}});
  // Read acceleration off: on, the values would be stored as a dictionary of
  // 61 and codes, below the threshold.
  for (uint8_t pick : {2, 4}) {  // zstd and LZ4
    std::vector<uint8_t> framed_v2 = {pick};
    framed_v2.insert(framed_v2.end(), v2.begin(), v2.end());
    put("migrate", "v2-long-" + std::to_string(pick), framed_v2);
  }
}

// Files whose sections pass 64 KiB: from that size the reader takes a
// section's checksum while it copies or unpacks it, a run at a time, instead
// of where it finds it. Each file is as small as still reaches its path.
constexpr uint32_t kPlainRows = 8500;  // 68,000 INT64 bytes
constexpr uint32_t kLaneRows = 17000;  // 68,000 bytes a lane; 65,880 bit-packed at 31 bits

std::vector<uint8_t> written(const CxxMorsel& batch, Codec codec) {
  WriteOptions o;
  o.codec = codec;
  o.zstd_level = codec == Codec::kZstd ? 3 : 0;
  // Off: on, the repeated strings and lengths would become dictionaries.
  o.read_acceleration = false;
  std::vector<uint8_t> out;
  const tovik::Status s = tovik::write_morsel(batch, o, &out);
  if (!s.ok()) {
    std::fprintf(stderr, "make_corpus: large file failed: %s\n", s.message.c_str());
    std::exit(1);
  }
  return out;
}

// Twelve-byte binary strings, every sixteenth one 16 bytes long (in the
// arena): bytes 0-3 at random (lane 1 stays plain), 4-7 letters (lane 2
// bit-packs at 31 bits), 8-11 the given word.
CxxColumn lane_strings(std::mt19937* rng, uint32_t last_word) {
  std::vector<std::string> values;
  for (uint32_t i = 0; i < kLaneRows; ++i) {
    std::string v(i % 16 == 5 ? 16 : 12, '\0');
    for (size_t k = 0; k < 4; ++k) v[k] = static_cast<char>((*rng)() & 0xFF);
    for (size_t k = 4; k < 8; ++k) v[k] = static_cast<char>('a' + (*rng)() % 26);
    std::memcpy(&v[8], &last_word, 4);
    values.push_back(v);
  }
  return tovik::test::string_column(values, {}, VARBINARY);
}

void large_seeds() {
  std::mt19937 rng(64);
  // An INT64 column and a string arena, each past 64 KiB and stored plain,
  // so copied in checked blocks.
  std::vector<int64_t> values;
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < kPlainRows; ++i) {
    values.push_back(static_cast<int64_t>(uint64_t{rng()} << 32 | rng()));
    std::string s;
    if (i % 8 == 0) {
      s.assign(64, ' ');
      for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
    }
    strings.push_back(s);
  }
  const std::vector<uint8_t> plain = written(
      tovik::test::morsel({{"v", tovik::test::int64_column(values)}, {"s", tovik::test::string_column(strings)}}),
      Codec::kNone);
  // String lanes past 64 KiB without codec, plain and bit-packed: read in
  // one pass, each lane's checksum taken run by run.
  const std::vector<uint8_t> lanes = written(tovik::test::morsel({{"b", lane_strings(&rng, 0)}}), Codec::kNone);
  // The same, with a constant last word that zstd takes: a lane under a
  // codec sends the read lane by lane, the others still spread from their
  // stored bytes.
  const std::vector<uint8_t> one_at_a_time =
      written(tovik::test::morsel({{"b", lane_strings(&rng, 0xFCFDFEFFu)}}), Codec::kZstd);
  for (const char* target : {"reader", "ranged"}) {
    put(target, "v3-large-plain", plain);
    put(target, "v3-large-lanes", lanes);
    put(target, "v3-large-lanes-one-at-a-time", one_at_a_time);
  }

  // The decode target marks an uncompressed section as the reader does one
  // past 64 KiB: its checksum pending, taken while it is copied or unpacked.
  const auto plain_bytes = tovik::test::value_bytes(values);
  put("decode", "section-plain-large",
      section(6, kPlainRows, plain_bytes.size(), plain_bytes.size(), 0, 0, 4, plain_bytes));
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < kLaneRows; ++i) codes.push_back(rng() >> 1);
  std::vector<uint8_t> packed;
  if (!tovik::bitpack_encode_u32(codes.data(), kLaneRows, &packed)) {
    std::fprintf(stderr, "make_corpus: 31-bit codes did not pack\n");
    std::exit(1);
  }
  // A body longer than its packed codes: the bytes past them are hashed too.
  packed.insert(packed.end(), 7, 0x5A);
  put("decode", "section-bitpack-large", section(6, kLaneRows, packed.size(), kLaneRows * 4, 1, 0, 3, packed));
}

// Version-2 files for migration whose sections pass 64 KiB, so that the
// migrating read checks them a run at a time as it copies or unpacks them:
// an INT64 column and a string arena stored plain, and INT32 values
// bit-packed at 31 bits with bytes past their codes.
void large_v2_seeds() {
  std::mt19937 rng(2);
  constexpr uint32_t kInt64Rows = 8200;  // 65,600 bytes
  constexpr uint32_t kStrings = 940;     // 70 bytes each: 65,800 arena bytes
  std::vector<int64_t> values;
  for (uint32_t i = 0; i < kInt64Rows; ++i) values.push_back(static_cast<int64_t>(uint64_t{rng()} << 32 | rng()));
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < kStrings; ++i) {
    std::string s(70, ' ');
    for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
    strings.push_back(s);
  }
  const std::vector<uint8_t> plain = b::build_file({"v"}, {{b::dense_data(INT64, b::le_bytes(values), kInt64Rows)}});
  const std::vector<uint8_t> arena = b::build_file({"s"}, {{b::dense_strings(VARCHAR, strings)}});

  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < kLaneRows; ++i) codes.push_back(rng() >> 1);
  b::FileSpec spec;
  b::RowGroupSpec rg;
  rg.row_count = kLaneRows;
  rg.columns = {b::chunk("w", 1, b::dense_data(INT32, b::le_bytes(codes), kLaneRows))};
  tovik::test::SectionSpec& data = rg.columns[0].required.at(0);
  data = tovik::test::encoded_section(data.kind, data.stored, tovik::Encoding::BITPACK, Codec::kNone, 4);
  if (data.encoding != static_cast<uint8_t>(tovik::Encoding::BITPACK) || data.stored.size() < (size_t{1} << 16)) {
    std::fprintf(stderr, "make_corpus: 31-bit values did not pack past 64 KiB\n");
    std::exit(1);
  }
  data.stored.insert(data.stored.end(), 7, 0x5A);
  spec.row_groups.push_back(rg);
  const std::vector<uint8_t> packed = b::build(spec).file;

  // The first byte picks the posture: no codec, without and with read
  // acceleration, and read acceleration under LZ4.
  const struct {
    const char* name;
    uint8_t pick;
    const std::vector<uint8_t>& file;
  } seeds[] = {{"v2-large-int64", 0, plain}, {"v2-large-arena", 5, arena}, {"v2-large-bitpack", 1, packed}};
  for (const auto& seed : seeds) {
    std::vector<uint8_t> framed_v2 = {seed.pick};
    framed_v2.insert(framed_v2.end(), seed.file.begin(), seed.file.end());
    put("migrate", seed.name, framed_v2);
  }
}

}  // namespace

int reseal_files(int count, char** paths) {
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes;
    {
      std::ifstream in(paths[i], std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    tovik::test::reseal(&bytes);
    std::ofstream out(paths[i], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--reseal") return reseal_files(argc - 2, argv + 2);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  g_dir = argv[1];
  const std::vector<std::vector<uint8_t>> v2 = version_two_files();
  const std::vector<uint8_t> donors[] = {
      donor(tovik::test::int64_column({42})),
      donor(tovik::test::string_column({"a donor value past twelve bytes"})),
      donor(tovik::test::int64_column({0}, {0})),
  };
  for (size_t i = 0; i < v2.size(); ++i) {
    const std::string n = std::to_string(i);
    put("reader", "v2-" + n, v2[i]);
    put("migrate", "v2-" + n, [&] {
      std::vector<uint8_t> framed_v2 = {static_cast<uint8_t>(i)};
      framed_v2.insert(framed_v2.end(), v2[i].begin(), v2[i].end());
      return framed_v2;
    }());
    if (i % 4 == 0) put("envelope", "v2-" + n, v2[i]);
    // Two postures per file, opposite in read acceleration, so that every
    // codec meets both and every shape meets a codec.
    for (size_t k : {i % 6, (i + 3) % 6}) {
      const Posture& p = kPostures[k];
      const std::vector<uint8_t> v3 = migrated(v2[i], p);
      const std::string name = "v3-" + n + "-" + p.name;
      if (k == i % 6 || i % 3 == 0) put("reader", name, v3);
      if (k == i % 6) put("ranged", name, v3);
      if (k == i % 6 && i % 4 == 1) put("envelope", name, v3);
      if (k == i % 6 && i % 2 == 0) put("patch", name, framed(static_cast<uint8_t>(i), donors[i % 3], v3));
    }
  }
  decode_seeds();
  long_seeds();
  large_seeds();
  large_v2_seeds();
  return 0;
}
