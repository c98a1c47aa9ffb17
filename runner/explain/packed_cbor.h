// The packed form of the facts (facts_codec.h, "by position") as CBOR
// bytes, written and read straight from and into the facts, without a JSON
// value in between, since a saved run packs every loan's explanation and a
// close reads every one back.
//
// Two encodings of the same packed facts:
//
//   plain    (stored forms of version 1 and 2) what
//            codec::Json::to_cbor(codec::packed(v)) writes: integers in their
//            shortest CBOR form (negative ones as major type 1), a real as a
//            4-byte float when that holds it exactly and as an 8-byte one
//            otherwise, texts and arrays with their length in the shortest
//            form.
//   compact  (version 3, what PackedCbor writes) the plain encoding, and
//            besides:
//            - a figure that is an exact number of hundredths (n / 100.0 is
//              that very double, n of at most 4 bytes) as tag 6 and the
//              integer n: most amounts take 6 bytes instead of 9;
//            - a text of 3 bytes or more, or a figure that is not a whole
//              number, met again within the same explanation as tag 7 and
//              the number of the earlier one (counted in the order of first
//              appearance, texts and figures together);
//            - each struct's trailing fields that hold their default value
//              (an absent fact, 0, false, an empty text or list) left out:
//              the reader takes missing trailing fields as defaults.
//
// PackedCborReader reads both (a plain encoding simply has no tags and
// every field), with the semantics of codec::read_packed on the JSON value.
//
// Thread-safety: a PackedCbor or PackedCborReader is used by one thread;
// pure otherwise.
#ifndef TERVOK_RUNNER_EXPLAIN_PACKED_CBOR_H_
#define TERVOK_RUNNER_EXPLAIN_PACKED_CBOR_H_

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runner/explain/facts_codec.h"

namespace tervok::runner::codec {

// The tag of a figure written as a whole number of hundredths.
inline constexpr unsigned kHundredthsTag = 6;
// The tag of a value written again: its argument is the earlier value's number.
inline constexpr unsigned kRepeatTag = 7;
// Texts shorter than this are written out each time: a reference would be
// no shorter.
inline constexpr std::size_t kRepeatedTextMin = 3;

// The hundredths that make `x` exactly, if any: n with n / 100.0 == x.
inline std::optional<int64_t> exact_hundredths(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 9.0e13) return std::nullopt;
  const auto n = static_cast<int64_t>(std::llround(x * 100.0));
  if (static_cast<double>(n) / 100.0 != x || (x == 0 && std::signbit(x))) return std::nullopt;
  return n;
}

// True when `x` is packed as an integer: a whole value in an integer's range.
inline bool packs_as_integer(double x) {
  return x == std::trunc(x) && std::fabs(x) < 9007199254740992.0 && !(x == 0 && std::signbit(x));
}

// Collects the addresses of a struct's members, in fields() order.
struct MemberAddresses {
  std::vector<const void*>& out;
  template <class T>
  void operator()(const char*, const T& member) {
    out.push_back(&member);
  }
};

// The members of a default S, in fields() order: what a trailing field is
// compared with to be left out.
template <class S>
const std::vector<const void*>& default_members() {
  static const S probe{};
  static const std::vector<const void*> members = [] {
    std::vector<const void*> out;
    MemberAddresses collect{out};
    fields(collect, probe);
    return out;
  }();
  return members;
}

// Writes the compact encoding.
class PackedCbor {
 public:
  // `out` receives the bytes; `as_zero`, when not null, is a text member
  // of the facts written as the integer 0 instead of its text, and
  // `as_null` an optional member written as absent (null).
  PackedCbor(std::vector<std::uint8_t>& out, const std::string* as_zero = nullptr,
             const void* as_null = nullptr)
      : out_(out), as_zero_(as_zero), as_null_(as_null) {}

