// The Explainer: a RunObserver of the run's core (run/loan_run.h) that
// records what each step decides, with the figures it decided on, as the
// typed facts of runner/explain/facts.h.
//
// run_explained() runs a loan through the core linked into the runner with
// an Explainer attached; the rows it returns are the rows that very run
// posted, so saved rows and their explanation cannot disagree.
//
// Thread-safety: an Explainer belongs to one run on one thread.
// run_explained() may be called on several threads at once, each with its
// own Worker. The linked core and the loaded plug-in each keep their own
// posting lock, so one process must not run loans through both at once
// (the runner runs a whole payroll through one of them).
#ifndef TERVOK_RUNNER_EXPLAIN_OBSERVER_H_
#define TERVOK_RUNNER_EXPLAIN_OBSERVER_H_

#include <string>
#include <string_view>

#include "run/loan_run.h"
#include "runner/explain/facts.h"
#include "runner/host/host_services.h"

namespace tervok::runner {

// Observes one run of one loan and keeps what it decided. The loan's
// records must be bound to the thread that runs it (Worker::run does that).
class Explainer final : public run::RunObserver {
 public:
  // `period` is the period's code (CPR.CODIGO), shown in the explanation.
  explicit Explainer(std::string period);

  void on_event(const run::RunState& s, run::Event event, double figure) override;
  void on_ledger_row(const run::RunState& s, double valor, double valor_excluido,
                     std::string_view referencia, run::LedgerVerdict verdict) override;
  void on_post(const run::RunState& s, std::string_view concepto, double importe) override;

  // The explanation so far (after the run, the whole of it); `complete` is
  // false when something could not be recorded (memory ran out).
  const Explanation& explanation() const { return facts_; }
  // Hands the explanation over once the run is done; the Explainer is not
  // used after.
  Explanation take() && { return std::move(facts_); }

 private:
  struct Records;  // the loan's records, as the handlers read them

  // Hands `event` to its handler below; every event has one (a switch with
  // no default, compiled with -Werror=switch).
  void handle(const run::RunState& s, run::Event event, double figure);
  // The facts of a step, made when first needed.
  DueFacts& due_facts();
  InterestFacts& interest_facts();
  CapitalFacts& capital_facts();
  // The pending total and the room under the balance, once the ledger was read.
  void settle_pending(const run::RunState& s);

  // ---- one handler per kind of event ----
  void control_settings(const run::RunState& s, const Records& r);
  void due_without_dates(run::Event event, const Records& r);
  void due_from_loan_date();
  void due_by_dates(const run::RunState& s, run::Event event, const Records& r);
  void trace_written();
  void interest_skipped(run::Event event, const Records& r);
  void interest_method(const run::RunState& s, run::Event event, const Records& r);
  void loan_start_filled();
  void interest_period_filled();
  void interest_not_generated(const run::RunState& s, run::Event event, const Records& r);
  void diagnostic_setting(const run::RunState& s);
  void diagnostic_shown();
  void balance_less_installment(const run::RunState& s, double figure);
  void interest_computed(const run::RunState& s, double figure, const Records& r);
  void installment_lowered(const run::RunState& s, double figure);
  void interest_mode_v(const run::RunState& s, double figure);
  void installment_less_interest(const run::RunState& s, double figure);
  void capital_capped_by_balance(const run::RunState& s, double figure);
  void capital_no_concept(const run::RunState& s, const Records& r);
  void ledger_statement(const run::RunState& s, const Records& r);
  void ledger_failed();
  void capital_capped_by_pending(const run::RunState& s, double figure);
  void capital_not_positive(const run::RunState& s);
  void charge_decided(const run::RunState& s, run::Event event, const Records& r);

  Explanation facts_;
  Step step_ = Step::kControl;  // the step now running, for on_post
  bool ledger_read_ = false;    // the ledger statement was submitted
  double pending_room_cuota_ = 0;  // Cuota when the pending total is compared
};

// Runs `loan` on `worker` through the linked core with an Explainer. The
// result's rows are the rows that run posted and its `explanation` the
// stored form of what it decided (runner/explain/stored.h);
// `explanation_out`, when given, receives the facts. Throws what
// Worker::run throws (DataError on bad data met in the run).
// REQUIRES: worker.context().payroll is the loan's payroll.
LoanResult run_explained(Worker& worker, const Loan& loan, Explanation* explanation_out = nullptr);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_OBSERVER_H_
