#include "tovik/src/write/ordering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "tovik/src/bytes.h"
#include "tovik/src/write/statistics.h"
#include "zarnel/kept_memory.h"
#include "zarnel/selection_scan.h"
#include "zarnel/xxh3.h"

namespace tovik {
namespace {

constexpr uint32_t kNoPosition = 0xFFFFFFFFu;       // never a data position: data_length is at most 0xFFFFFFFF
constexpr uint32_t kSampleRows = 4096;              // valid rows the sample looks at, and the "small column" bound
constexpr size_t kSketchHashes = 1024;              // bottom-k size of the string distinct-count sketch
constexpr uint64_t kMaxArenaBytes = 0xFFFFFFFFull;  // offsets are 32-bit lanes
constexpr uint64_t kMonthMicros = 2592000000000ull;
constexpr uint64_t kSignBit = 0x8000000000000000ull;

bool valid_at(const uint8_t* validity, uint64_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1);
}

// Both halves of the 128-bit product, folded: every input bit reaches every
// output bit.
inline uint64_t fold_product(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// The hash sets' key of up to three words: two multiplies. The constants
// keep a zero word from zeroing a product. Values differing only in a few
// bytes (numbered names, say) must still spread over the low bits that a
// linearly probed table indexes by, or its runs grow without bound.
inline uint64_t fold3(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t h = fold_product(a ^ 0xa0761d6478bd642full, b ^ 0xe7037ed1a0b428dbull);
  return fold_product(h ^ c ^ 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull);
}

template <typename T>
int three_way(T x, T y) {
  return (x > y) - (x < y);
}

// The per-type three-way comparisons of the value order, on the values'
// little-endian bytes.
struct order_compare {
  template <typename T>
  static int integer(const uint8_t* a, const uint8_t* b) {
    return three_way(load_le<T>(a), load_le<T>(b));
  }
  // NaN equals NaN and follows every number; -0.0 equals +0.0.
  template <typename T>
  static int floating(const uint8_t* a, const uint8_t* b) {
    T x = load_le<T>(a), y = load_le<T>(b);
    bool x_nan = std::isnan(x), y_nan = std::isnan(y);
    if (x_nan || y_nan) return int{x_nan} - int{y_nan};
    return three_way(x, y);
  }
  static int interval(const uint8_t* a, const uint8_t* b) {
    auto key = [](const uint8_t* p) { return static_cast<int64_t>(load_u64(p) * kMonthMicros + load_u64(p + 8)); };
    return three_way(key(a), key(b));
  }
  // Two's complement, low 64 bits first.
  static int int128(const uint8_t* a, const uint8_t* b) {
    int64_t ha = load_i64(a + 8), hb = load_i64(b + 8);
    if (ha != hb) return three_way(ha, hb);
    return three_way(load_u64(a), load_u64(b));
  }
};

// 64-bit keys that never contradict the value order: key(a) < key(b)
// implies a before b, and equal values have equal keys. The sort compares
// keys first and falls back to the full order only on a tie, so most
// comparisons are one integer compare on contiguous memory.
struct order_key {
  template <typename T>
  static uint64_t integer(const uint8_t* a) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(load_le<T>(a))) ^ kSignBit;
    } else {
      return load_le<T>(a);
    }
  }
  // Every NaN shares the largest key; -0.0 takes the key of +0.0.
  template <typename T>
  static uint64_t floating(const uint8_t* a) {
    double x = load_le<T>(a);
    if (std::isnan(x)) return ~uint64_t{0};
    if (x == 0) x = 0;
    uint64_t bits = std::bit_cast<uint64_t>(x);
    return (bits & kSignBit) ? ~bits : bits | kSignBit;
  }
  static uint64_t interval(const uint8_t* a) { return (load_u64(a) * kMonthMicros + load_u64(a + 8)) ^ kSignBit; }
  static uint64_t int128(const uint8_t* a) { return load_u64(a + 8) ^ kSignBit; }
};

// Access to the values at data positions, for one fixed-width type family.
template <int (*Compare)(const uint8_t*, const uint8_t*), uint64_t (*Key)(const uint8_t*), size_t kWidth>
struct FixedValues {
  static constexpr bool kStrings = false;
  static constexpr size_t width = kWidth;
  const uint8_t* data;

