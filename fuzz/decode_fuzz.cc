// The section decoders and codecs on their own, below the checksums (a
// section without codec is decoded again with its checksum pending, as the
// reader leaves a large one): the input is a 16-byte header that picks the
// decoder and its declared sizes, then the payload.
//
//   0 u8 decoder | 1 u32 count | 5 u32 encoded | 9 u32 plain |
//   13 u8 encoding | 14 u8 codec | 15 u8 item width (an index into kWidths)
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tovik/src/bytes.h"
#include "tovik/src/encoding/bitpack.h"
#include "tovik/src/encoding/bloom.h"
#include "tovik/src/encoding/checksum.h"
#include "tovik/src/encoding/codecs.h"
#include "tovik/src/read/chunk.h"
#include "tovik/src/read/decode.h"
#include "tovik/src/read/entry_guard.h"
#include "tovik/src/read/reader.h"
#include "tovik/src/read/section.h"

namespace {

constexpr size_t kHeaderBytes = 16;
constexpr size_t kWidths[] = {0, 1, 2, 4, 8, 16};
// The harness sizes destinations from the declared count; past this it
// would measure itself rather than the decoders.
constexpr uint32_t kMaxCount = 1u << 20;

enum Decoder : uint8_t { kCodes, kDelta4, kDelta8, kZstd, kLz4, kBloom, kSection, kMaterialize, kZoneMap, kDecoders };

// A destination of exactly `bytes` (at least one, so a zero-size write is
// still an address the sanitizer can check).
std::unique_ptr<uint8_t[]> destination(uint64_t bytes) { return std::unique_ptr<uint8_t[]>(new uint8_t[bytes + 1]); }

void decode_one(const uint8_t* data, size_t size) {
  using namespace tovik;
  if (size < kHeaderBytes) return;
  const uint8_t decoder = data[0] % kDecoders;
  const uint32_t count = load_u32(data + 1) % (kMaxCount + 1);
  const uint32_t encoded = load_u32(data + 5);
  const uint32_t plain = load_u32(data + 9);
  const uint8_t encoding = data[13];
  const uint8_t codec = data[14];
  const size_t width = kWidths[data[15] % std::size(kWidths)];
  const uint8_t* payload = data + kHeaderBytes;
  const size_t length = size - kHeaderBytes;
  const uint64_t bound = fuzz::allocation_bound(size);

  switch (decoder) {
    case kCodes: {
      auto out = destination(uint64_t{4} * count);
      (void)bitpack_decode_codes(payload, length, count, out.get());
      break;
    }
    case kDelta4:
    case kDelta8: {
      const size_t w = decoder == kDelta4 ? 4 : 8;
      auto out = destination(uint64_t{w} * count);
      (void)delta_bitpack_decode(payload, length, count, w, out.get());
      break;
    }
    case kZstd: {
      if (!zstd_check_declared_size(payload, length, plain).ok() || plain > bound) break;
      auto out = destination(plain);
      (void)zstd_decode(payload, length, plain, out.get());
      break;
    }
    case kLz4: {
      if (!lz4_check_declared_sizes(length, plain).ok() || plain > bound) break;
      auto out = destination(plain);
      (void)lz4_decode(payload, length, plain, out.get());
      break;
    }
    case kBloom: {
      bool maybe = false;
      (void)bloom_probe(payload, length, "a", 1, &maybe);
      (void)bloom_probe(payload, length, payload, static_cast<uint32_t>(length < 16 ? length : 16), &maybe);
      break;
    }
    case kSection:
    case kMaterialize:
    case kZoneMap: {
      chunk::SectionRef ref;
      ref.present = true;
      ref.data = payload;
      ref.stored = length;
      ref.encoded = encoded;
      ref.plain = plain;
      ref.encoding = static_cast<Encoding>(encoding);
      ref.codec = static_cast<Codec>(codec);
      if (decoder == kSection) {
        // As the column builder does: every check first, then a destination
        // of the declared plain size.
        if (!chunk::check_section_backed(ref, "c", count, width).ok() || ref.plain > bound) break;
        auto out = destination(ref.plain);
        (void)chunk::decode_into(ref, "c", count, width, out.get());
        // As the reader leaves a large section without codec: its checksum
        // pending, taken while the section is copied or unpacked; once
        // matching its bytes and once not.
        if (ref.codec == Codec::kNone && (ref.encoding == Encoding::PLAIN || ref.encoding == Encoding::BITPACK)) {
          ref.checksum_pending = true;
          ref.kind = 1;
          const uint64_t checksum = checksum_xxh3_64(payload, length);
          for (uint64_t recorded : {checksum, checksum ^ 1}) {
            ref.checksum = recorded;
            (void)chunk::decode_into(ref, "c", count, width, out.get());
          }
        }
      } else if (decoder == kMaterialize) {
        // A compressed section may declare far more plain bytes than it
        // stores; the entry points answer that with code 11, as here.
        std::vector<uint8_t> bytes;
        fuzz::note(out_of_memory_as_status("materialize", [&] { return chunk::materialize(ref, "c", &bytes); }));
      } else {
        chunk::ChunkNode node;
        node.name = "c";
        node.head.length = count;
        ZoneMap zones;
        fuzz::note(out_of_memory_as_status("parse_zone_map", [&] { return chunk::parse_zone_map(ref, node, &zones); }));
      }
      break;
    }
  }
}

}  // namespace

TOVIK_FUZZ_TARGET(decode) { decode_one(data, size); }
