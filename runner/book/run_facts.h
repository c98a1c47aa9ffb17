// What a loan's saved run decided, read back from the explanation saved
// with its rows (runner/explain/explain.h): the facts the close rule needs.
//
// Pure; thread-safe.
#ifndef TERVOK_RUNNER_BOOK_RUN_FACTS_H_
#define TERVOK_RUNNER_BOOK_RUN_FACTS_H_

#include <optional>
#include <string>
#include <vector>

#include "runner/book/close_rules.h"
#include "runner/explain/explain.h"

namespace tervok::runner {

// Returns the step of each row a run saved, in posting order: the posted
// rows less those whose amount rounded to zero (they make no payroll item
// and save no row).
std::vector<Step> saved_row_steps(const Explanation& explanation);

// Returns why the saved rows (`importes[i]` and `conceptos[i]` the IMPORTE
// and CONCEPTO of TAB_N's row SECUENCIA i + 1 of loan `loan`, period
// `period`) are not the rows `explanation` posted, naming the first row
// and field that differ, or the rows added or missing; none when they are
// those rows: each the payroll item the run took (the posted amount where
// the item is that amount) under the concept it was posted under.
std::optional<std::string> saved_rows_mismatch(const Explanation& explanation,
                                               const std::vector<double>& importes,
                                               const std::vector<std::string>& conceptos,
                                const std::string& period, const std::string& loan);

// Fills `out` from a loan's saved explanation and its saved amounts
// (`importes[i]` is the IMPORTE of the row with SECUENCIA i + 1; empty for
// a loan that saved no row). The capital item is the saved row of the
// capital step; a posted amount that rounded to zero saved none, and leaves
// the capital at none. Returns what is missing, or none when nothing is.
std::optional<std::string> run_facts_from_explanation(const Explanation& explanation,
                                                      const std::vector<double>& importes,
                                                      LoanRunFacts* out);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_RUN_FACTS_H_
