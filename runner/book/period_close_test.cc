#include "runner/book/period_close.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runner/book/close_rules.h"
#include "runner/book/periods_ahead.h"
#include "runner/db/open.h"
#include "runner/store/close_log.h"
#include "runner/store/schema.h"

namespace tervok::runner {
namespace {

// A loan under the elapsed-days method, due, with interest and capital
// saved; its parameter set's capital concept is longer than the four
// characters a posting keeps, and a balance under those four characters
// must stay as it is.
constexpr const char* kDueExplanation =
    R"({"due":{"due":true,"FPAGAR":"15.01.2027"},"interest":{"method":"elapsed_days",)"
    R"("generated":true,"F_Ult_Int":"20.12.2026","Per_I":15,"F_Hasta":"15.01.2027"},)"
    R"("posted":[{"CONCEPTO":"ANTI","step":"interest","IMPORTE":10.5},)"
    R"({"CONCEPTO":"ANTC","step":"capital","IMPORTE":200.25}],)"
    R"("complete":true})";

class PeriodCloseTest : public ::testing::TestWithParam<const char*> {
 public:
  void SetUp() override {
    if (std::string(GetParam()) == "sqlite") {
      static int files = 0;
      path_ = ::testing::TempDir() + "book_" + std::to_string(getpid()) + "_" +
              std::to_string(++files) + ".db";
      std::remove(path_.c_str());
      target_ = path_;
    } else {
      const char* uri = std::getenv("TERVOK_TEST_PG_URI");
      if (!uri) GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
      target_ = uri;
      schema_ = "book_" + std::to_string(getpid());
      auto db = open_database(target_);
      db->execute("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      db->execute("CREATE SCHEMA " + schema_);
    }
    db_ = connect();
    create_tables(*db_);
    for (const char* sql :
         {"INSERT INTO TNM VALUES ('QUI', 2, 3, 15)",
          "INSERT INTO CPR VALUES ('2026-12-2', 'QUI', '2026-12-16', '2026-12-31')",
          "INSERT INTO CPR VALUES ('2027-01-1', 'QUI', '2027-01-01', '2027-01-15')",
          "INSERT INTO CPR VALUES ('2027-01-2', 'QUI', '2027-01-16', '2027-01-31')",
          "INSERT INTO CPR VALUES ('2027-02-1', 'QUI', '2027-02-01', '2027-02-15')",
          "INSERT INTO CMP (CODIGO, CPT_CAPITAL, CPT_INTERES) VALUES ('LONG', 'ANTCAP01', 'ANTI')",
          "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, F_ULT_DSCTO, F_ULT_INT, PER_I) "
          "VALUES ('L1', 'E1', 'LONG', '2026-12-20', NULL, NULL, 0)",
          "INSERT INTO BALANCES VALUES ('L1', 'ANTCAP01', 1000.1)",
          "INSERT INTO BALANCES VALUES ('L1', 'ANTC', 5)"}) {
      db_->execute(sql);
    }
    for (const char* period : {"2026-12-2", "2027-01-1", "2027-02-1"}) save(period);
  }

  void TearDown() override {
    db_.reset();
    if (!path_.empty()) std::remove(path_.c_str());
    if (!schema_.empty()) open_database(target_)->execute("DROP SCHEMA " + schema_ + " CASCADE");
  }

  std::unique_ptr<Database> connect() {
    auto db = open_database(target_, true);
    if (!schema_.empty()) db->execute("SET search_path TO " + schema_);
    return db;
  }

  void save(const std::string& period) {
    db_->execute("INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, "
                 "EXPLICACION) VALUES ($1, 'E1', 'L1', 1, 'ANTI', 10.5, $2), "
                 "($1, 'E1', 'L1', 2, 'ANTC', 200.25, $2)",
                 {period, kDueExplanation});
  }

  // Every table of the payroll but the log, each value with its type, rows
  // in a fixed order.
  std::string dump() {
    std::string out;
    for (const char* table : {"TNM", "CPR", "CMP", "MSP", "LIB", "BALANCES", "SETTINGS",
                              "CONCEPT_SETTINGS", "EMPLEADOS", "TAB_N", "CLOSED_PERIODS"}) {
      if (!db_->table_exists(table)) continue;
      const auto columns = db_->table_columns(table);
      std::string order;
      for (std::size_t i = 1; i <= columns.size(); ++i) order += (i > 1 ? "," : "") + std::to_string(i);
      auto rows = db_->query(std::string("SELECT * FROM ") + table + " ORDER BY " + order);
      out += table;
      out += '\n';
      while (rows->next()) {
        for (int c = 0; c < rows->column_count(); ++c) {
          const Value v = rows->value(c);
          out += v.type == ValueType::kNull      ? "null"
                 : v.type == ValueType::kInteger ? "i" + std::to_string(v.integer)
                 : v.type == ValueType::kReal    ? "r" + std::to_string(v.real)
                                                 : "t" + std::string(v.text);
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }

  std::string text(const std::string& sql) {
    auto rows = db_->query(sql);
    if (!rows->next()) return "none";
    const Value v = rows->value(0);
    if (v.type == ValueType::kNull) return "null";
    if (v.type == ValueType::kReal) return std::to_string(v.real);
    if (v.type == ValueType::kInteger) return std::to_string(v.integer);
    return std::string(v.text);
  }

  std::string path_, target_, schema_;
  std::unique_ptr<Database> db_;
  BookOptions options_ = with_when("2027-01-16T08:00:00Z");

  // The book starts wherever a test closes first (the refusal of a first
  // close that leaves periods behind has a case of its own).
  static BookOptions with_when(const char* when) {
    BookOptions options;
    options.when = when;
    options.start_book = true;
    return options;
  }

  // options_ reading `batch_rows` saved rows a batch: on `readers`
  // connections of their own, or (0) on the close's.
  BookOptions in_batches(int batch_rows, int readers) {
    BookOptions options = options_;
    options.batch_rows = batch_rows;
    options.threads = std::max(readers, 1);
    if (readers) options.open_reader = [this] { return connect(); };
    return options;
  }
};

TEST_P(PeriodCloseTest, CloseMovesTheBookAndReopenPutsEveryTableBack) {
  const std::string before = dump();
  const BookSummary closed = close_period(*db_, "2026-12-2", options_);
  EXPECT_EQ(closed.tnm, "QUI");
  EXPECT_EQ(closed.loans, 1);
  EXPECT_EQ(closed.changes, 4);
  EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE CONCEPTO = 'ANTCAP01'"),
            std::to_string(1000.1 - 200.25));
  EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE CONCEPTO = 'ANTC'"), std::to_string(5.0));
  EXPECT_EQ(text("SELECT F_ULT_DSCTO FROM MSP"), "2026-12-31");
  EXPECT_EQ(text("SELECT F_ULT_INT FROM MSP"), "2027-01-15");
  EXPECT_EQ(text("SELECT PER_I FROM MSP"), "15");
  // One log row for the loan, its four fields in it; the rest of the
  // close once, in CLOSES.
  EXPECT_EQ(text("SELECT CAMBIOS FROM CLOSE_LOG"),
            "S ANTCAP01 1000.1 799.85;D ~ 2026-12-31;I ~ 2027-01-15;P 0 15");
  EXPECT_EQ(text("SELECT PERIODO || ' ' || FILAS FROM CLOSES WHERE ACCION = 'close'"), "2026-12-2 1");

  const std::string after_close = dump();
  close_period(*db_, "2027-01-1", options_);
  EXPECT_EQ(text("SELECT F_ULT_DSCTO FROM MSP"), "2027-01-15");
  reopen_period(*db_, "2027-01-1", options_);
  EXPECT_EQ(dump(), after_close);
  const BookSummary reopened = reopen_period(*db_, "2026-12-2", options_);
  EXPECT_EQ(reopened.changes, 4);
  EXPECT_EQ(dump(), before);
  // A reopen writes no rows of its own: it undid the close's, exactly.
  EXPECT_EQ(text("SELECT COUNT(*) FROM CLOSE_LOG"), "2");
  EXPECT_EQ(text("SELECT COUNT(*) FROM CLOSES WHERE ACCION = 'reopen'"), "2");
}

// The parameter set's capital concept names its balance whatever blanks
// trail it.
TEST_P(PeriodCloseTest, TheCapitalConceptsTrailingBlanksNameTheSameBalance) {
  db_->execute("UPDATE CMP SET CPT_CAPITAL = 'ANTCAP01  '");
  close_period(*db_, "2026-12-2", options_);
  EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE CONCEPTO = 'ANTCAP01'"),
            std::to_string(1000.1 - 200.25));
  EXPECT_EQ(text("SELECT SUBSTR(CAMBIOS, 1, 11) FROM CLOSE_LOG"), "S ANTCAP01 ");
}

struct Refusal {
  const char* name;
  std::function<void(PeriodCloseTest&)> setup;  // may be empty
  bool reopen;
  const char* period;
  const char* message;  // part of the refusal's text
};

TEST_P(PeriodCloseTest, RefusalsChangeNothing) {
  const Refusal refusals[] = {
      {"unknown period", {}, false, "2099-01-1", "period 2099-01-1 is not in table CPR"},
      {"not saved", {}, false, "2027-01-2", "was not saved"},
      {"closed already",
       [](PeriodCloseTest& t) { close_period(*t.db_, "2026-12-2", t.options_); }, false,
       "2026-12-2", "closed already"},
      {"earlier than the last closed",
       [](PeriodCloseTest& t) { close_period(*t.db_, "2027-01-1", t.options_); }, false,
       "2026-12-2", "earlier than 2027-01-1, the last closed period of payroll type QUI"},
      {"an open period before it",
       [](PeriodCloseTest& t) { close_period(*t.db_, "2027-01-1", t.options_); }, false,
       "2027-02-1", "comes after 2027-01-2 of payroll type QUI, which is not closed yet"},
      {"saved without explanations",
       [](PeriodCloseTest& t) { t.db_->execute("UPDATE TAB_N SET EXPLICACION = NULL"); }, false,
       "2027-01-1", "carry no explanation"},
      {"no balance row",
       [](PeriodCloseTest& t) { t.db_->execute("DELETE FROM BALANCES WHERE CONCEPTO = 'ANTCAP01'"); },
       false, "2027-01-1", "BALANCES has no row for its capital concept 'ANTCAP01'"},
      {"loan gone from MSP", [](PeriodCloseTest& t) { t.db_->execute("DELETE FROM MSP"); }, false,
       "2027-01-1", "loan L1 of period 2027-01-1: it is no longer in table MSP"},
      {"a first close that leaves periods behind",
       [](PeriodCloseTest& t) { t.options_.start_book = false; }, false, "2027-01-1",
       "period 2027-01-1 would be the first close of payroll type QUI, and the earlier period "
       "2026-12-2 (saved) of that type, which is not closed, could never be closed after it; "
       "close the earliest first, or give --start-book"},
      {"reopen of an open period", {}, true, "2027-01-1", "is not closed"},
      {"reopen of an earlier close",
       [](PeriodCloseTest& t) {
         close_period(*t.db_, "2026-12-2", t.options_);
         close_period(*t.db_, "2027-01-1", t.options_);
       },
       true, "2026-12-2", "reopen 2027-01-1 first"},
      {"reopen after the book changed",
       [](PeriodCloseTest& t) {
         close_period(*t.db_, "2027-01-1", t.options_);
         t.db_->execute("UPDATE BALANCES SET SALDO = 1 WHERE CONCEPTO = 'ANTCAP01'");
       },
       true, "2027-01-1", "changed since period 2027-01-1 was closed"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    options_ = with_when("2027-01-16T08:00:00Z");
    if (r.setup) r.setup(*this);
    const std::string before = dump();
    try {
      r.reopen ? reopen_period(*db_, r.period, options_) : close_period(*db_, r.period, options_);
      ADD_FAILURE() << "not refused";
    } catch (const BookRefusal& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(dump(), before);
  }
}

TEST_P(PeriodCloseTest, TheSavedPeriodCheckCanRefuse) {
  BookOptions options = options_;
  options.saved_check = [](const std::string& period) -> std::optional<std::string> {
    return "the data of " + period + " changed after it was saved";
  };
  const std::string before = dump();
  EXPECT_THROW(close_period(*db_, "2027-01-1", options), BookRefusal);
  EXPECT_EQ(dump(), before);
}

// From the check on, no other session can change what the check reads or
// the saved rows: another writer waits for the close's commit (here it gives
// up after a short wait), while the close reads on a connection of its own.
TEST_P(PeriodCloseTest, NoOtherWriterChangesTheCheckedDataBeforeTheCommit) {
  const bool sqlite = std::string(GetParam()) == "sqlite";
  BookOptions options = options_;
  std::vector<std::string> written;
  options.saved_check = [&](const std::string&) -> std::optional<std::string> {
    auto other = connect();
    other->execute(sqlite ? "PRAGMA busy_timeout = 100" : "SET lock_timeout = '100ms'");
    for (const char* sql : {"UPDATE MSP SET PER_I = 7", "UPDATE BALANCES SET SALDO = 1",
                            "UPDATE TAB_N SET IMPORTE = 1", "DELETE FROM CMP"}) {
      try {
        other->execute(sql);
        written.push_back(sql);
      } catch (const DatabaseError&) {
      }
    }
    return std::nullopt;
  };
  options.open_reader = [this] { return connect(); };
  if (sqlite) db_->execute("PRAGMA journal_mode = WAL");
  close_period(*db_, "2026-12-2", options);
  EXPECT_EQ(written, std::vector<std::string>{});
  EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE CONCEPTO = 'ANTCAP01'"),
            std::to_string(1000.1 - 200.25));
}

// Where other connections read while the close writes, the check runs
// beside the writes. Here it gives its outcome only once the close has
// read a saved loan, which a close that waited for the check first would
// never do. Its refusal, or what it throws, comes before what the writes
// found, and undoes them; once it passes, what the writes found stands.
TEST_P(PeriodCloseTest, TheCheckRunsBesideTheWritesAndComesFirst) {
  if (std::string(GetParam()) == "sqlite") db_->execute("PRAGMA journal_mode = WAL");
  enum class Check { kPasses, kRefuses, kThrows };
  struct Case {
    Check check;
    bool loan_refused;
    const char* outcome;  // the close's message; empty: closed
  };
  const Case cases[] = {
      {Check::kRefuses, false, "the data of 2026-12-2 changed"},
      {Check::kRefuses, true, "the data of 2026-12-2 changed"},
      {Check::kThrows, false, "the check's connection failed"},
      {Check::kThrows, true, "the check's connection failed"},
      {Check::kPasses, true, "loan L1 changed"},
      {Check::kPasses, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::mutex mutex;
    std::condition_variable changed;
    bool loan_read = false;
    BookOptions options = options_;
    options.open_reader = [this] { return connect(); };
    options.saved_loan_check = [&](const std::string&, const std::string& loan,
                                   const std::optional<uint64_t>&)
        -> std::optional<std::string> {
      {
        std::lock_guard<std::mutex> lock(mutex);
        loan_read = true;
      }
      changed.notify_all();
      if (!c.loan_refused) return std::nullopt;
      return "loan " + loan + " changed";
    };
    options.saved_check = [&](const std::string& period) -> std::optional<std::string> {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return loan_read; })) {
        return "the close read no saved loan while the check ran";
      }
      if (c.check == Check::kThrows) throw DatabaseError("the check's connection failed", "");
      if (c.check != Check::kRefuses) return std::nullopt;
      return "the data of " + period + " changed";
    };
    const std::string before = dump();
    try {
      const BookSummary s = close_period(*db_, "2026-12-2", options);
      EXPECT_EQ(std::string(c.outcome), "");
      EXPECT_GT(s.changes, 0);
      EXPECT_NE(dump(), before);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::string(c.outcome));
      EXPECT_EQ(dynamic_cast<const DatabaseError*>(&e) != nullptr, c.check == Check::kThrows);
      EXPECT_EQ(dump(), before);
    }
  }
}

TEST_P(PeriodCloseTest, OfTwoClosesAtOnceOneWins) {
  int won = 0, refused = 0;
  auto close_once = [&](int* outcome) {
    auto db = connect();
    try {
      close_period(*db, "2027-01-1", options_);
      *outcome = 1;
    } catch (const BookRefusal&) {
      *outcome = 2;
    } catch (const DatabaseError&) {
      *outcome = 2;  // the lock was not had in time
    }
  };
  int a = 0, b = 0;
  std::thread first(close_once, &a), second(close_once, &b);
  first.join();
  second.join();
  for (int o : {a, b}) (o == 1 ? won : refused) += 1;
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE CONCEPTO = 'ANTCAP01'"),
            std::to_string(1000.1 - 200.25));
}

// Read a few rows at a time, the loans still come whole and in order: the
// batches are ranges of whole loans, read on the closing connection or
// ahead on several of their own at once.
TEST_P(PeriodCloseTest, LoansComeWholeAndInOrderWhateverTheBatch) {
  // L0 with one saved row, L1 and L2 with two each: four rows hold L0 and
  // L1, not L2.
  for (const char* loan : {"L0", "L2"}) {
    db_->execute("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, PER_I) "
                 "SELECT $1, 'E1', CMP, F_PRESTAMO, PER_I FROM MSP WHERE N_PRESTAMO = 'L1'",
                 {loan});
    db_->execute("INSERT INTO BALANCES VALUES ($1, 'ANTCAP01', 500)", {loan});
  }
  db_->execute("INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, "
               "EXPLICACION) SELECT PERIODO, 'E1', 'L2', SECUENCIA, CONCEPTO, IMPORTE, EXPLICACION "
               "FROM TAB_N WHERE N_PRESTAMO = 'L1' AND PERIODO = '2026-12-2'");
  db_->execute("INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, "
               "EXPLICACION) VALUES ('2026-12-2', 'E1', 'L0', 1, 'ANTI', 1, $1)",
               {R"({"due":{"due":true},"posted":[{"CONCEPTO":"ANTI","step":"interest","IMPORTE":1}],)"
                R"("complete":true})"});
  if (std::string(GetParam()) == "sqlite") db_->execute("PRAGMA journal_mode = WAL");
  for (const int readers : {0, 3}) {
    SCOPED_TRACE(readers);
    const BookOptions options = in_batches(4, readers);
    const BookSummary s = close_period(*db_, "2026-12-2", options);
    EXPECT_EQ(s.loans, 3);
    EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = 'L0'"), std::to_string(500.0));
    EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = 'L2'"),
              std::to_string(500 - 200.25));
    const std::string this_close = " CIERRE = (SELECT MAX(CIERRE) FROM CLOSE_LOG)";
    // The loan's four changes in one row.
    EXPECT_EQ(text("SELECT COUNT(*) || ' ' || MIN(LENGTH(CAMBIOS) - LENGTH(REPLACE(CAMBIOS, ';', ''))) "
                   "FROM CLOSE_LOG WHERE N_PRESTAMO = 'L2' AND" + this_close),
              "1 3");
    // The log in loan order: no loan's row after a later loan's.
    EXPECT_EQ(text("SELECT COUNT(*) FROM CLOSE_LOG a JOIN CLOSE_LOG b ON b.CIERRE = a.CIERRE "
                   "AND b.SECUENCIA > a.SECUENCIA AND b.N_PRESTAMO < a.N_PRESTAMO "
                   "WHERE a.CIERRE = (SELECT MAX(CIERRE) FROM CLOSE_LOG)"),
              "0");
    reopen_period(*db_, "2026-12-2", options);
    EXPECT_EQ(text("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = 'L2'"), std::to_string(500.0));
  }
}

