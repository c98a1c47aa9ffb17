// Values as the loan book reads and writes them: a stored value kept as
// text (for the log, and to write it back exactly), stored dates.
//
// Pure; thread-safe.
#ifndef TERVOK_RUNNER_BOOK_BOOK_VALUES_H_
#define TERVOK_RUNNER_BOOK_BOOK_VALUES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "runner/db/database.h"

namespace tervok::runner {

// A stored value as text: nullopt for SQL NULL; an integer in decimal; a
// real as the shortest text that reads back as the same real; a text as
// it is.
using Logged = std::optional<std::string>;

// Returns the shortest decimal text that reads back as `x`.
std::string real_text(double x);

// Returns `v` as a Logged value.
Logged logged(const Value& v);

// Returns `value` as a statement parameter (NULL for nullopt).
Param param_of(const Logged& value);

// Returns the day number of a stored date: 0 for NULL or an empty text,
// nullopt when it is not a real date written YYYY-MM-DD.
std::optional<int32_t> stored_day(const Logged& value);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_BOOK_VALUES_H_
