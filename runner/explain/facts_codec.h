// Codecs of the facts (facts.h) to and from nlohmann-json values, driven by
// each struct's fields() list: one pair by member names (the JSON form) and
// one pair by position (the compact stored form).
//
// By name: every present fact is written under its name, an absent optional
// fact is left out; dates are ISO texts "YYYY-MM-DD" (null: no date); an
// enumeration is its name; a real that JSON cannot hold (infinite, not a
// number) is its decimal text. The reader takes what the writer writes and
// also the form saved by earlier versions (dates as "dd.mm.yyyy" texts); a
// missing member leaves the fact at its default.
//
// By position: each struct is an array of its fields in order, an absent
// optional fact is null, a date its day number, an enumeration its number,
// a real with a whole value an integer. Missing trailing entries read as
// defaults, so that fields added at the end keep older stored forms readable.
//
// Readers throw nlohmann::json::exception (or std::invalid_argument) on a
// value of the wrong type; callers turn that into "cannot be read".
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_EXPLAIN_FACTS_CODEC_H_
#define TERVOK_RUNNER_EXPLAIN_FACTS_CODEC_H_

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/explain/facts.h"

namespace tervok::runner::codec {

using Json = nlohmann::ordered_json;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// The ISO text of day `d`, null when it is no date.
inline Json iso_date(Day d) {
  if (d.n <= 0) return nullptr;
  return iso_date_text_from_days(d.n);
}

// Reads a date as written by iso_date() or as an earlier version's
// "dd.mm.yyyy" text ("00.00.0000": no date).
inline Day read_date(const Json& j) {
  if (j.is_null()) return {};
  const std::string& t = j.get_ref<const std::string&>();
  long long a = 0, b = 0, c = 0;
  char sep = 0;
  if (std::sscanf(t.c_str(), "%lld%c%lld", &a, &sep, &b) != 3) {
    throw std::invalid_argument("not a date: " + t);
  }
  const char* rest = std::strchr(t.c_str(), sep);
  rest = rest ? std::strchr(rest + 1, sep) : nullptr;
  if (!rest || std::sscanf(rest + 1, "%lld", &c) != 1) throw std::invalid_argument("not a date: " + t);
  const long long year = sep == '-' ? a : c, month = b, day = sep == '-' ? c : a;
  if (year == 0 && month == 0 && day == 0) return {};
  if (month < 1 || month > 12 || day < 1 || day > 31) throw std::invalid_argument("not a date: " + t);
  return {days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))};
}

// A real written as a number, or as its text when JSON cannot hold it.
inline Json real(double x) {
  if (std::isfinite(x)) return x;
  return decimal_text(x);
}
// Reads a real written by real(): a number, or the text of one JSON cannot
// hold ("inf", "-inf", "nan").
inline double read_real(const Json& j) {
  if (!j.is_string()) return j.get<double>();
  const std::string& t = j.get_ref<const std::string&>();
  char* end = nullptr;
  const double x = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0' || std::isfinite(x)) throw std::invalid_argument("not a number: " + t);
  return x;
}

template <class E>
E read_enum(const Json& j) {
  const auto& names = EnumNames<E>::kNames;
  if (j.is_number_integer()) {
    const auto n = j.get<long long>();
    if (n < 0 || static_cast<std::size_t>(n) >= names.size()) throw std::invalid_argument("bad code");
    return static_cast<E>(n);
  }
  const std::string& t = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (t == names[i]) return static_cast<E>(i);
  }
  throw std::invalid_argument("unknown name: " + t);
}

// Texts, truth values, reals and enumerations, which both forms read alike.
template <class T>
inline constexpr bool kIsPlain = std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                                 std::is_same_v<T, double> || std::is_enum_v<T>;

// Reads a plain value (kIsPlain); returns false for any other type.
template <class T>
bool read_plain(const Json& j, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    v = read_real(j);
  } else if constexpr (std::is_enum_v<T>) {
    v = read_enum<T>(j);
  } else {
    return false;
  }
  return true;
}

