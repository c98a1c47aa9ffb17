// Tests of `tervok explain`: the figures each deciding branch shows, the
// text, the JSON read back, the stored explanation of `run --save`, and the
// agreement of the explained rows with the plug-in's over the demo payroll.
#include "runner/explain/explain.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <tuple>
#include <variant>

#include "common/rounding.h"
#include "common/text.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "runner/db/open.h"
#include "runner/explain/packed_cbor.h"
#include "runner/store/payroll_data.h"
#include "runner/status/exit_status.h"
#include "runner/store/schema.h"

// Checks the explanation of a loan run from four sides: the figures of one loan in a small
// database, the encodings an explanation is stored in, the rows of the linked core against those
// of the loaded plug-in, and the command line as a separate process. The single-loan tests edit
// rows with SQL, run the loan again, and compare the JSON and the rendered text with figures
// worked out by hand. The command-line tests save a period first and change the data afterwards,
// so their steps depend on each other's order. Databases and output files live in a scratch
// directory that goes away with the test.
extern char** environ;

namespace tervok::runner {
namespace {

// A scratch directory, removed afterwards.
class ScratchDir {
 public:
  // mkdtemp() replaces the X characters inside `pattern` itself, so path_ can be taken only after
  // the call. An unset or empty TMPDIR falls back to /tmp. On failure it throws, so no test goes
  // on with an empty path.
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/explain_test.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // A failed removal is only reported on standard error, since a destructor must not throw and
  // leftover files do not make a test wrong.
  ~ScratchDir() {
    const std::string command = "rm -rf -- '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The facts that `read` holds; a test failure (and no facts) when it holds
// why they cannot be read.
Explanation facts_of(const ExplanationRead& read) {
  if (const auto* bad = std::get_if<Unreadable>(&read)) {
    ADD_FAILURE() << "cannot be read: " << bad->why;
    return {};
  }
  return std::get<SavedExplanation>(read).facts;
}

bool unreadable(const ExplanationRead& read) { return std::holds_alternative<Unreadable>(read); }

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison in the caller rather than as an error here.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the runner executable with `args`; its standard output goes to
// `out_path`. Returns the exit status.
int run_tervok(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> all = {TERVOK_RUNNER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers in `argv` point into the strings of `all`, so `all` must be complete before this
  // loop and unchanged until the process is started. execve-style argument lists end with a null
  // pointer, hence the extra element.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so the runner cannot wait for a terminal. Each run truncates both
  // output files, which means a caller must read the output of one run before starting the next
  // with the same `out_path`.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Error output goes beside the output file under the added suffix ".err"; the tests print it
  // when a run fails and search it for the message expected.
  posix_spawn_file_actions_addopen(&actions, 2, (out_path + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself instead of setting errno. The -1 given here, and
  // below for a process ended by a signal, lies outside the exit statuses 0 to 255, so it cannot
  // pass for a real one.
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The JSON form of an explanation, as `explain --format json` writes it.
using Json = nlohmann::ordered_json;
Json json_of(const Explanation& e) { return Json::parse(explanation_json(e)); }

// The value at `path` of keys under `e`, or null.
const Json* at(const Json& e, std::initializer_list<const char*> path) {
  // Walks down one key at a time and stops with null at the first value that is no object or lacks
  // the key. The pointer returned points into `e`, which must outlive it; an empty path gives `e`
  // itself.
  const Json* v = &e;
  for (const char* key : path) {
    if (!v->is_object()) return nullptr;
    const auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}
// A missing or non-numeric member records a failure but lets the test go on, returning a figure
// that no test expects. The message names only the first key of the path, which must therefore not
// be empty.
double num(const Json& e, std::initializer_list<const char*> path) {
  const Json* v = at(e, path);
  EXPECT_TRUE(v && v->is_number()) << "no number at " << *path.begin();
  return v && v->is_number() ? v->get<double>() : -1e300;
}
std::string str(const Json& e, std::initializer_list<const char*> path) {
  const Json* v = at(e, path);
  EXPECT_TRUE(v && v->is_string()) << "no text at " << *path.begin();
  return v && v->is_string() ? v->get<std::string>() : "<none>";
}
// Absent, not a boolean and false all give false, and unlike num() and str() no failure is
// recorded. An EXPECT_FALSE on it therefore holds for an absent member as well.
bool yes(const Json& e, std::initializer_list<const char*> path) {
  const Json* v = at(e, path);
  return v && v->is_boolean() && v->get<bool>();
}
// The explanation's posted rows as "CONCEPTO=IMPORTE" texts.
std::vector<std::string> posted(const Json& e) {
  // Keeps the order of posting, so comparing these texts checks concepts, amounts and sequence at
  // once. An explanation without "posted" gives an empty list.
  std::vector<std::string> rows;
  if (const Json* p = at(e, {"posted"})) {
    for (const auto& row : *p) {
      rows.push_back(str(row, {"CONCEPTO"}) + "=" + decimal_text(num(row, {"IMPORTE"})));
    }
  }
  return rows;
}
// Must format rows exactly as posted() does, through the same decimal_text(), because the two
// lists are compared text by text.
std::vector<std::string> rows_of(const LoanResult& r) {
  std::vector<std::string> rows;
  for (const auto& row : r.rows) rows.push_back(row.concepto + "=" + decimal_text(row.importe));
  return rows;
}

// One loan in a payroll of its own: by default the typical run of a
// fortnightly payroll (installment 500, rate 24, balance 900, period method,
// mode "A", no charge). Tests change the rows with SQL before explain().
class OneLoanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is a file, not kept in memory, because explain() opens a second connection to
    // it for the Worker.
    db_ = open_database(dir_.file("pay.db"), /*create=*/true);
    create_tables(*db_);
    // The charge test relies on the order of these figures: divisor 2, factor 3, and a payroll
    // period of 15 days.
    sql("INSERT INTO TNM VALUES ('T', 2, 3, 15)");
    sql("INSERT INTO CPR VALUES ('P', 'T', '2027-01-01', '2027-01-15')");
    sql("INSERT INTO CMP VALUES ('C', 'CAP', 'INT', '', 0, 0)");
    // With 'N' the run takes the period method; the elapsed-days tests change this value to 'D'.
    sql("INSERT INTO SETTINGS VALUES ('MSP:TpCalcInt', 'N')");
    sql("INSERT INTO MSP VALUES ('L1', 'E1', 'C', '2026-06-01', '2026-12-31', NULL, 6000, 24, "
        "500, 0, 15, 0, 'A', 'C')");
    sql("INSERT INTO BALANCES VALUES ('L1', 'CAP', 900)");
  }
  void sql(const std::string& statement) { db_->execute(statement); }

  // Explains loan L1 of period P; `result` receives the run's rows. Returns
  // the explanation's JSON form; facts_ keeps the facts.
  Json explain(LoanResult* result = nullptr) {
    payroll_ = load_payroll(*db_, "P");
    context_.payroll = &payroll_;
    auto rows = db_->query(loans_query(*db_, true), {std::string("L1")});
    EXPECT_TRUE(rows->next());
    const Loan loan = loan_from_row(*rows, payroll_);
    rows.reset();
    Worker worker(open_database(dir_.file("pay.db")), context_);
    LoanResult r = run_explained(worker, loan, &facts_);
    const Json e = json_of(facts_);
    // The rows the run posted are the rows the explanation shows, and the
    // stored form kept for saving reads back as the same explanation.
    EXPECT_EQ(posted(e), rows_of(r));
    EXPECT_EQ(explanation_json(facts_of(unpack_explanation(r.explanation))), explanation_json(facts_));
    if (result) *result = r;
    return e;
  }
  // The text of the last explanation.
  std::string text() const { return explanation_text(facts_); }

  ScratchDir dir_;
  std::unique_ptr<Database> db_;
  Payroll payroll_;
  RunContext context_;
  Explanation facts_;
};

// The base case that the other tests vary. Interest is posted before capital, and the installment
// is shared between them: 500 = 9 interest + 491 capital.
TEST_F(OneLoanTest, TypicalRunShowsFactorInterestAndCapital) {
  const Json e = explain();
  EXPECT_FALSE(yes(e, {"control", "on"}));
  EXPECT_EQ(str(e, {"due", "decision"}), "same_period");
  EXPECT_EQ(str(e, {"interest", "method"}), "period");
  EXPECT_EQ(num(e, {"interest", "Dias_Int"}), 15);
  EXPECT_EQ(num(e, {"interest", "Saldo"}), 900);
  EXPECT_EQ(num(e, {"interest", "Base_Anual"}), 360);
  // EXPECT_EQ compares reals exactly, not within a tolerance. The rate is divided by 100 and by
  // 360 before it is multiplied by 15; another order of the same operations could differ in the
  // last bit and fail here.
  EXPECT_EQ(num(e, {"interest", "Factor_Int"}), 0.01);
  EXPECT_EQ(num(e, {"interest", "Interes"}), 9);
  EXPECT_EQ(num(e, {"capital", "installment"}), 500);
  EXPECT_EQ(num(e, {"capital", "Cuota_in"}), 491);
  // No ledger rows were inserted for the loan, so nothing is pending and the capital is not
  // reduced.
  EXPECT_EQ(num(e, {"capital", "Pendiente"}), 0);
  EXPECT_EQ(num(e, {"capital", "posted"}), 491);
  EXPECT_EQ(str(e, {"charge", "decision"}), "no_concept");
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=9", "CAP=491"}));
  EXPECT_TRUE(yes(e, {"complete"}));

  const std::string text = this->text();
  for (const char* line : {
           "Payment control is off",
           "equal the installment period 15 days (MSP:Amortizacion): due",
           "Balance 900 - adjustment (CMP:Ajuste_Saldo) 0, rounded to whole units: 900.",
           "Factor (Factor_Int): (24 / 100) / 360 x 15 = 0.01.",
           "Interest: round(900 x 0.01) = 9.",
           "Posted 9 under \"INT\".",
           "The installment 500 less the interest 9 = 491.",
           "Posted 491 under \"CAP\".",
           "The charge concept (CMP:Cpt_Cargo) is blank: no charge.",
           "Rows posted\n  INT 9 (interest)\n  CAP 491 (capital)\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
  }
}

TEST_F(OneLoanTest, DueCheckShowsTheDatesAndTheDecidingTest) {
  // Payment control on, a 30-day installment through the 15-day payroll,
  // calendar days.
  sql("INSERT INTO CONCEPT_SETTINGS VALUES ('CAP', 'Msp:CtlPag', 'S')");
  // An installment period of 30 days no longer equals the 15-day payroll period, so the shortcut
  // of the typical run does not decide and the dates are compared.
  sql("UPDATE MSP SET AMORTIZACION = 30, TP_CALENDARIO = 'J', F_ULT_DSCTO = '2027-01-31'");
  // The date test compares FCTCTL, the period's end plus DiasExc, with FPAGAR, the last deduction
  // plus 30 days. From 31 January FPAGAR is 2 March. Ending on 15 February falls short of it.
  // Ending on 28 February with 2 extra days reaches 2 March, and NVAAMO counts 30 days since 31
  // January, enough for the installment. From the loan date of 10 February NVAAMO is only 20, too
  // few.
  struct Case {
    const char* f_ini;
    const char* f_fin;
    const char* f_ult_dscto;  // NULL: none yet
    const char* decision;
    const char* f_ult_dscto_used;
    const char* fctctl;
    const char* fpagar;
    double dias_exc;
    double nvaamo;  // -1: not reached
  } cases[] = {
      {"2027-02-01", "2027-02-15", "'2027-01-31'", "not_due_by_date", "2027-01-31", "2027-02-15",
       "2027-03-02", 0, -1},
      {"2027-02-16", "2027-02-28", "'2027-01-31'", "due_by_days", "2027-01-31", "2027-03-02",
       "2027-03-02", 2, 30},
      // No deduction yet: the due date counts from day 0 and passes; the
      // loan date decides by the days.
      {"2027-02-16", "2027-02-28", "NULL", "not_due_by_days", "2027-02-10", "2027-03-02",
       "0001-01-30", 2, 20},
  };
  for (const Case& c : cases) {
    sql(std::string("UPDATE CPR SET F_INI = '") + c.f_ini + "', F_FIN = '" + c.f_fin + "'");
    // The loan date, 10 February, is later than the last deduction, 31 January, so the first two
    // cases would show a different F_Ult_Dscto if the run picked the loan date while a deduction
    // exists.
    sql(std::string("UPDATE MSP SET F_PRESTAMO = '2027-02-10', F_ULT_DSCTO = ") + c.f_ult_dscto);
    const Json e = explain();
    SCOPED_TRACE(c.decision);
    EXPECT_TRUE(yes(e, {"control", "on"}));
    EXPECT_EQ(str(e, {"due", "decision"}), c.decision);
    EXPECT_EQ(str(e, {"due", "F_Ult_Dscto"}), c.f_ult_dscto_used);
    EXPECT_EQ(str(e, {"due", "F_Ult_Dscto_from"}),
              std::string(c.f_ult_dscto) == "NULL" ? "MSP:F_Prestamo" : "MSP:F_Ult_Dscto");
    EXPECT_EQ(str(e, {"due", "FCTCTL"}), c.fctctl);
    EXPECT_EQ(str(e, {"due", "FPAGAR"}), c.fpagar);
    EXPECT_EQ(num(e, {"due", "DiasExc"}), c.dias_exc);
    // When the date test already decides, the days are not counted, and the explanation must leave
    // NVAAMO out rather than show a zero.
    if (c.nvaamo >= 0) {
      EXPECT_EQ(num(e, {"due", "NVAAMO"}), c.nvaamo);
    } else {
      EXPECT_EQ(at(e, {"due", "NVAAMO"}), nullptr);
    }
    const bool due = std::string(c.decision) == "due_by_days";
    EXPECT_EQ(yes(e, {"due", "due"}), due);
    // A loan that is not due stops after the due check, so its explanation has no interest section
    // at all.
    EXPECT_EQ(at(e, {"interest"}) != nullptr, due);
    if (!due) {
      EXPECT_TRUE(posted(e).empty());
      EXPECT_NE(text().find("not due.\n\nNot due in this period: the run posts nothing."),
                std::string::npos)
          << text();
    }
  }
}

// No Msp:CtlPag row is set here, yet CtlPag reads "S", because the verification setting switches
// control on. VerificaPag is shown as stored, in lower case, which shows that the letter's case
// does not matter to the test.
TEST_F(OneLoanTest, VerificationTurnsControlOn) {
  sql("INSERT INTO CONCEPT_SETTINGS VALUES ('CAP', 'Msp:VerificaPag', 's')");
  sql("UPDATE MSP SET AMORTIZACION = 30");
  const Json e = explain();
  EXPECT_TRUE(yes(e, {"control", "verification_turns_on"}));
  EXPECT_TRUE(yes(e, {"control", "on"}));
  EXPECT_EQ(str(e, {"control", "VerificaPag"}), "s");
  EXPECT_EQ(str(e, {"control", "CtlPag"}), "S");
}

// Mode "V" leaves out the interest on the capital part: round((500 - 9) x 0.01) = round(4.91) = 5,
// and 9 - 5 = 4. The capital then takes what the smaller interest frees, 500 - 4 = 496.
TEST_F(OneLoanTest, PeriodMethodModeVAndTheLoweredInstallment) {
  sql("UPDATE MSP SET TP_INTERES = 'V'");
  Json e = explain();
  EXPECT_EQ(num(e, {"interest", "Interes"}), 9);
  EXPECT_EQ(num(e, {"interest", "mode_V", "before"}), 9);
  EXPECT_EQ(num(e, {"interest", "mode_V", "Cuota"}), 500);
  EXPECT_EQ(num(e, {"interest", "mode_V", "after"}), 4);
  EXPECT_EQ(num(e, {"capital", "Cuota_in"}), 496);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=4", "CAP=496"}));
  EXPECT_NE(text().find("Mode \"V\": the interest on the capital part is left out: "
                                     "9 - round((500 - 9) x 0.01) = 4."),
            std::string::npos);

  // A balance of 100: the installment comes down to balance + interest.
  sql("UPDATE MSP SET TP_INTERES = 'A'");
  sql("UPDATE BALANCES SET SALDO = 100");
  e = explain();
  // With a balance of 100 the interest is 100 x 0.01 = 1. Balance and interest make 101, less than
  // the installment of 500, so the interest step lowers the installment to 101 and the capital
  // step receives 101 - 1 = 100, the whole balance.
  EXPECT_EQ(num(e, {"interest", "Cuota_lowered", "from"}), 500);
  EXPECT_EQ(num(e, {"interest", "Cuota_lowered", "to"}), 101);
  EXPECT_EQ(num(e, {"capital", "Cuota_in"}), 100);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=1", "CAP=100"}));
}

// Interest counts from 15 January. Calendar days up to 28 February are 16 + 28 = 44 on a year of
// 365; commercial days are 30 + 13 = 43 on a year of 360. The amounts, about 26.04 and 25.8, both
// round to 26, so only the days, the basis and the factor tell the two calendars apart.
TEST_F(OneLoanTest, ElapsedDaysMethodCountsCalendarOrCommercialDays) {
  sql("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  sql("UPDATE TNM SET DIAS_PERIODO = 30");
  sql("UPDATE CPR SET F_INI = '2027-02-01', F_FIN = '2027-02-28'");
  sql("UPDATE MSP SET F_ULT_INT = '2027-01-15', PER_I = 30, AMORTIZACION = 30");
  for (const auto& [calendar, days, basis] :
       {std::tuple{"J", 44.0, 365.0}, std::tuple{"C", 43.0, 360.0}}) {
    sql(std::string("UPDATE MSP SET TP_CALENDARIO = '") + calendar + "'");
    const Json e = explain();
    SCOPED_TRACE(calendar);
    EXPECT_EQ(str(e, {"interest", "TpCalcInt"}), "D");
    EXPECT_EQ(str(e, {"interest", "method"}), "elapsed_days");
    EXPECT_TRUE(yes(e, {"interest", "generated"}));
    EXPECT_EQ(str(e, {"interest", "F_Ult_Int_plus_Per_I"}), "2027-02-14");
    // The 2 extra days count only when testing whether the interest period has passed, 14 February
    // against 2 March. The interest days themselves stop at F_Hasta, the real end of the period.
    EXPECT_EQ(str(e, {"interest", "F_Fin_plus_DiasExc"}), "2027-03-02");
    EXPECT_EQ(str(e, {"interest", "F_Hasta"}), "2027-02-28");
    EXPECT_EQ(num(e, {"interest", "Dias_Int"}), days);
    EXPECT_EQ(num(e, {"interest", "Base_Anual"}), basis);
    // Written with the same grouping as the run's formula, because the factor is compared exactly.
    const double factor = ((24.0 / 100) / basis) * days;
    EXPECT_EQ(num(e, {"interest", "Factor_Int"}), factor);
    EXPECT_EQ(num(e, {"interest", "Interes"}), round_whole(900 * factor));
  }
  // The loop ended on calendar "C", so this run shows the commercial formula with its year, month
  // and day terms.
  explain();
  const std::string text = this->text();
  EXPECT_NE(text.find("Interest days (Dias_Int): 43 = (2027 - 2027) x 360 + (2 - 1) x 30 + (28 - 15)"),
            std::string::npos)
      << text;
}

// The interest period ends on 10 February + 30 days = 12 March, after the payroll period's end on
// 15 February, so no interest is generated. No interest row is posted and the whole installment of
// 500 goes to capital.
TEST_F(OneLoanTest, ElapsedDaysNotGeneratedShowsTheTestAndTheDiagnostic) {
  sql("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  sql("UPDATE CPR SET F_INI = '2027-02-01', F_FIN = '2027-02-15'");
  sql("UPDATE MSP SET F_ULT_INT = '2027-02-10', PER_I = 30");
  for (const char* debug : {"0", "s"}) {
    // The second pass must replace the row the first one inserted; the setting may hold only one
    // value at a time. It affects the diagnostic alone, and all other figures stay the same in
    // both passes.
    sql(std::string("INSERT OR REPLACE INTO SETTINGS VALUES ('MSPDEBUGINT', '") + debug + "')");
    LoanResult r;
    const Json e = explain(&r);
    SCOPED_TRACE(debug);
    EXPECT_FALSE(yes(e, {"interest", "generated"}));
    EXPECT_EQ(str(e, {"interest", "not_generated", "reason"}), "period_not_passed");
    EXPECT_EQ(str(e, {"interest", "not_generated", "F_Ult_Int_plus_Per_I"}), "2027-03-12");
    EXPECT_EQ(str(e, {"interest", "not_generated", "F_Fin_plus_DiasExc"}), "2027-02-15");
    EXPECT_EQ(str(e, {"interest", "not_generated", "MSPDEBUGINT"}), debug);
    EXPECT_EQ(yes(e, {"interest", "not_generated", "diagnostic_shown"}), debug[0] == 's');
    EXPECT_EQ(num(e, {"interest", "Saldo"}), 900);  // the balance is read all the same
    EXPECT_EQ(num(e, {"interest", "Interes_final"}), 0);
    EXPECT_EQ(posted(e), (std::vector<std::string>{"CAP=500"}));
  }
}

// With a blank interest concept the interest step does not run, so it cannot lower the installment
// first. The cap from 500 to 300 then has to come from the capital step.
TEST_F(OneLoanTest, CapitalCappedByTheBalance) {
  sql("UPDATE CMP SET CPT_INTERES = ''");
  sql("UPDATE BALANCES SET SALDO = 300");
  const Json e = explain();
  EXPECT_FALSE(yes(e, {"interest", "ran"}));
  EXPECT_EQ(str(e, {"interest", "reason"}), "no_concept");
  EXPECT_EQ(num(e, {"capital", "Saldo"}), 300);
  EXPECT_EQ(num(e, {"capital", "capped_by_balance", "from"}), 500);
  EXPECT_EQ(num(e, {"capital", "capped_by_balance", "to"}), 300);
  EXPECT_EQ(at(e, {"capital", "capped_by_pending"}), nullptr);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"CAP=300"}));
}

// The pending total adds VALOR less the excluded part: 150, then 130 - 30 = 100, giving 250. The
// row without a reference and the negative one are listed with their verdicts but leave the total
// alone. As 250 exceeds the room 1000 - 800 = 200, the capital becomes 1000 - 250 = 750.
TEST_F(OneLoanTest, CapitalCappedByThePendingLedgerRows) {
  sql("UPDATE CMP SET CPT_INTERES = ''");
  sql("UPDATE MSP SET CUOTA = 800");
  sql("UPDATE BALANCES SET SALDO = 1000");
  sql("INSERT INTO LIB VALUES ('E1', 'L1', '2027-01-03', 150, 0, 'R1'), "
      "('E1', 'L1', '2027-01-04', 130, 30, 'R2'), ('E1', 'L1', '2027-01-05', 90, 0, ''), "
      "('E1', 'L1', '2027-01-06', -40, 0, 'R3'), ('E2', 'L1', '2027-01-06', 500, 0, 'X')");
  const Json e = explain();
  const Json* ledger = at(e, {"capital", "ledger"});
  // The checks below dereference the pointer and index four elements, so these two must stop the
  // test when they fail.
  ASSERT_NE(ledger, nullptr);
  // Five rows were inserted, but the last belongs to employee E2, and the ledger statement selects
  // by employee as well as loan. It never reaches the explanation, not even as a skipped row.
  ASSERT_EQ(ledger->size(), 4u);
  const char* verdicts[] = {"counted", "counted", "no_reference", "not_positive"};
  const double pending[] = {150, 250, 250, 250};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(str((*ledger)[i], {"verdict"}), verdicts[i]) << i;
    EXPECT_EQ(num((*ledger)[i], {"Pendiente"}), pending[i]) << i;
  }
  EXPECT_EQ(num(e, {"capital", "Pendiente"}), 250);
  EXPECT_EQ(num(e, {"capital", "room"}), 200);
  EXPECT_EQ(num(e, {"capital", "capped_by_pending", "from"}), 800);
  EXPECT_EQ(num(e, {"capital", "capped_by_pending", "to"}), 750);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"CAP=750"}));
  EXPECT_NE(str(e, {"capital", "Sentencia"}).find("LIB.EMPLEADO = 'E1'"), std::string::npos);
  EXPECT_NE(text().find("Pending total 250 is more than the balance 1000 - "
                                     "installment 800 = 200: capped to the balance - pending = 750."),
            std::string::npos)
      << text();

  // Pending at or above the balance leaves nothing to post.
  sql("UPDATE BALANCES SET SALDO = 250");
  const Json none = explain();
  // Balance 250 less pending 250 leaves 0, and only a positive amount is posted.
  EXPECT_TRUE(yes(none, {"capital", "not_positive"}));
  EXPECT_EQ(num(none, {"capital", "Cuota"}), 0);
  EXPECT_TRUE(posted(none).empty());
}

TEST_F(OneLoanTest, ChargeBelowTheThresholdAndComputed) {
  // Loan value and threshold are both 500 on purpose: a value equal to the threshold still counts
  // as below it, so the charge needs a loan strictly above.
  sql("UPDATE CMP SET CPT_CARGO = 'CHG', TOPE_PRESTAMO = 500");
  sql("UPDATE MSP SET TASA_CARGO = 4, VALOR_PRESTAMO = 500");
  Json e = explain();
  EXPECT_EQ(str(e, {"charge", "decision"}), "below_threshold");
  EXPECT_EQ(num(e, {"charge", "Valor_Prestamo"}), 500);
  EXPECT_EQ(num(e, {"charge", "Tope_Prestamo"}), 500);
  EXPECT_EQ(at(e, {"charge", "Saldo"}), nullptr);  // no balance asked for
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=9", "CAP=491"}));

  // Above the threshold: 10 days of a 15-day payroll type, factor 3, divisor 2.
  sql("UPDATE CMP SET TOPE_PRESTAMO = 100");
  sql("UPDATE CPR SET F_FIN = '2027-01-10'");
  e = explain();
  // The charge is 0.04 x 500 = 20, times 10 days = 200, times factor 3 = 600, divided by 2 x 1000
  // = 0.3. Unlike the interest it is not rounded to whole units.
  EXPECT_EQ(str(e, {"charge", "decision"}), "computed");
  EXPECT_EQ(num(e, {"charge", "Dias"}), 10);
  EXPECT_EQ(num(e, {"charge", "Factor_Cargo"}), 3);
  EXPECT_EQ(num(e, {"charge", "Divisor_Cargo"}), 2);
  EXPECT_EQ(num(e, {"charge", "Cargo"}), 0.3);
  // The charge is posted last, after interest and capital, so it is the final row.
  EXPECT_EQ(posted(e).back(), "CHG=0.3");
  EXPECT_NE(text().find("Charge (Cargo): ((((4 / 100) x 500) x 10) x 3) / (2 x 1000) "
                                     "= 0.3, not rounded."),
            std::string::npos)
      << text();
}

// The digest of what the run read changes with each kind of data the run
// reads, and only then.
TEST_F(OneLoanTest, ReadDigestFollowsWhatTheRunRead) {
  // A ledger row must exist from the start, or the later UPDATE of LIB would change nothing and
  // the digest would rightly stay the same.
  sql("INSERT INTO LIB VALUES ('E1', 'L1', '2027-01-03', 150, 0, 'R1')");
  LoanResult r;
  explain(&r);
  uint64_t before = r.read_digest;
  // Reads the same data a second time: the digest must depend on the data alone, not on the run,
  // the connection or the time.
  explain(&r);
  EXPECT_EQ(r.read_digest, before);
  for (const char* change : {
           "UPDATE BALANCES SET SALDO = 901",                       // a balance
           "UPDATE LIB SET VALOR = 151",                            // a ledger row
           "INSERT INTO LIB VALUES ('E1', 'L1', '2027-01-04', 1, 0, 'R2')",
           "UPDATE SETTINGS SET VALUE = 'D'",                       // a setting
           "INSERT INTO CONCEPT_SETTINGS VALUES ('CAP', 'Msp:CtlPag', 'N')",
           "UPDATE MSP SET TASA_INTERES = 25",                      // the loan's record
           "UPDATE CMP SET AJUSTE_SALDO = 1",                       // its parameters
           "UPDATE TNM SET FACTOR_CARGO = 4",                       // the payroll type
       }) {
    // The changes add up. Each one is compared with the digest after the previous change, not with
    // the first, so every single statement has to alter the digest by itself.
    sql(change);
    explain(&r);
    EXPECT_NE(r.read_digest, before) << change;
    before = r.read_digest;
  }
}

// The JSON and stored forms read back as the facts they were made from;
// the JSON form earlier versions saved beside each row reads too.
// `v` read back from both encodings of its packed form: the compact one
// written now and the plain one (the JSON value's CBOR) of earlier stored
// forms. Compared through the plain bytes, which tell -0 from 0 and hold NaN.
template <class T>
void expect_read_back(const T& v) {
  // The plain bytes are the yardstick for the whole check: the value read back is encoded plainly
  // again and compared with them, whichever encoding it was read from.
  const std::vector<std::uint8_t> plain = codec::Json::to_cbor(codec::packed(v));
  std::vector<std::uint8_t> compact;
  codec::PackedCbor(compact).write(v);
  // Compact encoding may at worst equal the plain one in size, never exceed it, even for values it
  // cannot shorten.
  EXPECT_LE(compact.size(), plain.size());
  // The cast gives both pointers the same type, without which the braced list has no common
  // element type to loop over.
  for (const std::vector<std::uint8_t>* bytes : {&plain, static_cast<const std::vector<std::uint8_t>*>(&compact)}) {
    T back{};
    codec::PackedCborReader reader(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    reader.read(back);
    // Reading must use up exactly the bytes written. Leftover bytes would mean that the writer and
    // the reader disagree about where the value ends.
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(codec::Json::to_cbor(codec::packed(back)), plain);
  }
}

TEST(PackedCborTest, ReadBackFromBothEncodings) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers sit on both sides of the points where a CBOR integer needs a longer form, such
  // as 23 and 24 or 255 and 256. Negative ones are shifted by one, as CBOR stores -1 - n: -24
  // still fits the shortest form, -25 does not. 9007199254740992 is 2 to the 53rd, beyond which a
  // double no longer holds every whole number.
  const std::vector<double> figures = {
      0.0, -0.0, 1.0, 23.0, 24.0, 255.0, 256.0, 65535.0, 65536.0, 4294967296.0, -1.0, -24.0,
      -25.0, -256.0, -257.0, -65537.0, -4294967297.0, 9007199254740991.0, 9007199254740992.0,
      -9007199254740992.0, 0.5, -0.25, 0.1, 4254.54, -41.42, 0.29, 1e13 + 0.01, 1e39, -1e300,
      2.5e-9, 1e-320, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
  for (const double x : figures) {
    SCOPED_TRACE(x);
    expect_read_back(x);
  }
  // The length of a text is encoded like a whole number, so the same boundaries apply to it.
  for (const std::size_t n : {0, 23, 24, 255, 256, 65535, 65536}) {
    SCOPED_TRACE(n);
    expect_read_back(std::string(n, 'x'));
  }
  // Repeated figures and texts, each referring to the first of its kind.
  std::vector<double> twice = figures;
  twice.insert(twice.end(), figures.begin(), figures.end());
  expect_read_back(twice);
  // A long run of one figure, where all but the first can be references to it.
  expect_read_back(std::vector<double>(300, 1.5));
  expect_read_back(std::vector<std::string>{"ab", "ab", "abc", "abc", "inf", "", "abc"});
  LedgerRowFacts row{"R1", 4254.54, 0, run::LedgerVerdict::kNotPositive, 4254.54};
  // The text "inf" and the infinite figure stand in the same row, so the reader must keep them
  // apart by type. The empty row checks defaults next to repeated rows.
  expect_read_back(std::vector<LedgerRowFacts>{row, row, {}, {"inf", inf, inf, {}, 0.5}});

  // Bytes that are no packed facts: cut short, a reference to nothing, a
  // tag of no meaning, a figure where a text belongs.
  for (const std::string& bad : {std::string("\x85", 1), std::string("\x81\xC7\x00", 3),
                                std::string("\x81\xC8\x01", 3), std::string("\x81\xC6\x01", 3),
                                std::string("\x81\x7B\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)}) {
    // The strings above are given with explicit lengths because one of them holds a zero byte,
    // which would otherwise end it early.
    LedgerRowFacts back;
    codec::PackedCborReader reader(bad);
    EXPECT_THROW(reader.read(back), std::invalid_argument);
  }
}

TEST(ExplanationFormsTest, ReadBackAsWritten) {
  Explanation e;
  e.period = {"P", Day{739982}, Day{739996}, 15, 15};
  e.loan = {"L \"1\" \\", "E\xc3\xa9", 0.1};
  e.control = ControlFacts{"CAP", "S", "", false, true};
  DueFacts& due = e.due.emplace();
  due.due = true;
  due.decision = DueDecision::kDueByDays;
  due.f_ult_dscto_from = LastDeductionFrom::kLoanDate;
  due.f_ult_dscto = Day{30};
  due.nvaamo = -2.5e-9;
  CapitalFacts& capital = e.capital.emplace();
  capital.installment = 1e300;
  capital.interes = std::numeric_limits<double>::infinity();
  capital.ledger.push_back({"R1", 150, 0, run::LedgerVerdict::kNotPositive, 0});
  e.posted.push_back({"CAP", 491, Step::kCapital, std::nullopt});

  const std::string json = explanation_json(e);
  const Json j = Json::parse(json);
  EXPECT_EQ(j.begin().key(), "version");
  EXPECT_EQ(str(j, {"period", "F_Ini"}), "2027-01-01");
  EXPECT_EQ(str(j, {"due", "F_Ult_Dscto"}), "0001-01-30");
  EXPECT_TRUE(at(j, {"due", "FCTCTL"})->is_null());  // no date
  EXPECT_EQ(str(j, {"capital", "Interes"}), "inf");
  EXPECT_EQ(at(j, {"interest"}), nullptr);

  Explanation from_json = facts_of(parse_explanation_json(json));
  expect_read_back(e);
  Explanation from_stored = facts_of(unpack_explanation(pack_explanation(e, 0)));
  Explanation from_bytes = facts_of(unpack_explanation(pack_explanation(e, 0, StoredForm::kBytes)));
  // The stored form of version 2, as earlier runs saved it: the plain
  // encoding, the usual ledger statement as 0.
  {
    Explanation usual = e;
    usual.capital->sentencia = "Select * from LIB  WHERE  LIB.EMPLEADO = '" + e.loan.empleado +
                               "' AND  LIB.N_PRESTAMO = '" + e.loan.n_prestamo +
                               "' ORDER BY LIB.FECHA";
    Json facts = codec::packed(e);
    facts[6][7] = 0;  // capital, Sentencia
    const std::vector<std::uint8_t> v2 =
        Json::to_cbor(Json::array({2, facts, Json(uint64_t{0xFEDCBA9876543210})}));
    const std::string bytes(v2.begin(), v2.end());
    const ExplanationRead v2_read = unpack_explanation(bytes);
    ASSERT_FALSE(unreadable(v2_read)) << std::get<Unreadable>(v2_read).why;
    const Explanation& from_v2 = std::get<SavedExplanation>(v2_read).facts;
    const uint64_t digest = std::get<SavedExplanation>(v2_read).read_digest.value_or(0);
    EXPECT_EQ(digest, 0xFEDCBA9876543210);
    EXPECT_EQ(saved_read_digest(bytes), digest);
    EXPECT_EQ(explanation_json(from_v2), explanation_json(usual));
    // Written again, in base64 and the compact encoding, which is shorter.
    const std::string base64 = pack_explanation(from_v2, digest);
    EXPECT_EQ(explanation_json(facts_of(unpack_explanation(base64))), explanation_json(usual));
    EXPECT_LT(pack_explanation(usual, digest, StoredForm::kBytes).size(), bytes.size());
  }
  for (const Explanation* back : {&from_json, &from_stored, &from_bytes}) {
    EXPECT_EQ(explanation_json(*back), json);
    EXPECT_EQ(explanation_text(*back), explanation_text(e));
  }
  // A stored form damaged anywhere (cut short, any byte changed) is read
  // or refused, never read past its end.
  const std::string stored = pack_explanation(e, 7, StoredForm::kBytes);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    (void)unpack_explanation(stored.substr(0, i));
    for (const unsigned char b : {0x00, 0x18, 0x1B, 0x5B, 0x7B, 0x9B, 0xC6, 0xC7, 0xF6, 0xFF}) {
      std::string changed = stored;
      changed[i] = static_cast<char>(b);
      (void)unpack_explanation(changed);
      (void)saved_read_digest(changed);
    }
  }

  // An earlier version's JSON: no version, dates as date texts.
  const std::string old_form =
      R"({"period":{"CODIGO":"P","F_Ini":"01.01.2027","F_Fin":"15.01.2027","Dias_Periodo":15,)"
      R"("days":15},"loan":{"N_PRESTAMO":"L1","EMPLEADO":"E1","Cuota":500},"control":)"
      R"({"Cpt_Capital":"CAP","CtlPag":"N","VerificaPag":"","verification_turns_on":false,)"
      R"("on":false},"due":{"due":false,"decision":"not_due_by_date","F_Ult_Dscto":"00.00.0000",)"
      R"("FCTCTL":"15.01.2027"},"posted":[],"complete":true})";
  from_json = facts_of(parse_explanation_json(old_form));
  EXPECT_EQ(from_json.period.f_fin, (Day{739996}));
  EXPECT_EQ(from_json.due->fctctl, (Day{739996}));
  EXPECT_EQ(from_json.due->f_ult_dscto, Day{});
  EXPECT_EQ(from_json.due->decision, DueDecision::kNotDueByDate);

  for (const char* bad : {"", "{", "[1]", R"({"due":{"decision":"maybe"}})",
                          R"({"due":{"FCTCTL":"31.13.2027"}})", R"({"loan":{"Cuota":"x"}})",
                          R"({"version":99})"}) {
    EXPECT_TRUE(unreadable(parse_explanation_json(bad))) << bad;
  }
  for (const char* bad : {"", "not base64!", "AAAA"}) {
    EXPECT_TRUE(unreadable(unpack_explanation(bad))) << bad;
    EXPECT_EQ(saved_read_digest(bad), std::nullopt) << bad;
  }

  // The digest alone, read without the facts, in both forms; none for the
  // JSON form or a stored form cut short.
  for (const uint64_t digest : {uint64_t{0}, uint64_t{23}, uint64_t{0xFEDCBA9876543210}}) {
    for (const StoredForm form : {StoredForm::kBase64, StoredForm::kBytes}) {
      const std::string stored = pack_explanation(e, digest, form);
      EXPECT_EQ(saved_read_digest(stored), digest);
      EXPECT_EQ(saved_read_digest(stored.substr(0, stored.size() - 1)), std::nullopt);
    }
  }
  EXPECT_EQ(saved_read_digest(json), std::nullopt);
}

// Every loan of the demo payroll in every demo period: the explanation's
// rows are the rows the plug-in posts, and the explanation read back from
// its JSON renders the same text.
TEST(DemoPayrollTest, ExplainedRowsEqualThePluginRows) {
  void* plugin = dlopen(TERVOK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto entry = reinterpret_cast<void (*)()>(dlsym(plugin, "TERVOK"));
  ASSERT_NE(entry, nullptr);

  ScratchDir dir;
  auto db = open_database(dir.file("demo.db"), true);
  create_tables(*db);
  add_demo_payroll(*db);
  RunContext context;
  Worker worker(open_database(dir.file("demo.db")), context);
  std::vector<std::string> periods;
  {
    auto rows = db->query("SELECT CODIGO FROM CPR ORDER BY CODIGO");
    while (rows->next()) periods.emplace_back(rows->value(0).text);
  }
  ASSERT_EQ(periods.size(), 5u);
  int loans = 0, rows_seen = 0;
  for (const std::string& period : periods) {
    Payroll payroll = load_payroll(*db, period);
    context.payroll = &payroll;
    std::vector<Loan> all;
    {
      auto rows = db->query(loans_query(*db, false));
      while (rows->next()) all.push_back(loan_from_row(*rows, payroll));
    }
    for (const Loan& loan : all) {
      SCOPED_TRACE(period + " " + loan.n_prestamo);
      const LoanResult plugin_rows = worker.run(loan, entry);
      Explanation facts;
      const LoanResult explained = run_explained(worker, loan, &facts);
      const Json e = json_of(facts);
      EXPECT_EQ(posted(e), rows_of(plugin_rows));
      EXPECT_EQ(rows_of(explained), rows_of(plugin_rows));
      EXPECT_TRUE(yes(e, {"complete"}));
      expect_read_back(facts);
      EXPECT_EQ(explanation_text(facts_of(unpack_explanation(explained.explanation))),
                explanation_text(facts));
      ++loans;
      rows_seen += static_cast<int>(plugin_rows.rows.size());
    }
  }
  EXPECT_EQ(loans, 35);
  EXPECT_GT(rows_seen, 40);
}

// `run --save` keeps each loan's explanation once, beside its rows, also in
// a TAB_N made before the rows kept one; `explain` then shows the stored one
// and says so, explains a loan with no saved rows now, and `--now` computes
// afresh. An explanation saved on each row by an earlier version still shows.
TEST(SavedExplanationTest, SaveKeepsTheExplanationAndExplainShowsIt) {
  ScratchDir dir;
  const std::string path = dir.file("demo.db");
  {
    auto db = open_database(path, true);
    create_tables(*db);
    add_demo_payroll(*db);
    db->execute("DROP TABLE TAB_N");
    db->execute("CREATE TABLE TAB_N (PERIODO TEXT NOT NULL, EMPLEADO TEXT NOT NULL, "
                "N_PRESTAMO TEXT NOT NULL, SECUENCIA INTEGER NOT NULL, CONCEPTO TEXT NOT NULL, "
                "IMPORTE DOUBLE PRECISION NOT NULL, PRIMARY KEY (PERIODO, N_PRESTAMO, SECUENCIA))");
    db->execute("INSERT INTO TAB_N VALUES ('2027-02-1', 'E001', 'P-1001', 1, 'OLD', 1)");
  }
  const std::string out = dir.file("out");
  ASSERT_EQ(run_tervok({"run", "--db", path, "--period", "2027-01-1", "--save", "--format", "csv"},
                       out),
            0)
      << file_text(out + ".err");
  const std::string csv = file_text(out);

  auto db = open_database(path);
  {
    auto rows = db->query(
        "SELECT CONCEPTO, IMPORTE, EXPLICACION FROM TAB_N WHERE PERIODO = '2027-01-1' "
        "AND N_PRESTAMO = 'P-1001' ORDER BY SECUENCIA");
    std::vector<std::string> saved;
    std::vector<std::string> explanations;  // once, on the first row
    while (rows->next()) {
      saved.push_back(std::string(rows->value(0).text) + "=" + decimal_text(rows->value(1).real));
      if (rows->value(2).type == ValueType::kText) explanations.emplace_back(rows->value(2).text);
      EXPECT_EQ(rows->value(2).type == ValueType::kText, saved.size() == 1);
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"INTP=9", "PRES=491"}));
    ASSERT_EQ(explanations.size(), 1u);
    EXPECT_EQ(posted(json_of(facts_of(unpack_explanation(explanations[0])))), (std::vector<std::string>{"INTP=9", "PRES=491"}));
  }
  EXPECT_NE(csv.find("E001,P-1001,PRES,491.00\n"), std::string::npos) << csv;

  // Unchanged since the save: the stored explanation, as it is.
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001",
                        "--format", "json"},
                       out),
            0);
  Json e = Json::parse(file_text(out));
  EXPECT_EQ(str(e, {"source"}), "saved on run --save; stored explanation");
  EXPECT_EQ(str(e, {"period", "F_Ini"}), "2027-01-01");

