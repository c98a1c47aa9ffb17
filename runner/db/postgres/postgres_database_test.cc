// Tests of the PostgreSQL backend against a live server: the libpq URI of a
// scratch database is taken from TERVOK_TEST_PG_URI (runner/testing/
// pg_server.sh starts one); without it those tests are skipped. Tests work
// in temporary tables, so that test processes running side by side on one
// database never see each other's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/db/bulk_text.h"
#include "runner/db/postgres/postgres_database.h"
#include "runner/db/unique_key_cases.h"

namespace tervok::runner {
namespace {

// Returns `uri` with the query parameter `param` ("key=value") added.
std::string with_param(const std::string& uri, const std::string& param) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + param;
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("TERVOK_TEST_PG_URI");
    if (uri == nullptr || *uri == '\0') GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
    uri_ = uri;
    db_ = open_postgresql(uri_);
  }

  // Returns the first value of the one row of `sql`; its text stays valid
  // until the next call.
  Value single(const std::string& sql, const std::vector<Param>& params = {}) {
    auto rows = db_->query(sql, params);
    EXPECT_TRUE(rows->next()) << sql;
    Value v = rows->value(0);
    held_text_ = v.text;
    v.text = held_text_;
    EXPECT_FALSE(rows->next()) << sql;
    return v;
  }

  std::string uri_;
  std::unique_ptr<Database> db_;
  std::string held_text_;
};

TEST_F(PostgresTest, ValuesComeBackTypedAndExact) {
  EXPECT_FALSE(db_->holds_read_snapshot());
  struct Case {
    const char* expression;
    ValueType type;
    int64_t integer;
    double real;
    const char* text;
  };
  const Case cases[] = {
      {"42::int2", ValueType::kInteger, 42, 0, ""},
      {"'-2147483648'::int4", ValueType::kInteger, INT32_MIN, 0, ""},
      {"'9223372036854775807'::int8", ValueType::kInteger, INT64_MAX, 0, ""},
      {"'-9223372036854775808'::int8", ValueType::kInteger, INT64_MIN, 0, ""},
      {"'0.1'::float8", ValueType::kReal, 0, 0.1, ""},
      {"'4.125'::float8", ValueType::kReal, 0, 4.125, ""},
      {"0.1::float8 + 0.2::float8", ValueType::kReal, 0, 0.1 + 0.2, ""},
      {"'1e-310'::float8", ValueType::kReal, 0, 1e-310, ""},
      {"'1.7976931348623157e308'::float8", ValueType::kReal, 0, DBL_MAX, ""},
      {"'491'::float8", ValueType::kReal, 0, 491, ""},
      {"'0.1'::numeric", ValueType::kReal, 0, 0.1, ""},
      {"'-123456789.125'::numeric", ValueType::kReal, 0, -123456789.125, ""},
      // A float4 reads as the decimal the server shows for it.
      {"'0.1'::float4", ValueType::kReal, 0, 0.1, ""},
      {"'2024-02-29'::date", ValueType::kText, 0, 0, "2024-02-29"},
      {"'Núñez Çağrı ß €'::text", ValueType::kText, 0, 0, "Núñez Çağrı ß €"},
      {"'with blank '::varchar(20)", ValueType::kText, 0, 0, "with blank "},
      {"''::text", ValueType::kText, 0, 0, ""},
      {"NULL::text", ValueType::kNull, 0, 0, ""},
      {"NULL::int4", ValueType::kNull, 0, 0, ""},
      {"NULL::float8", ValueType::kNull, 0, 0, ""},
      {"NULL::date", ValueType::kNull, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const Value v = single(std::string("SELECT ") + c.expression);
    ASSERT_EQ(v.type, c.type);
    EXPECT_EQ(v.integer, c.integer);
    EXPECT_EQ(v.real, c.real);  // bit for bit
    EXPECT_EQ(v.text, c.text);
  }
}

// The connection's own options (or the server's defaults) cannot change how
// values read: the session is set up after connecting.
TEST_F(PostgresTest, SessionSetupWinsOverConnectionOptions) {
  const std::string uri =
      with_param(uri_,
                 "options=-c%20datestyle%3DSQL%2CDMY%20-c%20extra_float_digits%3D0%20"
                 "-c%20client_encoding%3DLATIN1");
  db_ = open_postgresql(uri);
  EXPECT_EQ(single("SELECT '2024-02-29'::date").text, "2024-02-29");
  EXPECT_EQ(single("SELECT 0.1::float8 + 0.2::float8").real, 0.1 + 0.2);
  EXPECT_EQ(single("SELECT 'Peña'::text").text, "Peña");
}

TEST_F(PostgresTest, ParametersAreValuesNeverSql) {
  const Value text = single("SELECT $1::text", {"'; DROP TABLE x; --"});
  EXPECT_EQ(text.text, "'; DROP TABLE x; --");
  EXPECT_EQ(single("SELECT $1::int8 + 1", {"41"}).integer, 42);

  // Reals go to the server bit for bit and come back the same.
  db_->execute("CREATE TEMP TABLE reals (n int4, x float8, d date)");
  const double reals[] = {0.1, 4.125, 0.1 + 0.2, 1.0 / 3, 1e-310, -1e300, DBL_MAX};
  for (int i = 0; i < static_cast<int>(std::size(reals)); ++i) {
    db_->execute("INSERT INTO reals VALUES ($1, $2, $3)",
                 {std::to_string(i), reals[i], "2023-12-31"});
  }
  auto rows = db_->query("SELECT n, x, d FROM reals WHERE d = $1 ORDER BY n", {"2023-12-31"});
  for (double expected : reals) {
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->value(1).real, expected);
    EXPECT_EQ(rows->value(2).text, "2023-12-31");
  }
  EXPECT_FALSE(rows->next());

  db_->execute("INSERT INTO reals VALUES ($1, $2, $3)", {"99", Param::null(), Param::null()});
  auto nulls = db_->query("SELECT x, d FROM reals WHERE n = 99");
  ASSERT_TRUE(nulls->next());
  EXPECT_EQ(nulls->value(0).type, ValueType::kNull);
  EXPECT_EQ(nulls->value(1).type, ValueType::kNull);
}

