// An in-process host for the run's tests: it defines every host service
// (host/services.h) over memory that a test fills in.
//
// Per-thread state (records, settings, balances, ledger, prompts, clipboard,
// trace lines, call counts) lives in FakeHost::current(), one instance per
// thread, so that tests can run loans on many threads at once. The GLO:TAB_N
// entry buffer and the posted rows are one for the process, as in a host
// that shares one queue; with set_per_thread_postings(true) the host says
// (dunmar_tab_n_per_thread) that each thread has its own entry buffer and
// the plug-in posts without its lock. Every posted row is tagged with the
// `loan_tag` of the thread that appended it.
//
// Thread-safety: current() is the calling thread's; postings() and
// reset_postings() take the process-wide lock.
#ifndef TERVOK_RUN_TESTING_FAKE_HOST_H_
#define TERVOK_RUN_TESTING_FAKE_HOST_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/records.h"
#include "run/loan_run.h"

namespace tervok::testing {

struct LedgerRow {
  double valor = 0;
  double valor_excluido = 0;
  std::string referencia;
};

// One call of a sibling-library function, with every argument it got.
struct SettingCall {        // LEERVSV
  std::string name;
  unsigned flag = 0;
  std::string description, type, default_value;
};
struct ConceptSettingCall {  // VARCPTGEN
  std::string concept_code, text1, text2, name;
  unsigned flag = 0;
};
struct BalanceCall {         // O_SLDMSP
  std::string loan, concept_code;
  unsigned flag1 = 0, flag2 = 0;
};
struct CommercialCall {      // O_FCHCOMERCIAL
  int32_t day = 0, days = 0;
  std::string direction;
};

struct Posting {
  std::string concepto;   // Concepto as it stood in the entry buffer
  double importe = 0;
  int loan_tag = 0;       // the appending thread's FakeHost::loan_tag
  std::array<unsigned char, host::kTabNEntrySize> entry{};  // the whole entry
};

struct FakeHost : host::RecordBuffers {
  // The calling thread's host state.
  static FakeHost& current();

  // Fills every record with `fill` and clears settings, balances, ledger,
  // prompts and counters of this thread.
  void reset(unsigned char fill = 0);

  // ---- what the run reads ----
  std::map<std::string, std::string> settings;  // LEERVSV: name -> value
  std::map<std::pair<std::string, std::string>, std::string>
      concept_settings;                          // VARCPTGEN: (concept, name)
  std::map<std::pair<std::string, std::string>, double> balances;  // (loan, concept)
  std::vector<LedgerRow> ledger;  // served for every statement
  std::string lib_error;          // set to make the statement fail
  std::string lib_backend_error;
  int loan_tag = 0;
  bool throw_on_balance = false;  // O_SLDMSP throws std::bad_alloc

  // ---- what the run did ----
  std::vector<std::string> statements;
  std::vector<std::string> prompts;
  std::vector<std::string> clipboard;
  std::vector<std::string> trace_lines;
  std::vector<std::string> settings_read;  // LEERVSV names, in call order
  int balance_reads = 0;
  std::vector<SettingCall> setting_calls;
  std::vector<ConceptSettingCall> concept_setting_calls;
  std::vector<BalanceCall> balance_calls;
  std::vector<CommercialCall> commercial_calls;
  // Events in call order ("sql", "stop", "clipboard", "next", "append",
  // "trace"), to check sequences.
  std::vector<std::string> calls;

  // ---- internals of the services ----
  std::size_t next_ledger_row = 0;
  std::string returned_text[4];
  std::array<unsigned char, host::kTabNEntrySize> own_entry{};  // per-thread postings
};

// Records the events a run reports, for tests that check which way a step
// went.
struct EventLog : run::RunObserver {
  std::vector<run::Event> events;
  void on_event(const run::RunState&, run::Event e, double) override {
    events.push_back(e);
  }
  bool saw(run::Event e) const {
    for (run::Event x : events) {
      if (x == e) return true;
    }
    return false;
  }
};

// The process-wide entry buffer (tests may pre-fill it) and posted rows.
std::array<unsigned char, host::kTabNEntrySize>& tab_n_entry();
std::vector<Posting> postings();
void reset_postings();

// Makes the host's entry buffer one per thread (dunmar_tab_n_per_thread
// answers 1) or one for the process (0, the default). With
// `wait_for_a_second_append`, the next append waits up to 10 s for another
// to start while it is under way. Resets the count below. REQUIRES: no
// thread is posting.
void set_per_thread_postings(bool on, bool wait_for_a_second_append = false);
// The most appends that were under way at once since the last call above.
int most_appends_at_once();

// ---- record setters for tests ----
void set_text(unsigned char* record, const host::FieldDef& f, std::string_view value);
void set_real(unsigned char* record, const host::FieldDef& f, double value);
void set_long(unsigned char* record, const host::FieldDef& f, int32_t value);
void set_date(unsigned char* record, const host::FieldDef& f, int year,
              unsigned month, unsigned day);
void set_blank_date(unsigned char* record, const host::FieldDef& f);

// Sets up the calling thread for the typical loan: installment 500 on a
// 15-day payroll of a 15-day type (1-15 March 2027), control off, interest
// mode "A" at 24 %, commercial convention, period method, balance 900, no
// ledger rows, blank charge concept; capital concept "CAP", interest "INT".
void typical_loan(FakeHost& h);

}  // namespace tervok::testing

#endif  // TERVOK_RUN_TESTING_FAKE_HOST_H_
