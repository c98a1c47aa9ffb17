#include "runner/db/connection_target.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "runner/db/database.h"

namespace tervok::runner {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns true when `text` at `at` begins with lower-case `word`, in any
// letter case.
bool starts_with_any_case(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool equals_any_case(std::string_view text, std::string_view word) {
  return text.size() == word.size() && starts_with_any_case(text, 0, word);
}

// True for a keyword or URI parameter whose value may be a password: libpq's
// own, and the spellings a hand may give it (which libpq refuses, in a
// message that repeats the text).
bool is_password_word(std::string_view word) {
  for (std::string_view w : {"password", "passwd", "pwd"}) {
    if (equals_any_case(word, w)) return true;
  }
  return false;
}

// Returns where the URI in `text` begins (its scheme, in any letter case),
// and the scheme's length in `*scheme`; npos when `text` holds none.
std::size_t uri_start(std::string_view text, std::size_t* scheme) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::string_view s : {"postgresql://", "postgres://"}) {
      if (starts_with_any_case(text, at, s)) {
        *scheme = s.size();
        return at;
      }
    }
  }
  return std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns true when `text` begins as a keyword/value string does: a word of
// letters, digits and '_', then (after blanks) '='.
bool looks_like_keywords(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  const std::size_t word = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  if (i == word) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i < text.size() && text[i] == '=';
}

// Adds the password ranges of the URI that begins at `begin` of `text`
// (its scheme `scheme` bytes long) and runs to the text's end.
void uri_password_ranges(std::string_view text, std::size_t begin, std::size_t scheme,
                         std::vector<std::pair<std::size_t, std::size_t>>* out) {
  const std::size_t start = begin + scheme;
  // postgresql://user:password@host/... : the user part ends at the last '@'
  // before the path, so that a password holding a bare '@' is hidden whole.
  const std::size_t path = text.find('/', start);
  const std::size_t at = text.rfind('@', path == std::string_view::npos ? std::string_view::npos : path);
  std::size_t query_from = start;
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = text.find(':', start);
    if (colon < at) out->emplace_back(colon + 1, at);
    query_from = at + 1;
  }
  // ...?host=...&password=secret : the value of every password parameter.
  const std::size_t query = text.find('?', query_from);
  if (query == std::string_view::npos) return;
  std::size_t param = query + 1;
  while (param <= text.size()) {
    std::size_t end = text.find('&', param);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t equals = text.find('=', param);
    if (equals < end && is_password_word(text.substr(param, equals - param))) {
      out->emplace_back(equals + 1, end);
    }
    param = end + 1;
  }
}

void keyword_password_ranges(std::string_view text,
                             std::vector<std::pair<std::size_t, std::size_t>>* out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t word = i;
    while (i < text.size() && !is_blank(text[i]) && text[i] != '=') ++i;
    const std::string_view keyword = text.substr(word, i - word);
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t value = i;
    std::size_t end;
    if (i < text.size() && text[i] == '\'') {
      value = ++i;
      while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      end = std::min(i, text.size());
      ++i;
    } else {
      while (i < text.size() && !is_blank(text[i])) i += text[i] == '\\' ? 2 : 1;
      end = i = std::min(i, text.size());
    }
    if (is_password_word(keyword) && end > value) out->emplace_back(value, end);
  }
}

// Returns `text` percent-decoded as a URI component; a malformed escape is
// kept as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns the passwords that `target` holds, each as written and decoded,
// with what libpq itself reads as the password; longest first, so that a
// password holding another is hidden whole.
std::vector<std::string> passwords_in(const std::string& target) {
  std::vector<std::string> found;
  auto add = [&found](std::string_view raw) {
    if (raw.empty()) return;
    found.emplace_back(raw);
    found.push_back(percent_decoded(raw));
  };
  for (const auto& [begin, end] : password_ranges(target)) {
    const std::string_view raw = std::string_view(target).substr(begin, end - begin);
    add(raw);
    // What libpq takes when a bare '@' sits inside a URI's password.
    const std::size_t at = raw.find('@');
    if (at != std::string_view::npos) add(raw.substr(0, at));
  }
  char* error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(libpq_target(target).c_str(), &error)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) add(o->val);
    }
    PQconninfoFree(options);
  }
  PQfreemem(error);
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

TargetKind target_kind(const std::string& given) {
  const std::string target = trimmed_target(given);
  std::size_t scheme = 0;
  if (uri_start(target, &scheme) == 0) return TargetKind::kPostgresUri;
  if (!looks_like_keywords(target)) return TargetKind::kSqliteFile;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
  if (options != nullptr) {
    PQconninfoFree(options);
    return TargetKind::kPostgresKeywords;
  }
  std::string why = error != nullptr ? error : "out of memory";
  PQfreemem(error);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  why = hide_passwords(why, target);
  throw DatabaseError("the database target " + redacted(target) +
                          " reads as a PostgreSQL keyword/value string that libpq refuses (" +
                          why +
                          "); give a postgresql:// URI, or write a SQLite file whose name holds "
                          "'=' with its folder, as ./NAME",
                      why);
}

std::string libpq_target(const std::string& given) {
  const std::string target = trimmed_target(given);
  std::size_t scheme = 0;
  if (uri_start(target, &scheme) != 0) return target;
  std::string out = target;
  for (std::size_t i = 0; i < scheme; ++i) out[i] = lower(out[i]);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> password_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Every URI of the text, each up to where the next one begins (a message
  // may hold more than one; a password may hold a blank).
  std::size_t scheme = 0;
  std::size_t begin = uri_start(text, &scheme);
  while (begin != std::string_view::npos) {
    std::size_t next_scheme = 0;
    const std::size_t after = uri_start(text.substr(begin + scheme), &next_scheme);
    const std::size_t end = after == std::string_view::npos ? text.size() : begin + scheme + after;
    uri_password_ranges(text.substr(0, end), begin, scheme, &ranges);
    begin = after == std::string_view::npos ? after : end;
    scheme = next_scheme;
  }
  keyword_password_ranges(text, &ranges);
  // In order, overlapping ones merged, so that each byte is hidden once.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string trimmed_target(std::string_view target) {
  while (!target.empty() && is_blank(target.front())) target.remove_prefix(1);
  while (!target.empty() && is_blank(target.back())) target.remove_suffix(1);
  return std::string(target);
}

std::string redacted(const std::string& target) {
  std::string shown = target;
  const auto ranges = password_ranges(target);
  // From the last, so that the earlier ranges keep their places.
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    shown.replace(r->first, r->second - r->first, "***");
  }
  return shown;
}

std::string hide_passwords(std::string message, const std::string& target) {
  auto replace_all = [&message](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = message.find(from); at != std::string::npos;
         at = message.find(from, at + to.size())) {
      message.replace(at, from.size(), to);
    }
  };
  const std::string shown = redacted(target);
  if (shown != target) replace_all(target, shown);
  for (const std::string& password : passwords_in(target)) replace_all(password, "***");
  return message;
}

void scrub_passwords_in_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    for (const auto& [begin, end] : password_ranges(argv[i])) {
      std::memset(argv[i] + begin, '*', end - begin);
    }
  }
}

int busy_timeout_ms() {
  constexpr int kDefaultMs = 10000;
  const char* text = std::getenv("TERVOK_BUSY_TIMEOUT_MS");
  if (!text) return kDefaultMs;
  int ms = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || stop != end || stop == text || ms < 0 || ms > 3600000) {
    return kDefaultMs;
  }
  return ms;
}

}  // namespace tervok::runner