TEST_F(PostgresTest, ExecuteRunsScriptsAndReportsFailure) {
  db_->execute(
      "CREATE TEMP TABLE a (v text); CREATE TEMP TABLE b (v text); INSERT INTO b VALUES ('x')");
  EXPECT_EQ(single("SELECT count(*) FROM b").integer, 1);
  try {
    db_->execute("INSERT INTO tervok_no_such_table VALUES ($1)", {"x"});
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.backend_message(), "relation \"tervok_no_such_table\" does not exist");
  }
}

// Values that could end a literal, escape its quote or start a comment.
const char* const kAwkwardTexts[] = {
    "O'Brien",      "back\\slash", "\\'",
    "ends with \\", "a;b",         "x -- y",
    "''",           "Núñez Ñandú", "'; DELETE FROM lib; --",
    "E'\\x41'",     "$$dollar$$",  "",
};

TEST_F(PostgresTest, QuotedLiteralsReadBackExactlyWithEitherStringSetting) {
  for (const char* setting : {"on", "off"}) {
    db_->execute(std::string("SET standard_conforming_strings = ") + setting);
    for (const char* value : kAwkwardTexts) {
      const std::string literal = db_->quote_literal(value);
      SCOPED_TRACE(std::string(setting) + ": " + literal);
      auto rows = db_->query_text("SELECT " + literal);
      ASSERT_TRUE(rows->next());
      EXPECT_EQ(rows->value(0).text, value);
      EXPECT_FALSE(rows->next());
    }
  }
}

