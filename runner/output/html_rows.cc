/*
 * Writes a page whose totals stand above its rows, though they are known only after the last row.
 * HtmlRowWriter gives the base class a memory stream in place of the page, so rows collect there
 * while totals_ grows. finish() then writes the head with the totals, the held rows and the
 * closing markup to page_out_, in that order.
 */
#include "runner/output/html_rows.h"

#include <cstdlib>
#include <stdexcept>

#include "runner/output/html.h"

namespace tervok::runner {

namespace {

// Follows the order of the cells in format(), and serves the header too, so both align alike.
const std::vector<bool> kRowAmounts = {false, false, false, true};

// A FILE that writes to memory.
struct MemoryFile {
  // `text` and `size` must stay declared before `file`: their initializers would otherwise run
  // after open_memstream() and overwrite what it set.
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* file = nullptr;
  MemoryFile() : file(open_memstream(&text, &size)) {
    if (!file) throw std::runtime_error("cannot hold the page's rows in memory");
  }
  ~MemoryFile() {
    // The stream still uses the buffer while it closes, so the free comes second.
    std::fclose(file);
    std::free(text);
  }
  // The stream keeps the addresses of `text` and `size`, so the object must not be copied or
  // moved.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

// The rows go to a buffer of the writer's own, so that the page can show
// the totals, known at the end, above them.
class HtmlRowWriter final : public RowWriter {
 public:
  // The base is initialized first, so `rows->file` is read before `rows` is moved from.
  HtmlRowWriter(std::FILE* page, std::unique_ptr<MemoryFile> rows, const std::string& title,
                const std::vector<std::pair<std::string, std::string>>& facts, const Money& money)
      : RowWriter(rows->file, money, 0), page_out_(page), rows_(std::move(rows)), title_(title),
        facts_(facts) {}

  void format(const LoanResult& r, FormattedRows& rows) const override {
    for (const auto& row : r.rows) {
      rows.bytes += html_table_row({r.empleado, r.n_prestamo, row.concepto, item_text(row, money_)},
                                   kRowAmounts);
      add_to_parts(rows.totals, row, money_);
    }
  }

  void finish() override {
    // `text` and `size` are up to date only after a flush.
    std::fflush(out_);
    HtmlPage page(title_);
    page.facts("facts", facts_);
    HtmlTable totals{"totals", "Totals per concept", {"CONCEPTO", "ROWS", "TOTAL"},
                     {false, true, true}, {}, {}};
    long rows = 0;
    for (const auto& [concepto, t] : totals_) {
      totals.rows.push_back({concepto, std::to_string(t.rows), t.text(money_)});
      rows += t.rows;
    }
    page.table(totals);
    HtmlTable table{"rows", "Rows, in loan order (" + std::to_string(rows) + ")",
                    {"EMPLEADO", "N_PRESTAMO", "CONCEPTO", "IMPORTE"}, kRowAmounts, {}, {}};
    page.open_table(table);
    const std::string head = page.take();
    std::fwrite(head.data(), 1, head.size(), page_out_);
    std::fwrite(rows_->text, 1, rows_->size, page_out_);
    page.close_table(table);
    const std::string tail = page.finish();
    std::fwrite(tail.data(), 1, tail.size(), page_out_);
  }

 private:
  std::FILE* page_out_;
  std::unique_ptr<MemoryFile> rows_;
  std::string title_;
  std::vector<std::pair<std::string, std::string>> facts_;
};

}  // namespace

std::unique_ptr<RowWriter> make_html_row_writer(
    std::FILE* out, const std::string& title,
    const std::vector<std::pair<std::string, std::string>>& facts, const Money& money) {
  return std::make_unique<HtmlRowWriter>(out, std::make_unique<MemoryFile>(), title, facts, money);
}

}  // namespace tervok::runner
