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
#include <sstream>
#include <tuple>

#include "common/rounding.h"
#include "common/text.h"
#include "gtest/gtest.h"
#include "runner/store/payroll_data.h"
#include "runner/pipeline/payroll_run.h"
#include "runner/store/schema.h"

extern char** environ;

namespace tervok::runner {
namespace {

// A scratch directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/explain_test.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    const std::string command = "rm -rf -- '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, (out_path + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value at `path` of keys under `e`, or null.
const ExplainValue* at(const ExplainValue& e, std::initializer_list<const char*> path) {
  const ExplainValue* v = &e;
  for (const char* key : path) {
    v = v->get(key);
    if (!v) return nullptr;
  }
  return v;
}
double num(const ExplainValue& e, std::initializer_list<const char*> path) {
  const ExplainValue* v = at(e, path);
  EXPECT_TRUE(v && v->type() == ExplainValue::Type::kNumber) << "no number at " << *path.begin();
  return v ? v->number() : -1e300;
}
std::string str(const ExplainValue& e, std::initializer_list<const char*> path) {
  const ExplainValue* v = at(e, path);
  EXPECT_TRUE(v && v->type() == ExplainValue::Type::kString) << "no text at " << *path.begin();
  return v ? v->text() : "<none>";
}
bool yes(const ExplainValue& e, std::initializer_list<const char*> path) {
  const ExplainValue* v = at(e, path);
  return v && v->boolean();
}
// The explanation's posted rows as "CONCEPTO=IMPORTE" texts.
std::vector<std::string> posted(const ExplainValue& e) {
  std::vector<std::string> rows;
  if (const ExplainValue* p = e.get("posted")) {
    for (const auto& row : p->items()) {
      rows.push_back(str(row, {"CONCEPTO"}) + "=" + decimal_text(num(row, {"IMPORTE"})));
    }
  }
  return rows;
}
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
    db_ = open_database(dir_.file("pay.db"), /*create=*/true);
    create_tables(*db_);
    sql("INSERT INTO TNM VALUES ('T', 2, 3, 15)");
    sql("INSERT INTO CPR VALUES ('P', 'T', '2027-01-01', '2027-01-15')");
    sql("INSERT INTO CMP VALUES ('C', 'CAP', 'INT', '', 0, 0)");
    sql("INSERT INTO SETTINGS VALUES ('MSP:TpCalcInt', 'N')");
    sql("INSERT INTO MSP VALUES ('L1', 'E1', 'C', '2026-06-01', '2026-12-31', NULL, 6000, 24, "
        "500, 0, 15, 0, 'A', 'C')");
    sql("INSERT INTO BALANCES VALUES ('L1', 'CAP', 900)");
  }
  void TearDown() override { host_settings().payroll = nullptr; }

  void sql(const std::string& statement) { db_->execute(statement); }

  // Explains loan L1 of period P; `result` receives the run's rows.
  ExplainValue explain(LoanResult* result = nullptr) {
    payroll_ = load_payroll(*db_, "P");
    host_settings().payroll = &payroll_;
    auto rows = db_->query(loans_query(*db_, true), {std::string("L1")});
    EXPECT_TRUE(rows->next());
    const Loan loan = loan_from_row(*rows, payroll_);
    rows.reset();
    Worker worker(open_database(dir_.file("pay.db")));
    ExplainValue e;
    LoanResult r = run_explained(worker, loan, &e);
    // The rows the run posted are the rows the explanation shows, and the
    // JSON text kept for saving is the same explanation.
    EXPECT_EQ(posted(e), rows_of(r));
    EXPECT_EQ(r.explanation, e.json());
    if (result) *result = r;
    return e;
  }

  ScratchDir dir_;
  std::unique_ptr<Database> db_;
  Payroll payroll_;
};

