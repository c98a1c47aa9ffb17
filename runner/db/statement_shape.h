// The shape of a pass-through SELECT: its text with the text literals that
// stand right after "=" in its WHERE clause turned into positional
// parameters, and the values of those literals. Statements that differ only in those literals (the ledger
// statement, one per loan) share one shape, so that one prepared statement
// can serve them all, the literals bound as text parameters.
//
// In SQLite a text literal and a text parameter behave alike as the right
// side of "=": neither has an affinity or a collation of its own, so the
// comparison converts and collates the same way, and a parameter stands
// wherever a literal may. Only what the caller then does with the shape
// (which indexes the planner may use) is left to the caller. Literals before
// the outermost WHERE stay: the select list names its result columns by
// their text.
//
// A statement gets no shape (and runs as it is) unless it is one SELECT
// statement: no ';', no comments, no parameters of its own, every quote
// closed. Blob literals (X'..') and quoted identifiers are left as they are.
//
// shape_of_select is pure and thread-safe; a ShapeCache is used by one
// thread.
#ifndef TERVOK_RUNNER_DB_STATEMENT_SHAPE_H_
#define TERVOK_RUNNER_DB_STATEMENT_SHAPE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tervok::runner {

struct StatementShape {
  std::string text;                   // the literals replaced by ?1, ?2, ...
  std::vector<std::string> literals;  // their values, doubled quotes undone
  std::vector<std::size_t> slots;     // where each "?N" of `text` starts
};

// Fills `shape` from `sql` and returns true when `sql` is a statement of the
// kind above with at least one literal lifted; returns false otherwise
// (`shape` then holds nothing of use).
bool shape_of_select(std::string_view sql, StatementShape* shape);

// The shape of the last statement given, kept to recognise the next one of
// the same pattern (the same text outside its lifted literals) without
// reading it token by token: the ledger statement comes once a loan, with
// literals of its own. Holds its shape; one per connection, used by one
// thread.
class ShapeCache {
 public:
  // The shape of `sql` as shape_of_select makes it, or null when `sql` has
  // none. The shape is valid until the next call.
  const StatementShape* shape_of(std::string_view sql);

 private:
  bool matches(std::string_view sql);

  StatementShape shape_;
  bool valid_ = false;
  // The last statement's text between its lifted literals: one more than
  // the literals.
  std::vector<std::string> pieces_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_STATEMENT_SHAPE_H_
