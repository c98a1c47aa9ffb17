#include "runner/book/run_facts.h"

namespace tervok::runner {

std::vector<Step> saved_row_steps(const Explanation& explanation) {
  std::vector<Step> steps;
  for (const PostedFacts& row : explanation.posted) {
    if (!(row.item && *row.item == "none")) steps.push_back(row.step);
  }
  return steps;
}

std::string run_facts_from_explanation(const Explanation& explanation,
                                       const std::vector<double>& importes, LoanRunFacts* out) {
  *out = LoanRunFacts{};
  if (!explanation.complete) return "the explanation is incomplete";
  if (!explanation.due) return "the explanation has no due check";
  out->due = explanation.due->due;
  out->next_due = static_cast<int32_t>(explanation.due->fpagar.n);

  if (const auto& interest = explanation.interest) {
    out->elapsed_days = interest->method == InterestMethod::kElapsedDays;
    out->residue_terms.period_method = interest->method == InterestMethod::kPeriod;
    out->residue_terms.ajuste_saldo = interest->ajuste_saldo;
    if (out->elapsed_days) {
      out->interest_generated = interest->generated.value_or(false);
      if (out->interest_generated && interest->f_hasta.n <= 0) {
        return "the interest step's F_Hasta is missing";
      }
      out->f_ult_int = static_cast<int32_t>(interest->f_ult_int.n);
      out->last_interest_day = static_cast<int32_t>(interest->f_hasta.n);
      out->per_i = static_cast<int64_t>(interest->per_i);
    }
  }

  const std::vector<Step> steps = saved_row_steps(explanation);
  if (steps.size() != importes.size()) return "the saved rows differ from the posted ones";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == Step::kCapital) out->capital = importes[i];
  }
  return "";
}

}  // namespace tervok::runner
