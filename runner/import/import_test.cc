// Importing CSV files into a SQLite payroll database made by each test:
// what is stored, and every refusal with its message.
#include "runner/import/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/db/open.h"
#include "runner/import/csv_file.h"
#include "runner/store/schema.h"

namespace tervok::runner {
namespace {

namespace fs = std::filesystem;

// Runs whole imports against a freshly made demo payroll and compares both the messages returned
// and the rows left in the tables, once per database kind. The fixture makes a folder, a database
// and its demo rows for a test, and removes them afterwards. A test hands CSV text to import(),
// which writes it to a file and passes that to import_tables; all() then joins the problems and
// column() reads the tables back. Later steps of a test often rely on the rows that its earlier
// imports stored or left alone, so their order matters. This helper fills the two options that
// most cases vary and leaves progress and interruption unset.
ImportOptions with(ExistingRows existing, Encoding encoding = Encoding::kUtf8) {
  ImportOptions options;
  options.existing = existing;
  options.encoding = encoding;
  return options;
}

// Each test on a SQLite file and, when TERVOK_TEST_PG_URI names a server,
// on PostgreSQL in a schema of its own.
class ImportTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The folder is made before the skip is decided, because TearDown runs for a skipped test too
  // and removes dir_.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/tervok-import.XXXXXX";
    dir_ = mkdtemp(name);
    if (GetParam() == "postgresql") {
      const char* uri = std::getenv("TERVOK_TEST_PG_URI");
      // The skip returns from SetUp with db_ null and schema_ empty, which is why TearDown tests
      // schema_ before it uses the connection.
      if (uri == nullptr || *uri == '\0') GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
      db_ = open_database(uri);
      static int made = 0;
      // The process id keeps two runs on one server apart, and the counter keeps the tests of one
      // run apart.
      schema_ = "tervok_import_" + std::to_string(getpid()) + "_" + std::to_string(made++);
      db_->execute("CREATE SCHEMA " + schema_);
      // Table names without a schema, as the tests and their queries write them, now resolve to
      // this test's schema.
      db_->execute("SET search_path TO " + schema_);
    } else {
      db_ = open_database(dir_ + "/p.db", /*create=*/true);
    }
    create_tables(*db_);
    add_demo_payroll(*db_);
  }
  // The schema is dropped while the connection is still open; the connection is then closed before
  // the folder that holds the SQLite file goes.
  void TearDown() override {
    if (!schema_.empty()) db_->execute("DROP SCHEMA " + schema_ + " CASCADE");
    db_.reset();
    fs::remove_all(dir_);
  }

  // Writes `text` to file `name` of the test's folder; returns its path.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the importer opens the file. Binary mode keeps CR and LF bytes as the test wrote
    // them.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  ImportResult import(const std::string& table, const std::string& text,
                      ImportOptions options = with(ExistingRows::kRefuse)) {
    return import_tables(*db_, {{table, write(table + ".csv", text)}}, options);
  }
  // Returns the first column of the query's rows with a mark for the stored type: the integer 7
  // gives "i7", the real 10.25 gives "r10.250000", and a text is returned bare. A number stored as
  // text therefore fails the comparison.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    auto rows = db_->query(sql);
    while (rows->next()) {
      const Value v = rows->value(0);
      values.push_back(v.type == ValueType::kNull      ? "NULL"
                       : v.type == ValueType::kInteger ? "i" + std::to_string(v.integer)
                       : v.type == ValueType::kReal    ? "r" + std::to_string(v.real)
                                                       : std::string(v.text));
    }
    return values;
  }
  // Every problem's message, joined by newlines.
  static std::string all(const ImportResult& r) {
    std::string text;
    for (const auto& p : r.problems) text += p + "\n";
    return text;
  }

  std::string dir_;
  // Stays empty on SQLite, and so also tells TearDown whether there is a schema to drop.
  std::string schema_;
  std::unique_ptr<Database> db_;
};

// The lambda uses the parameter itself as the test's suffix, so a failure shows which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Databases, ImportTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

using ::testing::HasSubstr;