  const uint8_t* at(uint32_t p) const { return data + size_t{p} * kWidth; }
  uint64_t hash(uint32_t p) const { return XXH3_64bits(at(p), kWidth); }
  // The hash set's copy of a value: its bytes, zero-extended. Equal prints
  // are equal values.
  struct Print {
    uint64_t w[2];
    bool operator==(const Print&) const = default;
  };
  Print print(uint32_t p) const {
    if constexpr (kWidth == 16) return Print{{load_u64(at(p)), load_u64(at(p) + 8)}};
    if constexpr (kWidth == 8) return Print{{load_u64(at(p)), 0}};
    if constexpr (kWidth == 4) return Print{{load_u32(at(p)), 0}};
    if constexpr (kWidth == 2) return Print{{load_u16(at(p)), 0}};
    return Print{{*at(p), 0}};
  }
  static uint64_t print_key(const Print& f) { return fold3(f.w[0], f.w[1], 0); }
  static bool print_complete(const Print&) { return true; }
  bool equal(uint32_t p, uint32_t q) const { return std::memcmp(at(p), at(q), kWidth) == 0; }
  int compare(uint32_t p, uint32_t q) const { return Compare(at(p), at(q)); }
  int compare_bytes(uint32_t p, uint32_t q) const { return std::memcmp(at(p), at(q), kWidth); }
  uint64_t sort_key(uint32_t p, bool* /*exact*/) const { return Key(at(p)); }
};

// The same for string slots whose payloads have been checked to lie in the
// arena.
struct StringValues {
  static constexpr bool kStrings = true;
  const StringSlot* slots;
  const uint8_t* arena;

  const uint8_t* bytes(uint32_t p) const { return slots[p].payload(arena); }
  uint64_t hash(uint32_t p) const { return XXH3_64bits(bytes(p), slots[p].length()); }
  // The hash set's copy of a value, read without a branch on the string's
  // form: the slot's length and prefix lanes, then a short string's other
  // two lanes, or a long one's first and last eight arena bytes (it has 13
  // or more, so both reads stay inside it) - for one over 16 bytes, its
  // first eight and the hash of all. Equal values have equal prints; equal
  // prints are equal values up to 16 bytes (print_complete), while longer
  // strings still compare their bytes.
  struct Print {
    uint64_t w[3];
    bool operator==(const Print&) const = default;
  };
  Print print(uint32_t p) const {
    const StringSlot& s = slots[p];
    const uint64_t head = load_u64(reinterpret_cast<const uint8_t*>(&s));
    const uint32_t n = s.length();
    // All ones for a long string. The addresses are picked with masks, not
    // a branch the data would make unpredictable: a short string reads its
    // last two lanes (twice), a long one its arena bytes.
    const uint64_t long_form = uint64_t{0} - static_cast<uint64_t>(n > StringSlot::kInlineMax);
    const uintptr_t own = reinterpret_cast<uintptr_t>(&s) + 8;
    const uintptr_t base = own + ((reinterpret_cast<uintptr_t>(arena) + s.offset() - own) & long_form);
    const uintptr_t tail = base + ((uint64_t{n} - 8) & long_form);
    const uint64_t first = load_u64(reinterpret_cast<const uint8_t*>(base));
    uint64_t last = load_u64(reinterpret_cast<const uint8_t*>(tail)) & long_form;
    // Past 16 bytes the middle would go unseen, and strings that share their
    // ends (a counter inside fixed text) would share one key: hash them whole.
    if (n > 16) last = XXH3_64bits(reinterpret_cast<const uint8_t*>(base), n);
    return Print{{head, first, last}};
  }
  static uint64_t print_key(const Print& f) { return fold3(f.w[0], f.w[1], f.w[2]); }
  static bool print_complete(const Print& f) { return static_cast<uint32_t>(f.w[0]) <= 16; }
  // Length and prefix first; a short string then by its remaining slot
  // bytes (zero past the end), a long one by its arena bytes, so the carried
  // lane and the offset of a long slot take no part.
  bool equal(uint32_t p, uint32_t q) const {
    const StringSlot& a = slots[p];
    const StringSlot& b = slots[q];
    if (a.lane[0] != b.lane[0] || a.lane[1] != b.lane[1]) return false;
    if (a.is_inline()) return a.lane[2] == b.lane[2] && a.lane[3] == b.lane[3];
    const uint8_t* x = arena + a.offset();
    const uint8_t* y = arena + b.offset();
    const uint32_t n = a.length();  // over 12
    if (n <= 16) return load_u64(x) == load_u64(y) && load_u64(x + n - 8) == load_u64(y + n - 8);
    return std::memcmp(x, y, n) == 0;
  }
  // The order of str_slot_compare. Two inline strings are compared here
  // directly: their zero-filled four-byte keys order like their bytes, so
  // memcmp over the common length and then the lengths agree with it.
  int compare(uint32_t p, uint32_t q) const {
    const StringSlot& a = slots[p];
    const StringSlot& b = slots[q];
    if (!a.is_inline() || !b.is_inline()) return str_slot_compare(a, arena, b, arena);
    uint32_t la = a.length(), lb = b.length();
    int c = std::memcmp(a.inline_bytes(), b.inline_bytes(), la < lb ? la : lb);
    return c != 0 ? c : three_way(la, lb);
  }
  int compare_bytes(uint32_t p, uint32_t q) const { return std::memcmp(&slots[p], &slots[q], sizeof(StringSlot)); }
  // High half: the comparison's own four-byte key (lane 1 of a long slot,
  // else the first bytes zero-filled). Low half: payload bytes 4 to 7,
  // zero-filled. Eight bytes are always readable: inline lanes 1-2, or a long
  // string of 13 or more. The low half agrees with the comparison only when
  // each long slot's lane 1 equals its first four bytes; a slot where it
  // does not clears *exact, and the caller then keeps the high halves alone.
  uint64_t sort_key(uint32_t p, bool* exact) const {
    const StringSlot& s = slots[p];
    uint32_t n = s.length();
    uint64_t bytes = __builtin_bswap64(load_u64(s.payload(arena)));
    if (n < 8) bytes = n == 0 ? 0 : bytes & (~uint64_t{0} << (8 * (8 - n)));
    if (s.is_inline()) return bytes;
    if ((bytes >> 32) != s.lane[1]) *exact = false;
    return uint64_t{s.lane[1]} << 32 | (bytes & 0xFFFFFFFFu);
  }
};

