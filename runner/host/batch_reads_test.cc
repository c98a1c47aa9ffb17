// Batch reads against a live PostgreSQL server (TERVOK_TEST_PG_URI; skipped
// without it): every answer a batch gives is the single statement's, and
// what it cannot give exactly is left to the single statement. The tables
// are temporary, so that test processes side by side never meet.
#include "runner/host/batch_reads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runner/db/open.h"

namespace tervok::runner {
namespace {

// Every row of `rows` as text, each value tagged with its type.
std::vector<std::string> dump(Rows& rows) {
  std::vector<std::string> out;
  std::string names;
  for (int c = 0; c < rows.column_count(); ++c) names += rows.column_name(c) + "|";
  out.push_back(names);
  while (rows.next()) {
    std::string line;
    for (int c = 0; c < rows.column_count(); ++c) {
      const Value v = rows.value(c);
      line += std::to_string(static_cast<int>(v.type)) + ":" + std::to_string(v.integer) + ":" +
              std::to_string(v.real) + ":" + std::string(v.text) + "|";
    }
    out.push_back(line);
  }
  return out;
}

class BatchReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("TERVOK_TEST_PG_URI");
    if (uri == nullptr || *uri == '\0') GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
    db_ = open_database(uri);
    ASSERT_TRUE(db_->batches_reads());
    db_->execute(
        "CREATE TEMP TABLE LIB (EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR DOUBLE "
        "PRECISION, REFERENCIA TEXT);"
        "CREATE TEMP TABLE BALANCES (N_PRESTAMO TEXT, CONCEPTO TEXT, SALDO DOUBLE PRECISION);"
        "INSERT INTO LIB VALUES ('E1', 'P1', '2024-01-31', 0.1, 'a'), "
        "('E1', 'P1', '2024-01-15', NULL, NULL), ('E1', 'P2', '2024-02-01', 3, 'b'), "
        "('O''Neil', 'P\"3', '2024-03-01', 1e-300, 'ñ'), ('E9', 'P9', '2024-01-01', 9, 'x');"
        "INSERT INTO BALANCES VALUES ('P1', 'CAP', 100.25), ('P1', 'INT', 0.1), "
        "('P2', 'CAP', 1), ('P2', 'CAP', 2), ('P\"3', 'CAP', NULL), ('P1', NULL, 5)");
  }

  std::string ledger_sql(const std::string& empleado, const std::string& n_prestamo) {
    return "Select * from LIB  WHERE  LIB.EMPLEADO = " + db_->quote_literal(empleado) +
           " AND  LIB.N_PRESTAMO = " + db_->quote_literal(n_prestamo) + " ORDER BY LIB.FECHA";
  }