TEST_P(ImportTest, ListsEveryBadCellOfTheFileAndLoadsNothing) {
  const auto r = import("MSP",
                        "N_PRESTAMO,EMPLEADO,CMP,VALOR_PRESTAMO,TASA_INTERES,F_PRESTAMO\n"
                        "X-1,E001,PERS,\"1,050.00\",24,2026-01-01\n"
                        "X-2,E001,PERS,1000,\"1200,50\",15/02/2026\n"
                        "X-3,E001,NOPE,1000,12,2026-02-30\n"
                        "X-4,E001,PERS,1000,12,2026-01-01\n",
                        with(ExistingRows::kAppend));
  EXPECT_EQ(r.problem_count, 5) << all(r);
  const std::string text = all(r);
  EXPECT_THAT(text, HasSubstr("MSP.csv line 2, column VALOR_PRESTAMO: '1,050.00' is not an amount"));
  EXPECT_THAT(text, HasSubstr("line 3, column TASA_INTERES: '1200,50' is not an amount: write it with '.'"));
  EXPECT_THAT(text, HasSubstr("line 3, column F_PRESTAMO: '15/02/2026' is not a date written YYYY-MM-DD"));
  EXPECT_THAT(text, HasSubstr("line 4, column CMP: 'NOPE' is not in table CMP"));
  EXPECT_THAT(text, HasSubstr("line 4, column F_PRESTAMO: '2026-02-30' is no such date"));
  EXPECT_EQ(column("SELECT count(*) FROM MSP"), std::vector<std::string>{"i7"});
}

TEST_P(ImportTest, HeaderNamesColumnsInAnyCaseAndOrderAndEmptyCellsAreNull) {
  // A CRLF file with a byte-order mark, a quoted field over two lines, a
  // value that would end a spliced statement: all stored as they are, line
  // numbers kept.
  const auto r = import("LIB",
                        "\xEF\xBB\xBFreferencia,Valor,n_prestamo,EMPLEADO,FECHA\r\n"
                        "\"two\r\nlines\",10.25,P-1001,E001,2027-01-01\r\n"
                        "\r\n"
                        "\"x'); DROP TABLE MSP;\",,P-1002,E001,\r\n",
                        with(ExistingRows::kReplace));
  ASSERT_EQ(r.problem_count, 0) << all(r);
  // One source gives one entry, and the blank line between the two records is not counted as a
  // row.
  EXPECT_EQ(r.rows_loaded, std::vector<long>{2});
  EXPECT_EQ(column("SELECT REFERENCIA FROM LIB ORDER BY N_PRESTAMO"),
            (std::vector<std::string>{"two\r\nlines", "x'); DROP TABLE MSP;"}));
  EXPECT_EQ(column("SELECT VALOR FROM LIB ORDER BY N_PRESTAMO"),
            (std::vector<std::string>{"r10.250000", "NULL"}));
  EXPECT_EQ(column("SELECT FECHA FROM LIB ORDER BY N_PRESTAMO"),
            (std::vector<std::string>{"2027-01-01", "NULL"}));
  // A column the header leaves out is stored as NULL, just like an empty cell.
  EXPECT_EQ(column("SELECT VALOR_EXCLUIDO FROM LIB"), (std::vector<std::string>{"NULL", "NULL"}));

  // The row after the two-line field starts on line 5.
  const auto bad = import("LIB", "REFERENCIA,EMPLEADO,N_PRESTAMO,VALOR\n\"a\nb\",E1,P-1,1\nc,E1,P-2,x\n",
                          with(ExistingRows::kAppend));
  EXPECT_THAT(all(bad), HasSubstr("line 4, column VALOR: 'x' is not an amount"));
  // Lines that end in a lone CR, as some exports write them, count as lines.
  const auto cr = import("LIB", "REFERENCIA,EMPLEADO,N_PRESTAMO,VALOR\ra,E1,P-1,1\r\rc,E1,P-2,x\r",
                         with(ExistingRows::kAppend));
  EXPECT_THAT(all(cr), HasSubstr("line 4, column VALOR: 'x' is not an amount"));
}