  // Balances change after the save; the stored explanation still tells
  // what was deducted then, and says the data has changed since.
  const std::string changed =
      "saved on run --save; stored explanation; the loan's data has changed since it was saved "
      "(explain --now computes it from today's data)";
  db->execute("UPDATE BALANCES SET SALDO = 100 WHERE N_PRESTAMO = 'P-1001'");
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001"}, out),
            0)
      << file_text(out + ".err");
  std::string text = file_text(out);
  EXPECT_NE(text.find("Explanation: " + changed + ".\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Interest: round(900 x 0.01) = 9."), std::string::npos) << text;

  // Loans with no rows that period (not due) are explained now; the
  // monthly payroll's loans (P-3001, P-5001) are not of this period.
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--all", "--format",
                        "json"},
                       out),
            0);
  e = Json::parse(file_text(out));
  ASSERT_EQ(e["loans"].size(), 5u);
  std::vector<std::string> order;
  for (const auto& loan : e["loans"]) {
    order.push_back(str(loan, {"loan", "N_PRESTAMO"}));
    const std::string source = str(loan, {"source"});
    if (csv.find("," + order.back() + ",") == std::string::npos) {
      EXPECT_EQ(source, "computed now from the current data; the period was saved with no rows "
                        "for this loan");
    } else {
      EXPECT_EQ(source, order.back() == "P-1001" ? changed
                                                 : "saved on run --save; stored explanation")
          << order.back();
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"P-6001", "P-1001", "P-1002", "P-2001", "P-4001"}));
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-02-1", "--loan", "P-1001"}, out),
            0);
  text = file_text(out);
  EXPECT_NE(text.find("Explanation: computed now from the current data; its saved rows hold no "
                      "explanation.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Interest: round(100 x 0.01) = 1."), std::string::npos) << text;

  // --now computes afresh: today's balance.
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001",
                        "--now"},
                       out),
            0);
  text = file_text(out);
  EXPECT_NE(text.find("Explanation: computed now from the current data.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Interest: round(100 x 0.01) = 1."), std::string::npos) << text;

  // The plain encoding of the stored form's versions 1 and 2 (no compact
  // tags), as earlier versions kept it on the loan's first row, explains as
  // the one saved now does.
  {
    const std::string first_row =
        " FROM TAB_N WHERE PERIODO = '2027-01-1' AND N_PRESTAMO = 'P-1001' AND SECUENCIA = 1";
    auto rows = db->query("SELECT EXPLICACION" + first_row);
    ASSERT_TRUE(rows->next());
    const std::string compact(rows->value(0).text);
    rows.reset();
    const ExplanationRead read = unpack_explanation(compact);
    const auto* saved = std::get_if<SavedExplanation>(&read);
    ASSERT_NE(saved, nullptr) << std::get<Unreadable>(read).why;
    ASSERT_TRUE(saved->read_digest);
    const std::vector<std::uint8_t> plain = Json::to_cbor(
        Json::array({2, codec::packed(saved->facts), Json(*saved->read_digest)}));
    ASSERT_GT(plain.size(), compact.size());
    ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001"},
                         out),
              0);
    const std::string shown_now = file_text(out);
    db->execute("UPDATE TAB_N SET EXPLICACION = $1" + first_row.substr(first_row.find(" WHERE")),
                {std::string(plain.begin(), plain.end())});
    ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001"},
                         out),
              0)
        << file_text(out + ".err");
    EXPECT_EQ(file_text(out), shown_now);
  }

  // An explanation an earlier version saved as JSON on each row shows.
  db->execute(
      "UPDATE TAB_N SET EXPLICACION = '{\"period\":{\"CODIGO\":\"2027-01-1\"},\"loan\":{},"
      "\"control\":{\"CtlPag\":\"N\"},\"due\":{\"due\":false,\"decision\":\"control_off\"}}' "
      "WHERE N_PRESTAMO = 'P-1001'");
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001"}, out),
            0);
  text = file_text(out);
  EXPECT_NE(text.find("Explanation: saved on run --save; stored explanation.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Payment control is off: due, whatever the dates."), std::string::npos)
      << text;

  // A stored explanation that cannot be read is not shown: the loan is
  // explained now, and the note says why.
  db->execute("UPDATE TAB_N SET EXPLICACION = '{\"loan\":' WHERE N_PRESTAMO = 'P-1001'");
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001"}, out),
            0);
  text = file_text(out);
  EXPECT_NE(text.find("Explanation: computed now from the current data; its stored explanation "
                      "cannot be read ("),
            std::string::npos)
      << text;

  // A saved loan that has left MSP since still shows, and says so.
  db->execute("DELETE FROM MSP WHERE N_PRESTAMO = 'P-1002'");
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1002"}, out),
            0);
  text = file_text(out);
  EXPECT_NE(text.find("Explanation: saved on run --save; stored explanation; the loan is no longer "
                      "in table MSP.\n"),
            std::string::npos)
      << text;

  // Usage and data errors.
  EXPECT_NE(run_tervok({"explain", "--db", path, "--period", "2027-01-1"}, out), 0);
  EXPECT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "NOPE"}, out),
            exit_code(ExitStatus::kBadData));
  EXPECT_NE(file_text(out + ".err").find("the loan 'NOPE' is not in table MSP"), std::string::npos)
      << file_text(out + ".err");
  EXPECT_EQ(run_tervok({"explain", "--db", path, "--period", "1999", "--all"}, out), exit_code(ExitStatus::kBadData));
}

