/*
 * Compares a loan's stored explanation with its saved rows and draws from both the facts a close
 * works from. Rows are paired by position: posted rows whose item is "none" are skipped, and the
 * i-th one left, from zero, belongs to SECUENCIA i + 1. Both checking functions return a reason as
 * text, or nullopt when all is well. The facts function compares only the number of rows, so
 * amounts and concepts have to be checked by the mismatch function first.
 */
#include "runner/book/run_facts.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

std::vector<Step> saved_row_steps(const Explanation& explanation) {
  std::vector<Step> steps;
  for (const PostedFacts& row : explanation.posted) {
    // A row without an item counts as saved; only the text "none" leaves it out.
    if (!(row.item && *row.item == "none")) steps.push_back(row.step);
  }
  return steps;
}

std::optional<std::string> saved_rows_mismatch(const Explanation& explanation,
                                               const std::vector<double>& importes,
                                               const std::vector<std::string>& conceptos,
                                               const std::string& period, const std::string& loan) {
  std::vector<double> posted;
  std::vector<const std::string*> posted_under;
  for (const PostedFacts& row : explanation.posted) {
    // Must skip the same rows as saved_row_steps, or the positions in the two functions drift
    // apart.
    if (row.item && *row.item == "none") continue;
    // The item's text reads back as the amount TAB_N keeps of it.
    posted.push_back(row.item ? std::strtod(row.item->c_str(), nullptr) : row.importe);
    posted_under.push_back(&row.concepto);
  }
  const std::string table = "table TAB_N row PERIODO=" + shown(period) + " N_PRESTAMO=" + shown(loan);
  const auto rows = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  // The shared rows are compared before the counts, so a changed row is reported first: posted 9,
  // 491 against saved 9, 500, 12 names SECUENCIA=2, not the extra third row.
  for (std::size_t i = 0; i < std::min(posted.size(), importes.size()); ++i) {
    // An exact comparison with no tolerance: any difference between the two doubles counts as a
    // change.
    if (importes[i] != posted[i]) {
      return table + " SECUENCIA=" + std::to_string(i + 1) + ", field IMPORTE: " + decimal_text(importes[i]) +
             " is not the amount its stored explanation posted (" + decimal_text(posted[i]) +
             "): the row was changed after the save";
    }
    if (i < conceptos.size() && conceptos[i] != *posted_under[i]) {
      return table + " SECUENCIA=" + std::to_string(i + 1) + ", field CONCEPTO: " + shown(conceptos[i]) +
             " is not the concept its stored explanation posted it under (" + shown(*posted_under[i]) +
             "): the row was changed after the save";
    }
  }
  // All shared rows agree here, so the first extra one comes right after them: 2 posted and 3
  // saved names SECUENCIA=3.
  if (importes.size() > posted.size()) {
    return table + " SECUENCIA=" + std::to_string(posted.size() + 1) + ": its stored explanation posted " +
           rows(posted.size()) + ", the table holds " + std::to_string(importes.size()) +
           ": the row was added after the save";
  }
  if (importes.size() < posted.size()) {
    return table + ": its stored explanation posted " + rows(posted.size()) + ", the table holds " +
           std::to_string(importes.size()) + ": rows were deleted after the save";
  }
  return std::nullopt;
}

// The output is reset first and filled step by step, so after a returned reason it may be partly
// set; use it only when the result is nullopt.
std::optional<std::string> run_facts_from_explanation(const Explanation& explanation,
                                                      const std::vector<double>& importes,
                                                      LoanRunFacts* out) {
  *out = LoanRunFacts{};
  if (!explanation.complete) return "the explanation is incomplete";
  if (!explanation.due) return "the explanation has no due check";
  out->due = explanation.due->due;
  out->next_due = static_cast<int32_t>(explanation.due->fpagar.n);

  // Without an interest step these fields keep their defaults. The dates and per_i are copied only
  // for the elapsed-days method.
  if (const auto& interest = explanation.interest) {
    out->elapsed_days = interest->method == InterestMethod::kElapsedDays;
    out->residue_terms.period_method = interest->method == InterestMethod::kPeriod;
    out->residue_terms.ajuste_saldo = interest->ajuste_saldo;
    if (out->elapsed_days) {
      out->interest_generated = interest->generated.value_or(false);
      // F_Hasta is required only when interest was generated; otherwise it is copied as it stands,
      // even at zero.
      if (out->interest_generated && interest->f_hasta.n <= 0) {
        return "the interest step's F_Hasta is missing";
      }
      out->f_ult_int = static_cast<int32_t>(interest->f_ult_int.n);
      out->last_interest_day = static_cast<int32_t>(interest->f_hasta.n);
      out->per_i = static_cast<int64_t>(interest->per_i);
    }
  }

  const std::vector<Step> steps = saved_row_steps(explanation);
  // Pairing by index below needs equal lengths.
  if (steps.size() != importes.size()) return "the saved rows differ from the posted ones";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Steps interest, capital, charge with amounts 9, 491, 12 give a capital of 491.
    if (steps[i] == Step::kCapital) out->capital = importes[i];
  }
  return std::nullopt;
}

}  // namespace tervok::runner
