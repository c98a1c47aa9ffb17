/*
 * Runs the demo loans through three engines (the plain plug-in, the plug-in with explanations, the
 * linked core) and compares their rows, traces and explanations. One worker serves all three in
 * turn, so the comparison also relies on the explaining engine putting the worker back to live
 * answers before the core runs. A second test checks the error for a plug-in that cannot be
 * loaded.
 */
#include "runner/pipeline/loan_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runner/db/open.h"
#include "runner/store/payroll_data.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner {
namespace {

using testing::make_database;
using testing::Sqlite;
using testing::TempDir;

// Keeps the rows in posting order, so comparing two results also compares their sequence.
std::vector<std::pair<std::string, double>> rows_of(const LoanResult& r) {
  std::vector<std::pair<std::string, double>> rows;
  for (const PostedRow& row : r.rows) rows.emplace_back(row.concepto, row.importe);
  return rows;
}

// The linked core is given the plug-in path too; make_loan_engine returns before using it.
std::unique_ptr<LoanEngine> engine(EngineOptions::Kind kind, bool explain) {
  return make_loan_engine({kind, TERVOK_PLUGIN_PATH, explain});
}

// Every loan of every demo period, under both interest methods and with the
// debug trace on: the plug-in that explains posts what the plain plug-in
// posts, and the explanation its core works out from the recorded answers
// alone is the one the core works out reading the database itself.
TEST(LoanEngineTest, ReplayedRunExplainsWhatTheLiveCoreExplains) {
  TempDir dir;
  const std::string path = dir.file("demo.db");
  make_database(path, /*demo=*/true);
  const auto plain = engine(EngineOptions::Kind::kPlugin, false);
  const auto checked = engine(EngineOptions::Kind::kPlugin, true);
  const auto core = engine(EngineOptions::Kind::kLinkedCore, true);
  ASSERT_TRUE(plain && checked && core);
  int loans = 0, rows = 0, traced = 0;
  for (const char* method : {"N", "D"}) {
    // Both settings are written before the connections and the worker of this pass are made, so
    // nothing read under the previous method carries over.
    Sqlite(path).run("UPDATE SETTINGS SET VALUE = ?1 WHERE NAME = 'MSP:TpCalcInt'", {method});
    Sqlite(path).exec("UPDATE SETTINGS SET VALUE = 'S' WHERE NAME = 'MSPDEBUGINT'");
    auto db = open_database(path);
    RunContext context;
    Worker worker(open_database(path), context);
    for (const char* period : {"2027-01-1", "2027-01-2", "2027-02-1", "2027-02-2", "2027-02"}) {
      const Payroll payroll = load_payroll(*db, period);
      // The context holds a pointer to this iteration's payroll, so it must be set again for each
      // period before a loan runs.
      context.payroll = &payroll;
      std::vector<Loan> all;
      auto found = db->query(loans_query(*db, false));
      while (found->next()) all.push_back(loan_from_row(*found, payroll));
      // The loans are already copied into `all`; the result set is released before the engines
      // start.
      found.reset();
      for (const Loan& loan : all) {
        SCOPED_TRACE(std::string(method) + " " + period + " " + loan.n_prestamo);
        const LoanResult a = plain->run(worker, loan);
        const LoanResult b = checked->run(worker, loan);
        const LoanResult c = core->run(worker, loan);
        EXPECT_EQ(rows_of(b), rows_of(a));
        EXPECT_EQ(b.trace_lines, a.trace_lines);
        // The plain engine never calls the core, so its explanation stays empty.
        EXPECT_EQ(a.explanation, "");
        // `b` was explained from recorded answers and `c` from the database, so equality shows
        // that the record held all the core needed.
        EXPECT_EQ(b.explanation, c.explanation);
        ++loans;
        rows += static_cast<int>(a.rows.size());
        traced += static_cast<int>(a.trace_lines.size());
      }
    }
  }
  // The loans query does not depend on the period: 2 methods times 5 periods times 7 loans gives
  // 70. The counts below keep the comparisons from passing on empty rows and traces alone.
  EXPECT_EQ(loans, 70);
  EXPECT_GT(rows, 80);
  EXPECT_GT(traced, 0);
}

TEST(LoanEngineTest, AMissingPluginIsNamed) {
  try {
    make_loan_engine({EngineOptions::Kind::kPlugin, "/nonexistent/libtervok.so", false});
    ADD_FAILURE() << "made an engine without its plug-in";
  } catch (const EngineCannotStart& e) {
    EXPECT_EQ(e.failure.status, ExitStatus::kCannotStart);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the text after it comes from dlerror and varies by system.
    EXPECT_EQ(e.failure.message.rfind("cannot load the plug-in /nonexistent/libtervok.so: ", 0),
              0u)
        << e.failure.message;
  }
}

}  // namespace
}  // namespace tervok::runner
