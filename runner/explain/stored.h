// The stored form of an explanation: what `run --save` keeps once per loan
// and period. The facts packed by position (runner/explain/facts_codec.h),
// as [version, facts], in CBOR, written as base64 text so that any text
// column holds it.
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_EXPLAIN_STORED_H_
#define TERVOK_RUNNER_EXPLAIN_STORED_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/explain/facts.h"

namespace tervok::runner {

// Returns the stored form of `e` (its `source` is not kept) with the digest
// of what its run read (LoanResult::read_digest).
std::string pack_explanation(const Explanation& e, uint64_t read_digest);

// Reads a stored form made by pack_explanation() of this version or an
// earlier one; `read_digest`, when given, receives the digest. Returns false
// with `error` set when it cannot be read.
bool unpack_explanation(std::string_view stored, Explanation* out, std::string* error,
                        uint64_t* read_digest = nullptr);

// Reads an explanation as TAB_N.EXPLICACION holds it: the stored form above,
// or the JSON form that earlier versions saved on each row (it opens with
// "{", and carries no digest: `read_digest` is then left empty). Returns
// false with `error` set when it cannot be read.
bool read_saved_explanation(std::string_view text, Explanation* out, std::string* error,
                            std::optional<uint64_t>* read_digest = nullptr);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_STORED_H_
