#include "runner/import/csv_file.h"

#include <csv.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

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

// The lines of a text read in blocks: a CRLF split between two blocks
// counts once.
class BlockLines {
 public:
  // The line that the block about to be counted begins on, as line_at()
  // of the block counts from it: one less where the block's first LF ends
  // the CR that ended the last block.
  long first_line(std::string_view block) const {
    return 1 + ends_ - (ended_at_cr_ && !block.empty() && block[0] == '\n');
  }
  // Counts the line ends of the next block.
  void add(std::string_view block) {
    if (block.empty()) return;
    ends_ += line_ends(block) - (ended_at_cr_ && block[0] == '\n');
    ended_at_cr_ = block.back() == '\r';
  }

 private:
  long ends_ = 0;
  bool ended_at_cr_ = false;
};

// The parser's state between libcsv's callbacks.
struct Reader {
  CsvFile* file = nullptr;
  long line = 1;         // the line the parser has reached
  long record_line = 0;  // the line the record being read started on
  std::vector<std::string> cells;
  bool have_header = false;
  bool after_cr = false;  // the last record ended at a CR, and nothing came since
  std::size_t max_line = kMaxLineBytes;
  std::size_t record_bytes = 0;  // of the record being read: its cells so far and the commas between
  bool stopped = false;          // a line too long: nothing more is kept

  // Stops the reading at the record being read when it, with `pending`
  // bytes of a cell not handed over yet, is longer than the limit.
  bool over_limit(std::size_t pending) {
    if (stopped || record_bytes + pending <= max_line) return stopped;
    stopped = true;
    file->error = "line " + std::to_string(cells.empty() ? line : record_line) +
                  ": the line is longer than " + std::to_string(max_line) +
                  " bytes, the most a line of a CSV file may hold; reading stopped there";
    return true;
  }

  void field(const void* data, std::size_t size) {
    if (stopped) return;
    if (cells.empty()) record_line = line;
    record_bytes += size + (cells.empty() ? 0 : 1);  // and the comma before it
    if (over_limit(0)) return;
    after_cr = false;
    const char* s = static_cast<const char*>(data);
    cells.emplace_back(s ? s : "", s ? size : 0);
    // A quoted field may run over several lines.
    line += line_ends(cells.back());
  }

  void end_record(int terminator) {
    if (stopped) return;
    record_bytes = 0;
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

Utf8Text to_utf8(std::string bytes, Encoding encoding, long first_line) {
  if (encoding == Encoding::kUtf8) return {std::move(bytes), std::nullopt};
  const char* from = encoding == Encoding::kLatin1 ? "ISO-8859-1" : "WINDOWS-1252";
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return {{}, std::string("this system cannot convert from ") + from + ": " + std::strerror(errno)};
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
    iconv_close(cd);
    return {{}, "line " + std::to_string(first_line - 1 + line_at(bytes, at)) + ": the byte " + hex +
                    " is no character of " + from};
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return {std::move(out), std::nullopt};
}

namespace {

// libcsv fed block by block, the file's state kept between blocks.
class CsvParser {
 public:
  CsvParser(CsvFile* file, std::size_t max_line) {
    reader_.file = file;
    reader_.max_line = max_line;
    if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) != 0) {
      file->error = "out of memory";
      return;
    }
    ready_ = true;
    // Spaces and tabs are part of a cell, quoted or not: left to itself the
    // parser drops them around unquoted cells, which would turn a concept
    // code '    XY' into 'XY' or a padded text into another one.
    csv_set_space_func(&parser_, [](unsigned char) { return 0; });
  }
  ~CsvParser() {
    if (ready_) csv_free(&parser_);
  }
  CsvParser(const CsvParser&) = delete;
  CsvParser& operator=(const CsvParser&) = delete;

  // Parses the next block; returns false once reading must stop (an error
  // set in the file).
  bool feed(std::string_view block) {
    if (!ready_ || reader_.file->error) return false;
    if (first_) {
      if (block.substr(0, 3) == "\xEF\xBB\xBF") block.remove_prefix(3);
      first_ = false;
    }
    const std::size_t done = csv_parse(&parser_, block.data(), block.size(), on_field, on_record, &reader_);
    if (reader_.stopped) return false;
    if (done != block.size()) {
      // The line of the byte where the parser stopped: the lines the
      // records so far ended, and those of the block before it.
      reader_.file->error =
          "line " + std::to_string(lines_.first_line(block) - 1 + line_at(block, done)) + ": " +
          (csv_error(&parser_) == CSV_EPARSE
               ? std::string("malformed quoting (a quote inside a field that is not quoted "
                             "whole, or a quoted field followed by other characters)")
               : std::string(csv_strerror(csv_error(&parser_))));
      return false;
    }
    lines_.add(block);
    // The cell being read, kept by the parser until it ends, counts too.
    return !reader_.over_limit(parser_.entry_pos);
  }

  // Ends the file.
  void finish() {
    if (!ready_ || reader_.file->error) return;
    if (csv_fini(&parser_, on_field, on_record, &reader_) != 0) {
      reader_.file->error = "line " + std::to_string(reader_.line) + ": a quoted field is not closed";
    }
  }

 private:
  csv_parser parser_{};
  Reader reader_;
  BlockLines lines_;  // of the blocks parsed before
  bool ready_ = false;
  bool first_ = true;
};

}  // namespace

CsvFile parse_csv(std::string_view text, std::size_t max_line) {
  CsvFile file;
  CsvParser parser(&file, max_line);
  if (parser.feed(text)) parser.finish();
  return file;
}

CsvFile read_csv_file(const std::string& path, Encoding encoding, const std::atomic<int>* interrupted) {
  CsvFile file;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    file.error = "is a folder, not a CSV file (--folder DIR loads every TABLE.csv of a folder)";
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.error = "cannot be read: " + std::string(std::strerror(errno));
    return file;
  }
  CsvParser parser(&file, kMaxLineBytes);
  std::string block(kReadBlock, '\0');
  BlockLines lines;  // of the file's bytes read so far
  for (;;) {
    if (interrupted && *interrupted) {
      file.interrupted = true;
      return file;
    }
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    const std::string_view bytes(block.data(), got);
    // Each byte of the other encodings is one character: a block converts
    // on its own.
    Utf8Text utf8 = to_utf8(std::string(bytes), encoding, lines.first_line(bytes));
    if (utf8.error) {
      file.error = std::move(utf8.error);
      return file;
    }
    lines.add(bytes);
    if (!parser.feed(utf8.text)) return file;
  }
  if (in.bad()) {
    file.error = "cannot be read: " + std::string(std::strerror(errno));
    return file;
  }
  parser.finish();
  return file;
}

}  // namespace tervok::runner
