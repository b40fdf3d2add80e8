// Splitting a template file into text and actions, and an action into tokens. Trim markers
// ({{- and -}}) and comments are dealt with here, so the parser sees trimmed text and the tokens
// of each action.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tmpl/value.h"

namespace wendrix::tmpl::detail {

enum class Tok {
  kIdent,
  kField,  // ".Name" (text holds "Name").
  kDot,
  kVar,  // "$x" or "$".
  kLiteral,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEnd,  // The closing delimiter of the action.
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // Identifier, field or variable name; the source of a literal.
  Value value;       // The literal's value.
  bool space_before = false;
  int line = 0;
};

class Lexer {
 public:
  Lexer(std::string_view src, std::string file) : src_(src), file_(std::move(file)) {}

  // The next piece of the file: text (text()), an action (tokens(), ending with kEnd) or the
  // end of the file.
  enum class Item { kText, kAction, kEof };
  Result<Item> Next();

  std::string_view text() const { return text_; }
  int text_line() const { return text_line_; }
  const std::vector<Token>& tokens() const { return toks_; }
  int action_line() const { return action_line_; }
  int line() const { return line_; }

  // "file:line: msg".
  Error ErrAt(int line, std::string_view msg) const;

 private:
  bool leftTrim(std::size_t open) const;
  void advance(std::size_t to);
  Result<bool> lexAction();
  Status lexToken(Token& tok);
  Status lexNumber(Token& tok);
  Result<char32_t> lexEscape(std::size_t& i, char quote);
  Status lexQuoted(Token& tok);
  Status lexChar(Token& tok);

  std::string_view src_;
  std::string file_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;  // The last action ended with "-}}".
  std::string_view text_;
  int text_line_ = 1;
  int action_line_ = 1;
  std::vector<Token> toks_;
};

}  // namespace wendrix::tmpl::detail