// A due loan whose run posts no row keeps its explanation without rows:
// explain shows that one, before and after the loan's data changes.
TEST(SavedExplanationTest, DueLoanWithoutRowsShowsItsKeptExplanation) {
  ScratchDir dir;
  const std::string path = dir.file("demo.db");
  {
    auto db = open_database(path, true);
    create_tables(*db);
    add_demo_payroll(*db);
    // A zero balance keeps the loan due but leaves neither interest nor capital to post. That
    // differs from a loan that is not due, which has no explanation kept.
    db->execute("UPDATE BALANCES SET SALDO = 0 WHERE N_PRESTAMO = 'P-1002'");
  }
  const std::string out = dir.file("out");
  ASSERT_EQ(run_tervok({"run", "--db", path, "--period", "2027-01-1", "--save", "--format", "csv"},
                       out),
            0)
      << file_text(out + ".err");
  // Makes sure the setup worked: if the loan had posted a row, its explanation would be kept in
  // TAB_N and this test would check the wrong path.
  EXPECT_EQ(file_text(out).find(",P-1002,"), std::string::npos);
  auto db = open_database(path);
  // TAB_N holds an explanation on a loan's first row, so without a row it needs a place of its
  // own, which is this table.
  ASSERT_TRUE(db->query("SELECT 1 FROM SAVED_EXPLANATIONS WHERE N_PRESTAMO = 'P-1002'")->next());

  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1002"}, out),
            0);
  EXPECT_NE(file_text(out).find("Explanation: saved on run --save; stored explanation.\n"),
            std::string::npos)
      << file_text(out);
  // The digest is kept with this explanation too, so raising the balance from 0 to 100 must bring
  // up the remark about changed data, here by way of --all.
  db->execute("UPDATE BALANCES SET SALDO = 100 WHERE N_PRESTAMO = 'P-1002'");
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--all", "--format",
                        "json"},
                       out),
            0);
  const Json explained = Json::parse(file_text(out));
  for (const auto& loan : explained["loans"]) {
    // The other loans of the period are listed too, but only P-1002 had its balance changed after
    // the save.
    if (str(loan, {"loan", "N_PRESTAMO"}) != "P-1002") continue;
    EXPECT_EQ(str(loan, {"source"}),
              "saved on run --save; stored explanation; the loan's data has changed since it was "
              "saved (explain --now computes it from today's data)");
  }
}

}  // namespace
}  // namespace tervok::runner