  static std::vector<Loan> loans(const std::vector<std::pair<std::string, std::string>>& codes) {
    std::vector<Loan> out;
    for (const auto& [e, p] : codes) {
      Loan l;
      l.empleado = e;
      l.n_prestamo = p;
      out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(BatchReadsTest, AnswersWhatTheSingleStatementsReturn) {
  BatchReads batch;
  // Batches on one connection: the second runs the statements the first
  // prepared, its reads sent ahead as the first starts; the third's are
  // sent ahead as the second starts, but the fourth starts instead, which
  // reads its own.
  const std::vector<std::vector<std::pair<std::string, std::string>>> batches = {
      {{"E1", "P2"}, {"E9", "P9"}},
      {{"E1", "P1"}, {"E1", "P2"}, {"O'Neil", "P\"3"}, {"E2", "P4"}},
      {{"E9", "P9"}},
      {{"E1", "P1"}, {"E2", "P4"}}};
  for (std::size_t b = 0; b < batches.size(); b += b == 1 ? 2 : 1) {
    const auto& codes = batches[b];
    const std::vector<Loan> next = b + 1 < batches.size() ? loans(batches[b + 1]) : std::vector<Loan>();
    batch.start(*db_, loans(codes), next);
    // Ledger: rows in the statement's order, values typed alike; a loan
    // with no rows has none.
    for (const auto& [e, p] : codes) {
      auto from_batch = batch.ledger(*db_, ledger_sql(e, p));
      ASSERT_NE(from_batch, nullptr) << e << " " << p;
      auto single = db_->query_text(ledger_sql(e, p));
      EXPECT_EQ(dump(*from_batch), dump(*single)) << e << " " << p;
    }
  }
  // Balances: known ones, and a missing one is a zero.
  EXPECT_EQ(batch.balance("P1", "CAP"), 100.25);
  EXPECT_EQ(batch.balance("P1", "INT"), 0.1);
  EXPECT_EQ(batch.balance("P1", "CARGO"), 0.0);
  EXPECT_EQ(batch.balance("P4", "CAP"), 0.0);
  EXPECT_TRUE(batch.on());
}

TEST_F(BatchReadsTest, LeavesToTheSingleStatementWhatItCannotAnswerExactly) {
  BatchReads batch;
  batch.start(*db_, loans({{"E1", "P1"}, {"E1", "P2"}, {"O'Neil", "P\"3"}}));
  // Two rows of one balance, a NULL one, and loans outside the batch.
  EXPECT_EQ(batch.balance("P2", "CAP"), std::nullopt);
  EXPECT_EQ(batch.balance("P\"3", "CAP"), std::nullopt);
  EXPECT_EQ(batch.balance("P9", "CAP"), std::nullopt);
  // Codes outside the batch, another shape, a literal of its own escape
  // form, and no shape at all.
  const std::string others[] = {
      ledger_sql("E9", "P9"),
      "Select * from LIB WHERE LIB.EMPLEADO = 'E1' AND LIB.N_PRESTAMO = 'P1' AND REFERENCIA = 'a'",
      "Select * from LIB WHERE LIB.EMPLEADO = " + db_->quote_literal("E\\1") +
          " AND LIB.N_PRESTAMO = 'P1'",
      "Select * from LIB ORDER BY FECHA"};
  for (const std::string& sql : others) EXPECT_EQ(batch.ledger(*db_, sql), nullptr) << sql;
  // The batch's first ledger statement fixes its shape: another shape of
  // the same codes is left to the database too.
  EXPECT_NE(batch.ledger(*db_, ledger_sql("E1", "P1")), nullptr);
  EXPECT_EQ(batch.ledger(*db_, "Select VALOR from LIB WHERE EMPLEADO = 'E1' AND N_PRESTAMO = 'P1'"),
            nullptr);
}

TEST_F(BatchReadsTest, AFailedBatchStatementLeavesEveryReadToTheDatabase) {
  BatchReads batch;
  batch.start(*db_, loans({{"E1", "P1"}}));
  // A column the table lacks: the single statement fails as it would.
  EXPECT_EQ(batch.ledger(*db_, "Select NADA from LIB WHERE EMPLEADO = 'E1' AND N_PRESTAMO = 'P1'"),
            nullptr);
  EXPECT_FALSE(batch.on());
  EXPECT_THROW(db_->query_text("Select NADA from LIB WHERE EMPLEADO = 'E1' AND N_PRESTAMO = 'P1'"),
               DatabaseError);
  // The connection is still good for the statements run one by one.
  auto rows = db_->query_text(ledger_sql("E1", "P1"));
  EXPECT_EQ(dump(*rows).size(), 3u);
  // Balances whose key columns are not plain texts are not batched.
  db_->execute("DROP TABLE BALANCES; CREATE TEMP TABLE BALANCES (N_PRESTAMO CHAR(4), "
               "CONCEPTO TEXT, SALDO DOUBLE PRECISION); INSERT INTO BALANCES VALUES ('P1', 'CAP', 1)");
  BatchReads padded;
  padded.start(*db_, loans({{"E1", "P1"}}));
  EXPECT_EQ(padded.balance("P1", "CAP"), std::nullopt);
}

}  // namespace
}  // namespace tervok::runner