  // Writes `v`, packed by position.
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
      figure(v);
    } else if constexpr (std::is_same_v<T, Day>) {
      integer(v.n);
    } else if constexpr (std::is_enum_v<T>) {
      integer(static_cast<int>(v));
    } else if constexpr (kIsVector<T>) {
      head(4, v.size());
      for (const auto& item : v) write(item);
    } else {
      LastSet last{*this, default_members<T>()};
      fields(last, v);
      head(4, last.count);
      Fields writer{*this, last.count};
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
  // Counts the fields up to the last one that differs from its default.
  struct LastSet {
    const PackedCbor& cbor;
    const std::vector<const void*>& defaults;
    std::size_t at = 0;
    std::size_t count = 0;
    template <class T>
    void operator()(const char*, const T& value) {
      const T& d = *static_cast<const T*>(defaults[at++]);
      if (!cbor.is_default(value, d)) count = at;
    }
  };
  // Writes the first `count` fields.
  struct Fields {
    PackedCbor& cbor;
    std::size_t count;
    std::size_t at = 0;
    template <class T>
    void operator()(const char*, const T& value) {
      if (at++ < count) cbor.write(value);
    }
  };
  // True when `v` reads back as `d` once left out.
  template <class T>
  bool is_default(const T& v, const T& d) const {
    if constexpr (kIsOptional<T>) {
      return !v || static_cast<const void*>(&v) == as_null_;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return &v != as_zero_ && v == d;
    } else if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(d);
    } else if constexpr (std::is_same_v<T, Day>) {
      return v.n == d.n;
    } else if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T>) {
      return v == d;
    } else if constexpr (kIsVector<T>) {
      return v.empty();
    } else {
      return false;  // a fact of its own: always written
    }
  }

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
  // Writes a reference to value `number` and returns true when `found`;
  // otherwise returns false, `number` then being the value's own.
  bool refer(bool found, std::size_t number) {
    if (found) {
      head(6, kRepeatTag);
      head(0, number);
    }
    return found;
  }
  // Whether text `t` was met before (see refer()); notes it if not.
  bool repeated_text(std::string_view t) {
    for (const auto& [seen, number] : texts_) {
      if (seen == t) return refer(true, number);
    }
    texts_.emplace_back(t, seen_count_++);
    return false;
  }
  // Whether the figure of bits `bits` was met before; notes it if not.
  bool repeated_figure(uint64_t bits) {
    for (const auto& [seen, number] : figures_) {
      if (seen == bits) return refer(true, number);
    }
    figures_.emplace_back(bits, seen_count_++);
    return false;
  }
  void text(std::string_view t) {
    if (t.size() >= kRepeatedTextMin && repeated_text(t)) return;
    head(3, t.size());
    out_.insert(out_.end(), t.begin(), t.end());
  }
  void figure(double x) {
    if (packs_as_integer(x)) {
      integer(static_cast<int64_t>(x));
    } else if (!std::isfinite(x)) {
      text(owned_.emplace_back(decimal_text(x)));
    } else if (!repeated_figure(std::bit_cast<uint64_t>(x))) {
      // Hundredths beyond 4 bytes would take as much as the real.
      if (const auto n = exact_hundredths(x); n && *n >= -0xFFFFFFFFLL && *n <= 0xFFFFFFFFLL) {
        head(6, kHundredthsTag);
        integer(*n);
      } else {
        real(x);
      }
    }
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
  // The values met so far, with their numbers in the order of first
  // appearance (texts and figures counted together).
  std::vector<std::pair<std::string_view, std::size_t>> texts_;
  std::vector<std::pair<uint64_t, std::size_t>> figures_;
  std::size_t seen_count_ = 0;
  std::deque<std::string> owned_;  // texts of figures JSON cannot hold
};

// Reads the plain or the compact encoding out of `bytes`. Each read
// throws std::invalid_argument on bytes that are not of the form asked
// for (cut short, of another type, a reference to no earlier value).
class PackedCborReader {
 public:
  explicit PackedCborReader(std::string_view bytes) : bytes_(bytes) {}

  // Reads the next item into `v`, as codec::read_packed reads its JSON value.
  template <class T>
  void read(T& v) {
    if constexpr (kIsOptional<T>) {
      if (peek() == 0xF6) {
        ++at_;
        v.reset();
      } else {
        read(v.emplace());
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      const unsigned b = take();
      if (b != 0xF4 && b != 0xF5) fail();
      v = b == 0xF5;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const unsigned major = peek() >> 5; major == 0 || major == 1) {
        (void)whole();
        if (zero_text_) fail();  // one text at most stands in for another
        v.clear();
        zero_text_ = &v;
      } else {
        v = text_item();
      }
    } else if constexpr (std::is_same_v<T, double>) {
      v = figure();
    } else if constexpr (std::is_same_v<T, Day>) {
      v = Day{whole()};
    } else if constexpr (std::is_enum_v<T>) {
      const auto& names = EnumNames<T>::kNames;
      if (const unsigned major = peek() >> 5; major == 0 || major == 1) {
        const int64_t n = whole();
        if (n < 0 || static_cast<std::size_t>(n) >= names.size()) fail();
        v = static_cast<T>(n);
      } else {
        const std::string t = text_item();
        std::size_t i = 0;
        while (i < names.size() && t != names[i]) ++i;
        if (i == names.size()) fail();
        v = static_cast<T>(i);
      }
    } else if constexpr (kIsVector<T>) {
      const std::size_t n = array_head();
      v.clear();
      for (std::size_t i = 0; i < n; ++i) read(v.emplace_back());
    } else {
      const std::size_t n = array_head();
      Fields reader{*this, n};
      fields(reader, v);
      for (std::size_t i = reader.at; i < n; ++i) skip(0);
    }
  }