TEST_F(OneLoanTest, TypicalRunShowsFactorInterestAndCapital) {
  const ExplainValue e = explain();
  EXPECT_FALSE(yes(e, {"control", "on"}));
  EXPECT_EQ(str(e, {"due", "decision"}), "same_period");
  EXPECT_EQ(str(e, {"interest", "method"}), "period");
  EXPECT_EQ(num(e, {"interest", "Dias_Int"}), 15);
  EXPECT_EQ(num(e, {"interest", "Saldo"}), 900);
  EXPECT_EQ(num(e, {"interest", "Base_Anual"}), 360);
  EXPECT_EQ(num(e, {"interest", "Factor_Int"}), 0.01);
  EXPECT_EQ(num(e, {"interest", "Interes"}), 9);
  EXPECT_EQ(num(e, {"capital", "installment"}), 500);
  EXPECT_EQ(num(e, {"capital", "Cuota_in"}), 491);
  EXPECT_EQ(num(e, {"capital", "Pendiente"}), 0);
  EXPECT_EQ(num(e, {"capital", "posted"}), 491);
  EXPECT_EQ(str(e, {"charge", "decision"}), "no_concept");
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=9", "CAP=491"}));
  EXPECT_TRUE(yes(e, {"complete"}));

  const std::string text = explanation_text(e);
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
  sql("UPDATE MSP SET AMORTIZACION = 30, TP_CALENDARIO = 'J', F_ULT_DSCTO = '2027-01-31'");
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
      {"2027-02-01", "2027-02-15", "'2027-01-31'", "not_due_by_date", "31.01.2027", "15.02.2027",
       "02.03.2027", 0, -1},
      {"2027-02-16", "2027-02-28", "'2027-01-31'", "due_by_days", "31.01.2027", "02.03.2027",
       "02.03.2027", 2, 30},
      // No deduction yet: the due date counts from day 0 and passes; the
      // loan date decides by the days.
      {"2027-02-16", "2027-02-28", "NULL", "not_due_by_days", "10.02.2027", "02.03.2027",
       "30.01.0001", 2, 20},
  };
  for (const Case& c : cases) {
    sql(std::string("UPDATE CPR SET F_INI = '") + c.f_ini + "', F_FIN = '" + c.f_fin + "'");
    sql(std::string("UPDATE MSP SET F_PRESTAMO = '2027-02-10', F_ULT_DSCTO = ") + c.f_ult_dscto);
    const ExplainValue e = explain();
    SCOPED_TRACE(c.decision);
    EXPECT_TRUE(yes(e, {"control", "on"}));
    EXPECT_EQ(str(e, {"due", "decision"}), c.decision);
    EXPECT_EQ(str(e, {"due", "F_Ult_Dscto"}), c.f_ult_dscto_used);
    EXPECT_EQ(str(e, {"due", "F_Ult_Dscto_from"}),
              std::string(c.f_ult_dscto) == "NULL" ? "MSP:F_Prestamo" : "MSP:F_Ult_Dscto");
    EXPECT_EQ(str(e, {"due", "FCTCTL"}), c.fctctl);
    EXPECT_EQ(str(e, {"due", "FPAGAR"}), c.fpagar);
    EXPECT_EQ(num(e, {"due", "DiasExc"}), c.dias_exc);
    if (c.nvaamo >= 0) {
      EXPECT_EQ(num(e, {"due", "NVAAMO"}), c.nvaamo);
    } else {
      EXPECT_EQ(at(e, {"due", "NVAAMO"}), nullptr);
    }
    const bool due = std::string(c.decision) == "due_by_days";
    EXPECT_EQ(yes(e, {"due", "due"}), due);
    EXPECT_EQ(e.get("interest") != nullptr, due);
    if (!due) {
      EXPECT_TRUE(posted(e).empty());
      EXPECT_NE(explanation_text(e).find("not due.\n\nNot due in this period: the run posts nothing."),
                std::string::npos)
          << explanation_text(e);
    }
  }
}

TEST_F(OneLoanTest, VerificationTurnsControlOn) {
  sql("INSERT INTO CONCEPT_SETTINGS VALUES ('CAP', 'Msp:VerificaPag', 's')");
  sql("UPDATE MSP SET AMORTIZACION = 30");
  const ExplainValue e = explain();
  EXPECT_TRUE(yes(e, {"control", "verification_turns_on"}));
  EXPECT_TRUE(yes(e, {"control", "on"}));
  EXPECT_EQ(str(e, {"control", "VerificaPag"}), "s");
  EXPECT_EQ(str(e, {"control", "CtlPag"}), "S");
}