// Hundreds of loans over many small batches: the UPDATEs held from batch
// to batch and the log's rows written many to a statement, in parameters
// kept from statement to statement, each reach its own loan's row; the
// reopen, which checks every logged field against the table, then puts
// every table back.
TEST_P(PeriodCloseTest, ManyLoansOverManyBatchesEachWrittenAndReopened) {
  const char* more =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) ";
  db_->execute(std::string(more) +
               "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, PER_I) "
               "SELECT 'M' || i, 'E1', 'LONG', '2026-12-20', 0 FROM n");
  db_->execute(std::string(more) +
               "INSERT INTO BALANCES SELECT 'M' || i, 'ANTCAP01', 1000 + i FROM n");
  // Each copy's stored explanation (the JSON form earlier versions kept)
  // posts its own amounts; PostgreSQL keeps it in a bytea column.
  const bool sqlite = std::string(GetParam()) == "sqlite";
  const std::string stored = sqlite ? "s.EXPLICACION" : "convert_from(s.EXPLICACION, 'UTF8')";
  const std::string edited = "replace(replace(" + stored +
                             ", '\"IMPORTE\":10.5', '\"IMPORTE\":' || (10.5 + i)), "
                             "'\"IMPORTE\":200.25', '\"IMPORTE\":' || (200.25 + i))";
  db_->execute(std::string(more) +
               "INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, "
               "EXPLICACION) SELECT '2026-12-2', 'E1', 'M' || i, s.SECUENCIA, s.CONCEPTO, "
               "s.IMPORTE + i, " + (sqlite ? edited : "convert_to(" + edited + ", 'UTF8')") +
               " FROM n, TAB_N s WHERE s.N_PRESTAMO = 'L1' AND s.PERIODO = '2026-12-2'");
  if (sqlite) db_->execute("PRAGMA journal_mode = WAL");
  const std::string before = dump();
  for (const int readers : {0, 3}) {
    SCOPED_TRACE(readers);
    const BookOptions options = in_batches(6, readers);
    const BookSummary s = close_period(*db_, "2026-12-2", options);
    EXPECT_EQ(s.loans, 301);
    EXPECT_EQ(s.changes, 4 * 301);
    // Each loan's balance lowered by its own capital item (200.25 + i).
    EXPECT_EQ(text("SELECT COUNT(*) FROM BALANCES WHERE N_PRESTAMO LIKE 'M%' AND "
                   "ABS(SALDO - (1000 + CAST(SUBSTR(N_PRESTAMO, 2) AS INTEGER) - 200.25 - "
                   "CAST(SUBSTR(N_PRESTAMO, 2) AS INTEGER))) < 0.001"),
              "300");
    EXPECT_EQ(text("SELECT COUNT(*) FROM MSP WHERE F_ULT_DSCTO = '2026-12-31' AND "
                   "F_ULT_INT = '2027-01-15' AND PER_I = 15"),
              "301");
    // Every log row of this close names a loan of its own, numbered 1 to
    // the number of loans, and holds its four fields: a balance with its
    // concept, the dates the loans had none of before.
    const std::string this_close = " WHERE CIERRE = (SELECT MAX(CIERRE) FROM CLOSE_LOG)";
    EXPECT_EQ(text("SELECT COUNT(DISTINCT N_PRESTAMO) || ' ' || MIN(SECUENCIA) || ' ' || "
                   "MAX(SECUENCIA) FROM CLOSE_LOG" + this_close),
              "301 1 301");
    auto rows = db_->query("SELECT CAMBIOS FROM CLOSE_LOG" + this_close);
    int fields = 0;
    while (rows->next()) {
      std::vector<CloseLogChange> changes;
      std::string error;
      ASSERT_TRUE(decode_changes(std::string(rows->value(0).text), &changes, &error)) << error;
      for (const CloseLogChange& c : changes) {
        ++fields;
        EXPECT_EQ(c.table == "BALANCES", c.concepto.has_value());
        EXPECT_EQ(c.field == "F_ULT_DSCTO" || c.field == "F_ULT_INT", !c.before.has_value());
      }
    }
    EXPECT_EQ(fields, 1204);
    reopen_period(*db_, "2026-12-2", options);
    EXPECT_EQ(dump(), before);
  }
}

