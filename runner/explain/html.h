// The HTML form of an explanation, as one section of a page
// (runner/output/html.h): the loan and the note on where the explanation
// comes from, each step of the text form (text.h) under a heading of its
// own with its figures, and the rows the run posted with their payroll
// items (those of `run`: a posted amount that rounds to zero shows none).
//
// Thread-safety: a pure function over the page it is given.
#ifndef TERVOK_RUNNER_EXPLAIN_HTML_H_
#define TERVOK_RUNNER_EXPLAIN_HTML_H_

#include "runner/explain/facts.h"
#include "runner/output/html.h"
#include "runner/store/money.h"

namespace tervok::runner {

// Adds `e` to `page` as a section whose ids end in `id`, the rows' items
// written as `money` makes them.
void add_explanation_html(const Explanation& e, const std::string& id, const Money& money,
                          HtmlPage& page);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_HTML_H_