// A cell keeps its blanks, quoted or not: a padded concept code stays the
// code the run refuses, never becomes another one. Blanks around a
// column's name in the header go.
TEST_P(ImportTest, CellsKeepTheirBlanks) {
  // The header has a blank before VALUE and still matches the column, while the blanks and the tab
  // in the cells are kept.
  const auto r = import("SETTINGS", "NAME, VALUE\nA,  x  \nB,\tz\n", with(ExistingRows::kAppend));
  ASSERT_EQ(r.problem_count, 0) << all(r);
  EXPECT_EQ(column("SELECT VALUE FROM SETTINGS WHERE NAME IN ('A', 'B') ORDER BY NAME"),
            (std::vector<std::string>{"  x  ", "\tz"}));
  // The four leading blanks fill the part of the code that is checked, so the XY after them does
  // not save it.
  const auto blank = import("CMP", "CODIGO,CPT_CAPITAL,CPT_CARGO\nNEW,PRES,    XY\n", with(ExistingRows::kAppend));
  EXPECT_EQ(blank.problem_count, 1) << all(blank);
  EXPECT_THAT(all(blank), HasSubstr("CMP.csv line 2, column CPT_CARGO: '    XY' is blank in its first four"));
}

TEST_P(ImportTest, RefusesHeaderProblemsByName) {
  struct Case {
    const char* header;
    const char* message;
  } cases[] = {
      {"CODIGO,TNM,F_INI,F_FIN,COLOR", "the column 'COLOR' is not a column of table CPR"},
      {"CODIGO,F_INI,F_FIN", "the required column TNM of table CPR is missing"},
      {"CODIGO,TNM,tnm,F_INI,F_FIN", "the column TNM is named twice"},
      {"", "the file is empty"},
  };
  for (const auto& c : cases) {
    // The empty header gets no newline, so that case is a file of zero bytes and not one with a
    // blank first line.
    const auto r = import("CPR", std::string(c.header) + (*c.header ? "\n" : ""),
                          with(ExistingRows::kReplace));
    EXPECT_THAT(all(r), HasSubstr(c.message)) << c.header;
  }
}

TEST_P(ImportTest, RowProblems) {
  struct Case {
    const char* rows;
    const char* message;
  } cases[] = {
      {"Q1,QUI,2027-01-01\n", "line 2: 3 fields, but the header names 4 columns"},
      {"Q1,,2027-01-01,2027-01-15\n", "line 2, column TNM: a value is required"},
      {"Q1,QUI,2027-01-01,2027-01-15\nQ1,QUI,2027-01-01,2027-01-15\n",
       "line 3: the key CODIGO='Q1' repeats line 2"},
      {"Q1,QUI,\"2027-01-01\"x,2027-01-15\n", "line 2: malformed quoting"},
      {"Q1,QUI,2027-01-01,\"2027-01-15\n", "a quoted field is not closed"},
  };
  for (const auto& c : cases) {
    // Replacing keeps the demo's periods from being a problem of their own, and makes the count
    // after the loop meaningful: the refused imports must not have deleted them.
    const auto r = import("CPR", std::string("CODIGO,TNM,F_INI,F_FIN\n") + c.rows,
                          with(ExistingRows::kReplace));
    EXPECT_THAT(all(r), HasSubstr(c.message)) << c.rows;
  }
  // The demo's periods are still there.
  EXPECT_EQ(column("SELECT count(*) FROM CPR"), std::vector<std::string>{"i5"});
}

