// The one in-process host for the run's tests, its fuzzing and its
// benchmarks: it defines every host service (host/services.h) over memory
// that the caller fills in.
//
// It works in one of three modes (MemoryHost::mode):
//   kRecording  the default, for tests: every call is recorded (statements,
//               prompts, clipboard, trace lines, settings asked, call order)
//               and every posted row kept.
//   kLean       for timing: nothing is recorded; postings are counted and
//               summed, so that a timed call costs the run's own work.
//   kChecking   for fuzzing: as kRecording, and every call checks that the
//               run kept to its side of the host interface; any breach is
//               printed and aborts the process (run/testing/host_checks.h
//               lists the checks). Runs are bracketed by begin_checked_run()
//               and end_checked_run().
//
// Per-thread state (records, settings, balances, ledger, prompts, clipboard,
// trace lines, call counts) lives in MemoryHost::current(), one instance per
// thread, so that tests can run loans on many threads at once. The GLO:TAB_N
// entry buffer and the posted rows are one for the process, as in a host
// that shares one queue; with set_per_thread_postings(true) the host says
// (dunmar_tab_n_per_thread) that each thread has its own entry buffer and
// the plug-in posts without its lock. Every posted row is tagged with the
// `loan_tag` of the thread that appended it.
//
// Thread-safety: current() is the calling thread's; postings() and
// reset_postings() take the process-wide lock. The checking mode is for one
// run at a time on one thread.
#ifndef TERVOK_RUN_TESTING_MEMORY_HOST_H_
#define TERVOK_RUN_TESTING_MEMORY_HOST_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
  std::string referencia;  // written raw, unterminated when it fills the field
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
  int loan_tag = 0;       // the appending thread's MemoryHost::loan_tag
  std::array<unsigned char, host::kTabNEntrySize> entry{};  // the whole entry
  bool operator==(const Posting&) const = default;
};

enum class HostMode { kRecording, kLean, kChecking };

// Orders (concept, name) and (loan, concept) keys, and finds them by a pair
// of views with no copy of the texts.
struct TextPairLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const std::string_view a1 = a.first, b1 = b.first;
    if (a1 != b1) return a1 < b1;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
using TextPair = std::pair<std::string, std::string>;
using TextPairView = std::pair<std::string_view, std::string_view>;

struct MemoryHost : host::RecordBuffers {
  // The calling thread's host state.
  static MemoryHost& current();

  // Fills every record with `fill` and clears settings, balances, ledger,
  // prompts and counters of this thread; the mode goes back to kRecording.
  void reset(unsigned char fill = 0);

  HostMode mode = HostMode::kRecording;

  // ---- what the run reads ----
  // LEERVSV: name -> value; a name not here gets the call's default (in the
  // checking mode it is a breach).
  std::map<std::string, std::string, std::less<>> settings;
  // VARCPTGEN: (concept, name) -> value; one not here gets the call's text1
  // (in the checking mode it is a breach).
  std::map<TextPair, std::string, TextPairLess> concept_settings;
  std::map<TextPair, double, TextPairLess> balances;  // (loan, concept)
  // When not empty, O_SLDMSP answers these in turn (after the last, the
  // first again) in place of `balances`.
  std::vector<double> balance_turns;
  // When not empty, FNSQLFMT answers these in turn in place of quoting.
  std::vector<std::string> sql_literal_turns;
  // When set, O_FCHCOMERCIAL answers it in place of the commercial reckoning.
  std::optional<int32_t> commercial_answer;
  std::vector<LedgerRow> ledger;  // served after every statement
  int end_of_rows = 1;            // what dunmar_lib_next returns past the last row
  std::string lib_error;          // set to make the statement fail
  std::string lib_backend_error;
  bool failed_statement_serves_rows = false;  // the ledger is served after a failure too
  int loan_tag = 0;
  bool throw_on_balance = false;  // O_SLDMSP throws std::bad_alloc

  // ---- what the run did (not kept in the lean mode) ----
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
  // Postings of this thread, counted and summed in every mode.
  long posted_count = 0;
  double posted_total = 0;

  // ---- internals of the services ----
  bool rows_open = false;  // a statement was sent and its rows are not yet out
  std::size_t next_ledger_row = 0;
  std::size_t balance_turn = 0, literal_turn = 0;
  std::string returned_text[2];  // FNSQLFMT's quoted literals, in turn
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
void typical_loan(MemoryHost& h);

}  // namespace tervok::testing

#endif  // TERVOK_RUN_TESTING_MEMORY_HOST_H_