// A strict total order on data positions: the value order, then the raw
// bytes, then the position. Equal values end up next to each other.
template <class Values>
struct OrderIndexLess {
  const Values& values;
  bool operator()(uint32_t p, uint32_t q) const {
    int c = values.compare(p, q);
    if (c == 0) c = values.compare_bytes(p, q);
    if (c != 0) return c < 0;
    return p < q;
  }
};

// A set of data positions under value equality. Linear probing on a mix of
// the value's print (Values::print: equal values, equal prints); each entry
// keeps the print, so a probe compares prints before it touches values, and
// most values never need touching. The hash changes nothing but speed:
// membership is value equality.
template <class Values>
class OrderRowSet {
 public:
  OrderRowSet(const Values& values, size_t expected) : values_(values) {
    size_t capacity = 16;
    while (!roomy(expected, capacity)) capacity <<= 1;
    zarnel::run_or_release([&] { table_.assign(capacity, Entry{{}, kNoPosition, 0}); });
    zarnel::run_or_release([&] { members_.reserve(expected); });
  }

  // The member index of the position whose value equals pos's, inserting
  // pos as a new member when there is none.
  // Inlined into the caller's loop, so that the probes of successive
  // positions overlap.
  [[gnu::always_inline]] uint32_t insert(uint32_t pos) {
    const Print print = values_.print(pos);
    const uint64_t key = Values::print_key(print);
    // Most positions find their value: the table grows only when a new
    // member would crowd it, and the probe then starts over in the larger
    // table.
    for (;;) {
      Entry* table = table_.data();
      const size_t mask = table_.size() - 1;
      for (size_t i = key & mask;; i = (i + 1) & mask) {
        Entry& e = table[i];
        if (e.pos == kNoPosition) [[unlikely]] {
          if (!roomy(members_.size() + 1, table_.size())) break;
          uint32_t index = static_cast<uint32_t>(members_.size());
          e = Entry{print, pos, index};
          members_.push_back(pos);
          return index;
        }
        if (e.print == print && (Values::print_complete(print) || values_.equal(e.pos, pos))) return e.index;
      }
      grow();
    }
  }

  // Makes pos the member at `index` when its bytes sort before the
  // member's (the two values are equal).
  void prefer_least_bytes(uint32_t index, uint32_t pos) {
    uint32_t& member = members_[index];
    if (member != pos && values_.compare_bytes(pos, member) < 0) member = pos;
  }

  size_t size() const { return members_.size(); }
  // Members in insertion order.
  std::vector<uint32_t> take_members() { return std::move(members_); }

 private:
  using Print = typename Values::Print;
  // Whether `members` fit a table of `capacity` entries. A table that fits
  // the cache stays at most a quarter full, so most probes end at their
  // first entry; a larger one at most half full, so that it takes half the
  // memory traffic.
  static bool roomy(size_t members, size_t capacity) {
    const size_t spread = capacity * sizeof(Entry) <= (size_t{1} << 20) ? 4 : 2;
    return members * spread <= capacity;
  }
  // The value's print travels with the entry, so a probe compares values
  // without reaching back into the column.
  struct Entry {
    Print print;
    uint32_t pos;    // kNoPosition: empty
    uint32_t index;  // into members_
  };

  void grow() {
    std::vector<Entry> old(table_.size() * 2, Entry{{}, kNoPosition, 0});
    old.swap(table_);
    const size_t mask = table_.size() - 1;
    for (const Entry& e : old) {
      if (e.pos == kNoPosition) continue;
      size_t i = Values::print_key(e.print) & mask;
      while (table_[i].pos != kNoPosition) i = (i + 1) & mask;
      table_[i] = e;
    }
  }

  const Values& values_;
  std::vector<Entry> table_;
  std::vector<uint32_t> members_;
};

