#include "runner/db/bulk_text.h"

#include <charconv>
#include <cmath>

namespace tervok::runner {

namespace {

// Appends the shortest text that reads back as `x` (PostgreSQL reads
// "inf", "-inf" and "nan" too).
void append_real(std::string* out, double x) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, x);
  out->append(text, end);
}

void refuse_nul(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw DatabaseError("a text value cannot hold a NUL byte", "");
  }
}

}  // namespace

void append_copy_field(std::string* out, const Param& value) {
  if (value.is_null) {
    out->append("\\N");
  } else if (value.is_real) {
    append_real(out, value.real);
  } else if (value.is_bytes) {
    // A bytea's hex input, its backslash doubled by COPY's escaping.
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t at = out->size();
    out->resize(at + 3 + 2 * value.text.size());
    char* p = out->data() + at;
    *p++ = '\\';
    *p++ = '\\';
    *p++ = 'x';
    for (const char c : value.text) {
      const auto b = static_cast<unsigned char>(c);
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 15];
    }
  } else {
    refuse_nul(value.text);
    for (const char c : value.text) {
      switch (c) {
        case '\\': out->append("\\\\"); break;
        case '\t': out->append("\\t"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        default: out->push_back(c);
      }
    }
  }
}

std::string array_literal(std::span<const Param> values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Param& value = values[i];
    if (i > 0) out.push_back(',');
    if (value.is_null) {
      out.append("NULL");
      continue;
    }
    if (value.is_bytes) throw DatabaseError("bytes cannot be an array element", "");
    out.push_back('"');
    if (value.is_real) {
      append_real(&out, value.real);
    } else {
      refuse_nul(value.text);
      for (const char c : value.text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace tervok::runner
