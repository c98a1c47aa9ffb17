#include "runner/book/run_facts.h"

namespace tervok::runner {

std::string run_facts_from_explanation(const Explanation& explanation,
                                       const std::vector<double>& importes, LoanRunFacts* out) {
  *out = LoanRunFacts{};
  if (!explanation.complete) return "the explanation is incomplete";
  if (!explanation.due) return "the explanation has no due check";
  out->due = explanation.due->due;
  out->next_due = static_cast<int32_t>(explanation.due->fpagar.n);

  if (const auto& interest = explanation.interest) {
    out->elapsed_days = interest->method == InterestMethod::kElapsedDays;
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

  // A posted amount that rounds to zero made no payroll item and saved no
  // row: the saved rows are the posted ones less those, in posting order.
  std::size_t saved = 0;
  for (const PostedFacts& row : explanation.posted) {
    if (row.item && *row.item == "none") continue;
    if (saved >= importes.size()) return "the saved rows differ from the posted ones";
    if (row.step == Step::kCapital) out->capital = importes[saved];
    ++saved;
  }
  if (saved != importes.size()) return "the saved rows differ from the posted ones";
  return "";
}

}  // namespace tervok::runner