// Bottom-k estimate of the distinct values: the k smallest distinct hashes
// offered, and from the largest of them the density of hashes over the whole
// 64-bit range.
//
// A hash is inserted only when it is not yet kept. The list only ever drops
// its largest entry, so a hash that was inserted once and lies below the
// largest kept one is still kept: a flat set of every hash ever inserted
// answers "already kept" without searching the list.
class BottomHashes {
 public:
  BottomHashes() {
    lowest_.reserve(kSketchHashes + 1);
    seen_.assign(kSeenStart, 0);
  }

  void offer(uint64_t h) {
    if (lowest_.size() == kSketchHashes && h >= lowest_.back()) return;
    if (!remember(h)) return;
    lowest_.insert(std::lower_bound(lowest_.begin(), lowest_.end(), h), h);
    if (lowest_.size() > kSketchHashes) lowest_.pop_back();
  }

  double estimate() const {
    if (lowest_.size() < kSketchHashes) return static_cast<double>(lowest_.size());
    uint64_t threshold = lowest_.back();
    if (threshold == 0) return static_cast<double>(kSketchHashes);
    return (kSketchHashes - 1) / (static_cast<double>(threshold) / 18446744073709551616.0);
  }

 private:
  static constexpr size_t kSeenStart = 4096;

  // True when h was never inserted before; records it. 0 marks an empty
  // slot, so the hash 0 is tracked apart.
  bool remember(uint64_t h) {
    if (h == 0) {
      if (seen_zero_) return false;
      seen_zero_ = true;
      return true;
    }
    if ((seen_count_ + 1) * 2 > seen_.size()) grow();
    const size_t mask = seen_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (seen_[i] == h) return false;
      if (seen_[i] == 0) {
        seen_[i] = h;
        ++seen_count_;
        return true;
      }
    }
  }

  void grow() {
    std::vector<uint64_t> old(seen_.size() * 2, 0);
    old.swap(seen_);
    const size_t mask = seen_.size() - 1;
    for (uint64_t h : old) {
      if (h == 0) continue;
      size_t i = h & mask;
      while (seen_[i] != 0) i = (i + 1) & mask;
      seen_[i] = h;
    }
  }

  std::vector<uint64_t> lowest_;  // ascending, at most kSketchHashes
  std::vector<uint64_t> seen_;
  size_t seen_count_ = 0;
  bool seen_zero_ = false;
};

struct Sample {
  uint32_t valid = 0;
  size_t distinct = 0;
  // Few distinct values among many rows: remove duplicates before sorting.
  bool repetitive() const { return valid == 0 || valid >= 2 * distinct; }
};

// Up to kSampleRows valid rows, evenly strided over the column.
template <class Values>
Sample take_sample(const ZarnelVector& v, const Values& values) {
  uint64_t n = v.length;
  uint64_t stride = n > kSampleRows ? n / kSampleRows : 1;
  OrderRowSet<Values> set(values, std::min<uint64_t>(n, kSampleRows));
  Sample s;
  for (uint64_t i = 0; i < n && s.valid < kSampleRows; i += stride) {
    if (!valid_at(v.validity, i)) continue;
    set.insert(v.selection[i]);
    ++s.valid;
  }
  s.distinct = set.size();
  return s;
}

void reset(OrderedColumn* out) {
  out->ok = false;
  out->values.reset();
  out->arena.reset();
  out->arena_bytes = 0;
  out->value_count = 0;
  out->codes.clear();
  out->distinct = 0;
  out->flags = 0;
  out->estimate = 0;
}

uint8_t* traced_alloc(size_t bytes) { return static_cast<uint8_t*>(zarnel_traced_malloc(bytes)); }

// Copies the kept fixed-width values into one traced buffer.
template <class Values>
Status copy_fixed_values(const Values& values, const std::vector<uint32_t>& kept, const std::string& name,
                         OrderedColumn* out) {
  size_t bytes = Values::width * kept.size();
  ZarnelBytes buffer(traced_alloc(std::max<size_t>(1, bytes)));
  if (!buffer) return format_writer_status(StatusCode::OutOfMemory, "column '%s': %zu data bytes", name.c_str(), bytes);
  for (size_t k = 0; k < kept.size(); ++k)
    std::memcpy(buffer.get() + k * Values::width, values.at(kept[k]), Values::width);
  out->values = std::move(buffer);
  return Status();
}