// ---- By name ----

template <class T>
Json named(const T& v);

struct NamedWriter {
  Json& out;
  template <class T>
  void operator()(const char* name, const T& value) {
    if constexpr (kIsOptional<T>) {
      if (value) out[name] = named(*value);
    } else {
      out[name] = named(value);
    }
  }
};

template <class T>
Json named(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    return real(v);
  } else if constexpr (std::is_same_v<T, Day>) {
    return iso_date(v);
  } else if constexpr (std::is_enum_v<T>) {
    return EnumNames<T>::kNames[static_cast<std::size_t>(v)];
  } else if constexpr (kIsVector<T>) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(named(item));
    return a;
  } else {
    Json o = Json::object();
    NamedWriter w{o};
    fields(w, v);
    return o;
  }
}

template <class T>
void read_named(const Json& j, T& v);

struct NamedReader {
  const Json& in;
  template <class T>
  void operator()(const char* name, T& value) {
    const auto it = in.find(name);
    if constexpr (kIsOptional<T>) {
      if (it == in.end() || it->is_null()) {
        value.reset();
        return;
      }
      value.emplace();
      read_named(*it, *value);
    } else {
      if (it != in.end()) read_named(*it, value);
    }
  }
};

template <class T>
void read_named(const Json& j, T& v) {
  if constexpr (kIsPlain<T>) {
    read_plain(j, v);
  } else if constexpr (std::is_same_v<T, Day>) {
    v = read_date(j);
  } else if constexpr (kIsVector<T>) {
    v.clear();
    for (const Json& item : j.get_ref<const Json::array_t&>()) read_named(item, v.emplace_back());
  } else {
    if (!j.is_object()) throw std::invalid_argument("not an object");
    NamedReader r{j};
    fields(r, v);
  }
}

// ---- By position ----

template <class T>
Json packed(const T& v);

struct PackedWriter {
  Json& out;
  template <class T>
  void operator()(const char*, const T& value) {
    if constexpr (kIsOptional<T>) {
      out.push_back(value ? packed(*value) : Json());
    } else {
      out.push_back(packed(value));
    }
  }
};

template <class T>
Json packed(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    // A whole value in an integer's range packs as the integer: most
    // figures are whole numbers of days or units.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
      return static_cast<int64_t>(v);
    }
    return real(v);
  } else if constexpr (std::is_same_v<T, Day>) {
    return v.n;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int>(v);
  } else if constexpr (kIsVector<T>) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(packed(item));
    return a;
  } else {
    Json a = Json::array();
    PackedWriter w{a};
    fields(w, v);
    return a;
  }
}

template <class T>
void read_packed(const Json& j, T& v);

struct PackedReader {
  const Json& in;
  std::size_t at = 0;
  template <class T>
  void operator()(const char*, T& value) {
    const std::size_t i = at++;
    if (i >= in.size()) return;
    const Json& item = in[i];
    if constexpr (kIsOptional<T>) {
      if (item.is_null()) {
        value.reset();
        return;
      }
      value.emplace();
      read_packed(item, *value);
    } else {
      read_packed(item, value);
    }
  }
};

template <class T>
void read_packed(const Json& j, T& v) {
  if constexpr (kIsPlain<T>) {
    read_plain(j, v);
  } else if constexpr (std::is_same_v<T, Day>) {
    v = Day{j.get<int64_t>()};
  } else if constexpr (kIsVector<T>) {
    v.clear();
    for (const Json& item : j.get_ref<const Json::array_t&>()) read_packed(item, v.emplace_back());
  } else {
    if (!j.is_array()) throw std::invalid_argument("not an array");
    PackedReader r{j};
    fields(r, v);
  }
}

}  // namespace tervok::runner::codec

#endif  // TERVOK_RUNNER_EXPLAIN_FACTS_CODEC_H_
