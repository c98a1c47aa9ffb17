// The text form of an explanation: the run's steps in order, each decision
// with the figures it was taken on. Dates are the run's own date texts
// (dd.mm.yyyy), amounts the shortest decimal text of the real the run
// computed.
//
// Thread-safety: a pure function.
#ifndef TERVOK_RUNNER_EXPLAIN_TEXT_H_
#define TERVOK_RUNNER_EXPLAIN_TEXT_H_

#include <string>

#include "runner/explain/facts.h"

namespace tervok::runner {

// The heading of the text's last section, the rows the run posted (the
// HTML form shows them as a table in its place).
inline constexpr const char* kRowsPostedHeading = "Rows posted";

// Renders `e` as text, step by step, ending with a newline.
std::string explanation_text(const Explanation& e);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_TEXT_H_
