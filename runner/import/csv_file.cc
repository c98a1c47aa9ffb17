#include "runner/import/csv_file.h"

#include <csv.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tervok::runner {

namespace {

// Returns how many line ends `text` holds: CRLF, LF and a lone CR (as old
// spreadsheet exports end their lines) each count once.
long line_ends(std::string_view text) {
  long n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
  }
  return n;
}

long line_at(std::string_view text, std::size_t offset) {
  return 1 + line_ends(text.substr(0, std::min(offset, text.size())));
}

// The parser's state between libcsv's callbacks.
struct Reader {
  CsvFile* file = nullptr;
  long line = 1;         // the line the parser has reached
  long record_line = 0;  // the line the record being read started on
  std::vector<std::string> cells;
  bool have_header = false;
  bool after_cr = false;  // the last record ended at a CR, and nothing came since

  void field(const void* data, std::size_t size) {
    if (cells.empty()) record_line = line;
    after_cr = false;
    const char* s = static_cast<const char*>(data);
    cells.emplace_back(s ? s : "", s ? size : 0);
    // A quoted field may run over several lines.
    line += line_ends(cells.back());
  }

  void end_record(int terminator) {
    // With CSV_REPALL_NL every CR and every LF ends a record, an empty one
    // for blank lines and for the LF of a CRLF, which ends no further line.
    if (terminator == '\r' || (terminator == '\n' && !(after_cr && cells.empty()))) ++line;
    after_cr = terminator == '\r';
    if (cells.empty()) return;
    if (!have_header) {
      file->header = std::move(cells);
      file->header_line = record_line;
      have_header = true;
    } else {
      file->rows.push_back({record_line, std::move(cells)});
    }
    cells.clear();
  }
};

void on_field(void* data, std::size_t size, void* reader) {
  static_cast<Reader*>(reader)->field(data, size);
}
void on_record(int terminator, void* reader) {
  static_cast<Reader*>(reader)->end_record(terminator);
}

}  // namespace

std::string to_utf8(std::string bytes, Encoding encoding, std::string* error) {
  if (encoding == Encoding::kUtf8) return bytes;
  const char* from = encoding == Encoding::kLatin1 ? "ISO-8859-1" : "WINDOWS-1252";
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *error = std::string("this system cannot convert from ") + from + ": " + std::strerror(errno);
    return {};
  }
  // Every byte of these encodings is at most 3 bytes of UTF-8.
  std::string out(bytes.size() * 3, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  if (iconv(cd, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1)) {
    const std::size_t at = static_cast<std::size_t>(in - bytes.data());
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[at]));
    *error = "line " + std::to_string(line_at(bytes, at)) + ": the byte " + hex + " is no character of " +
             from;
    iconv_close(cd);
    return {};
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

CsvFile parse_csv(std::string_view text) {
  CsvFile file;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) != 0) {
    file.error = "out of memory";
    return file;
  }
  // Spaces and tabs are part of a cell, quoted or not: left to itself the
  // parser drops them around unquoted cells, which would turn a concept
  // code '    XY' into 'XY' or a padded text into another one.
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  Reader reader;
  reader.file = &file;
  const std::size_t done = csv_parse(&parser, text.data(), text.size(), on_field, on_record, &reader);
  if (done != text.size()) {
    file.error = "line " + std::to_string(line_at(text, done)) + ": " +
                 (csv_error(&parser) == CSV_EPARSE
                      ? std::string("malformed quoting (a quote inside a field that is not quoted "
                                    "whole, or a quoted field followed by other characters)")
                      : std::string(csv_strerror(csv_error(&parser))));
  } else if (csv_fini(&parser, on_field, on_record, &reader) != 0) {
    file.error = "line " + std::to_string(reader.line) + ": a quoted field is not closed";
  }
  csv_free(&parser);
  return file;
}

CsvFile read_csv_file(const std::string& path, Encoding encoding) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CsvFile file;
    file.error = "cannot be read: " + std::string(std::strerror(errno));
    return file;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string error;
  std::string text = to_utf8(std::move(bytes).str(), encoding, &error);
  if (!error.empty()) {
    CsvFile file;
    file.error = error;
    return file;
  }
  return parse_csv(text);
}

}  // namespace tervok::runner
