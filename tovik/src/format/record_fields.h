// Fixed-size on-disk records described once, as the ordered list of the
// in-memory struct's members that make up the stored bytes. Each field is
// stored little-endian in its member's own width, right after the field
// before it, with no fill: the packing of a '<' struct format. Encoding,
// decoding, each field's offset and the record's size all follow from that
// one list, so a record's fields are spelled out in exactly one place.
//
//   struct Extent { uint64_t offset; uint64_t length; static constexpr size_t kBytes = 16; };
//   using ExtentLayout = RecordFields<Extent, &Extent::offset, &Extent::length>;
//   ExtentLayout::encode(e, out);    // 16 bytes at out
//   ExtentLayout::offset_of(&Extent::length) == 8
//
// A member is an integer, an enum or an array of bytes (a reserved run, a
// UUID); arrays are copied as they are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tovik {

static_assert(std::endian::native == std::endian::little,
              "fields are copied in the host's order, which must be the file's");

namespace record_fields_detail {

template <typename R, typename T>
constexpr size_t member_width(T R::*) {
  static_assert(std::is_trivially_copyable_v<T>);
  return sizeof(T);
}

template <typename A, typename B>
constexpr bool same_member(A a, B b) {
  if constexpr (std::is_same_v<A, B>) {
    return a == b;
  } else {
    return false;
  }
}

}  // namespace record_fields_detail

template <typename R, auto... Members>
struct RecordFields {
  // Stored bytes: the widths of the fields added up.
  static constexpr size_t kBytes = (record_fields_detail::member_width(Members) + ... + 0);

  // The offset of `member` in the stored record; kBytes when it is not one of
  // the fields.
  template <typename M>
  static constexpr size_t offset_of(M member) {
    size_t at = 0;
    size_t found = kBytes;
    auto visit = [&](auto field) {
      if (found == kBytes && record_fields_detail::same_member(field, member)) found = at;
      at += record_fields_detail::member_width(field);
    };
    (visit(Members), ...);
    return found;
  }

  // Writes kBytes bytes at out.
  static void encode(const R& record, uint8_t* out) {
    size_t at = 0;
    ((std::memcpy(out + at, &(record.*Members), sizeof(record.*Members)), at += sizeof(record.*Members)), ...);
  }

  // Reads kBytes bytes at in; the caller has checked that they exist.
  static void decode(const uint8_t* in, R* record) {
    size_t at = 0;
    ((std::memcpy(&(record->*Members), in + at, sizeof(record->*Members)), at += sizeof(record->*Members)), ...);
  }

  // The record whose kBytes bytes are at in.
  static R read(const uint8_t* in) {
    R record;
    decode(in, &record);
    return record;
  }

 private:
  static constexpr bool each_listed_once() {
    size_t at = 0;
    bool once = true;
    auto visit = [&](auto field) {
      once = once && offset_of(field) == at;
      at += record_fields_detail::member_width(field);
    };
    (visit(Members), ...);
    return once;
  }
  static constexpr bool stated_size_matches() {
    if constexpr (requires { R::kBytes; }) {
      return R::kBytes == kBytes;
    } else {
      return true;
    }
  }
  // The records are laid out in memory without padding, so with no member
  // listed twice, one left out shows as a size that differs from the struct's.
  static_assert(each_listed_once(), "no member is listed twice");
  static_assert(sizeof(R) == kBytes, "every member of the record is listed");
  static_assert(stated_size_matches(), "the fields fill the record's stated size exactly");
};

}  // namespace tovik
