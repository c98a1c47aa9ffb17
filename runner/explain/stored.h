// The stored form of an explanation: what `run --save` keeps once per loan
// and period. The facts packed by position (runner/explain/facts_codec.h),
// as [version, facts, digest], in CBOR (runner/explain/packed_cbor.h: the
// compact encoding from version 3 on, the plain one before): kept as those
// bytes where the database keeps bytes in a text column
// (Database::keeps_bytes_in_text()), otherwise written as base64 text,
// which any text column holds. A reader tells the two apart by the first
// byte: the CBOR head of a 3-entry array (0x83) is no base64 character.
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_EXPLAIN_STORED_H_
#define TERVOK_RUNNER_EXPLAIN_STORED_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/explain/explanation_read.h"
#include "runner/explain/facts.h"

namespace tervok::runner {

// How pack_explanation() writes the CBOR bytes.
enum class StoredForm { kBase64, kBytes };

// Returns the stored form of `e` (its `source` is not kept) with the digest
// of what its run read (LoanResult::read_digest), in `form`.
std::string pack_explanation(const Explanation& e, uint64_t read_digest,
                             StoredForm form = StoredForm::kBase64);

// Reads a stored form made by pack_explanation() of this version or an
// earlier one, in either form, with its digest. Returns Unreadable when it
// cannot be read.
ExplanationRead unpack_explanation(std::string_view stored);

// Reads an explanation as TAB_N.EXPLICACION holds it: the stored form above,
// or the JSON form that earlier versions saved on each row (it opens with
// "{", and carries no digest). Returns Unreadable when it cannot be read.
ExplanationRead read_saved_explanation(std::string_view text);

// The digest of what the run read, out of an explanation as
// TAB_N.EXPLICACION holds it, without reading its facts: far cheaper than
// read_saved_explanation() when only the digest is wanted. Returns nothing
// for the JSON form of earlier versions (it has no digest) and for a text
// that is no stored form.
std::optional<uint64_t> saved_read_digest(std::string_view text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_STORED_H_
