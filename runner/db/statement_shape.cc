#include "runner/db/statement_shape.h"

#include "common/text.h"

namespace tervok::runner {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters of an identifier or keyword after its first (SQLite also takes
// '$' and every byte of a multi-byte character).
bool is_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || u >= 0x80;
}

bool is_word_start(char c) { return is_word(c) && c != '$' && !(c >= '0' && c <= '9'); }

// Returns the end of the quoted run that starts at `begin` (the index just
// past the closing quote), a doubled closing quote counting as one inside;
// npos when it is not closed.
std::size_t quoted_end(std::string_view sql, std::size_t begin, char close) {
  for (std::size_t i = begin + 1; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool shape_of_select(std::string_view sql, StatementShape* shape) {
  shape->text.clear();
  shape->literals.clear();
  shape->slots.clear();
  std::size_t copied = 0;  // sql up to here is in shape->text
  bool first_token = true;
  int depth = 0;          // of parentheses
  bool in_where = false;  // past the outermost WHERE
  std::string_view previous;  // the previous token, when it was an operator
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (first_token) {
      std::size_t end = i;
      while (end < sql.size() && is_word(sql[end])) ++end;
      if (!equals_upper(sql.substr(i, end - i), "SELECT")) return false;
      first_token = false;
    }
    std::size_t end = i + 1;
    std::string_view op;
    if (c == '\'') {
      end = quoted_end(sql, i, '\'');
      if (end == std::string_view::npos) return false;
      if (previous == "=" && in_where) {
        if (shape->text.empty()) shape->text.reserve(sql.size());
        shape->text.append(sql.substr(copied, i - copied));
        std::string& value = shape->literals.emplace_back(sql.substr(i + 1, end - i - 2));
        // A doubled quote inside stands for one.
        for (std::size_t k = value.find('\''); k != std::string::npos; k = value.find('\'', k + 1)) {
          value.erase(k, 1);
        }
        shape->slots.push_back(shape->text.size());
        shape->text += '?';
        shape->text += std::to_string(shape->literals.size());
        copied = end;
        previous = {};
        i = end;
        continue;
      }
    } else if (c == '"' || c == '`' || c == '[') {
      end = quoted_end(sql, i, c == '[' ? ']' : c);
      if (end == std::string_view::npos) return false;
    } else if (is_word_start(c)) {
      while (end < sql.size() && is_word(sql[end])) ++end;
      if (depth == 0 && equals_upper(sql.substr(i, end - i), "WHERE")) in_where = true;
      // X'..' is a blob: kept whole, never lifted.
      if (end == i + 1 && (c == 'x' || c == 'X') && end < sql.size() && sql[end] == '\'') {
        end = quoted_end(sql, end, '\'');
        if (end == std::string_view::npos) return false;
      }
    } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < sql.size() && sql[i + 1] >= '0' &&
                                          sql[i + 1] <= '9')) {
      // A number, with any exponent sign.
      while (end < sql.size() &&
             (is_word(sql[end]) || sql[end] == '.' ||
              ((sql[end] == '+' || sql[end] == '-') && (sql[end - 1] == 'e' || sql[end - 1] == 'E')))) {
        ++end;
      }
    } else if (c == '?' || c == ':' || c == '@' || c == '$' || c == '#' || c == ';') {
      return false;  // a parameter of its own, or a second statement
    } else if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') ||
               (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*')) {
      return false;  // a comment
    } else {
      // An operator: the longest of SQLite's that starts here.
      static constexpr std::string_view kOperators[] = {
          "->>", "->", "==", "<=", ">=", "!=", "<>", "<<", ">>", "||"};
      // (The first character is checked first: this runs for every
      // operator of every ledger statement, once a loan.)
      op = sql.substr(i, 1);
      for (std::string_view candidate : kOperators) {
        if (candidate[0] == c && sql.substr(i, candidate.size()) == candidate) {
          op = candidate;
          break;
        }
      }
      end = i + op.size();
      if (op == "(") ++depth;
      if (op == ")") --depth;
    }
    previous = op;
    i = end;
  }
  if (shape->literals.empty()) return false;
  shape->text.append(sql.substr(copied));
  return true;
}

}  // namespace tervok::runner
