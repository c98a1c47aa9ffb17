// `tervok explain`: how the run worked out each amount of one loan.
//
// The explanation comes from the run itself: an Explainer (observer.h)
// records the facts of each step (facts.h) while the linked core runs the
// loan; they are rendered as text (text.h) and JSON (json.h), and kept by
// `run --save` in a compact stored form (stored.h), once per loan and
// period. This header gathers them for the commands.
#ifndef TERVOK_RUNNER_EXPLAIN_EXPLAIN_H_
#define TERVOK_RUNNER_EXPLAIN_EXPLAIN_H_

#include <string_view>

#include "runner/explain/facts.h"
#include "runner/explain/json.h"
#include "runner/explain/observer.h"
#include "runner/explain/stored.h"
#include "runner/explain/text.h"

namespace tervok::runner {

// The note a stored explanation carries when it is shown.
inline constexpr std::string_view kStoredNote = "saved on run --save; stored explanation";
// The note of an explanation the run worked out just now.
inline constexpr std::string_view kComputedNote = "computed now from the current data";

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_EXPLAIN_H_