// The ledger statement, built with quoted codes the way the plug-in builds
// it, reads exactly that loan's rows and changes nothing.
TEST_F(PostgresTest, LedgerStatementSelectsOnlyThatLoan) {
  db_->execute(
      "CREATE TEMP TABLE lib (empleado text, n_prestamo text, fecha date, valor float8,"
      " valor_excluido float8, referencia text)");
  int total = 0;
  for (const char* employee : kAwkwardTexts) {
    for (int row = 0; row < 2; ++row, ++total) {
      db_->execute("INSERT INTO lib VALUES ($1, $2, $3, $4, 0, 'R')",
                   {employee, employee, "2024-01-0" + std::to_string(row + 1), 100.0});
    }
  }
  for (const char* setting : {"on", "off"}) {
    db_->execute(std::string("SET standard_conforming_strings = ") + setting);
    for (const char* employee : kAwkwardTexts) {
      SCOPED_TRACE(std::string(setting) + ": " + employee);
      const std::string statement =
          "Select * from LIB  WHERE  LIB.EMPLEADO = " + db_->quote_literal(employee) + " AND " +
          " LIB.N_PRESTAMO = " + db_->quote_literal(employee) + " ORDER BY LIB.FECHA";
      auto rows = db_->query_text(statement);
      ASSERT_EQ(rows->column_count(), 6);
      EXPECT_EQ(rows->column_name(0), "empleado");
      int count = 0;
      while (rows->next()) {
        ++count;
        EXPECT_EQ(rows->value(0).text, employee);
        EXPECT_EQ(rows->value(1).text, employee);
        EXPECT_EQ(rows->value(2).text, "2024-01-0" + std::to_string(count));
      }
      EXPECT_EQ(count, 2);
    }
  }
  EXPECT_EQ(single("SELECT count(*) FROM lib").integer, total);
}

TEST_F(PostgresTest, QuotingRefusesWhatNoLiteralCanHold) {
  EXPECT_THROW(db_->quote_literal("bad \xC3 byte"), DatabaseError);
  EXPECT_THROW(db_->quote_literal(std::string("nul\0inside", 10)), DatabaseError);
}

TEST_F(PostgresTest, FailedStatementGivesTheServersMessage) {
  try {
    db_->query_text("Select * from LIB_THAT_IS_NOT_THERE  WHERE  LIB.EMPLEADO = 'x'");
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(e.backend_message(), "relation \"lib_that_is_not_there\" does not exist");
  }
  EXPECT_THROW(db_->query_text("Selec 1"), DatabaseError);
  // The connection stays usable.
  EXPECT_EQ(single("SELECT 7").integer, 7);
}

TEST_F(PostgresTest, ErrorWhileStreamingIsThrownByNextAndLeavesConnectionUsable) {
  auto rows = db_->query("SELECT 12 / (3 - x) FROM generate_series(1, 5) x");
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->value(0).integer, 6);
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->value(0).integer, 12);
  try {
    rows->next();
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.backend_message(), "division by zero");
  }
  EXPECT_FALSE(rows->next());
  EXPECT_EQ(single("SELECT 8").integer, 8);
}

TEST_F(PostgresTest, StreamedRowsHoldTheConnectionUntilReadOrDropped) {
  auto rows = db_->query("SELECT x FROM generate_series(1, 200000) x");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->value(0).integer, i);
  }
  // Another statement now would make libpq drop the open rows silently.
  EXPECT_THROW(db_->query("SELECT 1"), DatabaseError);
  EXPECT_THROW(db_->execute("SELECT 1"), DatabaseError);
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->value(0).integer, 4);
  rows.reset();  // dropped halfway
  EXPECT_EQ(single("SELECT 9").integer, 9);

  // Read to the end, the rows free the connection even while they live.
  auto all = db_->query("SELECT x FROM generate_series(1, 1000) x");
  int64_t sum = 0;
  while (all->next()) sum += all->value(0).integer;
  EXPECT_EQ(sum, 500500);
  EXPECT_EQ(single("SELECT 10").integer, 10);
}

// Statements sent ahead run while the caller goes on: each is taken once,
// in the order sent, whole; one that fails throws its own error when taken
// and leaves the others be; another statement in between first takes in
// what is ahead. The rows of a statement streamed just before (libpq keeps
// its single-row mode for the next) come back whole all the same.
TEST_F(PostgresTest, StatementsSentAheadAreTakenInOrderWhateverRunsBetween) {
  auto streamed = db_->query("SELECT x FROM generate_series(1, 3) x");
  while (streamed->next()) {
  }
  const char* series = "SELECT x, x * 0.5 AS half FROM generate_series(1, $1::int) x";
  db_->send_ahead(series, {"3"});
  db_->send_ahead("SELECT 1 / $1::int", {"0"});
  db_->send_ahead(series, {"2"});
  auto taken = [&] {
    std::vector<std::pair<int64_t, double>> out;
    auto rows = db_->take_ahead();
    EXPECT_EQ(rows->column_name(1), "half");
    while (rows->next()) out.emplace_back(rows->value(0).integer, rows->value(1).real);
    return out;
  };
  EXPECT_EQ(taken(), (std::vector<std::pair<int64_t, double>>{{1, 0.5}, {2, 1.0}, {3, 1.5}}));
  EXPECT_EQ(single("SELECT 7").integer, 7);
  try {
    db_->take_ahead();
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.backend_message(), "division by zero");
  }
  EXPECT_EQ(taken(), (std::vector<std::pair<int64_t, double>>{{1, 0.5}, {2, 1.0}}));
  EXPECT_THROW(db_->take_ahead(), DatabaseError);  // none ahead
  // Not while a statement's rows are open; then, the connection as before.
  auto open = db_->query("SELECT x FROM generate_series(1, 2) x");
  ASSERT_TRUE(open->next());
  EXPECT_THROW(db_->send_ahead(series, {"1"}), DatabaseError);
  open.reset();
  EXPECT_EQ(single("SELECT 8").integer, 8);
}

