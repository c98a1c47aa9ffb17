// The HTML pages as a person sees them: each page of the demo after a year
// of payrolls opened in headless Chromium, a screenshot and a PDF kept
// under the build folder (TERVOK_PAGE_ARTIFACTS), and the numbers the
// browser's DOM holds read back and compared with the CSV of the same
// command. A name with '<', '&' and quotes shows as written. Without
// Chromium the tests skip, saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/testing/demo_year.h"
#include "runner/testing/run_harness.h"

// POSIX leaves this declaration to the program; run_program passes it on so that the browser
// inherits the test's environment.
extern char** environ;

namespace tervok::runner::testing {
namespace {

using Records = std::vector<std::vector<std::string>>;

// The browser: TERVOK_CHROMIUM, or chromium on the PATH; empty when none.
std::string find_chromium() {
  // A path given here is returned without checking that it can be run; a variable set to nothing
  // counts as unset and the PATH is searched.
  if (const char* given = std::getenv("TERVOK_CHROMIUM"); given && *given) return given;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // With "/usr/bin:/bin" (13 characters) the pieces end at 8 and 13, and start goes 0, 9, 14,
  // which ends the loop. The min turns "no more colons" into the end of the text, so the last
  // folder is searched too.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Runs `args` (no shell), its standard output to `out_path`, standard error
// to `err_path`; kills it after a minute. Returns its exit status, -1 when
// killed.
int run_program(const std::vector<std::string>& args, const std::string& out_path,
                const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The pointers borrow the strings of `args`, which outlive the spawn. posix_spawn does not
  // search the PATH, so args[0] must be a path, and the list must end in a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 20 ms and
  // can watch the deadline, which a blocking wait could not.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is still waited for, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A program ended by a signal of its own also gives -1, as does one that could not be started,
  // so a 0 means a normal exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `text` with the character references a serialized DOM holds read back.
std::string unescaped(std::string_view text) {
  // One pass, and what is written is not read again: "&amp;lt;" becomes "&lt;", not "<". A second
  // pass would undo one level of escaping too many and hide a page that escapes wrongly.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [ref, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'},
                                 {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}}) {
      const std::string_view r(ref);
      if (text.substr(i, r.size()) == r) {
        out += c;
        // One less than the reference's length, since the loop's own ++i takes the last step.
        i += r.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

// The cells of the body rows (`part` "tbody") or footer rows ("tfoot") of
// the table with id `id` in the serialized DOM `dom`, as text.
Records table_cells(const std::string& dom, const std::string& id, const std::string& part = "tbody") {
  // This is a plain text search, not a parser: `id` must be the table's first attribute, and the
  // section and row tags must carry no attributes. A missing table fails the test; a missing
  // section just gives no rows, so callers check for emptiness themselves.
  Records rows;
  const auto table = dom.find("<table id=\"" + id + "\"");
  if (table == std::string::npos) {
    ADD_FAILURE() << "no table " << id;
    return rows;
  }
  const auto end = dom.find("</table>", table);
  const auto from = dom.find("<" + part + ">", table);
  // A section found past the table's end belongs to a later table.
  if (from == std::string::npos || from > end) return rows;
  const auto to = dom.find("</" + part + ">", from);
  std::size_t at = from;
  while ((at = dom.find("<tr>", at)) != std::string::npos && at < to) {
    const auto row_end = dom.find("</tr>", at);
    std::vector<std::string> cells;
    std::size_t c = at;
    while (true) {
      // "<t" finds both td and th cells, and the + 1 steps over the row's own "<tr>". For
      // <tr><td>A</td><th>5</th></tr> the cells are "A" and "5". Closing tags start with "</", so
      // they do not match.
      const auto td = dom.find("<t", c + 1);
      if (td == std::string::npos || td >= row_end) break;
      const auto open_end = dom.find('>', td);
      const auto close = dom.find("</t", open_end);
      // Markup inside a cell is kept as text, so a cell with elements in it would not equal its
      // CSV field.
      cells.push_back(unescaped(std::string_view(dom).substr(open_end + 1, close - open_end - 1)));
      c = close;
    }
    rows.push_back(cells);
    at = row_end;
  }
  return rows;
}

class HtmlPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The costly set-up, a year of payrolls, is done once and shared by the tests. Without a
    // browser it stops here, leaving dir_ null, and SetUp skips each test.
    chromium_ = find_chromium();
    if (chromium_.empty()) return;
    dir_ = new TempDir;
    db_ = dir_->file("demo.db");
    make_demo_year(*dir_, db_);
    // The name is changed once the year is made and before any page is written, so the pages read
    // it from the database.
    Sqlite(db_).run("UPDATE EMPLEADOS SET NOMBRE = ?1 WHERE CODIGO = 'E005'", {kName});
    std::filesystem::create_directories(TERVOK_PAGE_ARTIFACTS);
  }
  // dir_ is null when there was no browser, and deleting null does nothing.
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (chromium_.empty()) {
      GTEST_SKIP() << "chromium is not installed: the HTML pages are not checked in a browser "
                      "(tools/install-packages.sh installs it)";
    }
  }

  static std::string tervok_out(std::vector<std::string> args) {
    // The command's name must stay first, so --db goes in at position 1: {"report", "--period", X}
    // becomes report --db FILE --period X. `args` must not be empty.
    args.insert(args.begin() + 1, {"--db", db_});
    const RunResult r = run_tervok(*dir_, args);
    // An EXPECT, because the ASSERT macros return with no value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }

  // Writes the page of `args` (with --format html) as NAME.html, has the
  // browser take its screenshot and PDF beside it, and returns its DOM.
  static std::string open_page(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "html"});
    const std::string page = tervok_out(args);
    // These checks read the page as the command wrote it, before the browser touches it. With no
    // script, the DOM dumped later comes from the page's own markup.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The whole text is searched, so even an SVG namespace declaration with such an address would
    // fail here.
    EXPECT_EQ(page.find("http://"), std::string::npos) << "nothing fetched from elsewhere";
    EXPECT_EQ(page.find("https://"), std::string::npos);
    const std::string base = std::string(TERVOK_PAGE_ARTIFACTS) + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // browser opens it.
    std::ofstream(base + ".html") << page;
    // A profile of its own keeps each page's browser runs away from the user's profile and from
    // the other pages'.
    const std::string profile = dir_->file("chromium-" + name);
    const std::vector<std::string> common = {chromium_, "--headless", "--no-sandbox",
                                             "--disable-gpu", "--user-data-dir=" + profile,
                                             "--no-first-run", "--hide-scrollbars"};
    const std::string url = "file://" + base + ".html";
    const auto browse = [&](std::vector<std::string> more, const std::string& out) {
      std::vector<std::string> all = common;
      all.insert(all.end(), more.begin(), more.end());
      all.push_back(url);
      // Each run overwrites the same error file, so it must be read here, before the next run
      // starts.
      const int status = run_program(all, out, dir_->file(name + ".browser.err"));
      EXPECT_EQ(status, 0) << read_file(dir_->file(name + ".browser.err"));
    };
    browse({"--screenshot=" + base + ".png", "--window-size=1000,1400"}, "/dev/null");
    browse({"--print-to-pdf=" + base + ".pdf", "--no-pdf-header-footer"}, "/dev/null");
    browse({"--dump-dom"}, dir_->file(name + ".dom"));
    for (const char* ext : {".png", ".pdf"}) {
      std::error_code error;
      EXPECT_GT(std::filesystem::file_size(base + ext, error), 1000u) << name << ext;
    }
    return read_file(dir_->file(name + ".dom"));
  }

