// The JSON form of an explanation (`explain --format json`): an object whose
// first member is "version" (kFactsVersion), then the facts by name as
// runner/explain/facts_codec.h writes them (dates as ISO "YYYY-MM-DD").
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_EXPLAIN_JSON_H_
#define TERVOK_RUNNER_EXPLAIN_JSON_H_

#include <string>
#include <string_view>

#include "runner/explain/explanation_read.h"
#include "runner/explain/facts.h"

namespace tervok::runner {

// Returns `e` as compact JSON text. Bytes of a text that are not UTF-8 are
// written as U+FFFD.
std::string explanation_json(const Explanation& e);

// Reads the JSON text of an explanation, as explanation_json() writes it or
// as earlier versions saved it beside each row (no "version", dates as
// "dd.mm.yyyy"), with no digest. Returns Unreadable when the text is not
// JSON, not an object, of a later version, or holds a fact of the wrong type.
ExplanationRead parse_explanation_json(std::string_view text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_JSON_H_
