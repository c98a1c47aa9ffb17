// The packed form of the facts (facts_codec.h, "by position") written
// straight as CBOR bytes, without building the JSON value first: the same
// bytes as codec::Json::to_cbor(codec::packed(v)), at a fraction of the
// cost, since a saved run packs every loan's explanation.
//
// The encoding follows the JSON value's: integers in their shortest CBOR
// form (negative ones as major type 1), a real as a 4-byte float when that
// holds it exactly and as an 8-byte one otherwise, texts and arrays with
// their length in the shortest form.
//
// Thread-safety: a PackedCbor is used by one thread; pure otherwise.
#ifndef TERVOK_RUNNER_EXPLAIN_PACKED_CBOR_H_
#define TERVOK_RUNNER_EXPLAIN_PACKED_CBOR_H_

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "runner/explain/facts_codec.h"

namespace tervok::runner::codec {

class PackedCbor {
 public:
  // `out` receives the bytes; `as_zero`, when not null, is a text member
  // of the facts written as the integer 0 instead of its text, and
  // `as_null` an optional member written as absent (null).
  PackedCbor(std::vector<std::uint8_t>& out, const std::string* as_zero = nullptr,
             const void* as_null = nullptr)
      : out_(out), as_zero_(as_zero), as_null_(as_null) {}

  // Writes `v` as codec::packed(v) packs it.
  template <class T>
  void write(const T& v) {
    if constexpr (kIsOptional<T>) {
      if (!v || static_cast<const void*>(&v) == as_null_) {
        byte(0xF6);
      } else {
        write(*v);
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      byte(v ? 0xF5 : 0xF4);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (&v == as_zero_) {
        integer(0);
      } else {
        text(v);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 &&
          !(v == 0 && std::signbit(v))) {
        integer(static_cast<int64_t>(v));
      } else if (!std::isfinite(v)) {
        text(decimal_text(v));
      } else {
        real(v);
      }
    } else if constexpr (std::is_same_v<T, Day>) {
      integer(v.n);
    } else if constexpr (std::is_enum_v<T>) {
      integer(static_cast<int>(v));
    } else if constexpr (kIsVector<T>) {
      head(4, v.size());
      for (const auto& item : v) write(item);
    } else {
      FieldCount count;
      fields(count, v);
      head(4, count.n);
      Fields writer{*this};
      fields(writer, v);
    }
  }

  // Writes a whole number as the JSON value of a signed integer packs.
  void integer(int64_t n) {
    if (n >= 0) {
      head(0, static_cast<uint64_t>(n));
    } else {
      head(1, static_cast<uint64_t>(-1 - n));
    }
  }
  // Writes an unsigned whole number.
  void unsigned_integer(uint64_t n) { head(0, n); }
  // Writes the head of an array of `n` entries.
  void array(std::size_t n) { head(4, n); }

 private:
  struct FieldCount {
    std::size_t n = 0;
    template <class T>
    void operator()(const char*, const T&) {
      ++n;
    }
  };
  struct Fields {
    PackedCbor& cbor;
    template <class T>
    void operator()(const char*, const T& value) {
      cbor.write(value);
    }
  };

  void byte(unsigned b) { out_.push_back(static_cast<std::uint8_t>(b)); }
  void big_endian(uint64_t n, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) byte(static_cast<unsigned>((n >> (8 * i)) & 0xFF));
  }
  // The head of major type `major` with argument `n`, in its shortest form.
  void head(unsigned major, uint64_t n) {
    const unsigned m = major << 5;
    if (n < 24) {
      byte(m | static_cast<unsigned>(n));
    } else if (n <= 0xFF) {
      byte(m | 24);
      big_endian(n, 1);
    } else if (n <= 0xFFFF) {
      byte(m | 25);
      big_endian(n, 2);
    } else if (n <= 0xFFFFFFFF) {
      byte(m | 26);
      big_endian(n, 4);
    } else {
      byte(m | 27);
      big_endian(n, 8);
    }
  }
  void text(const std::string& t) {
    head(3, t.size());
    out_.insert(out_.end(), t.begin(), t.end());
  }
  // A finite real: 4 bytes when a float holds it exactly, else 8.
  void real(double x) {
    const auto f = static_cast<float>(x);
    if (x >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
        x <= static_cast<double>(std::numeric_limits<float>::max()) &&
        static_cast<double>(f) == x) {
      byte(0xFA);
      big_endian(std::bit_cast<uint32_t>(f), 4);
    } else {
      byte(0xFB);
      big_endian(std::bit_cast<uint64_t>(x), 8);
    }
  }

  std::vector<std::uint8_t>& out_;
  const std::string* as_zero_;
  const void* as_null_;
};

}  // namespace tervok::runner::codec

#endif  // TERVOK_RUNNER_EXPLAIN_PACKED_CBOR_H_
