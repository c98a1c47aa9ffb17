// Self-contained HTML pages of the runner's outputs: one file each, its
// style inline, charts as inline SVG, no script, no font or image from
// elsewhere, so that the file opens offline and prints on A4.
//
// Every text a page shows goes through html_escaped() (inside the writer's
// calls: callers hand plain texts, never markup), so a code or a name with
// '<', '&' or quotes shows as written. Tables have header cells and a
// caption; amount columns are right-aligned with the class "amount"; each
// table carries the id its caller gives, for a reader of the page's DOM.
// The balance chart marks each period's state by a shape and a word as
// well as a colour, with a legend.
//
// Thread-safety: an HtmlPage is used from one thread; the functions are pure.
#ifndef TERVOK_RUNNER_OUTPUT_HTML_H_
#define TERVOK_RUNNER_OUTPUT_HTML_H_

#include <string>
#include <string_view>
#include <vector>

namespace tervok::runner {

// Returns `text` with '&', '<', '>', '"' and '\'' written as character
// references: safe as an element's text and as a quoted attribute value.
std::string html_escaped(std::string_view text);

// A table of a page: its caption, header cells, rows and footer rows
// (totals), all plain texts.
struct HtmlTable {
  std::string id;       // the table element's id
  std::string caption;
  std::vector<std::string> head;
  std::vector<bool> amount;  // per column: right-aligned amount (missing: false)
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<std::string>> foot;  // shown under the rows, in bold
};

// The state of one period in a balance chart (kOpening: the balance
// before the first period).
enum class ChartMark { kOpening, kPaid, kDue, kNotDue, kPending };

// One point of a balance chart: the period's code, the balance after it
// (its text as the tables show it, and its value for the drawing), and its
// state.
struct ChartPoint {
  std::string period;
  std::string balance_text;
  double balance = 0;
  ChartMark mark = ChartMark::kPaid;
};

// Returns one row of a table's body: a td cell of each of `cells`, those
// whose `amount` entry is true right-aligned.
std::string html_table_row(const std::vector<std::string>& cells, const std::vector<bool>& amount);

// A page being written.
class HtmlPage {
 public:
  // Starts a page titled `title` (its first heading too).
  explicit HtmlPage(std::string_view title);
  // Adds a heading of `level` (2 or 3).
  void heading(int level, std::string_view text);
  // Adds a paragraph.
  void paragraph(std::string_view text);
  // Adds name/value pairs (a summary) as a table of row headers.
  void facts(std::string_view id, const std::vector<std::pair<std::string, std::string>>& pairs);
  // Adds a table.
  void table(const HtmlTable& table);
  // Adds the start of `table` (caption, header cells and its rows so far),
  // for rows that follow as html_table_row() texts, then its end (its
  // footer rows): a table written as its rows come.
  void open_table(const HtmlTable& table);
  void close_table(const HtmlTable& table);
  // Returns what was added so far and forgets it: a page written as it
  // goes. finish() then returns the rest.
  std::string take();
  // Adds a bulleted list.
  void list(const std::vector<std::string>& items);
  // Adds the balance over `points` as a line chart, titled `title`, with a
  // legend of the marks it uses. Nothing is drawn for no point.
  void balance_chart(std::string_view title, const std::vector<ChartPoint>& points);
  // Opens and closes a section (for a page that shows several loans).
  void begin_section(std::string_view id);
  void end_section();
  // Returns the whole page. The page is done: nothing is added after.
  std::string finish();

 private:
  std::string html_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_HTML_H_
