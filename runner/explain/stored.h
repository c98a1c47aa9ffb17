// The stored form of an explanation: what `run --save` keeps once per loan
// and period. The facts packed by position (runner/explain/facts_codec.h),
// as [version, facts], in CBOR, written as base64 text so that any text
// column holds it.
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_EXPLAIN_STORED_H_
#define TERVOK_RUNNER_EXPLAIN_STORED_H_

#include <string>
#include <string_view>

#include "runner/explain/facts.h"

namespace tervok::runner {

// Returns the stored form of `e` (its `source` is not kept).
std::string pack_explanation(const Explanation& e);

// Reads a stored form made by pack_explanation() of this version or an
// earlier one. Returns false with `error` set when it cannot be read.
bool unpack_explanation(std::string_view stored, Explanation* out, std::string* error);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_STORED_H_