TEST_F(OneLoanTest, PeriodMethodModeVAndTheLoweredInstallment) {
  sql("UPDATE MSP SET TP_INTERES = 'V'");
  ExplainValue e = explain();
  EXPECT_EQ(num(e, {"interest", "Interes"}), 9);
  EXPECT_EQ(num(e, {"interest", "mode_V", "before"}), 9);
  EXPECT_EQ(num(e, {"interest", "mode_V", "Cuota"}), 500);
  EXPECT_EQ(num(e, {"interest", "mode_V", "after"}), 4);
  EXPECT_EQ(num(e, {"capital", "Cuota_in"}), 496);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=4", "CAP=496"}));
  EXPECT_NE(explanation_text(e).find("Mode \"V\": the interest on the capital part is left out: "
                                     "9 - round((500 - 9) x 0.01) = 4."),
            std::string::npos);

  // A balance of 100: the installment comes down to balance + interest.
  sql("UPDATE MSP SET TP_INTERES = 'A'");
  sql("UPDATE BALANCES SET SALDO = 100");
  e = explain();
  EXPECT_EQ(num(e, {"interest", "Cuota_lowered", "from"}), 500);
  EXPECT_EQ(num(e, {"interest", "Cuota_lowered", "to"}), 101);
  EXPECT_EQ(num(e, {"capital", "Cuota_in"}), 100);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=1", "CAP=100"}));
}

TEST_F(OneLoanTest, ElapsedDaysMethodCountsCalendarOrCommercialDays) {
  sql("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  sql("UPDATE TNM SET DIAS_PERIODO = 30");
  sql("UPDATE CPR SET F_INI = '2027-02-01', F_FIN = '2027-02-28'");
  sql("UPDATE MSP SET F_ULT_INT = '2027-01-15', PER_I = 30, AMORTIZACION = 30");
  for (const auto& [calendar, days, basis] :
       {std::tuple{"J", 44.0, 365.0}, std::tuple{"C", 43.0, 360.0}}) {
    sql(std::string("UPDATE MSP SET TP_CALENDARIO = '") + calendar + "'");
    const ExplainValue e = explain();
    SCOPED_TRACE(calendar);
    EXPECT_EQ(str(e, {"interest", "TpCalcInt"}), "D");
    EXPECT_EQ(str(e, {"interest", "method"}), "elapsed_days");
    EXPECT_TRUE(yes(e, {"interest", "generated"}));
    EXPECT_EQ(str(e, {"interest", "F_Ult_Int_plus_Per_I"}), "14.02.2027");
    EXPECT_EQ(str(e, {"interest", "F_Fin_plus_DiasExc"}), "02.03.2027");
    EXPECT_EQ(str(e, {"interest", "F_Hasta"}), "28.02.2027");
    EXPECT_EQ(num(e, {"interest", "Dias_Int"}), days);
    EXPECT_EQ(num(e, {"interest", "Base_Anual"}), basis);
    const double factor = ((24.0 / 100) / basis) * days;
    EXPECT_EQ(num(e, {"interest", "Factor_Int"}), factor);
    EXPECT_EQ(num(e, {"interest", "Interes"}), round_whole(900 * factor));
  }
  const std::string text = explanation_text(explain());
  EXPECT_NE(text.find("Interest days (Dias_Int): 43 = (2027 - 2027) x 360 + (2 - 1) x 30 + (28 - 15)"),
            std::string::npos)
      << text;
}

TEST_F(OneLoanTest, ElapsedDaysNotGeneratedShowsTheTestAndTheDiagnostic) {
  sql("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  sql("UPDATE CPR SET F_INI = '2027-02-01', F_FIN = '2027-02-15'");
  sql("UPDATE MSP SET F_ULT_INT = '2027-02-10', PER_I = 30");
  for (const char* debug : {"0", "s"}) {
    sql(std::string("INSERT OR REPLACE INTO SETTINGS VALUES ('MSPDEBUGINT', '") + debug + "')");
    LoanResult r;
    const ExplainValue e = explain(&r);
    SCOPED_TRACE(debug);
    EXPECT_FALSE(yes(e, {"interest", "generated"}));
    EXPECT_EQ(str(e, {"interest", "not_generated", "reason"}), "period_not_passed");
    EXPECT_EQ(str(e, {"interest", "not_generated", "F_Ult_Int_plus_Per_I"}), "12.03.2027");
    EXPECT_EQ(str(e, {"interest", "not_generated", "F_Fin_plus_DiasExc"}), "15.02.2027");
    EXPECT_EQ(str(e, {"interest", "not_generated", "MSPDEBUGINT"}), debug);
    EXPECT_EQ(yes(e, {"interest", "not_generated", "diagnostic_shown"}), debug[0] == 's');
    EXPECT_EQ(num(e, {"interest", "Saldo"}), 900);  // the balance is read all the same
    EXPECT_EQ(num(e, {"interest", "Interes_final"}), 0);
    EXPECT_EQ(posted(e), (std::vector<std::string>{"CAP=500"}));
  }
}

TEST_F(OneLoanTest, CapitalCappedByTheBalance) {
  sql("UPDATE CMP SET CPT_INTERES = ''");
  sql("UPDATE BALANCES SET SALDO = 300");
  const ExplainValue e = explain();
  EXPECT_FALSE(yes(e, {"interest", "ran"}));
  EXPECT_EQ(str(e, {"interest", "reason"}), "no_concept");
  EXPECT_EQ(num(e, {"capital", "Saldo"}), 300);
  EXPECT_EQ(num(e, {"capital", "capped_by_balance", "from"}), 500);
  EXPECT_EQ(num(e, {"capital", "capped_by_balance", "to"}), 300);
  EXPECT_EQ(at(e, {"capital", "capped_by_pending"}), nullptr);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"CAP=300"}));
}

