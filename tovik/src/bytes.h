// Little-endian loads and stores and a bounded read cursor: the only way the
// format library touches multi-byte fields. Loads go through memcpy, so any
// alignment is fine; nothing reinterprets a byte pointer as a record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace tovik {

static_assert(std::endian::native == std::endian::little, "the format is little-endian and so is every supported host");

template <typename T>
inline T load_le(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
inline void store_le(void* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

inline uint8_t load_u8(const uint8_t* p) { return p[0]; }
inline uint16_t load_u16(const uint8_t* p) { return load_le<uint16_t>(p); }
inline uint32_t load_u32(const uint8_t* p) { return load_le<uint32_t>(p); }
inline uint64_t load_u64(const uint8_t* p) { return load_le<uint64_t>(p); }
inline int16_t load_i16(const uint8_t* p) { return load_le<int16_t>(p); }
inline int32_t load_i32(const uint8_t* p) { return load_le<int32_t>(p); }
inline int64_t load_i64(const uint8_t* p) { return load_le<int64_t>(p); }

inline void store_u8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void store_u16(uint8_t* p, uint16_t v) { store_le(p, v); }
inline void store_u32(uint8_t* p, uint32_t v) { store_le(p, v); }
inline void store_u64(uint8_t* p, uint64_t v) { store_le(p, v); }
inline void store_i64(uint8_t* p, int64_t v) { store_le(p, v); }

// Checked 64-bit arithmetic: false on overflow, *out untouched then.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// True when [offset, offset + length) lies inside [0, size), computed without
// overflow.
inline bool range_within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// A forward cursor over [data, data + size). Every read checks the bytes that
// remain first and returns false, leaving the cursor and the output untouched,
// when they do not suffice; it never reads past the end.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  const uint8_t* current() const { return data_ + pos_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool seek(uint64_t pos) {
    if (pos > size_) return false;
    pos_ = static_cast<size_t>(pos);
    return true;
  }

  template <typename T>
  bool read(T* out) {
    if (sizeof(T) > remaining()) return false;
    *out = load_le<T>(data_ + pos_);
    pos_ += sizeof(T);
    return true;
  }
  bool read_u8(uint8_t* v) { return read(v); }
  bool read_u16(uint16_t* v) { return read(v); }
  bool read_u32(uint32_t* v) { return read(v); }
  bool read_u64(uint64_t* v) { return read(v); }
  bool read_i64(int64_t* v) { return read(v); }

  // Points *out at the next n bytes and advances past them.
  bool read_bytes(uint64_t n, const uint8_t** out) {
    if (n > remaining()) return false;
    *out = data_ + pos_;
    pos_ += static_cast<size_t>(n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Appends little-endian fields to a byte vector: the writer's counterpart of
// Cursor.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}
  template <typename T>
  void put(T v) {
    size_t at = out_->size();
    out_->resize(at + sizeof(T));
    store_le(out_->data() + at, v);
  }
  void put_u8(uint8_t v) { out_->push_back(v); }
  void put_u16(uint16_t v) { put(v); }
  void put_u32(uint32_t v) { put(v); }
  void put_u64(uint64_t v) { put(v); }
  void put_i64(int64_t v) { put(v); }
  void put_bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  void put_zeros(size_t n) { out_->insert(out_->end(), n, 0); }
  size_t size() const { return out_->size(); }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace tovik
