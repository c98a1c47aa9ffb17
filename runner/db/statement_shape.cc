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

// Returns the text of the quoted literal sql[begin, end) without its quotes,
// a doubled quote inside taken as one, in `value`.
void literal_value(std::string_view sql, std::size_t begin, std::size_t end, std::string& value) {
  const std::string_view content = sql.substr(begin + 1, end - begin - 2);
  if (content.find('\'') == std::string_view::npos) {
    value.assign(content);
    return;
  }
  value.clear();
  for (std::size_t k = begin + 1; k + 1 < end; ++k) {
    value += sql[k];
    if (sql[k] == '\'') ++k;
  }
}

// shape_of_select, and with `spans` where each lifted literal stands in
// `sql`: from its opening quote to just past its closing one.
bool shape_with_spans(std::string_view sql, StatementShape* shape,
                      std::vector<std::pair<std::size_t, std::size_t>>* spans) {
  if (spans) spans->clear();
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
        literal_value(sql, i, end, shape->literals.emplace_back());
        shape->slots.push_back(shape->text.size());
        if (spans) spans->emplace_back(i, end);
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

}  // namespace

bool shape_of_select(std::string_view sql, StatementShape* shape) {
  return shape_with_spans(sql, shape, nullptr);
}

const StatementShape* ShapeCache::shape_of(std::string_view sql) {
  if (valid_ && matches(sql)) return &shape_;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  valid_ = shape_with_spans(sql, &shape_, &spans);
  pieces_.clear();
  if (!valid_) return nullptr;
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    pieces_.emplace_back(sql.substr(at, begin - at));
    at = end;
  }
  pieces_.emplace_back(sql.substr(at));
  return &shape_;
}

// Whether `sql` is the last statement's pieces with literals of its own in
// between; those are then in shape_.literals. The text outside the
// literals being the same, every token but the literals is, so the shape's
// text and slots are the same.
bool ShapeCache::matches(std::string_view sql) {
  std::size_t at = 0;
  for (std::size_t k = 0; k + 1 < pieces_.size(); ++k) {
    const std::string& piece = pieces_[k];
    if (sql.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    if (at >= sql.size() || sql[at] != '\'') return false;
    const std::size_t end = quoted_end(sql, at, '\'');
    if (end == std::string_view::npos) return false;
    literal_value(sql, at, end, shape_.literals[k]);
    at = end;
  }
  if (sql.substr(at) == pieces_.back()) return true;
  valid_ = false;  // the literals read are another statement's
  return false;
}

}  // namespace tervok::runner
