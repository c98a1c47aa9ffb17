// Reading a spreadsheet export: an RFC 4180 CSV file (parsed by libcsv, in
// strict mode) into its header and rows, each row with the line it starts
// on, after turning the file's bytes into UTF-8. Every cell keeps its
// spaces and tabs, as RFC 4180 has it.
//
// A file is read in blocks of kReadBlock bytes, each turned into UTF-8
// and parsed before the next is read, so that a line or a cell longer than
// kMaxLineBytes (an endless /dev/zero, a file that is no CSV) stops the
// reading at once with a message naming its line, never holding more of it
// than that limit and a block.
//
// Thread-safety: the functions are pure over their arguments.
#ifndef TERVOK_RUNNER_IMPORT_CSV_FILE_H_
#define TERVOK_RUNNER_IMPORT_CSV_FILE_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace tervok::runner {

// The most bytes of a line (a record: its cells and separators) and hence
// of a cell; a longer one is a problem that stops the reading.
inline constexpr std::size_t kMaxLineBytes = std::size_t(1) << 20;  // 1 MiB
// How much of a file is read, converted and parsed at a time.
inline constexpr std::size_t kReadBlock = std::size_t(64) << 10;

// The encodings a source file may be in.
enum class Encoding { kUtf8, kLatin1, kWindows1252 };

struct CsvRow {
  long line = 0;  // the line the row starts on, from 1
  std::vector<std::string> cells;
};

struct CsvFile {
  std::vector<std::string> header;
  long header_line = 0;
  std::vector<CsvRow> rows;
  // What kept the file from being read whole (none when nothing did): a
  // read failure, a folder, a byte the encoding does not have, malformed
  // quoting, a line longer than kMaxLineBytes. Names the line.
  std::optional<std::string> error;
  // The reading was stopped by the caller's flag (read_csv_file()).
  bool interrupted = false;
};

// A text turned into UTF-8, or why it could not be.
struct Utf8Text {
  std::string text;                  // empty when `error` is set
  std::optional<std::string> error;  // the first byte that cannot be turned, by its line
};

// Returns `bytes` turned from `encoding` into UTF-8 (with iconv), or a
// message naming the line of the first byte that the encoding has no
// character for, `bytes` beginning on line `first_line`. UTF-8 comes back
// as it is.
Utf8Text to_utf8(std::string bytes, Encoding encoding, long first_line = 1);

// Parses `text` (UTF-8, a leading byte-order mark dropped): the first
// non-empty record is the header, each further non-empty record a row.
// Reading stops at a line longer than `max_line` bytes.
CsvFile parse_csv(std::string_view text, std::size_t max_line = kMaxLineBytes);

// Reads file `path` block by block and parses it as above; a file that
// cannot be read, or a folder, comes back with `error` set. A non-zero
// `*interrupted` (polled between blocks) stops the reading: `interrupted`
// set, the rows read so far kept.
CsvFile read_csv_file(const std::string& path, Encoding encoding,
                      const std::atomic<int>* interrupted = nullptr);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_IMPORT_CSV_FILE_H_
