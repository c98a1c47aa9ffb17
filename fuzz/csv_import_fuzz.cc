// The fuzz target of the import's CSV reader: any bytes, read as a file in
// each encoding the import takes, must come back as UTF-8 cells or as an
// error, never a crash; and the cells read must read back the same when
// written out again, each quoted, as the import's own CSV files are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/import/csv_file.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {
namespace {

[[noreturn]] void violation(const char* what) {
  std::fprintf(stderr, "csv_import_fuzz: %s\n", what);
  std::abort();
}

// Writes `cells` as one CSV record, every cell quoted and its quotes doubled.
void write_record(const std::vector<std::string>& cells, std::string& out) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : cells[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
}

void check(const std::string& bytes, Encoding encoding) {
  const Utf8Text utf8 = to_utf8(bytes, encoding);
  if (utf8.error) return;
  const std::string& text = utf8.text;
  if (encoding != Encoding::kUtf8 && invalid_utf8_at(text)) violation("a converted file is not UTF-8");
  const CsvFile file = parse_csv(text);
  if (file.error) return;
  long line = file.header_line;
  for (const CsvRow& row : file.rows) {
    if (row.line <= line) violation("rows do not come in the order of their lines");
    line = row.line;
  }
  if (file.header.empty()) return;
  std::string again;
  write_record(file.header, again);
  for (const CsvRow& row : file.rows) write_record(row.cells, again);
  const CsvFile reread = parse_csv(again);
  if (reread.error) violation("the cells written out again do not parse");
  if (reread.header != file.header || reread.rows.size() != file.rows.size()) {
    violation("the cells written out again read back otherwise");
  }
  for (std::size_t r = 0; r < file.rows.size(); ++r) {
    if (reread.rows[r].cells != file.rows[r].cells) violation("a row written out again reads back otherwise");
  }
}

}  // namespace
}  // namespace tervok::runner

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervok::runner;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (Encoding e : {Encoding::kUtf8, Encoding::kLatin1, Encoding::kWindows1252}) check(bytes, e);
  return 0;
}
