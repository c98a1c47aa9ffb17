#include "runner/store/tab_n_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner/db/open.h"
#include "runner/store/schema.h"

namespace tervok::runner {
namespace {

// A loan's result with `rows` posted rows and an explanation.
LoanResult result_of(int loan, int rows) {
  LoanResult r;
  r.empleado = "E" + std::to_string(loan / 2);
  r.n_prestamo = "L" + std::to_string(1000 + loan);
  r.explanation = "x" + std::to_string(loan);
  for (int i = 0; i < rows; ++i) r.rows.push_back({"C" + std::to_string(i), loan + i * 0.25, 0, 0});
  return r;
}

class TabNStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "tervok-tabn.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/pay.db";
    create_tables(*open_database(path_, true));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // TAB_N's rows as "loan seq concept amount explanation", in key order.
  std::vector<std::string> saved() {
    std::vector<std::string> out;
    auto db = open_database(path_);  // outlives the rows it streams
    auto rows = db->query(
        "SELECT N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, COALESCE(EXPLICACION, '-') FROM TAB_N "
        "ORDER BY N_PRESTAMO, SECUENCIA");
    while (rows->next()) {
      out.push_back(std::string(rows->value(0).text) + " " + std::to_string(rows->value(1).integer) +
                    " " + std::string(rows->value(2).text) + " " +
                    std::to_string(rows->value(3).real) + " " + std::string(rows->value(4).text));
    }
    return out;
  }

  std::string dir_, path_;
};

// Rows are inserted many to a statement: none is lost or doubled at a
// statement's edge or in the last, partial one, whether they come a loan at
// a time or in batches of loans that straddle a statement's edge, and
// rolled-back rows that were still waiting never reach the table, which
// keeps the rows saved before.
TEST_F(TabNStoreTest, EveryRowOnceAtEachStatementEdge) {
  for (const int batch : {1, 7, 40}) {
    for (const int loans : {0, 1, 31, 32, 33, 100}) {
      SCOPED_TRACE(std::to_string(loans) + " loans, " + std::to_string(batch) + " a batch");
      TabNStore store(open_database(path_, Workload::kSave));
      store.begin("P", std::nullopt);
      std::vector<std::string> expected;
      TabNRows rows;
      for (int loan = 0; loan < loans; ++loan) {
        const LoanResult r = result_of(loan, loan % 3);
        if (batch == 1) {
          store.add(r);
        } else {
          rows.add(r, store.explanation_as_bytes());
          if (loan % batch == batch - 1 || loan == loans - 1) store.add(std::move(rows));
        }
        for (int i = 0; i < static_cast<int>(r.rows.size()); ++i) {
          expected.push_back(r.n_prestamo + " " + std::to_string(i + 1) + " " +
                             r.rows[i].concepto + " " + std::to_string(r.rows[i].importe) + " " +
                             (i == 0 ? r.explanation : "-"));
        }
      }
      store.commit();
      EXPECT_EQ(saved(), expected);
    }
  }
  const std::vector<std::string> before = saved();
  TabNStore store(open_database(path_, Workload::kSave));
  store.begin("P", std::nullopt);
  store.add(result_of(7, 2));  // waits to be inserted
  store.rollback();
  EXPECT_EQ(saved(), before);
}

// An insert that fails (here a loan saved twice, against TAB_N's key)
// throws, and nothing of the save is kept, neither the rows inserted before
// it in the same save nor what the save deleted; the rows saved before stay.
TEST_F(TabNStoreTest, AFailedInsertKeepsNothingOfTheSave) {
  {
    TabNStore store(open_database(path_, Workload::kSave));
    store.begin("P", std::nullopt);
    for (int loan = 0; loan < 40; ++loan) store.add(result_of(loan, 1));
    store.commit();
  }
  const std::vector<std::string> before = saved();
  TabNStore store(open_database(path_, Workload::kSave));
  store.begin("P", std::nullopt);
  for (int loan = 100; loan < 140; ++loan) store.add(result_of(loan, 1));  // 32 inserted
  store.add(result_of(100, 1));
  EXPECT_THROW(store.commit(), DatabaseError);
  store.rollback();
  EXPECT_EQ(saved(), before);
  // The database takes the next save as usual.
  store.begin("P", std::nullopt);
  store.add(result_of(1, 2));
  store.commit();
  EXPECT_EQ(saved().size(), 2u);
}

// A save empties the whole table only when no other period has rows there:
// the rows and kept explanations of another period stay, in either order of
// the periods' texts.
TEST_F(TabNStoreTest, ASaveReplacesOnlyItsOwnPeriod) {
  auto save = [&](const std::string& period, int first, int loans) {
    TabNStore store(open_database(path_, Workload::kSave));
    store.begin(period, std::nullopt);
    for (int loan = first; loan < first + loans; ++loan) {
      LoanResult r = result_of(loan, loan % 3);
      r.due = true;  // one with no rows keeps its explanation alone
      store.add(r);
    }
    store.commit();
  };
  auto count = [&](const char* table, const std::string& period) {
    auto db = open_database(path_);  // outlives the rows it streams
    auto rows = db->query(
        std::string("SELECT count(*) FROM ") + table + " WHERE PERIODO = $1", {period});
    EXPECT_TRUE(rows->next());
    return rows->value(0).integer;
  };
  for (const char* other : {"A", "Z"}) {
    SCOPED_TRACE(other);
    save("P", 0, 6);
    save(other, 0, 6);
    save("P", 10, 2);  // loans 10 and 11: one row, then two
    EXPECT_EQ(count("TAB_N", "P"), 3);
    EXPECT_EQ(count("SAVED_EXPLANATIONS", "P"), 0);
    EXPECT_EQ(count("TAB_N", other), 6);
    EXPECT_EQ(count("SAVED_EXPLANATIONS", other), 2);
    save(other, 0, 0);
    save("P", 0, 0);
    EXPECT_EQ(count("TAB_N", "P") + count("TAB_N", other), 0);
  }
}

}  // namespace
}  // namespace tervok::runner
