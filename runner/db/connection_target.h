// What a database target names, and how it is shown.
//
// A target is one of:
//   - a PostgreSQL URI: postgresql:// or postgres://, the scheme in any
//     letter case;
//   - a libpq keyword/value string: "host=db1 dbname=payroll user=pay";
//   - otherwise a SQLite file path.
// A text that begins like a keyword/value string ("word=...") but that
// libpq cannot read is refused, never taken for a file name: a file whose
// name holds '=' is written with a directory in front ("./a=b.db").
//
// A target is recognised, and opened, without the blanks around it (a
// URI pasted with a leading blank is still a URI).
//
// Passwords: a target may hold one (a URI's user part, a "password" query
// parameter or keyword, in any letter case, or the misspellings "passwd"
// and "pwd" that libpq refuses). Every text shown to a user goes through
// redacted() or hide_passwords(), whatever the target turns out to be; scrub_passwords_in_arguments()
// overwrites them in the process's own argument strings once those have
// been read, so that other users of the machine do not see them in the
// process list.
//
// Thread-safety: every function is pure, except scrub_passwords_in_arguments
// (which writes the strings it is given).
#ifndef TERVOK_RUNNER_DB_CONNECTION_TARGET_H_
#define TERVOK_RUNNER_DB_CONNECTION_TARGET_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervok::runner {

enum class TargetKind { kSqliteFile, kPostgresUri, kPostgresKeywords };

// Returns `target` without the blanks before and after it.
std::string trimmed_target(std::string_view target);

// Returns what `target` (trimmed) names. Throws DatabaseError for a text
// that begins like a keyword/value string but does not read as one.
TargetKind target_kind(const std::string& target);

// Returns `target` in the form libpq reads: a URI's scheme in lower case
// (libpq knows it only so); anything else as given.
std::string libpq_target(const std::string& target);

// Returns the [begin, end) byte ranges of the password values in `text`,
// in order and apart: a target, an argument holding one
// ("--db=postgresql://..."), or any message (every URI in it, each up to
// the next one, and every keyword's value).
std::vector<std::pair<std::size_t, std::size_t>> password_ranges(std::string_view text);

// Returns `target`, or any text, fit to show: every password replaced by
// "***".
std::string redacted(const std::string& target);

// Returns `message` (a database's or libpq's text about `target`) with
// `target` shown redacted and every password of it, as written or
// percent-decoded, replaced by "***".
std::string hide_passwords(std::string message, const std::string& target);

// Overwrites with '*' every password in argv[1] .. argv[argc - 1], in place
// (the strings keep their length). Call once the arguments have been copied
// (parsed): the passwords are gone from them afterwards.
void scrub_passwords_in_arguments(int argc, char** argv);

// How long a statement waits for a lock another connection holds before it
// fails, in milliseconds: 10 s, or what TERVOK_BUSY_TIMEOUT_MS gives (a whole
// number from 0 to one hour; anything else keeps the 10 s). SQLite's busy
// wait and PostgreSQL's lock_timeout both use it.
int busy_timeout_ms();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_CONNECTION_TARGET_H_