  // Holds the five characters HTML escapes, with a tag that would become an element if it were
  // written unescaped.
  static constexpr const char* kName = "Juan <b>Rey</b> & \"Hijos\" 'SA'";
  // Static because the suite's set-up runs without a fixture object, and each test gets a new one.
  static std::string chromium_;
  static TempDir* dir_;
  static std::string db_;
};

std::string HtmlPagesTest::chromium_;
TempDir* HtmlPagesTest::dir_ = nullptr;
std::string HtmlPagesTest::db_;

// The CSV's lines less its header.
Records csv_body(const std::string& csv) {
  // An output with a header alone gives no records, so the tests' emptiness checks catch a command
  // that found nothing.
  Records lines = csv_records(csv);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

TEST_F(HtmlPagesTest, ReportShowsTheSavedRowsAndTheirTotals) {
  const std::string dom = open_page("report", {"report", "--period", "2027-06-2"});
  const Records csv = csv_body(tervok_out({"report", "--period", "2027-06-2", "--format", "csv"}));
  ASSERT_FALSE(csv.empty());
  // Whole records are compared, so the page's table must have the CSV's columns in the same order
  // and with the same text.
  EXPECT_EQ(table_cells(dom, "rows"), csv);
  const Records totals = table_cells(dom, "totals");
  std::map<std::string, long> rows;
  // Counts the lines by the third column, which is the key in the first cell of the totals table:
  // three lines with one key must show there as "3".
  for (const auto& r : csv) ++rows[r[2]];
  // Equal sizes come first because the loop below only walks the page's totals; a key missing from
  // the page would otherwise go unnoticed.
  ASSERT_EQ(totals.size(), rows.size());
  for (const auto& t : totals) EXPECT_EQ(std::to_string(rows[t[0]]), t[1]) << t[0];
}

TEST_F(HtmlPagesTest, ExplainShowsTheItemsReportSaved) {
  const std::string dom = open_page("explain", {"explain", "--period", "2027-06", "--loan", "P-5001"});
  Records items;
  // The key and amount stand in cells 0 and 3 here but in fields 2 and 3 of the report, so both
  // sides are cut down to the same pair.
  for (const auto& r : table_cells(dom, "posted-1")) items.push_back({r[0], r[3]});
  Records saved;
  for (const auto& r : csv_body(tervok_out({"report", "--period", "2027-06", "--format", "csv"}))) {
    // The report covers the whole period, so only this loan's lines are kept.
    if (r[1] == "P-5001") saved.push_back({r[2], r[3]});
  }
  // Without this, two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(items, saved);
  EXPECT_NE(dom.find("<h3>Capital</h3>"), std::string::npos);
}

TEST_F(HtmlPagesTest, ScheduleShowsItsRowsAndChart) {
  const std::vector<std::string> args = {"schedule", "--loan", "P-5001", "--periods", "12"};
  const std::string dom = open_page("schedule", args);
  std::vector<std::string> csv_args = args;
  csv_args.insert(csv_args.end(), {"--format", "csv"});
  const Records csv = csv_body(tervok_out(csv_args));
  ASSERT_GT(csv.size(), 3u);
  EXPECT_EQ(table_cells(dom, "schedule"), csv);
  // A point for each coming period, due or not, after the paid ones.
  std::size_t coming = 0, paid = 0;
  // The ++at steps past the match just handled, or the search would find the same point for ever.
  for (std::size_t at = 0; (at = dom.find("<g class=\"point\"><title>", at)) != std::string::npos; ++at) {
    const std::string title = dom.substr(at, dom.find("</title>", at) - at);
    // Both endings are needed: ", not due" does not end with ", due", since no comma stands before
    // its last word. No title can be counted twice.
    coming += title.ends_with(", due") || title.ends_with(", not due");
    paid += title.ends_with(", paid");
  }
  EXPECT_EQ(coming, csv.size());
  EXPECT_EQ(paid, 11u) << "the months closed in 2027";
}

TEST_F(HtmlPagesTest, StatementShowsThePeriodsTotalsAndTheNameAsWritten) {
  const std::vector<std::string> args = {"statement", "--employee", "E005", "--year", "2027"};
  const std::string dom = open_page("statement", args);
  std::vector<std::string> csv_args = args;
  csv_args.insert(csv_args.end(), {"--format", "csv"});
  const Records csv = csv_body(tervok_out(csv_args));
  Records periods;
  std::vector<std::string> total;
  // The CSV mixes kinds of line, told apart by field 2; only the period lines and the total are
  // compared.
  for (const auto& f : csv) {
    if (f[2] == "period") periods.push_back({f[3], f[4], f[5], f[6], f[7], f[8]});
    if (f[2] == "total") total = {f[5], f[6], f[7]};
  }
  ASSERT_GT(periods.size(), 5u);
  Records shown;
  // Cell 1 has no counterpart among the fields compared, so it is left out: cells 0 and 2 to 6
  // stand against CSV fields 3 to 8.
  for (const auto& r : table_cells(dom, "periods-1")) shown.push_back({r[0], r[2], r[3], r[4], r[5], r[6]});
  EXPECT_EQ(shown, periods);
  const Records foot = table_cells(dom, "periods-1", "tfoot");
  ASSERT_EQ(foot.size(), 1u);
  // The footer keeps the body's columns, so its cells 3 to 5 stand against the total line's fields
  // 5 to 7.
  EXPECT_EQ((std::vector<std::string>{foot[0][3], foot[0][4], foot[0][5]}), total);
  // The name reads back as written, and made no element of its own.
  bool named = false;
  for (const auto& r : table_cells(dom, "facts-1")) named = named || (r[0] == "Name" && r[1] == kName);
  EXPECT_TRUE(named) << dom.substr(0, 3000);
  // Looks through the whole DOM, so the page's own markup must not use this element either.
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_NE(dom.find("<svg"), std::string::npos);
}

TEST_F(HtmlPagesTest, JournalShowsItsLinesAsTheCsv) {
  const std::string dom = open_page("journal", {"journal", "--period", "2027-06-2"});
  const Records csv = csv_body(tervok_out({"journal", "--period", "2027-06-2", "--format", "csv"}));
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(table_cells(dom, "journal"), csv);
  const Records foot = table_cells(dom, "journal", "tfoot");
  ASSERT_EQ(foot.size(), 1u);
  // The two totals are compared as text, so they must also be written in the same form.
  EXPECT_EQ(foot[0][3], foot[0][4]) << "debits equal credits";
}

TEST_F(HtmlPagesTest, PeriodsShowTheBooksStateAsTheCsv) {
  const std::string dom = open_page("periods", {"periods"});
  const Records csv = csv_body(tervok_out({"periods", "--format", "csv"}));
  ASSERT_FALSE(csv.empty());
  // The page's saved and closed columns join the CSV's times, scope and
  // close number as the table does.
  Records periods, concepts;
  for (const auto& f : csv) {
    // The CSV repeats a period's fields on a line for each of its concepts. Only the last period
    // added is looked at, so the lines of a period must stand together.
    if (periods.empty() || periods.back()[1] != f[1]) {
      // A period that is past "open" but has no saved time gets the page's wording for that; an
      // open one keeps an empty cell.
      std::string saved = f[5].empty() && f[4] != "open" ? "(time not kept)" : f[5];
      if (!f[6].empty()) saved += " (" + f[6] + ")";
      std::string closed = f[7].empty() ? "" : "close " + f[7] + " " + f[8];
      // A period closed as number 3 at T1 and reopened at T2 reads "close 3 T1; reopened T2"; with
      // no close number the "; " is dropped.
      if (!f[9].empty()) closed += (closed.empty() ? "" : "; ") + std::string("reopened ") + f[9];
      periods.push_back({f[0], f[1], f[2], f[3], f[4], "0", saved, closed});
    }
    if (!f[10].empty()) {
      concepts.push_back({f[1], f[10], f[11], f[12]});
      // Adds up the concepts' row counts in the text cell that began as "0": concepts of 2 and 3
      // rows take it to "2" and then "5". A period with no concept stays at "0".
      periods.back()[5] = std::to_string(std::stol(periods.back()[5]) + std::stol(f[11]));
    }
  }
  EXPECT_EQ(table_cells(dom, "periods"), periods);
  EXPECT_EQ(table_cells(dom, "concepts"), concepts);
  ASSERT_GT(concepts.size(), 10u);
  const Records next = table_cells(dom, "next");
  // The size is asserted first because the next line indexes the second row.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1], (std::vector<std::string>{"QUI", "2027-12-2"})) << "saved, not closed";
}

}  // namespace
}  // namespace tervok::runner::testing
