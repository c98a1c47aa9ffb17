// The fuzz target: one loan run on a scenario made of the input's bytes
// (fuzz/scenario.h), on the checking host of fuzz/fuzz_host.h.
//
// Each input is run twice from the same start: the run keeps no state
// between calls, so both runs must make the same calls and post the same
// rows; any difference is reported as a violation.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/scenario.h"
#include "run/loan_run.h"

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
      violation("the observer was told of a posting that no host may get");
    }
  }

 private:
  std::string text_;
};

Outcome run_once(const Scenario& scenario) {
  CheckingObserver observer;
  begin_run(scenario);
  run::run_loan(scenario.options & kWithObserver ? &observer : nullptr);
  return end_run();
}

}  // namespace
}  // namespace tervok::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace fz = tervok::fuzz;
  const fz::Scenario scenario = fz::decode(data, size);
  const fz::Outcome first = fz::run_once(scenario);
  const fz::Outcome second = fz::run_once(scenario);
  if (!(first == second)) fz::violation("a second run of the same loan went differently");
  return 0;
}