// Copies the kept slots, re-packing the long strings' bytes into a fresh
// arena where each distinct string is stored once. Leaves `out` untouched
// (and reports `gave_up`) when that arena would pass 32-bit offsets.
Status copy_string_values(const StringValues& values, const std::vector<uint32_t>& kept, const std::string& name,
                          OrderedColumn* out, bool* gave_up) {
  uint64_t arena_bytes = 0;
  for (uint32_t p : kept) {
    const StringSlot& s = values.slots[p];
    if (!s.is_inline()) arena_bytes += s.length();  // at most 2^32 lengths below 2^32: no overflow
  }
  if (arena_bytes > kMaxArenaBytes) {
    *gave_up = true;
    return Status();
  }
  size_t slot_bytes = sizeof(StringSlot) * kept.size();
  ZarnelBytes slots(traced_alloc(std::max<size_t>(1, slot_bytes)));
  if (!slots)
    return format_writer_status(StatusCode::OutOfMemory, "column '%s': %zu slot bytes", name.c_str(), slot_bytes);
  std::memset(slots.get(), 0, std::max<size_t>(1, slot_bytes));
  ZarnelBytes arena;
  if (arena_bytes != 0) {
    arena.reset(traced_alloc(arena_bytes));
    if (!arena)
      return format_writer_status(StatusCode::OutOfMemory, "column '%s': %llu arena bytes", name.c_str(),
                                  static_cast<unsigned long long>(arena_bytes));
  }
  uint64_t used = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    StringSlot slot = values.slots[kept[k]];
    if (!slot.is_inline()) {
      std::memcpy(arena.get() + used, values.arena + slot.offset(), slot.length());
      slot.lane[3] = static_cast<uint32_t>(used);
      used += slot.length();
    }
    std::memcpy(slots.get() + k * sizeof(StringSlot), &slot, sizeof(StringSlot));
  }
  out->values = std::move(slots);
  out->arena = std::move(arena);
  out->arena_bytes = arena_bytes;
  out->value_count = kept.size();
  return Status();
}

struct KeyedCandidate {
  uint64_t key;    // the value's sort key
  uint32_t index;  // into the candidate positions
};

// The distinct data positions that valid rows reference, each standing for
// its value, and for every data position the index of its candidate.
struct Candidates {
  std::vector<uint32_t> slot;       // per data position: its candidate, or kNoPosition when unreferenced
  std::vector<uint32_t> positions;  // the candidates' data positions
  size_t referenced = 0;            // data positions that some valid row references
};

// The candidates' values in rank order, and each candidate's rank.
struct Ranking {
  std::vector<uint32_t> kept;  // positions, in rank order
  std::vector<uint32_t> candidate_rank;
};

// Marks the data positions that valid rows reference: slot[p] is 0 for those
// and kNoPosition for the rest.
void mark_referenced(const ZarnelVector& v, Candidates* c) {
  zarnel::run_or_release([&] { c->slot.assign(v.data_length, kNoPosition); });
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!valid_at(v.validity, i)) continue;
    uint32_t& m = c->slot[v.selection[i]];
    if (m == kNoPosition) {
      m = 0;
      ++c->referenced;
    }
  }
}

// Turns the referenced positions into candidates. With `dedupe`, equal values
// share one candidate, found through a hash set sized from the sample; when
// the sample was not repetitive, each value is represented by the position
// the sort would have put first (least slot bytes, then least position), so
// the result is the same as sorting every referenced position. Without it,
// every referenced position is its own candidate.
template <class Values>
void choose_candidates(const Values& values, const Sample& sample, bool dedupe, Candidates* c) {
  const uint32_t d = static_cast<uint32_t>(c->slot.size());
  if (dedupe) {
    const bool repetitive = sample.repetitive();
    OrderRowSet<Values> set(values, std::max<size_t>(sample.distinct, 16));
    for (uint32_t p = 0; p < d; ++p) {
      if (c->slot[p] == kNoPosition) continue;
      c->slot[p] = set.insert(p);
      if (!repetitive) set.prefer_least_bytes(c->slot[p], p);
    }
    c->positions = set.take_members();
    return;
  }
  zarnel::run_or_release([&] { c->positions.reserve(c->referenced); });
  for (uint32_t p = 0; p < d; ++p) {
    if (c->slot[p] == kNoPosition) continue;
    c->slot[p] = static_cast<uint32_t>(c->positions.size());
    c->positions.push_back(p);
  }
}

// The distinct-count estimate of a large string column, from the hashes of
// its referenced positions. When the sample is repetitive the same pass also
// deduplicates, as choose_candidates would, so each value is hashed once:
// only a value new to the set can bring a hash the estimate has not seen.
// The pass stops deduplicating (and undoes it) once the set holds more than
// half the valid rows, where ordering is unlikely to pay; *deduped tells
// whether the candidates were chosen.
template <class Values>
double estimate_and_dedupe(const Values& values, const Sample& sample, uint32_t valid, Candidates* c, bool* deduped) {
  const uint32_t d = static_cast<uint32_t>(c->slot.size());
  BottomHashes lowest;
  std::optional<OrderRowSet<Values>> set;
  if (sample.repetitive()) set.emplace(values, std::max<size_t>(sample.distinct, 16));
  for (uint32_t p = 0; p < d; ++p) {
    if (c->slot[p] == kNoPosition) continue;
    if (!set) {
      lowest.offer(values.hash(p));
      continue;
    }
    const size_t members = set->size();
    c->slot[p] = set->insert(p);
    if (set->size() == members) continue;
    lowest.offer(values.hash(p));
    if (set->size() > valid / 2) {
      set.reset();
      for (uint32_t q = 0; q <= p; ++q)
        if (c->slot[q] != kNoPosition) c->slot[q] = 0;
    }
  }
  *deduped = set.has_value();
  if (set) c->positions = set->take_members();
  return lowest.estimate();
}

