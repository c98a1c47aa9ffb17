// The fuzz target: one loan run on a scenario made of the input's bytes
// (fuzz/scenario.h), on the in-memory host in its checking mode
// (run/testing/host_checks.h lists what it checks).
//
// Each input is run twice from the same start: the run keeps no state
// between calls, so both runs must make the same calls and post the same
// rows; any difference is reported as a violation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/scenario.h"
#include "run/loan_run.h"
#include "run/testing/host_checks.h"
#include "run/testing/memory_host.h"

namespace tervok::fuzz {
namespace {

// An observer of the kind the runner's explanation uses: it formats every
// figure and checks what the run says it posted.
class CheckingObserver : public run::RunObserver {
 public:
  void on_event(const run::RunState& s, run::Event, double figure) override {
    text_ += decimal_text(figure);
    text_ += decimal_text(s.Cuota);
    text_.clear();
  }
  void on_ledger_row(const run::RunState&, double valor, double excluido,
                     std::string_view referencia, run::LedgerVerdict) override {
    text_ += decimal_text(valor);
    text_ += decimal_text(excluido);
    text_ += referencia;
    text_.clear();
  }
  void on_post(const run::RunState&, std::string_view concepto, double importe) override {
    if (concepto.size() > 4 || !std::isfinite(importe) || !(importe > 0)) {
      testing::breach("the observer was told of a posting that no host may get");
    }
  }

 private:
  std::string text_;
};

// What one run did, as the host saw it.
struct Outcome {
  std::vector<testing::Posting> postings;
  std::vector<std::string> calls, statements, prompts, clipboard, trace_lines, settings_read;
  std::vector<unsigned char> msp_after;  // MSP once the run has returned
  bool operator==(const Outcome&) const = default;
};

// Hands `s` to the calling thread's host: its records, its settings under
// the only names the run may ask, its answers given in turn.
void load(const Scenario& s, testing::MemoryHost& h) {
  h.reset();
  std::memcpy(h.msp.data(), s.msp.data(), s.msp.size());
  std::memcpy(h.cmp.data(), s.cmp.data(), s.cmp.size());
  std::memcpy(h.cpr.data(), s.cpr.data(), s.cpr.size());
  std::memcpy(h.tnm.data(), s.tnm.data(), s.tnm.size());
  std::memcpy(h.lib.data(), s.lib.data(), s.lib.size());
  h.rru.fill(s.rru_fill);
  testing::reset_postings();
  std::memcpy(testing::tab_n_entry().data(), s.tab_n_entry.data(), s.tab_n_entry.size());

  const std::string capital(host::read_text(h.cmp.data(), host::cmp::Cpt_Capital));
  h.settings = {{"MSP:TpCalcInt", s.tp_calc_int}, {"MSPDEBUGINT", s.debug_int}};
  h.concept_settings = {{{capital, "Msp:CtlPag"}, s.ctl_pag},
                        {{capital, "Msp:VerificaPag"}, s.verifica_pag}};
  h.balance_turns.assign(s.balances.begin(), s.balances.end());
  h.sql_literal_turns.assign(s.sql_literals.begin(), s.sql_literals.end());
  if (s.options & kArbitraryCommercial) h.commercial_answer = s.commercial;
  h.lib_error = s.lib_error;
  h.lib_backend_error = s.lib_backend_error;
  h.failed_statement_serves_rows = true;
  h.end_of_rows = s.end_of_rows;
  for (std::size_t i = 0; i < s.row_count && !s.rows.empty(); ++i) {
    const LedgerRow& row = s.rows[i % s.rows.size()];
    h.ledger.push_back({row.valor, row.valor_excluido,
                        std::string(reinterpret_cast<const char*>(row.referencia.data()),
                                    row.referencia.size())});
  }
}

Outcome run_once(const Scenario& scenario) {
  CheckingObserver observer;
  testing::MemoryHost& h = testing::MemoryHost::current();
  load(scenario, h);
  testing::begin_checked_run(h);
  run::run_loan(scenario.options & kWithObserver ? &observer : nullptr);
  testing::end_checked_run(h);
  return {testing::postings(), h.calls,       h.statements,    h.prompts,
          h.clipboard,         h.trace_lines, h.settings_read,
          std::vector<unsigned char>(h.msp.begin(), h.msp.begin() + kMspBytes)};
}

}  // namespace
}  // namespace tervok::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace fz = tervok::fuzz;
  const fz::Scenario scenario = fz::decode(data, size);
  const fz::Outcome first = fz::run_once(scenario);
  const fz::Outcome second = fz::run_once(scenario);
  if (!(first == second)) tervok::testing::breach("a second run of the same loan went differently");
  return 0;
}