// The same bytes are read under three encodings in turn. The width case at the end uses a text of
// four characters whose ñ takes two bytes, so its five bytes exceed a field of four.
TEST_P(ImportTest, TextsMustBeUtf8OrConverted) {
  const std::string file = "CODIGO,TNM,NOMBRE\nE1,QUI,Mu\xf1oz\nE2,QUI,\x80uro\n";
  // No loan of an employee left out of the files.
  db_->execute("DELETE FROM EMPLEADOS");
  db_->execute("DELETE FROM MSP");
  const auto refused = import("EMPLEADOS", file);
  // The bytes 0xF1 and 0x80 give one problem each. 0xF1 would open a longer UTF-8 sequence, but
  // the 'o' after it cannot continue one, hence "from its byte 3" after M and u.
  EXPECT_EQ(refused.problem_count, 2);
  EXPECT_THAT(all(refused), HasSubstr("line 2, column NOMBRE: 'Mu\\xF1oz' is not UTF-8 from its byte 3"));

  // Byte 0x80 is a control character in Latin-1, the euro sign in
  // Windows-1252.
  ASSERT_EQ(import("EMPLEADOS", file, with(ExistingRows::kRefuse, Encoding::kLatin1)).problem_count, 0);
  // Latin-1 bytes equal their code points: 0xF1 becomes U+00F1, stored as C3 B1, and 0x80 becomes
  // U+0080, stored as C2 80.
  EXPECT_EQ(column("SELECT NOMBRE FROM EMPLEADOS ORDER BY CODIGO"),
            (std::vector<std::string>{"Mu\xC3\xB1oz", "\xC2\x80uro"}));
  // The table now holds the two rows of the Latin-1 import, so this one has to replace them.
  const auto r = import("EMPLEADOS", file, with(ExistingRows::kReplace, Encoding::kWindows1252));
  ASSERT_EQ(r.problem_count, 0) << all(r);
  EXPECT_EQ(column("SELECT NOMBRE FROM EMPLEADOS ORDER BY CODIGO"),
            (std::vector<std::string>{"Mu\xC3\xB1oz", "\xE2\x82\xACuro"}));

  // A byte Windows-1252 has no character for.
  EXPECT_THAT(all(import("EMPLEADOS", "CODIGO,TNM\nE3,QUI\nE4,\x81\n",
                         with(ExistingRows::kAppend, Encoding::kWindows1252))),
              HasSubstr("EMPLEADOS.csv line 3: the byte 0x81 is no character of WINDOWS-1252"));

  // Texts count bytes against their record field's width.
  EXPECT_THAT(all(import("CMP", "CODIGO,CPT_INTERES\nZ,Mu\xc3\xb1o\n", with(ExistingRows::kAppend))),
              HasSubstr("is longer than the 4 bytes the field holds"));
}

// The steps share one database: SEM, appended early on, is the key that later collides and the row
// that shows the refused replacement was undone.
TEST_P(ImportTest, ExistingRowsAreRefusedReplacedOrKept) {
  const std::string tnm = "CODIGO,DIAS_PERIODO\nSEM,7\n";
  EXPECT_THAT(all(import("TNM", tnm)),
              HasSubstr("table TNM holds 2 rows already; give --replace to replace them or --append"));
  ASSERT_EQ(import("TNM", tnm, with(ExistingRows::kAppend)).problem_count, 0);
  EXPECT_EQ(column("SELECT CODIGO FROM TNM ORDER BY CODIGO"),
            (std::vector<std::string>{"MEN", "QUI", "SEM"}));
  // Appending a key the table holds is a problem like any other.
  EXPECT_THAT(all(import("TNM", "CODIGO\nX\nSEM\n", with(ExistingRows::kAppend))),
              HasSubstr("TNM.csv line 3: the key CODIGO='SEM' is in table TNM already"));
  EXPECT_THAT(all(import("BALANCES", "N_PRESTAMO,CONCEPTO,SALDO\nP-1001,PRES,1\n", with(ExistingRows::kAppend))),
              HasSubstr("line 2: the key N_PRESTAMO='P-1001' CONCEPTO='PRES' is in table BALANCES already"));
  // Replacing the payroll types would leave the periods and employees of
  // the others pointing nowhere: refused, naming them.
  const auto orphans = import("TNM", tnm, with(ExistingRows::kReplace));
  EXPECT_THAT(all(orphans), HasSubstr("the database's CPR row CODIGO='2027-01-1', field TNM: 'QUI' is "
                                      "not in table TNM (after this import)"));
  EXPECT_THAT(all(orphans), HasSubstr("the database's EMPLEADOS row CODIGO='E003', field TNM: 'MEN'"));
  // All three types are back, so the deletion was rolled back with the rest.
  EXPECT_EQ(column("SELECT CODIGO FROM TNM ORDER BY CODIGO"),
            (std::vector<std::string>{"MEN", "QUI", "SEM"}));
  // With the employees and periods gone, nothing named in the refusal above points to QUI or MEN,
  // and the same import goes through.
  db_->execute("DELETE FROM EMPLEADOS");
  db_->execute("DELETE FROM CPR");
  ASSERT_EQ(import("TNM", tnm, with(ExistingRows::kReplace)).problem_count, 0);
  EXPECT_EQ(column("SELECT CODIGO FROM TNM"), std::vector<std::string>{"SEM"});
}

