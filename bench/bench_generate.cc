// bench_generate: writes a large payroll database on SQLite for the
// benchmarks, the same for the same arguments.
//
//   bench_generate --loans N [--seed S] [--interest N|D] [--order key|random]
//                  [--indexes runner|none] --out FILE
//
// The payroll: N loans over N/2 employees (two loans each, loan numbers and
// employee codes zero-filled so that text order is number order), four
// parameter sets (payment control on for two of their capital concepts, a
// charge on two), a balance for most loans, about three ledger rows a loan
// (some without a reference, some not positive, some on the same date) and
// one fortnightly period, "2027-02-2" (16-28 February 2027, under a 15-day
// payroll type). The setting "MSP:TpCalcInt" is N (the period method) or,
// with --interest D, the elapsed-days method.
//
// The tables come from the runner's own schema (create_tables). The rows go
// in through prepared statements in one transaction, in key order, into a
// temporary file renamed to FILE at the end, so that FILE is either whole or
// absent.
//
// As a database loaded by another SQL client may be: --order random copies
// every table's rows into a second file in an order scrambled from their
// key order (the same for the same seed), the same rows as with key order;
// --indexes none leaves out the runner's indexes on MSP (MSP_RUN_ORDER and
// MSP_EMPLEADO). The tables' primary keys and the ledger's index LIB_LOAN
// stay: without the latter every ledger statement of any program reads the
// whole ledger.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/day_number.h"
#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/store/schema.h"

namespace {

// splitmix64: small, fast and the same on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A whole number in [lo, hi].
  int64_t in(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // True with probability percent/100.
  bool chance(int percent) { return in(0, 99) < percent; }
  // An amount in [lo, hi] with cents.
  double cents(int64_t lo, int64_t hi) { return static_cast<double>(in(lo * 100, hi * 100)) / 100; }

 private:
  uint64_t state_;
};

[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bench_generate: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// One prepared INSERT, bound column by column and stepped once per row.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, sql);
  }
  ~Insert() { sqlite3_finalize(stmt_); }
  Insert& text(const char* t) {
    sqlite3_bind_text(stmt_, ++column_, t, -1, SQLITE_TRANSIENT);
    return *this;
  }
  Insert& real(double r) {
    sqlite3_bind_double(stmt_, ++column_, r);
    return *this;
  }
  Insert& integer(int64_t n) {
    sqlite3_bind_int64(stmt_, ++column_, n);
    return *this;
  }
  Insert& null() {
    sqlite3_bind_null(stmt_, ++column_);
    return *this;
  }
  // A date column: ISO text, or NULL for day number 0.
  Insert& date(int64_t day) {
    if (day <= 0) return null();
    const tervok::CivilDate c = tervok::civil_from_days(day);
    char iso[16];
    std::snprintf(iso, sizeof iso, "%04d-%02u-%02u", static_cast<int>(c.year), c.month, c.day);
    return text(iso);
  }
  void row() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) fail(db_, "insert");
    sqlite3_reset(stmt_);
    column_ = 0;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int column_ = 0;
};

struct ParameterSet {
  const char* code;
  const char* capital;
  const char* interest;
  const char* charge;
  double adjustment;
  double threshold;
  int weight;  // percent of the loans
};

constexpr ParameterSet kSets[] = {
    {"PERS", "PRES", "INTP", "", 0.0, 0.0, 40},
    {"ANTI", "ANTC", "INTA", "CARG", 0.0, 10000.0, 25},   // payment control on
    {"VEHI", "VEHIC", "INTV", "", 50.0, 0.0, 20},         // payment verification on
    {"HIPO", "HIPC", "INTH", "CARH", 0.0, 50000.0, 15},
};

