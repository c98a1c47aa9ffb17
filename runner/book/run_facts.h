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

// Fills `out` from a loan's saved explanation and its saved amounts
// (`importes[i]` is the IMPORTE of the row with SECUENCIA i + 1). Returns
// an empty text on success, else what is missing or unreadable.
std::string run_facts_from_explanation(const ExplainValue& explanation,
                                       const std::vector<double>& importes, LoanRunFacts* out);

// Reads a date text of the explanation ("05.02.2027"; "00.00.0000" is no
// date) into a day number; nullopt when it is not one.
std::optional<int32_t> day_from_date_text(const std::string& text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_RUN_FACTS_H_