// A loan saved both with rows and as an explanation without rows is
// closed from each, in that order: what the first wrote is written before
// the second is read on the close's connection, which then finds nothing
// left to move.
TEST_P(PeriodCloseTest, ALoanSavedInBothPlacesIsReadAgainAfterItsFirstClose) {
  create_saved_rows_table(*db_);
  db_->execute(
      "INSERT INTO SAVED_EXPLANATIONS (PERIODO, EMPLEADO, N_PRESTAMO, EXPLICACION, "
      "HASH_EMPLEADO) VALUES ('2026-12-2', 'E1', 'L1', $1, 0)",
      {R"({"due":{"due":true,"FPAGAR":"15.01.2027"},"interest":{"method":"elapsed_days",)"
       R"("generated":true,"F_Ult_Int":"20.12.2026","Per_I":15,"F_Hasta":"15.01.2027"},)"
       R"("posted":[],"complete":true})"});
  const std::string before = dump();
  const BookSummary s = close_period(*db_, "2026-12-2", options_);
  EXPECT_EQ(s.loans, 1);
  EXPECT_EQ(s.changes, 4);
  EXPECT_EQ(text("SELECT F_ULT_DSCTO FROM MSP WHERE N_PRESTAMO = 'L1'"), "2026-12-31");
  reopen_period(*db_, "2026-12-2", options_);
  EXPECT_EQ(dump(), before);
}