TEST_F(OneLoanTest, CapitalCappedByThePendingLedgerRows) {
  sql("UPDATE CMP SET CPT_INTERES = ''");
  sql("UPDATE MSP SET CUOTA = 800");
  sql("UPDATE BALANCES SET SALDO = 1000");
  sql("INSERT INTO LIB VALUES ('E1', 'L1', '2027-01-03', 150, 0, 'R1'), "
      "('E1', 'L1', '2027-01-04', 130, 30, 'R2'), ('E1', 'L1', '2027-01-05', 90, 0, ''), "
      "('E1', 'L1', '2027-01-06', -40, 0, 'R3'), ('E2', 'L1', '2027-01-06', 500, 0, 'X')");
  const ExplainValue e = explain();
  const ExplainValue* ledger = at(e, {"capital", "ledger"});
  ASSERT_NE(ledger, nullptr);
  ASSERT_EQ(ledger->items().size(), 4u);
  const char* verdicts[] = {"counted", "counted", "no_reference", "not_positive"};
  const double pending[] = {150, 250, 250, 250};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(str(ledger->items()[i], {"verdict"}), verdicts[i]) << i;
    EXPECT_EQ(num(ledger->items()[i], {"Pendiente"}), pending[i]) << i;
  }
  EXPECT_EQ(num(e, {"capital", "Pendiente"}), 250);
  EXPECT_EQ(num(e, {"capital", "room"}), 200);
  EXPECT_EQ(num(e, {"capital", "capped_by_pending", "from"}), 800);
  EXPECT_EQ(num(e, {"capital", "capped_by_pending", "to"}), 750);
  EXPECT_EQ(posted(e), (std::vector<std::string>{"CAP=750"}));
  EXPECT_NE(str(e, {"capital", "Sentencia"}).find("LIB.EMPLEADO = 'E1'"), std::string::npos);
  EXPECT_NE(explanation_text(e).find("Pending total 250 is more than the balance 1000 - "
                                     "installment 800 = 200: capped to the balance - pending = 750."),
            std::string::npos)
      << explanation_text(e);

  // Pending at or above the balance leaves nothing to post.
  sql("UPDATE BALANCES SET SALDO = 250");
  const ExplainValue none = explain();
  EXPECT_TRUE(yes(none, {"capital", "not_positive"}));
  EXPECT_EQ(num(none, {"capital", "Cuota"}), 0);
  EXPECT_TRUE(posted(none).empty());
}