// One sort over the candidates in value order, then keep the first of each
// run of equal values; every candidate takes the rank of the last kept one.
// Its tables grow with the candidates: like the others here, each is asked
// for once more after the memory kept between calls went back
// (zarnel/kept_memory.h).
template <class Values>
Ranking rank_candidates(const Values& values, const std::vector<uint32_t>& candidates) {
  std::vector<KeyedCandidate> sorted;
  zarnel::run_or_release([&] { sorted.resize(candidates.size()); });
  bool exact_keys = true;
  for (size_t j = 0; j < candidates.size(); ++j)
    sorted[j] = KeyedCandidate{values.sort_key(candidates[j], &exact_keys), static_cast<uint32_t>(j)};
  if (!exact_keys)
    for (KeyedCandidate& c : sorted) c.key &= 0xFFFFFFFF00000000ull;
  OrderIndexLess<Values> less{values};
  std::sort(sorted.begin(), sorted.end(), [&](const KeyedCandidate& x, const KeyedCandidate& y) {
    if (x.key != y.key) return x.key < y.key;
    return less(candidates[x.index], candidates[y.index]);
  });
  Ranking r;
  zarnel::run_or_release([&] { r.candidate_rank.resize(candidates.size()); });
  // At most one kept value per candidate: asked for once, never regrown.
  zarnel::run_or_release([&] { r.kept.reserve(candidates.size()); });
  for (const KeyedCandidate& c : sorted) {
    uint32_t p = candidates[c.index];
    if (r.kept.empty() || !values.equal(r.kept.back(), p)) r.kept.push_back(p);
    r.candidate_rank[c.index] = static_cast<uint32_t>(r.kept.size() - 1);
  }
  return r;
}

// codes[i] = rank[selection[i]] for valid rows, 0 for null ones.
void fill_codes(const ZarnelVector& v, const uint32_t* rank, uint32_t* codes) {
  const uint32_t n = v.length;
  const uint32_t* selection = v.selection;
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) codes[i] = rank[selection[i]];
    return;
  }
  for (uint32_t i = 0; i < n; ++i) codes[i] = valid_at(v.validity, i) ? rank[selection[i]] : 0;
}

// Copies the kept values into *out and gives every row its code. A string
// column that turns out not to gain leaves *out unordered and succeeds. The
// candidates' slots are turned into each referenced position's rank.
template <class Values>
Status emit_ordered(const ZarnelVector& v, const Values& values, const std::string& name, Candidates* c,
                    const Ranking& r, OrderedColumn* out) {
  Status st;
  if constexpr (Values::kStrings) {
    bool gave_up = false;
    st = copy_string_values(values, r.kept, name, out, &gave_up);
    if (gave_up) return Status();
  } else {
    st = copy_fixed_values(values, r.kept, name, out);
  }
  if (!st.ok()) return st;

  for (uint32_t& slot : c->slot)
    if (slot != kNoPosition) slot = r.candidate_rank[slot];
  zarnel::run_or_release([&] { out->codes.resize(v.length); });
  fill_codes(v, c->slot.data(), out->codes.data());
  out->distinct = static_cast<uint32_t>(r.kept.size());
  out->flags = static_cast<uint8_t>((v.flags & CARRIED_BITS) | ORDERED_VALUES);
  out->ok = true;
  return Status();
}

// Everything after the vector checks: decide, dedupe, sort once over
// distinct data positions, rank, copy. `valid` is the number of valid rows
// (at least 1); every valid row's selection entry is below data_length.
template <class Values>
Status order_values(const ZarnelVector& v, const Values& values, const std::string& name, uint32_t valid,
                    OrderedColumn* out) {
  const uint32_t n = v.length;
  const uint32_t d = v.data_length;
  // Small columns and dictionary-shaped vectors are always worth trying.
  const bool always = n < kSampleRows || d < n;

  const Sample sample = take_sample(v, values);
  if constexpr (!Values::kStrings) {
    if (!always && !sample.repetitive()) return Status();
  }

  Candidates candidates;
  mark_referenced(v, &candidates);
  // Duplicates are removed before the sort when the sample shows them, and
  // for strings whenever the estimate was consulted (it only lets a column
  // through with at least two rows per value).
  bool chosen = false;
  if constexpr (Values::kStrings) {
    if (!always) {
      const double e = estimate_and_dedupe(values, sample, valid, &candidates, &chosen);
      if (2 * e > valid) {
        out->estimate = e;
        return Status();
      }
    }
  }
  if (!chosen) {
    const bool dedupe = sample.repetitive() || (Values::kStrings && !always);
    choose_candidates(values, sample, dedupe, &candidates);
  }
  const Ranking ranking = rank_candidates(values, candidates.positions);
  if (ranking.kept.size() == candidates.referenced && d >= n) return Status();  // nothing repeats: no gain
  return emit_ordered(v, values, name, &candidates, ranking, out);
}