// Adds `loans` loans with their balances and ledger rows; returns the
// number of ledger rows.
long add_loans(sqlite3* db, long loans, uint64_t seed) {
  long ledger_rows = 0;
  Insert msp(db,
             "INSERT INTO MSP VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)");
  Insert balance(db, "INSERT INTO BALANCES VALUES ($1, $2, $3)");
  Insert ledger(db, "INSERT INTO LIB VALUES ($1, $2, $3, $4, $5, $6)");
  Random random(seed);
  using tervok::days_from_civil;
  const int64_t loans_from = days_from_civil(2024, 1, 1);
  const int64_t loans_to = days_from_civil(2026, 12, 31);
  const int64_t ledger_from = days_from_civil(2027, 1, 1);
  for (long i = 0; i < loans; ++i) {
    char loan[24], employee[24], reference[24];
    std::snprintf(loan, sizeof loan, "L%09ld", i + 1);
    std::snprintf(employee, sizeof employee, "E%08ld", i / 2 + 1);
    int pick = static_cast<int>(random.in(0, 99));
    const ParameterSet* set = kSets;
    while (pick >= set->weight) pick -= (set++)->weight;

    const int64_t lent = random.in(loans_from, loans_to);
    const bool monthly = random.chance(40);
    // Fortnightly installments were last taken on 15 February; monthly ones
    // on 31 January (due in this period) or 15 February (not due yet).
    int64_t last_deduction = monthly && random.chance(50) ? days_from_civil(2027, 1, 31)
                                                          : days_from_civil(2027, 2, 15);
    if (random.chance(10)) last_deduction = 0;  // no deduction yet
    const int64_t last_interest =
        random.chance(30) ? 0 : random.in(days_from_civil(2026, 12, 1), days_from_civil(2027, 2, 20));
    const double amount = static_cast<double>(random.in(10, 1000)) * 100;
    const double installment =
        static_cast<double>(static_cast<int64_t>(amount * 100 / random.in(12, 60))) / 100;
    const char* mode = random.chance(60) ? "A" : random.chance(75) ? "V" : "";
    msp.text(loan).text(employee).text(set->code).date(lent).date(last_deduction)
        .date(last_interest).real(amount).real(static_cast<double>(random.in(60, 360)) / 10)
        .real(installment).real(random.chance(70) ? 0.0 : static_cast<double>(random.in(1, 5)))
        .integer(monthly ? 30 : 15).integer(random.chance(50) ? 0 : 30).text(mode)
        .text(random.chance(50) ? "J" : "C").row();

    if (!random.chance(3)) {  // most loans still owe something
      balance.text(loan).text(set->capital).real(random.cents(0, static_cast<int64_t>(amount)))
          .row();
    }
    const int rows = static_cast<int>(random.in(0, 6));
    for (int r = 0; r < rows; ++r) {
      std::snprintf(reference, sizeof reference, "R%08ld", ++ledger_rows);
      ledger.text(employee).text(loan).date(ledger_from + random.in(0, 20))
          .real(random.cents(-200, 800)).real(random.chance(30) ? random.cents(0, 100) : 0.0)
          .text(random.chance(15) ? "" : reference).row();
    }
  }
  return ledger_rows;
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_generate --loans N [--seed S] [--interest N|D] [--order key|random]\n"
               "                      [--indexes runner|none] --out FILE\n");
  std::exit(2);
}

// Creates the runner's tables in a new file at `path`, without the indexes
// on MSP when `runner_indexes` is false. Returns false after a message.
bool create_schema(const std::string& path, bool runner_indexes) {
  std::remove(path.c_str());
  try {
    auto schema = tervok::runner::open_database(path, /*create=*/true);
    tervok::runner::create_tables(*schema);
    if (!runner_indexes) {
      schema->execute("DROP INDEX MSP_RUN_ORDER");
      schema->execute("DROP INDEX MSP_EMPLEADO");
    }
  } catch (const tervok::runner::DatabaseError& e) {
    std::fprintf(stderr, "bench_generate: %s: %s\n", e.what(), e.backend_message().c_str());
    return false;
  }
  return true;
}

