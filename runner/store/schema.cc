#include "runner/store/schema.h"

#include "runner/store/period_history.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runner/store/change_log.h"
#include "runner/store/close_log.h"

namespace tervok::runner {

namespace {

// Stands in kTables right after a table that every close and reopen
// rewrites row by row (MSP's dates, BALANCES' balances): that statement
// takes the database's options for such a table
// (Database::rewritten_table_options()).
const char kRewrittenByClose[] = "";

const char* const kTables[] = {
    "CREATE TABLE IF NOT EXISTS TNM (CODIGO TEXT PRIMARY KEY, DIVISOR_CARGO DOUBLE PRECISION, "
    "FACTOR_CARGO DOUBLE PRECISION, DIAS_PERIODO DOUBLE PRECISION)",
    "CREATE TABLE IF NOT EXISTS CPR (CODIGO TEXT PRIMARY KEY, TNM TEXT, F_INI DATE, F_FIN DATE)",
    "CREATE TABLE IF NOT EXISTS CMP (CODIGO TEXT PRIMARY KEY, CPT_CAPITAL TEXT, CPT_INTERES TEXT, "
    "CPT_CARGO TEXT, AJUSTE_SALDO DOUBLE PRECISION, TOPE_PRESTAMO DOUBLE PRECISION)",
    "CREATE TABLE IF NOT EXISTS MSP (N_PRESTAMO TEXT PRIMARY KEY, EMPLEADO TEXT, CMP TEXT, "
    "F_PRESTAMO DATE, F_ULT_DSCTO DATE, F_ULT_INT DATE, VALOR_PRESTAMO DOUBLE PRECISION, "
    "TASA_INTERES DOUBLE PRECISION, CUOTA DOUBLE PRECISION, TASA_CARGO DOUBLE PRECISION, "
    "AMORTIZACION INTEGER, PER_I INTEGER, TP_INTERES TEXT, TP_CALENDARIO TEXT)",
    kRewrittenByClose,
    "CREATE INDEX IF NOT EXISTS MSP_EMPLEADO ON MSP (EMPLEADO, N_PRESTAMO)",
    "CREATE TABLE IF NOT EXISTS LIB (EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, "
    "VALOR DOUBLE PRECISION, VALOR_EXCLUIDO DOUBLE PRECISION, REFERENCIA TEXT)",
    "CREATE INDEX IF NOT EXISTS LIB_LOAN ON LIB (EMPLEADO, N_PRESTAMO)",
    "CREATE TABLE IF NOT EXISTS BALANCES (N_PRESTAMO TEXT, CONCEPTO TEXT, "
    "SALDO DOUBLE PRECISION, PRIMARY KEY (N_PRESTAMO, CONCEPTO))",
    kRewrittenByClose,
    "CREATE TABLE IF NOT EXISTS SETTINGS (NAME TEXT PRIMARY KEY, VALUE TEXT)",
    "CREATE TABLE IF NOT EXISTS EMPLEADOS (CODIGO TEXT PRIMARY KEY, TNM TEXT, NOMBRE TEXT, "
    "ACTIVO INTEGER)",
    "CREATE TABLE IF NOT EXISTS CONCEPT_SETTINGS (CONCEPTO TEXT, NAME TEXT, VALUE TEXT, "
    "PRIMARY KEY (CONCEPTO, NAME))",
    "CREATE TABLE IF NOT EXISTS CONCEPT_ACCOUNTS (CONCEPTO TEXT PRIMARY KEY, CUENTA_DEBE TEXT, "
    "CUENTA_HABER TEXT, DESCRIPCION TEXT)",
};

// The loan book's closed periods (runner/book/period_close.h); the log of
// what each close changed is store/close_log.h's.
const char* const kClosedPeriodsTable =
    "CREATE TABLE IF NOT EXISTS CLOSED_PERIODS (TNM TEXT NOT NULL, PERIODO TEXT NOT NULL, "
    "CIERRE INTEGER NOT NULL, CUANDO TEXT NOT NULL, PRIMARY KEY (TNM, PERIODO))";

// The saved rows; the explanation in a column of `bytes_type`
// (Database::bytes_column_type()), which keeps its stored form's bytes.
std::string saved_rows_statement(std::string_view bytes_type) {
  return "CREATE TABLE IF NOT EXISTS TAB_N (PERIODO TEXT NOT NULL, EMPLEADO TEXT NOT NULL, "
         "N_PRESTAMO TEXT NOT NULL, SECUENCIA INTEGER NOT NULL, CONCEPTO TEXT NOT NULL, "
         "IMPORTE DOUBLE PRECISION NOT NULL, EXPLICACION " +
         std::string(bytes_type) +
         ", HASH_EMPLEADO BIGINT, PRIMARY KEY (PERIODO, N_PRESTAMO, SECUENCIA))";
}

// The explanations of a saved period's due loans that saved no row (their
// amounts rounded to zero, or nothing was left to deduct): the close still
// moves their dates from them.
std::string saved_explanations_statement(std::string_view bytes_type) {
  return "CREATE TABLE IF NOT EXISTS SAVED_EXPLANATIONS (PERIODO TEXT NOT NULL, "
         "EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, EXPLICACION " +
         std::string(bytes_type) +
         " NOT NULL, HASH_EMPLEADO BIGINT NOT NULL, PRIMARY KEY (PERIODO, N_PRESTAMO))";
}

using Row = std::vector<Param>;
const Param kNull = Param::null();

void insert(Database& db, const char* sql, const std::vector<Row>& rows) {
  for (const auto& row : rows) db.execute(sql, row);
}

}  // namespace

std::vector<std::string> table_statements(std::string_view run_order_index_terms,
                                          std::string_view bytes_type,
                                          std::string_view rewritten_table_options) {
  std::vector<std::string> statements;
  for (const char* sql : kTables) {
    if (sql == kRewrittenByClose) {
      statements.back() += rewritten_table_options;
    } else {
      statements.emplace_back(sql);
    }
  }
  // A run reads the loans in byte order of their employee code (a NULL
  // one as empty), then of their loan number (loans_query): an index in
  // that very order lets it stream them instead of sorting them all first.
  statements.push_back("CREATE INDEX IF NOT EXISTS MSP_RUN_ORDER ON MSP (" +
                       std::string(run_order_index_terms) + ")");
  statements.push_back(saved_rows_statement(bytes_type));
  return statements;
}

void create_tables(Database& db) {
  db.execute("BEGIN");
  try {
    const std::string saved_rows = saved_rows_statement(db.bytes_column_type());
    for (const auto& sql : table_statements(db.run_order_index_terms(), db.bytes_column_type(),
                                            db.rewritten_table_options())) {
      // TAB_N may be there from an older runner, lacking newer columns.
      if (sql == saved_rows) continue;
      db.execute(sql);
    }
    create_saved_rows_table(db);
    create_book_tables(db);
    db.execute("COMMIT");
  } catch (...) {
    db.execute("ROLLBACK");
    throw;
  }
}

bool has_run_order_index(Database& db) {
  return db.index_exists("MSP_RUN_ORDER");
}

void create_saved_rows_table(Database& db) {
  // Runs of several machines may start on a new database at once: one of
  // them creates the table (or a column), the others find it made.
  if (!db.table_exists("TAB_N")) {
    try {
      db.execute(saved_rows_statement(db.bytes_column_type()));
    } catch (const DatabaseError&) {
      if (!db.table_exists("TAB_N")) throw;
    }
  }
  if (!db.table_exists("SAVED_EXPLANATIONS")) {
    try {
      db.execute(saved_explanations_statement(db.bytes_column_type()));
    } catch (const DatabaseError&) {
      if (!db.table_exists("SAVED_EXPLANATIONS")) throw;
    }
  }
  // A TAB_N made before the rows kept their explanation, or their
  // employee's shard hash, gets the column.
  struct Added {
    const char* column;
    std::string_view type;
  };
  for (const Added& added :
       {Added{"EXPLICACION", db.bytes_column_type()}, Added{"HASH_EMPLEADO", "BIGINT"}}) {
    const auto has_column = [&] {
      const auto columns = db.table_columns("TAB_N");
      return std::find(columns.begin(), columns.end(), added.column) != columns.end();
    };
    if (has_column()) continue;
    try {
      db.execute(std::string("ALTER TABLE TAB_N ADD COLUMN ") + added.column + " " +
                 std::string(added.type));
    } catch (const DatabaseError&) {
      // Another run may have added it a moment ago.
      if (!has_column()) throw;
    }
  }
}

void create_book_tables(Database& db, bool upgrade_log) {
  db.execute(kClosedPeriodsTable);
  if (upgrade_log) upgrade_close_log(db);
  create_close_log_tables(db);
  db.execute(kPeriodHistoryTable);
  create_change_log(db);
}

void add_demo_payroll(Database& db) {
  db.execute("BEGIN");
  try {
    // A fortnightly payroll (15-day periods) and a monthly one.
    insert(db, "INSERT INTO TNM VALUES ($1, $2, $3, $4)",
           {{"QUI", 2.0, 3.0, 15.0}, {"MEN", 1.0, 1.0, 30.0}});
    insert(db, "INSERT INTO CPR VALUES ($1, $2, $3, $4)",
           {{"2027-01-1", "QUI", "2027-01-01", "2027-01-15"},
            {"2027-01-2", "QUI", "2027-01-16", "2027-01-31"},
            {"2027-02-1", "QUI", "2027-02-01", "2027-02-15"},
            {"2027-02-2", "QUI", "2027-02-16", "2027-02-28"},
            {"2027-02", "MEN", "2027-02-01", "2027-02-28"}});
    // Parameter sets: plain loans; payroll-advance loans with payment
    // control and a charge on large amounts; vehicle loans whose capital
    // concept is longer than the four characters a posting keeps.
    insert(db, "INSERT INTO CMP VALUES ($1, $2, $3, $4, $5, $6)",
           {{"PERS", "PRES", "INTP", "", 0.0, 0.0},
            {"ANTI", "ANTC", "INTA", "CARG", 0.0, 10000.0},
            {"VEHI", "VEHIC", "INTV", "", 50.0, 0.0}});
    // Employees on both payroll types: each period deducts only its own
    // payroll's loans.
    insert(db, "INSERT INTO EMPLEADOS VALUES ($1, $2, $3, $4)",
           {{"E'006", "QUI", "Ana O'Neil", "1"},
            {"E001", "QUI", "Luis Pardo", "1"},
            {"E002", "QUI", "Marta Gil", "1"},
            {"E003", "MEN", "Pedro Sanz", "1"},
            {"E004", "QUI", "Rosa Vidal", "1"},
            {"E005", "MEN", "Juan Rey", "1"}});
    insert(db, "INSERT INTO SETTINGS VALUES ($1, $2)",
           {{"MSP:TpCalcInt", "N"}, {"MSPDEBUGINT", "0"}});
    insert(db, "INSERT INTO CONCEPT_SETTINGS VALUES ($1, $2, $3)",
           {{"ANTC", "Msp:CtlPag", "S"}, {"VEHIC", "Msp:VerificaPag", "s"}});
    // The journal's accounts: each deduction is owed to the employee
    // (salaries payable, debited) and pays off a loan or earns income
    // (credited).
    insert(db, "INSERT INTO CONCEPT_ACCOUNTS VALUES ($1, $2, $3, $4)",
           {{"ANTC", "2505", "1332", "Payroll advances, capital"},
            {"CARG", "2505", "4250", "Payroll advances, charge"},
            {"INTA", "2505", "4210", "Payroll advances, interest"},
            {"INTP", "2505", "4210", "Personal loans, interest"},
            {"INTV", "2505", "4210", "Vehicle loans, interest"},
            {"PRES", "2505", "1330", "Personal loans, capital"},
            {"VEHI", "2505", "1335", "Vehicle loans, capital"}});
    // N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, F_ULT_DSCTO, F_ULT_INT,
    // VALOR_PRESTAMO, TASA_INTERES, CUOTA, TASA_CARGO, AMORTIZACION, PER_I,
    // TP_INTERES, TP_CALENDARIO
    insert(db,
           "INSERT INTO MSP VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
           {
               // Fortnightly installment, period interest on the balance.
               {"P-1001", "E001", "PERS", "2026-06-01", "2026-12-31", kNull, 6000.0, 24.0, 500.0,
                0.0, "15", "0", "A", "C"},
               // Interest mode "V" and a balance below the installment.
               {"P-1002", "E001", "PERS", "2026-03-01", "2026-12-31", kNull, 3000.0, 18.0, 400.0,
                0.0, "15", "0", "V", "C"},
               // Monthly installment collected through the fortnightly
               // payroll, calendar days: due in the second half of the month.
               {"P-2001", "E002", "ANTI", "2026-09-15", "2027-01-31", "2027-01-31", 20000.0, 12.0,
                1200.0, 4.0, "30", "30", "A", "J"},
               // Monthly, commercial reckoning, no deduction yet.
               {"P-3001", "E003", "ANTI", "2026-12-20", kNull, kNull, 8000.0, 12.0, 800.0, 4.0, "30",
                "0", "A", "C"},
               // Pending ledger rows cap the capital.
               {"P-4001", "E004", "PERS", "2026-01-10", "2027-01-15", kNull, 5000.0, 24.0, 800.0,
                0.0, "15", "0", "A", "C"},
               // Vehicle loan: payment verification turns control on.
               {"P-5001", "E005", "VEHI", "2026-05-05", "2027-01-31", "2027-01-31", 15000.0, 9.0,
                700.0, 0.0, "30", "30", "A", "J"},
               // No interest mode: the whole installment is capital.
               {"P-6001", "E'006", "PERS", "2026-08-01", "2027-01-15", kNull, 1000.0, 0.0, 250.0,
                0.0, "15", "0", "", "C"},
           });
    insert(db, "INSERT INTO BALANCES VALUES ($1, $2, $3)",
           {{"P-1001", "PRES", 900.0},
            {"P-1002", "PRES", 300.0},
            {"P-2001", "ANTC", 9600.0},
            {"P-3001", "ANTC", 8000.0},
            {"P-4001", "PRES", 1000.0},
            {"P-5001", "VEHIC", 12000.0},
            {"P-6001", "PRES", 600.0}});
    insert(db, "INSERT INTO LIB VALUES ($1, $2, $3, $4, $5, $6)",
           {{"E004", "P-4001", "2027-01-20", 150.0, 0.0, "ADV-17"},
            {"E004", "P-4001", "2027-01-25", 130.0, 30.0, "ADV-18"},
            {"E004", "P-4001", "2027-01-26", 90.0, 0.0, ""},
            {"E004", "P-4001", "2027-01-27", -40.0, 0.0, "REV-18"},
            {"E'006", "P-6001", "2027-01-10", 10.0, 0.0, "NOTE"}});
    db.execute("COMMIT");
  } catch (...) {
    db.execute("ROLLBACK");
    throw;
  }
}

}  // namespace tervok::runner