// Rows copied in read back exactly as bound ones do: awkward texts, reals
// bit for bit, NULLs, and bytes of every value in a bytea, which reads back
// as those bytes; an array parameter of the same values unnests to them.
// Both forms of the copy: binary, where every column is of a type of the
// runner's own tables, and text, where one is not (a varchar).
TEST_F(PostgresTest, CopiedRowsAndArrayElementsReadBackExactly) {
  for (const char* text_type : {"TEXT", "VARCHAR(200)"}) {
    SCOPED_TRACE(text_type);
    const std::string copied = text_type[0] == 'T' ? "copied" : "copied_as_text";
    db_->execute("CREATE TEMP TABLE " + copied + " (n INTEGER, t " + text_type +
                 ", r DOUBLE PRECISION, b BYTEA)");
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
    const std::vector<std::vector<Param>> rows = {
        {Param::integer(1), "tab\tnewline\ncr\rback\\slash \\N", 0.1 + 0.2,
         Param::bytes(all_bytes)},
        {Param::integer(2), "quote \" ' {,} NULL", 1e-310, Param::bytes("")},
        {Param::integer(3), Param::null(), -DBL_MAX, Param::null()},
        {Param::integer(4), "Núñez €", 491.0, Param::bytes(std::string("\x83\0\\", 3))},
    };
    EXPECT_TRUE(db_->writes_in_bulk());
    const std::string_view columns[] = {"n", "t", "r", "b"};
    auto copy = db_->copy_into(copied, columns);
    // The connection is the copy's until it ends.
    EXPECT_THROW(db_->execute("SELECT 1"), DatabaseError);
    for (const auto& row : rows) {
      for (const Param& p : row) copy->value(p);
      copy->end_row();
    }
    copy->finish();
    EXPECT_EQ(db_->column_type(copied, "r"), "double precision");
    EXPECT_TRUE(db_->keeps_bytes_in(copied, "b"));
    EXPECT_FALSE(db_->keeps_bytes_in(copied, "t"));
    std::vector<Param> texts, reals;
    for (const auto& row : rows) {
      texts.push_back(row[1]);
      reals.push_back(row[2]);
    }
    for (const bool from_arrays : {false, true}) {
      SCOPED_TRACE(from_arrays ? "arrays" : "copied");
      auto read = from_arrays
                      ? db_->query(
                            "SELECT n, t, r, NULL::bytea FROM unnest($1::int[], $2::text[], "
                            "$3::double precision[]) AS v (n, t, r) ORDER BY n",
                            {"{1,2,3,4}", array_literal(texts), array_literal(reals)})
                      : db_->query("SELECT n, t, r, b FROM " + copied + " ORDER BY n");
      for (const auto& row : rows) {
        ASSERT_TRUE(read->next());
        EXPECT_EQ(read->value(0).integer, row[0].whole);
        const Value t = read->value(1);
        EXPECT_EQ(t.type == ValueType::kNull, row[1].is_null);
        EXPECT_EQ(std::string(t.text), row[1].text);
        EXPECT_EQ(read->value(2).real, row[2].real);
        if (from_arrays) continue;
        const Value b = read->value(3);
        EXPECT_EQ(b.type == ValueType::kNull, row[3].is_null);
        EXPECT_EQ(std::string(b.text), row[3].text);
      }
      EXPECT_FALSE(read->next());
    }
  }
}