// A loan with two log rows in one close (saved in two places), the same
// fields changed by each, in batches of their own: the reopen sets back
// the later row first, then finds in the earlier row's fields what it has
// just written, though the connections reading ahead of it do not see
// that before the commit.
TEST_P(PeriodCloseTest, ALoanLoggedTwiceInOneCloseIsSetBackRowByRow) {
  if (std::string(GetParam()) == "sqlite") db_->execute("PRAGMA journal_mode = WAL");
  const std::string before = dump();
  for (const int readers : {0, 2}) {
    SCOPED_TRACE(readers);
    close_period(*db_, "2026-12-2", options_);
    const int64_t cierre = std::stoll(text("SELECT MAX(CIERRE) FROM CLOSES"));
    // The close's one row split in two, with rows 2 to 4 left out, so that
    // each falls in a batch of its own.
    const std::vector<std::pair<int, std::string>> rows{
        {1, "S ANTCAP01 1000.1 900.5;D ~ 2026-12-20"},
        {5, "S ANTCAP01 900.5 799.85;D 2026-12-20 2026-12-31;I ~ 2027-01-15;P 0 15"}};
    db_->execute("DELETE FROM CLOSE_LOG WHERE CIERRE = $1", {Param::integer(cierre)});
    CloseDigest digest;
    for (const auto& [secuencia, cambios] : rows) {
      db_->execute("INSERT INTO CLOSE_LOG (CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS) VALUES ($1, "
                   "$2, 'L1', $3)",
                   {Param::integer(cierre), Param::integer(secuencia), cambios});
      digest.add(cierre, secuencia, "L1", cambios);
    }
    db_->execute("UPDATE CLOSES SET FILAS = 2, RESUMEN = $1 WHERE CIERRE = $2",
                 {digest.hex(), Param::integer(cierre)});
    const BookSummary s = reopen_period(*db_, "2026-12-2", in_batches(4, readers));
    EXPECT_EQ(s.changes, 6);
    EXPECT_EQ(dump(), before);
  }
}

