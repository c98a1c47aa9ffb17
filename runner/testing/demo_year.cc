/*
 * Drives the tervok program through a year of payrolls in child processes and turns CSV text into
 * plain records. make_demo_year makes the database and writes the periods over a direct SQLite
 * connection, then starts one child to run each period and another to close it. The period list is
 * built and sorted once, so its order decides both the calendar rows and the order of the runs.
 */
#include "runner/testing/demo_year.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "common/day_number.h"
#include "runner/import/csv_file.h"

namespace tervok::runner::testing {

namespace {

struct Period {
  std::string code, tnm, f_ini, f_fin;
};

std::string iso(int year, unsigned month, unsigned day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, day);
  return text;
}

// The fortnights and months of 2027, as the demo's calendars name them.
std::vector<Period> periods_of_2027() {
  std::vector<Period> periods;
  for (unsigned m = 1; m <= 12; ++m) {
    const unsigned last = days_in_month(2027, m);
    const std::string month = iso(2027, m, 1).substr(0, 7);
    periods.push_back({month + "-1", "QUI", iso(2027, m, 1), iso(2027, m, 15)});
    periods.push_back({month + "-2", "QUI", iso(2027, m, 16), iso(2027, m, last)});
    periods.push_back({month, "MEN", iso(2027, m, 1), iso(2027, m, last)});
  }
  // Sorts by end date, then by type, and MEN sorts before QUI: January gives 2027-01-1, 2027-01,
  // 2027-01-2. The list therefore ends with 2027-12-2, the period left pending, and no close has
  // to follow it.
  std::stable_sort(periods.begin(), periods.end(), [](const Period& a, const Period& b) {
    return std::tie(a.f_fin, a.tnm) < std::tie(b.f_fin, b.tnm);
  });
  return periods;
}

}  // namespace

DemoYear make_demo_year(const TempDir& dir, const std::string& db_path) {
  make_database(db_path, /*demo=*/true, /*as_shipped=*/true);
  std::vector<Period> periods = periods_of_2027();
  {
    // The block closes this connection before the first child opens the same file.
    Sqlite db(db_path);
    db.exec("ALTER TABLE TNM ADD COLUMN CALENDARIO TEXT;"
            "UPDATE TNM SET CALENDARIO = CASE CODIGO WHEN 'QUI' THEN 'fortnightly' "
            "ELSE 'monthly' END");
    // OR IGNORE keeps a period row that the demo already holds under the same key.
    for (const Period& p : periods) {
      db.run("INSERT OR IGNORE INTO CPR VALUES (?1, ?2, ?3, ?4)",
             {p.code.c_str(), p.tnm.c_str(), p.f_ini.c_str(), p.f_fin.c_str()});
    }
  }
  // The monthly payroll's book starts with the demo's first month.
  std::erase_if(periods, [](const Period& p) { return p.code == "2027-01"; });
  DemoYear year;
  year.pending = "2027-12-2";
  for (const Period& p : periods) {
    const RunResult run =
        run_tervok(dir, {"run", "--db", db_path, "--period", p.code, "--save", "--quiet"});
    EXPECT_EQ(run.status, 0) << p.code << ": " << run.err;
    if (p.code == year.pending) continue;
    // The monthly book starts at 2027-02, leaving 2027-01 behind, as said.
    std::vector<std::string> close_args = {"close", "--db", db_path, "--period", p.code};
    if (p.code == "2027-02") close_args.push_back("--start-book");
    const RunResult close = run_tervok(dir, close_args);
    EXPECT_EQ(close.status, 0) << p.code << ": " << close.err;
    year.closed.push_back(p.code);
  }
  return year;
}

std::vector<std::vector<std::string>> csv_records(const std::string& text) {
  CsvFile csv = parse_csv(text);
  EXPECT_EQ(csv.error, std::nullopt) << text;
  std::vector<std::vector<std::string>> records;
  // Empty text gives no records, not one record with an empty header.
  if (csv.header.empty() && csv.rows.empty()) return records;
  records.push_back(std::move(csv.header));
  for (CsvRow& row : csv.rows) records.push_back(std::move(row.cells));
  return records;
}

}  // namespace tervok::runner::testing
