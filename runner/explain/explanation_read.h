// What reading an explanation back from its saved text gives: the
// explanation, or why it cannot be read. The text is data, so a text that
// cannot be read is a value for the caller to judge (a refusal of the
// close, a note of explain), never an exception.
//
// Thread-safety: plain values.
#ifndef TERVOK_RUNNER_EXPLAIN_EXPLANATION_READ_H_
#define TERVOK_RUNNER_EXPLAIN_EXPLANATION_READ_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runner/explain/facts.h"

namespace tervok::runner {

// An explanation read back, and the digest of what its run read (none in
// the JSON form that earlier versions saved on each row).
struct SavedExplanation {
  Explanation facts;
  std::optional<uint64_t> read_digest;
};

// Why a saved text is no explanation that can be read: "not an object",
// "made by a later version (4)", the decoder's own words.
struct Unreadable {
  std::string why;
};

using ExplanationRead = std::variant<SavedExplanation, Unreadable>;

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_EXPLANATION_READ_H_