// A copy whose row the table refuses fails at its end with the server's
// message, and with it the transaction; a copy dropped unfinished leaves
// nothing and the connection usable.
TEST_F(PostgresTest, ACopyRefusedOrDroppedWritesNothing) {
  db_->execute("CREATE TEMP TABLE keyed (k TEXT PRIMARY KEY)");
  const std::string_view columns[] = {"k"};
  db_->execute("BEGIN");
  {
    auto copy = db_->copy_into("keyed", columns);
    for (const char* k : {"a", "b", "a"}) {
      copy->value(Param(k));
      copy->end_row();
    }
    try {
      copy->finish();
      ADD_FAILURE() << "a repeated key was copied";
    } catch (const DatabaseError& e) {
      EXPECT_NE(e.backend_message().find("duplicate key"), std::string::npos)
          << e.backend_message();
    }
  }
  EXPECT_THROW(db_->execute("SELECT 1"), DatabaseError);  // the transaction has failed
  db_->execute("ROLLBACK");
  {
    auto copy = db_->copy_into("keyed", columns);
    copy->value(Param("c"));
    copy->end_row();
  }
  EXPECT_EQ(single("SELECT count(*) FROM keyed").integer, 0);
}

TEST_F(PostgresTest, TablesAndColumnsAreFoundWhateverTheLetterCase) {
  db_->execute(
      "CREATE TEMP TABLE Tervok_Probe (Empleado text, gone int4, N_PRESTAMO text, f_ini date);"
      " ALTER TABLE tervok_probe DROP COLUMN gone;"
      " CREATE TEMP VIEW tervok_probe_view AS SELECT empleado FROM tervok_probe");
  for (const char* name : {"TERVOK_PROBE", "tervok_probe", "Tervok_Probe"}) {
    EXPECT_TRUE(db_->table_exists(name)) << name;
    EXPECT_EQ(db_->table_columns(name),
              (std::vector<std::string>{"EMPLEADO", "N_PRESTAMO", "F_INI"}));
  }
  EXPECT_TRUE(db_->table_exists("TERVOK_PROBE_VIEW"));
  EXPECT_FALSE(db_->table_exists("tervok_no_such_table"));
  EXPECT_FALSE(db_->table_exists("tervok_probe\"; DROP TABLE tervok_probe; --"));
  EXPECT_FALSE(db_->table_exists("pg_catalog.pg_class"));  // one name, never a path
  EXPECT_TRUE(db_->table_columns("tervok_no_such_table").empty());
  EXPECT_TRUE(db_->table_exists("tervok_probe"));
}

// Only a unique index on plain columns, all of the key's, guards a key.
TEST_F(PostgresTest, UniqueKeysAreThoseAUniqueIndexGuards) {
  for (const UniqueKeyCase& c : kUniqueKeyCases) {
    SCOPED_TRACE(c.ddl);
    // Temporary tables, so that tests side by side never meet.
    std::string ddl = c.ddl;
    for (std::size_t at = ddl.find("CREATE TABLE"); at != std::string::npos;
         at = ddl.find("CREATE TABLE", at + 1)) {
      ddl.replace(at, 12, "CREATE TEMP TABLE");
    }
    db_->execute(ddl);
    const std::string table = std::string(c.ddl).substr(13, 2);
    EXPECT_EQ(db_->has_unique_key(table, c.key), c.guarded);
    EXPECT_EQ(db_->has_unique_key(std::string(1, 'K') + table[1], c.key), c.guarded);
  }
}

TEST_F(PostgresTest, ByteOrderIgnoresTheColumnsCollation) {
  // A collation that is not byte order, when the server has one.
  const char* collation = nullptr;
  for (const char* name : {"und-x-icu", "en_US.utf8", "en_US"}) {
    if (single("SELECT count(*) FROM pg_collation WHERE collname = $1", {name}).integer > 0) {
      collation = name;
      break;
    }
  }
  if (collation == nullptr) GTEST_SKIP() << "the server has no collation other than byte order";
  db_->execute(std::string("CREATE TEMP TABLE words (w text COLLATE \"") + collation + "\")");
  const std::vector<std::string> words = {"b", "B", "a", "Á", "á", "Z", "a b", "ab"};
  for (const std::string& w : words) db_->execute("INSERT INTO words VALUES ($1)", {w});
  std::vector<std::string> expected = words;
  std::sort(expected.begin(), expected.end());  // bytes, as unsigned char
  std::vector<std::string> got;
  auto rows = db_->query("SELECT w FROM words ORDER BY " + db_->byte_order("w"));
  while (rows->next()) got.emplace_back(rows->value(0).text);
  EXPECT_EQ(got, expected);
}