// Copies every table of the open database `db` into the database file
// `into` (its tables made already), each table's rows in an order scrambled
// from their key order: by rowid times an odd number modulo 2^32, a
// permutation for every table of fewer than 2^32 rows.
void copy_scrambled(sqlite3* db, const std::string& into, uint64_t seed) {
  char* attach = sqlite3_mprintf("ATTACH DATABASE %Q AS scrambled", into.c_str());
  exec(db, attach);
  sqlite3_free(attach);
  exec(db, "PRAGMA scrambled.journal_mode = OFF");
  exec(db, "PRAGMA scrambled.synchronous = OFF");
  exec(db, "BEGIN");
  const std::string offset = std::to_string(seed % 1000003);
  for (const char* table :
       {"TNM", "CPR", "CMP", "SETTINGS", "CONCEPT_SETTINGS", "MSP", "BALANCES", "LIB"}) {
    const std::string sql = std::string("INSERT INTO scrambled.") + table + " SELECT * FROM main." +
                            table + " ORDER BY ((rowid + " + offset + ") * 2654435761) % 4294967296";
    exec(db, sql.c_str());
  }
  exec(db, "COMMIT");
  exec(db, "DETACH DATABASE scrambled");
}

}  // namespace

int main(int argc, char** argv) {
  long loans = -1;
  uint64_t seed = 1;
  std::string interest = "N";
  std::string order = "key";
  std::string indexes = "runner";
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    if (arg == "--loans") loans = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--seed") seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--interest") interest = argv[++i];
    else if (arg == "--out") out = argv[++i];
    else if (arg == "--order") order = argv[++i];
    else if (arg == "--indexes") indexes = argv[++i];
    else usage();
  }
  if (loans < 0 || out.empty() || (interest != "N" && interest != "D") ||
      (order != "key" && order != "random") || (indexes != "runner" && indexes != "none")) {
    usage();
  }

  const bool scrambled = order == "random";
  const std::string temporary = out + ".partial";
  const std::string in_key_order = scrambled ? out + ".key-order" : temporary;
  if (!create_schema(in_key_order, indexes == "runner" || scrambled)) return 1;
  if (scrambled && !create_schema(temporary, indexes == "runner")) return 1;

  sqlite3* db = nullptr;
  if (sqlite3_open(in_key_order.c_str(), &db) != SQLITE_OK) fail(db, "open");
  // Nothing here needs to survive a crash: the file is renamed into place
  // only once it is complete.
  exec(db, "PRAGMA journal_mode = OFF");
  exec(db, "PRAGMA synchronous = OFF");
  exec(db, "PRAGMA cache_size = -262144");
  exec(db, "BEGIN");

  exec(db, "INSERT INTO TNM VALUES ('QUI', 2, 3, 15)");
  exec(db, "INSERT INTO CPR VALUES ('2027-02-2', 'QUI', '2027-02-16', '2027-02-28')");
  {
    Insert cmp(db, "INSERT INTO CMP VALUES ($1, $2, $3, $4, $5, $6)");
    for (const ParameterSet& s : kSets) {
      cmp.text(s.code).text(s.capital).text(s.interest).text(s.charge).real(s.adjustment)
          .real(s.threshold).row();
    }
  }
  {
    Insert settings(db, "INSERT INTO SETTINGS VALUES ($1, $2)");
    settings.text("MSP:TpCalcInt").text(interest.c_str()).row();
    settings.text("MSPDEBUGINT").text("0").row();
    Insert concept_settings(db, "INSERT INTO CONCEPT_SETTINGS VALUES ($1, $2, $3)");
    concept_settings.text("ANTC").text("Msp:CtlPag").text("S").row();
    concept_settings.text("VEHIC").text("Msp:VerificaPag").text("s").row();
    concept_settings.text("HIPC").text("Msp:CtlPag").text("No").row();
  }

  const long ledger_rows = add_loans(db, loans, seed);
  exec(db, "COMMIT");
  if (scrambled) copy_scrambled(db, temporary, seed);
  if (sqlite3_close(db) != SQLITE_OK) fail(db, "close");
  if (scrambled) std::remove(in_key_order.c_str());
  if (std::rename(temporary.c_str(), out.c_str()) != 0) {
    std::perror("bench_generate: rename");
    return 1;
  }
  std::fprintf(stderr, "bench_generate: %s: %ld loans, %ld employees, %ld ledger rows\n",
               out.c_str(), loans, (loans + 1) / 2, ledger_rows);
  return 0;
}