Status out_of_range(const std::string& name, uint32_t row, uint32_t entry, uint32_t data_length) {
  return format_writer_status(StatusCode::Malformed,
                              "column '%s': selection[%u] == %u is out of range for data_length %u", name.c_str(), row,
                              entry, data_length);
}

// False only when no valid row's slot can be long and either elided or not
// within the used arena: the rows check_string_rows stops at. True whenever
// rows may be null (a null row's selection entry is not to be followed), and
// for an arena past 4 GiB, which a slot carrying the elided offset can seem
// to lie inside. Every row's code is below data_length here.
bool any_long_slot_off(const ZarnelVector& v, const StringData& block) {
  if (v.validity != nullptr || block.arena_used > StringSlot::kElidedOffset) return true;
  return !long_slots_within_arena(block.slots, v.data_length, block.arena_used);
}

// Checks every valid row's string slot before any payload is read: within
// the block, and a long slot's bytes within the used arena. A slot carrying
// the elided offset means the column cannot be ordered (*elided).
Status check_string_rows(const ZarnelVector& v, const StringData& block, const std::string& name, bool* elided) {
  if (v.data_length > block.slot_count)
    return format_writer_status(StatusCode::Malformed, "column '%s': data_length %u exceeds slot count %llu",
                                name.c_str(), v.data_length, static_cast<unsigned long long>(block.slot_count));
  if (block.slots == nullptr)
    return format_writer_status(StatusCode::Malformed, "column '%s': %llu slots but null slot array", name.c_str(),
                                static_cast<unsigned long long>(block.slot_count));
  if (block.arena_used > 0 && block.arena == nullptr)
    return format_writer_status(StatusCode::Malformed, "column '%s': arena_used is %llu but the arena is null",
                                name.c_str(), static_cast<unsigned long long>(block.arena_used));
  // A branch-free pass first: a long slot that is elided or outside the
  // arena is rare, and only then is the row that shows it looked for.
  if (!any_long_slot_off(v, block)) return Status();
  for (uint32_t i = 0; i < v.length; ++i) {
    if (!valid_at(v.validity, i)) continue;
    uint32_t p = v.selection[i];
    const StringSlot& slot = block.slots[p];
    if (slot.is_inline()) continue;
    if (slot.offset() == StringSlot::kElidedOffset) {
      *elided = true;
      return Status();
    }
    if (!range_within(slot.offset(), slot.length(), block.arena_used))
      return format_writer_status(StatusCode::Malformed,
                                  "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu bytes are used",
                                  name.c_str(), static_cast<unsigned long long>(p), slot.offset(),
                                  static_cast<unsigned long long>(uint64_t{slot.offset()} + slot.length()),
                                  static_cast<unsigned long long>(block.arena_used));
  }
  return Status();
}

template <int (*Compare)(const uint8_t*, const uint8_t*), uint64_t (*Key)(const uint8_t*), size_t kWidth>
Status order_fixed(const ZarnelVector& v, const std::string& name, uint32_t valid, OrderedColumn* out) {
  FixedValues<Compare, Key, kWidth> values{static_cast<const uint8_t*>(v.data)};
  return order_values(v, values, name, valid, out);
}

template <typename T>
Status order_integers(const ZarnelVector& v, const std::string& name, uint32_t valid, OrderedColumn* out) {
  return order_fixed<&order_compare::integer<T>, &order_key::integer<T>, sizeof(T)>(v, name, valid, out);
}

template <typename T>
Status order_floats(const ZarnelVector& v, const std::string& name, uint32_t valid, OrderedColumn* out) {
  return order_fixed<&order_compare::floating<T>, &order_key::floating<T>, sizeof(T)>(v, name, valid, out);
}

}  // namespace

bool type_is_orderable(ZarnelType type) {
  // A BOOL column stays in its bits: two values gain nothing from ranks.
  return type != BOOL && type_has_value_order(type);
}

