// Texts: terminated and padded fields, blanks, upper-casing, number texts.
//
// A terminated text of width n holds up to n-1 characters followed by a NUL;
// read from a host's bytes it ends at its first NUL or at its width,
// whichever comes first, and is never read past the width. A padded text of
// width n holds exactly n characters, blank-filled on the right. A value
// stored into either is cut to its capacity.
//
// Comparisons ignore trailing blanks. Upper-casing turns the ASCII letters
// a-z into A-Z and leaves every other byte alone, whatever the locale.
//
// Everything here is pure or works on caller-owned memory; thread-safe.
#ifndef TERVOK_COMMON_TEXT_H_
#define TERVOK_COMMON_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tervok {

// Returns the terminated text stored in the `width` bytes at `field`.
inline std::string_view terminated_view(const unsigned char* field,
                                        std::size_t width) noexcept {
  const void* nul = std::memchr(field, 0, width);
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field)
          : width;
  return {reinterpret_cast<const char*>(field), length};
}

// Stores `value` as a terminated text into the `width` bytes at `field`,
// cut to width-1 characters. Writes the characters and one NUL, nothing
// after it. REQUIRES: width >= 1.
inline void store_terminated(unsigned char* field, std::size_t width,
                             std::string_view value) noexcept {
  const std::size_t length = value.size() < width ? value.size() : width - 1;
  std::memcpy(field, value.data(), length);
  field[length] = 0;
}

// Stores `value` as a padded text into the `width` bytes at `field`, cut to
// `width` characters and blank-filled.
inline void store_padded(unsigned char* field, std::size_t width,
                         std::string_view value) noexcept {
  const std::size_t length = value.size() < width ? value.size() : width;
  std::memcpy(field, value.data(), length);
  std::memset(field + length, ' ', width - length);
}

// Returns `text` without its trailing blanks.
inline std::string_view trim_right(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

// Returns the value of hexadecimal digit `c` (either case), or -1.
inline int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Returns a copy of `text` without its trailing blanks.
inline std::string right_trimmed(std::string_view text) { return std::string(trim_right(text)); }

// Returns true when `text` is empty or only blanks.
inline bool is_blank(std::string_view text) noexcept {
  return trim_right(text).empty();
}

// The ASCII letter `c` in the other case; every other byte as it is.
inline char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns `text` with its ASCII letters upper-cased (lower-cased).
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Returns true when `text` upper-cased equals `upper` (which the caller
// gives in capitals).
inline bool equals_upper(std::string_view text, std::string_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Returns true when `text`, trailing blanks removed and upper-cased, equals
// `upper` (which the caller gives in capitals).
inline bool equals_upper_trimmed(std::string_view text,
                                 std::string_view upper) noexcept {
  return equals_upper(trim_right(text), upper);
}

// Returns true when `text`, trailing blanks removed, equals `exact`
// (case-sensitive).
inline bool equals_trimmed(std::string_view text,
                           std::string_view exact) noexcept {
  return trim_right(text) == exact;
}

// A terminated text owned by the run: at most N-1 characters and a NUL.
template <std::size_t N>
class TerminatedText {
 public:
  static_assert(N >= 1);
  static constexpr std::size_t kCapacity = N - 1;

  TerminatedText() noexcept { bytes_[0] = 0; }
  explicit TerminatedText(std::string_view value) noexcept { assign(value); }

  // Stores `value`, cut to kCapacity characters.
  void assign(std::string_view value) noexcept {
    size_ = value.size() < N ? value.size() : N - 1;
    std::memcpy(bytes_, value.data(), size_);
    bytes_[size_] = 0;
  }
  // Appends `value`, cut where the capacity ends.
  void append(std::string_view value) noexcept {
    const std::size_t room = kCapacity - size_;
    const std::size_t length = value.size() < room ? value.size() : room;
    std::memcpy(bytes_ + size_, value.data(), length);
    size_ += length;
    bytes_[size_] = 0;
  }
  // Keeps the first `length` characters (all of them when fewer).
  void cut(std::size_t length) noexcept {
    if (length < size_) {
      size_ = length;
      bytes_[size_] = 0;
    }
  }
  std::string_view view() const noexcept { return {bytes_, size_}; }
  const char* c_str() const noexcept { return bytes_; }

 private:
  std::size_t size_ = 0;
  char bytes_[N];
};

// A padded text owned by the run: exactly N characters, blank-filled.
template <std::size_t N>
class PaddedText {
 public:
  PaddedText() noexcept { std::memset(bytes_, ' ', N); }
  void assign(std::string_view value) noexcept {
    store_padded(reinterpret_cast<unsigned char*>(bytes_), N, value);
  }
  std::string_view view() const noexcept { return {bytes_, N}; }

 private:
  char bytes_[N];
};

// Returns the shortest decimal text that reads back as the same real
// ("491", "0.3", "4.125", "-2"); whole values have no fraction or exponent
// below 1e21. NaN reads "nan", infinities "inf" and "-inf".
std::string decimal_text(double x);

// Returns `n` in plain decimal.
std::string decimal_text(int64_t n);

}  // namespace tervok

#endif  // TERVOK_COMMON_TEXT_H_