  // Reads the head of an array and returns its number of entries.
  std::size_t array_head() {
    const auto [major, n] = head();
    if (major != 4 || n > bytes_.size() - at_) fail();
    return static_cast<std::size_t>(n);
  }
  // Reads a whole number (major type 0 or 1).
  int64_t whole() {
    const auto [major, n] = head();
    if ((major != 0 && major != 1) || n > static_cast<uint64_t>(INT64_MAX)) fail();
    return major == 0 ? static_cast<int64_t>(n) : -1 - static_cast<int64_t>(n);
  }
  // Reads an unsigned whole number (major type 0).
  uint64_t unsigned_whole() {
    const auto [major, n] = head();
    if (major != 0) fail();
    return n;
  }
  // Moves past the next item, whatever it holds (an entry that a later
  // version added, a part not wanted).
  void skip() { skip(0); }
  bool at_end() const { return at_ == bytes_.size(); }
  // The text member last read as an integer (the stored form's stand-in
  // for a text it makes again), or null.
  const std::string* zero_text() const { return zero_text_; }

 private:
  struct Head {
    unsigned major;
    uint64_t n;
  };
  // Reads the fields of a struct while its array has entries.
  struct Fields {
    PackedCborReader& reader;
    std::size_t n;
    std::size_t at = 0;
    template <class T>
    void operator()(const char*, T& value) {
      if (at < n) {
        ++at;
        reader.read(value);
      }
    }
  };
  // One value met, that a later reference may name.
  struct Seen {
    std::string text;
    double figure = 0;
    bool is_text = false;
  };

  [[noreturn]] static void fail() {
    throw std::invalid_argument("not a stored explanation");
  }
  unsigned peek() const {
    if (at_ >= bytes_.size()) fail();
    return static_cast<unsigned char>(bytes_[at_]);
  }
  unsigned take() {
    const unsigned b = peek();
    ++at_;
    return b;
  }
  // Reads a head with its argument (floats: their bits); no indefinite
  // lengths.
  Head head() {
    const unsigned first = take();
    const unsigned info = first & 0x1F;
    Head h{first >> 5, info};
    if (info < 24) return h;
    if (info > 27) fail();
    const std::size_t size = std::size_t{1} << (info - 24);
    if (bytes_.size() - at_ < size) fail();
    h.n = 0;
    for (std::size_t i = 0; i < size; ++i) h.n = (h.n << 8) | take();
    return h;
  }
  const Seen& reference() {
    const uint64_t i = unsigned_whole();
    if (i >= seen_.size()) fail();
    return seen_[static_cast<std::size_t>(i)];
  }
  // A text, or a reference to an earlier one.
  std::string text_item() {
    const Head h = head();
    if (h.major == 6 && h.n == kRepeatTag) {
      const Seen& s = reference();
      if (!s.is_text) fail();
      return s.text;
    }
    if (h.major != 3 || h.n > bytes_.size() - at_) fail();
    std::string t(bytes_.substr(at_, static_cast<std::size_t>(h.n)));
    at_ += static_cast<std::size_t>(h.n);
    if (t.size() >= kRepeatedTextMin) seen_.push_back({t, 0, true});
    return t;
  }
  // A figure in any of its encodings.
  double figure() {
    const unsigned first = peek();
    const unsigned major = first >> 5;
    if (major == 0 || major == 1) {
      const auto [m, n] = head();
      return m == 0 ? static_cast<double>(n) : -1.0 - static_cast<double>(n);
    }
    if (major == 3) return read_real(Json(text_item()));
    if (first == 0xFA || first == 0xFB) {
      const Head h = head();
      const double x = first == 0xFA ? static_cast<double>(std::bit_cast<float>(
                                           static_cast<uint32_t>(h.n)))
                                     : std::bit_cast<double>(h.n);
      seen_.push_back({{}, x, false});
      return x;
    }
    const Head h = head();
    if (h.major != 6) fail();
    if (h.n == kHundredthsTag) {
      const double x = static_cast<double>(whole()) / 100.0;
      seen_.push_back({{}, x, false});
      return x;
    }
    if (h.n != kRepeatTag) fail();
    const Seen& s = reference();
    return s.is_text ? read_real(Json(s.text)) : s.figure;
  }
  // Moves past one item of any kind, nested `depth` deep.
  void skip(int depth) {
    if (depth > 32) fail();
    const Head h = head();
    switch (h.major) {
      case 2:
      case 3:
        if (h.n > bytes_.size() - at_) fail();
        at_ += static_cast<std::size_t>(h.n);
        break;
      case 4:
        if (h.n > bytes_.size() - at_) fail();
        for (uint64_t i = 0; i < h.n; ++i) skip(depth + 1);
        break;
      case 5:
        if (h.n > bytes_.size() - at_) fail();
        for (uint64_t i = 0; i < 2 * h.n; ++i) skip(depth + 1);
        break;
      case 6:
        skip(depth + 1);
        break;
      default:
        break;
    }
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
  std::vector<Seen> seen_;
  const std::string* zero_text_ = nullptr;
};

}  // namespace tervok::runner::codec

#endif  // TERVOK_RUNNER_EXPLAIN_PACKED_CBOR_H_