TEST_F(OneLoanTest, ChargeBelowTheThresholdAndComputed) {
  sql("UPDATE CMP SET CPT_CARGO = 'CHG', TOPE_PRESTAMO = 500");
  sql("UPDATE MSP SET TASA_CARGO = 4, VALOR_PRESTAMO = 500");
  ExplainValue e = explain();
  EXPECT_EQ(str(e, {"charge", "decision"}), "below_threshold");
  EXPECT_EQ(num(e, {"charge", "Valor_Prestamo"}), 500);
  EXPECT_EQ(num(e, {"charge", "Tope_Prestamo"}), 500);
  EXPECT_EQ(at(e, {"charge", "Saldo"}), nullptr);  // no balance asked for
  EXPECT_EQ(posted(e), (std::vector<std::string>{"INT=9", "CAP=491"}));

  // Above the threshold: 10 days of a 15-day payroll type, factor 3, divisor 2.
  sql("UPDATE CMP SET TOPE_PRESTAMO = 100");
  sql("UPDATE CPR SET F_FIN = '2027-01-10'");
  e = explain();
  EXPECT_EQ(str(e, {"charge", "decision"}), "computed");
  EXPECT_EQ(num(e, {"charge", "Dias"}), 10);
  EXPECT_EQ(num(e, {"charge", "Factor_Cargo"}), 3);
  EXPECT_EQ(num(e, {"charge", "Divisor_Cargo"}), 2);
  EXPECT_EQ(num(e, {"charge", "Cargo"}), 0.3);
  EXPECT_EQ(posted(e).back(), "CHG=0.3");
  EXPECT_NE(explanation_text(e).find("Charge (Cargo): ((((4 / 100) x 500) x 10) x 3) / (2 x 1000) "
                                     "= 0.3, not rounded."),
            std::string::npos)
      << explanation_text(e);
}

TEST(ExplainValueTest, JsonReadsBackAsWritten) {
  ExplainValue e = ExplainValue::object();
  e.set("text", "quote \" backslash \\ tab \t byte \x01 accent \xc3\xa9");
  e.set("numbers", ExplainValue::array());
  e.get("numbers")->push(0.1);
  e.get("numbers")->push(-2.5e-9);
  e.get("numbers")->push(1e300);
  e.get("numbers")->push(491);
  e.set("flags", ExplainValue::array()).push(true);
  e.set("none", ExplainValue());
  ExplainValue back;
  std::string error;
  ASSERT_TRUE(parse_explanation(e.json(), &back, &error)) << error << "\n" << e.json();
  EXPECT_EQ(back.json(), e.json());
  EXPECT_EQ(back.get("numbers")->items()[0].number(), 0.1);

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "\"\x01\"", "01x", "tru"}) {
    EXPECT_FALSE(parse_explanation(bad, &back, &error)) << bad;
  }
  EXPECT_FALSE(parse_explanation(std::string(100, '[') + std::string(100, ']'), &back, &error));
  ASSERT_TRUE(parse_explanation(" {\"u\" : \"\\u00e9\\ud83d\\ude00\"} ", &back, &error)) << error;
  EXPECT_EQ(back.get("u")->text(), "\xc3\xa9\xf0\x9f\x98\x80");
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
  Worker worker(open_database(dir.file("demo.db")));
  std::vector<std::string> periods;
  {
    auto rows = db->query("SELECT CODIGO FROM CPR ORDER BY CODIGO");
    while (rows->next()) periods.emplace_back(rows->value(0).text);
  }
  ASSERT_EQ(periods.size(), 5u);
  int loans = 0, rows_seen = 0;
  for (const std::string& period : periods) {
    Payroll payroll = load_payroll(*db, period);
    host_settings().payroll = &payroll;
    std::vector<Loan> all;
    {
      auto rows = db->query(loans_query(*db, false));
      while (rows->next()) all.push_back(loan_from_row(*rows, payroll));
    }
    for (const Loan& loan : all) {
      SCOPED_TRACE(period + " " + loan.n_prestamo);
      const LoanResult plugin_rows = worker.run(loan, entry);
      ExplainValue e;
      const LoanResult explained = run_explained(worker, loan, &e);
      EXPECT_EQ(posted(e), rows_of(plugin_rows));
      EXPECT_EQ(rows_of(explained), rows_of(plugin_rows));
      EXPECT_TRUE(yes(e, {"complete"}));
      ExplainValue back;
      std::string error;
      ASSERT_TRUE(parse_explanation(explained.explanation, &back, &error)) << error;
      EXPECT_EQ(explanation_text(back), explanation_text(e));
      ++loans;
      rows_seen += static_cast<int>(plugin_rows.rows.size());
    }
  }
  host_settings().payroll = nullptr;
  EXPECT_EQ(loans, 35);
  EXPECT_GT(rows_seen, 40);
}