TEST_P(PeriodCloseTest, PeriodsAheadFromTheFirstOpenOneThenByTheCalendar) {
  auto codes = [&](int count) {
    std::string out;
    for (const PayPeriod& p : periods_ahead(*db_, "QUI", count)) out += p.code + " ";
    return out;
  };
  EXPECT_EQ(codes(2), "2026-12-2 2027-01-1 ");
  close_period(*db_, "2026-12-2", options_);
  // No calendar: only the periods of CPR.
  EXPECT_EQ(codes(9), "2027-01-1 2027-01-2 2027-02-1 ");
  db_->execute("ALTER TABLE TNM ADD COLUMN CALENDARIO TEXT");
  db_->execute("UPDATE TNM SET CALENDARIO = 'Fortnightly' WHERE CODIGO = 'QUI'");
  EXPECT_EQ(codes(5), "2027-01-1 2027-01-2 2027-02-1 2027-02-2 2027-03-1 ");
  db_->execute("DELETE FROM CPR WHERE CODIGO <> '2026-12-2'");
  EXPECT_EQ(codes(2), "2027-01-1 2027-01-2 ");  // on from the last closed one
  db_->execute("UPDATE TNM SET CALENDARIO = 'yearly'");
  EXPECT_THROW(periods_ahead(*db_, "QUI", 2), BookRefusal);
}

INSTANTIATE_TEST_SUITE_P(Databases, PeriodCloseTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tervok::runner