TEST_F(PostgresTest, WrongPasswordIsRefusedWithoutShowingIt) {
  const std::string secret = "Wr0ngSecretPassw0rd";
  try {
    open_postgresql(with_param(uri_, "password=" + secret));
  } catch (const DatabaseError& e) {
    const std::string message = std::string(e.what()) + " | " + e.backend_message();
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
    return;
  }
  GTEST_SKIP() << "the test server does not check passwords";
}

TEST_F(PostgresTest, MissingPasswordSaysHowToGiveOne) {
  // The scratch URI less its password, with no other source of one.
  std::string target = uri_;
  const size_t scheme = target.find("://");
  const size_t at = target.find('@', scheme);
  const size_t colon = target.find(':', scheme + 3);
  if (scheme == std::string::npos || at == std::string::npos || colon > at) {
    GTEST_SKIP() << "the scratch URI holds no password";
  }
  target.erase(colon, at - colon);
  const char* saved = std::getenv("PGPASSWORD");
  const std::string saved_password = saved != nullptr ? saved : "";
  unsetenv("PGPASSWORD");
  setenv("PGPASSFILE", "/nonexistent-tervok-passfile", 1);
  std::string message;
  try {
    open_postgresql(target);
  } catch (const DatabaseError& e) {
    message = e.what();
  }
  unsetenv("PGPASSFILE");
  if (saved != nullptr) setenv("PGPASSWORD", saved_password.c_str(), 1);
  if (message.empty()) GTEST_SKIP() << "the test server does not ask for passwords";
  EXPECT_NE(message.find("give the password in PGPASSWORD, in ~/.pgpass"), std::string::npos)
      << message;
}

// No server needed: libpq's own messages about a malformed or unreachable
// target can quote the URI or a piece of it.
TEST(PostgresConnectTest, ConnectionErrorsHideThePassword) {
  const char* const targets[] = {
      "postgresql://tervok:Hunter2Secret@/tervok_test?host=/nonexistent-tervok-socket-dir",
      "postgresql://tervok:Hunter2%ZZSecret@/tervok_test",
      "postgresql://tervok:Hunter2Secret@[::1/tervok_test",
      "postgresql://tervok@/tervok_test?password=Hunter2Secret&no_such_option=1",
      "postgresql://tervok@/tervok_test?password=Hunter2Secret&host=/nonexistent-tervok-dir",
      "postgresql://tervok:Hunter2 Secret@/tervok_test",
      "postgres://tervok:Hunter2@Secret@/tervok_test?host=/nonexistent-tervok-dir",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    try {
      open_postgresql(target);
      ADD_FAILURE() << "connected";
    } catch (const DatabaseError& e) {
      for (const std::string& text : {std::string(e.what()), e.backend_message()}) {
        EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
      }
    }
  }
}

TEST(RedactedTest, HidesEveryPasswordOfAUri) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://u:pw@h/db", "postgresql://u:***@h/db"},
      {"postgres://u:p@ss@h:5432/db", "postgres://u:***@h:5432/db"},
      {"postgresql://u:pw@/db?host=/tmp/sock", "postgresql://u:***@/db?host=/tmp/sock"},
      {"postgresql://u@h/db?password=pw&sslmode=require",
       "postgresql://u@h/db?password=***&sslmode=require"},
      {"postgresql://h/db?sslmode=require&password=pw",
       "postgresql://h/db?sslmode=require&password=***"},
      {"postgresql://u:a?b@h/db?password=c", "postgresql://u:***@h/db?password=***"},
      {"postgresql://u@h:5432/db", "postgresql://u@h:5432/db"},
      {"postgresql://h:5432/db?user=a@b", "postgresql://h:5432/db?user=a@b"},
      {"payroll.sqlite", "payroll.sqlite"},
  };
  for (const auto& [target, shown] : cases) EXPECT_EQ(redacted(target), shown) << target;
}

}  // namespace
}  // namespace tervok::runner