// `run --save` keeps each loan's explanation beside its rows, also in a
// TAB_N made before the column existed; `explain` then shows the stored
// one and says so, and explains a loan with no saved rows now.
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
    while (rows->next()) {
      saved.push_back(std::string(rows->value(0).text) + "=" + decimal_text(rows->value(1).real));
      ASSERT_EQ(rows->value(2).type, ValueType::kText);
      ExplainValue e;
      std::string error;
      ASSERT_TRUE(parse_explanation(rows->value(2).text, &e, &error)) << error;
      EXPECT_EQ(posted(e), (std::vector<std::string>{"INTP=9", "PRES=491"}));
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"INTP=9", "PRES=491"}));
  }
  EXPECT_NE(csv.find("E001,P-1001,PRES,491.00\n"), std::string::npos) << csv;

  // Balances change after the save; the stored explanation still tells
  // what was deducted then.
  db->execute("UPDATE BALANCES SET SALDO = 100 WHERE N_PRESTAMO = 'P-1001'");
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001"}, out),
            0)
      << file_text(out + ".err");
  std::string text = file_text(out);
  EXPECT_NE(text.find("Explanation: saved on run --save; stored explanation.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Interest: round(900 x 0.01) = 9."), std::string::npos) << text;

  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "P-1001",
                        "--format", "json"},
                       out),
            0);
  ExplainValue e;
  std::string error;
  ASSERT_TRUE(parse_explanation(file_text(out), &e, &error)) << error;
  EXPECT_EQ(str(e, {"source"}), "saved on run --save; stored explanation");

  // Loans with no rows that period (not due) are explained now; the
  // monthly payroll's loans (P-3001, P-5001) are not of this period.
  ASSERT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--all", "--format",
                        "json"},
                       out),
            0);
  ASSERT_TRUE(parse_explanation(file_text(out), &e, &error)) << error;
  ASSERT_EQ(e.get("loans")->items().size(), 5u);
  std::vector<std::string> order;
  for (const auto& loan : e.get("loans")->items()) {
    order.push_back(str(loan, {"loan", "N_PRESTAMO"}));
    const std::string source = str(loan, {"source"});
    if (csv.find("," + order.back() + ",") == std::string::npos) {
      EXPECT_EQ(source, "computed now from the current data; the period was saved with no rows "
                        "for this loan");
    } else {
      EXPECT_EQ(source, "saved on run --save; stored explanation") << order.back();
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

  // Usage and data errors.
  EXPECT_NE(run_tervok({"explain", "--db", path, "--period", "2027-01-1"}, out), 0);
  EXPECT_EQ(run_tervok({"explain", "--db", path, "--period", "2027-01-1", "--loan", "NOPE"}, out),
            kExitBadData);
  EXPECT_NE(file_text(out + ".err").find("the loan 'NOPE' is not in table MSP"), std::string::npos)
      << file_text(out + ".err");
  EXPECT_EQ(run_tervok({"explain", "--db", path, "--period", "1999", "--all"}, out), kExitBadData);
}

}  // namespace
}  // namespace tervok::runner