TEST_P(ImportTest, ListsTheFirstHundredProblemsAndCountsTheRest) {
  std::string file = "CODIGO,DIAS_PERIODO\n";
  for (int i = 0; i < 150; ++i) file += "T" + std::to_string(i) + ",x\n";
  const auto r = import("TNM", file, with(ExistingRows::kAppend));
  EXPECT_EQ(r.problem_count, 150);
  EXPECT_EQ(r.problems.size(), 100u);
  EXPECT_THAT(r.problems.back(), HasSubstr("line 101,"));
}

TEST_P(ImportTest, ReportsProgressWhileWriting) {
  std::string file = "NAME,VALUE\n";
  for (int i = 0; i < 25000; ++i) file += "S" + std::to_string(i) + ",v\n";
  std::vector<std::string> calls;
  ImportOptions options = with(ExistingRows::kReplace);
  options.progress = [&](std::string_view table, long written, long total) {
    calls.push_back(std::string(table) + " " + std::to_string(written) + "/" + std::to_string(total));
  };
  ASSERT_EQ(import("SETTINGS", file, options).problem_count, 0);
  // With kProgressRows at 10000, 25000 rows give calls at 10000 and 20000, and a last one for the
  // remaining 5000.
  EXPECT_EQ(calls, (std::vector<std::string>{"SETTINGS 10000/25000", "SETTINGS 20000/25000",
                                             "SETTINGS 25000/25000"}));
}

TEST_P(ImportTest, FolderLoadsTablesBeforeThoseThatReferToThem) {
  const std::string folder = dir_ + "/in";
  fs::create_directory(folder);
  // The loans replaced take their ledger rows and balances with them.
  db_->execute("DELETE FROM LIB");
  db_->execute("DELETE FROM BALANCES");
  // The loan names a set that is found in the other file alone, and an employee that is found in
  // the database alone.
  std::ofstream(folder + "/msp.csv") << "N_PRESTAMO,EMPLEADO,CMP\nN-1,E001,NEWSET\n";
  std::ofstream(folder + "/Cmp.csv") << "CODIGO,CPT_CAPITAL\nNEWSET,NEWC\n";
  const auto sources = folder_sources(folder);
  ASSERT_EQ(sources.size(), 2u);
  // The table's name is the file's name without its extension, with the letter case kept. CMP has
  // to come before the loans that refer to it.
  EXPECT_EQ(sources[0].table, "Cmp");
  const auto r = import_tables(*db_, sources, with(ExistingRows::kReplace));
  ASSERT_EQ(r.problem_count, 0) << all(r);
  EXPECT_EQ(column("SELECT CMP FROM MSP"), std::vector<std::string>{"NEWSET"});

  // A problem in one file leaves every table as it was.
  std::ofstream(folder + "/msp.csv") << "N_PRESTAMO,EMPLEADO,CMP\nN-2,E001,PERS\n";
  // PERS was in the demo's CMP, but the first import replaced that table and Cmp.csv still holds
  // NEWSET alone.
  EXPECT_THAT(all(import_tables(*db_, folder_sources(folder), with(ExistingRows::kReplace))),
              HasSubstr("msp.csv line 2, column CMP: 'PERS' is not in table CMP"));
  // N-1 comes from the first import, so the refused one neither deleted nor added a loan.
  EXPECT_EQ(column("SELECT N_PRESTAMO FROM MSP"), std::vector<std::string>{"N-1"});

  std::ofstream(folder + "/notes.csv") << "A\n";
  try {
    folder_sources(folder);
    // Without this line the test would pass if folder_sources returned normally, since the check
    // on the message sits in the handler.
    ADD_FAILURE() << "a CSV file that names no table was taken";
  } catch (const DataError& e) {
    EXPECT_THAT(e.what(), HasSubstr("notes.csv names no table of the payroll"));
  }
}

}  // namespace
}  // namespace tervok::runner
