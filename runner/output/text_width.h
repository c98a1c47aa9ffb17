// The width of a text on a terminal, in columns, for aligning the table
// format: UTF-8 decoded, each character as wide as the C library's wcwidth
// says in the C.UTF-8 locale (a CJK ideograph 2, a combining accent 0), a
// byte that is not UTF-8 or a character the library calls unprintable 1.
//
// Thread-safety: safe from any thread (the locale is switched for the
// calling thread only, and back).
#ifndef TERVOK_RUNNER_OUTPUT_TEXT_WIDTH_H_
#define TERVOK_RUNNER_OUTPUT_TEXT_WIDTH_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tervok::runner {

// Returns the columns `text` takes.
std::size_t text_width(std::string_view text);

// Returns `text` followed by the blanks that make it `columns` wide (`text`
// alone when it is that wide or wider).
std::string padded_right(std::string_view text, std::size_t columns);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_TEXT_WIDTH_H_