namespace {

// The valid rows among the first `rows` of a bitmap.
uint32_t count_valid(const uint8_t* validity, uint32_t rows) {
  uint32_t valid = 0;
  for (uint32_t i = 0; i < rows / 8; ++i) valid += static_cast<uint32_t>(std::popcount(validity[i]));
  for (uint32_t i = rows / 8 * 8; i < rows; ++i) valid += (validity[i >> 3] >> (i & 7)) & 1u;
  return valid;
}

// The rows order_column reads: none for a type without an order, string
// payloads that are not there, or no rows.
bool worth_ordering(const ZarnelVector& v) {
  if (!type_is_orderable(v.type) || v.length == 0) return false;
  if (!is_string_type(v.type)) return true;
  const auto* block = static_cast<const StringData*>(v.data);
  return block != nullptr && block->payloads_elided == 0;
}

// The ordering by type, on rows whose selection entries, string slots and
// values have been checked; `valid` valid rows, at least one.
Status order_checked_rows(const ZarnelVector& v, const std::string& name, uint32_t valid, OrderedColumn* out) {
  Status st;
  switch (v.type) {
    case INT8: st = order_integers<int8_t>(v, name, valid, out); break;
    case INT16: st = order_integers<int16_t>(v, name, valid, out); break;
    case INT32:
    case INT32_T30:
    case INT32_T41: st = order_integers<int32_t>(v, name, valid, out); break;
    case INT64:
    case INT64_T5:
    case INT64_T40:
    case INT64_T42: st = order_integers<int64_t>(v, name, valid, out); break;
    case UINT8: st = order_integers<uint8_t>(v, name, valid, out); break;
    case UINT16: st = order_integers<uint16_t>(v, name, valid, out); break;
    case UINT32: st = order_integers<uint32_t>(v, name, valid, out); break;
    case UINT64: st = order_integers<uint64_t>(v, name, valid, out); break;
    case FLOAT32: st = order_floats<float>(v, name, valid, out); break;
    case FLOAT64: st = order_floats<double>(v, name, valid, out); break;
    case INTERVAL: st = order_fixed<&order_compare::interval, &order_key::interval, 16>(v, name, valid, out); break;
    case INT128_T103: st = order_fixed<&order_compare::int128, &order_key::int128, 16>(v, name, valid, out); break;
    case VARCHAR:
    case STRING_T63:
    case VARBINARY: {
      const auto* block = static_cast<const StringData*>(v.data);
      st = order_values(v, StringValues{block->slots, block->arena}, name, valid, out);
      break;
    }
    default: break;  // not orderable; refused before
  }
  if (!st.ok()) reset(out);
  return st;
}

}  // namespace

Status order_column(const ZarnelVector& v, const LogicalType* /*logical*/, const std::string& name,
                    OrderedColumn* out) {
  if (out == nullptr) return malformed_status("order_column: out is null");
  reset(out);
  if (!worth_ordering(v)) return Status();
  const bool strings = is_string_type(v.type);
  const StringData* block = strings ? static_cast<const StringData*>(v.data) : nullptr;
  if (v.selection == nullptr)
    return format_writer_status(StatusCode::Malformed,
                                "column '%s': selection is null; the unified vector model guarantees it is never null",
                                name.c_str());

  uint32_t valid = 0;
  if (v.validity == nullptr && zarnel::max_code(v.selection, v.length) < v.data_length) {
    valid = v.length;  // the common case, in one vectorised reduction
  } else {
    for (uint32_t i = 0; i < v.length; ++i) {
      if (!valid_at(v.validity, i)) continue;
      uint32_t p = v.selection[i];
      if (p >= v.data_length) return out_of_range(name, i, p, v.data_length);
      ++valid;
    }
  }
  if (valid == 0) return Status();

  if (strings) {
    bool elided = false;
    Status st = check_string_rows(v, *block, name, &elided);
    if (!st.ok() || elided) return st;
  } else if (v.data == nullptr) {
    return format_writer_status(StatusCode::Malformed, "column '%s': values are null but the vector has %u rows",
                                name.c_str(), v.length);
  }
  return order_checked_rows(v, name, valid, out);
}

Status order_column(const CheckedVector& checked, const LogicalType* /*logical*/, const std::string& name,
                    OrderedColumn* out) {
  if (out == nullptr) return malformed_status("order_column: out is null");
  reset(out);
  const ZarnelVector& v = checked.vector();
  if (!worth_ordering(v)) return Status();
  const uint32_t valid = v.validity == nullptr ? v.length : count_valid(v.validity, v.length);
  if (valid == 0) return Status();
  if (is_string_type(v.type)) {
    // The check keeps every long slot inside the used arena, which a slot
    // carrying the elided offset can satisfy only in an arena past 4 GiB:
    // only there can such a slot still stop the ordering.
    const auto* block = static_cast<const StringData*>(v.data);
    if (block->arena_used > 0xFFFFFFFFull) {
      bool elided = false;
      Status st = check_string_rows(v, *block, name, &elided);
      if (!st.ok() || elided) return st;
    }
  }
  return order_checked_rows(v, name, valid, out);
}

}  // namespace tovik
