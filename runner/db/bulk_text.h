// Values written in the texts PostgreSQL reads many rows from at once: a
// field of COPY's text format (tab-separated, \N for NULL, backslash
// escapes) and an element of an array literal ({"a","b",NULL}), which a
// statement takes as one parameter ($1::text[]) and unnests into rows.
//
// A real is written as the shortest text that reads back as the same real,
// so that the server stores it bit for bit; a whole number in decimal; a
// text as it is, escaped; bytes (Param::bytes()) as the hex form of a
// bytea. Each value is parsed by the server as the input of its column's
// (or array element's) type, as a text parameter would be.
//
// Pure functions; thread-safe.
#ifndef TERVOK_RUNNER_DB_BULK_TEXT_H_
#define TERVOK_RUNNER_DB_BULK_TEXT_H_

#include <span>
#include <string>

#include "runner/db/database.h"

namespace tervok::runner {

// Appends `value` to `out` as one field of a row of COPY's text format
// (without the tab or newline around it). Throws DatabaseError for a text
// that holds a NUL byte, which no server text can hold.
void append_copy_field(std::string* out, const Param& value);

// Returns the array literal of `values`, one element each, in order.
// Throws DatabaseError for a NUL byte in a text, or bytes.
std::string array_literal(std::span<const Param> values);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_BULK_TEXT_H_
