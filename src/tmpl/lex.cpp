/*
 * Splits template source into text runs and "{{ }}" actions, one item for each call to Next. A
 * text run is left in text_ with its first line in text_line_, and an action leaves its tokens in
 * toks_, which the next action clears. Comments are consumed without being returned. lexAction
 * drives lexToken, which passes numbers, strings and character constants to their own readers. All
 * of them share pos_ and line_, moved together by advance, while trim_next_ carries a closing
 * "-}}" over to the following text.
 */
#include "tmpl/lex.h"

#include <cctype>
#include <charconv>

#include "base/format.h"
#include "base/utf8.h"

namespace wendrix::tmpl::detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

}  // namespace

Error Lexer::ErrAt(int line, std::string_view msg) const {
  return Error(base::Sprintf("%s:%d: %s", file_, line, msg));
}

Result<Lexer::Item> Lexer::Next() {
  // Goes round again only after a comment, which yields no item.
  for (;;) {
    if (pos_ >= src_.size()) return Item::kEof;
    std::size_t open = src_.find("{{", pos_);
    if (open != pos_) {
      std::size_t end = open == std::string_view::npos ? src_.size() : open;
      std::string_view t = src_.substr(pos_, end - pos_);
      // Saved before advance moves line_ past the text.
      int start_line = line_;
      advance(end);
      if (trim_next_) {
        while (!t.empty() && isSpace(t.front())) {
          if (t.front() == '\n') ++start_line;
          t.remove_prefix(1);
        }
      }
      trim_next_ = false;
      if (open != std::string_view::npos && leftTrim(open)) {
        while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
      }
      // Returns with pos_ on the next "{{", so the following call goes straight to the action.
      // Text trimmed down to nothing is skipped, and the action is lexed in this same call.
      if (!t.empty()) {
        text_ = t;
        text_line_ = start_line;
        return Item::kText;
      }
      if (pos_ >= src_.size()) return Item::kEof;
    }
    // When an action directly follows a trimming one there is no text to trim, and the flag must
    // not reach past it.
    trim_next_ = false;
    bool comment = TRY(lexAction());
    if (!comment) return Item::kAction;
  }
}

// White space is required after the dash, so "{{- 3}}" trims while "{{-3}}" is the number -3.
bool Lexer::leftTrim(std::size_t open) const {
  return open + 3 < src_.size() && src_[open + 2] == '-' && isSpace(src_[open + 3]);
}

// Counts the newlines being passed, so a jump over several lines keeps line_ right. The target
// must not lie beyond the end of the source.
void Lexer::advance(std::size_t to) {
  for (std::size_t i = pos_; i < to; ++i)
    if (src_[i] == '\n') ++line_;
  pos_ = to;
}

// Lexes the action at pos_ into toks_; returns true for a comment (which yields nothing).
Result<bool> Lexer::lexAction() {
  action_line_ = line_;
  bool trimmed = leftTrim(pos_);
  // Skips "{{- " with its white space character, or just "{{".
  advance(pos_ + (trimmed ? 4 : 2));
  toks_.clear();
  if (src_.substr(pos_).starts_with("/*")) {
    std::size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return Fail(ErrAt(action_line_, "unclosed comment"));
    advance(close + 2);
    if (src_.substr(pos_).starts_with(" -}}")) {
      advance(pos_ + 4);
      trim_next_ = true;
    } else if (src_.substr(pos_).starts_with("}}")) {
      advance(pos_ + 2);
    } else {
      return Fail(ErrAt(line_, "comment ends before closing delimiter"));
    }
    return true;
  }
  for (;;) {
    bool space = false;
    while (pos_ < src_.size() && isSpace(src_[pos_])) {
      space = true;
      advance(pos_ + 1);
    }
    if (pos_ >= src_.size()) return Fail(ErrAt(action_line_, "unclosed action"));
    std::string_view rest = src_.substr(pos_);
    // The dash closes the action only after white space. The kEnd token pushed here or below ends
    // each completed token list.
    if (space && rest.starts_with("-}}")) {
      advance(pos_ + 3);
      trim_next_ = true;
      toks_.push_back({Tok::kEnd, "", {}, space, line_});
      return false;
    }
    if (rest.starts_with("}}")) {
      advance(pos_ + 2);
      toks_.push_back({Tok::kEnd, "", {}, space, line_});
      return false;
    }
    // The line is taken before lexing, so a raw string over several lines is reported where it
    // starts. The space flag records whether white space came before the token.
    Token tok{Tok::kEnd, "", {}, space, line_};
    TRY(lexToken(tok));
    toks_.push_back(std::move(tok));
  }
}

// Expects pos_ on a character that is not white space. On success the token is filled in and pos_
// stands just after it.
Status Lexer::lexToken(Token& tok) {
  char c = src_[pos_];
  std::size_t start = pos_;
  auto take = [&](Tok kind, std::size_t n) {
    tok.kind = kind;
    tok.text = std::string(src_.substr(start, n));
    advance(start + n);
  };
  char n1 = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
  switch (c) {
    case '(':
      take(Tok::kLParen, 1);
      return {};
    case ')':
      take(Tok::kRParen, 1);
      return {};
    case '|':
      take(Tok::kPipe, 1);
      return {};
    case ',':
      take(Tok::kComma, 1);
      return {};
    case '=':
      take(Tok::kAssign, 1);
      return {};
    case ':':
      if (n1 != '=') return Fail(ErrAt(line_, "expected :="));
      take(Tok::kDeclare, 2);
      return {};
    case '"':
      return lexQuoted(tok);
    // No escapes apply and newlines are allowed. The value leaves out the backquotes; the text
    // keeps them.
    case '`': {
      std::size_t close = src_.find('`', pos_ + 1);
      if (close == std::string_view::npos) return Fail(ErrAt(line_, "unterminated raw string"));
      tok.kind = Tok::kLiteral;
      tok.value = Value(src_.substr(pos_ + 1, close - pos_ - 1));
      tok.text = std::string(src_.substr(pos_, close + 1 - pos_));
      advance(close + 1);
      return {};
    }
    case '\'':
      return lexChar(tok);
    // The name may be empty, so a lone "$" is a variable too. The text keeps the "$".
    case '$': {
      std::size_t e = pos_ + 1;
      while (e < src_.size() && isAlnum(src_[e])) ++e;
      take(Tok::kVar, e - pos_);
      return {};
    }
    // The next character decides: ".5" is a number, ".Name" a field stored as "Name", and anything
    // else a bare dot.
    case '.': {
      if (isDigit(n1)) return lexNumber(tok);
      if (isAlpha(n1)) {
        std::size_t e = pos_ + 1;
        while (e < src_.size() && isAlnum(src_[e])) ++e;
        take(Tok::kField, e - pos_);
        tok.text.erase(0, 1);
        return {};
      }
      take(Tok::kDot, 1);
      return {};
    }
    default:
      break;
  }
  // A sign belongs to a number only when a digit or dot follows; there are no operators, so "-x"
  // is refused.
  if (isDigit(c) || ((c == '-' || c == '+') && (isDigit(n1) || n1 == '.'))) return lexNumber(tok);
  if (isAlpha(c)) {
    std::size_t e = pos_;
    while (e < src_.size() && isAlnum(src_[e])) ++e;
    take(Tok::kIdent, e - pos_);
    // Compared after the whole word is read, so "trueish" stays an identifier.
    if (tok.text == "true" || tok.text == "false") {
      tok.kind = Tok::kLiteral;
      tok.value = Value(tok.text == "true");
    } else if (tok.text == "nil") {
      tok.kind = Tok::kLiteral;
      tok.value = Value();
    }
    return {};
  }
  return Fail(ErrAt(line_, "unexpected " + base::Quote(std::string(1, c)) + " in action"));
}

// First finds where the number ends, then converts it. The scan is loose, and the conversion has
// to consume all of the digits, which rejects what is left incomplete.
Status Lexer::lexNumber(Token& tok) {
  std::size_t e = pos_;
  if (src_[e] == '-' || src_[e] == '+') ++e;
  bool is_float = false;
  int base = 10;
  if (e + 1 < src_.size() && src_[e] == '0' && (src_[e + 1] == 'x' || src_[e + 1] == 'X')) {
    base = 16;
    e += 2;
    while (e < src_.size() && std::isxdigit(static_cast<unsigned char>(src_[e]))) ++e;
  } else {
    while (e < src_.size() && isDigit(src_[e])) ++e;
    if (e < src_.size() && src_[e] == '.') {
      is_float = true;
      ++e;
      while (e < src_.size() && isDigit(src_[e])) ++e;
    }
    if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      is_float = true;
      ++e;
      if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
      while (e < src_.size() && isDigit(src_[e])) ++e;
    }
  }
  std::string text(src_.substr(pos_, e - pos_));
  // Without this, "12ab" or "1.2.3" would be split into two tokens.
  if (e < src_.size() && (isAlnum(src_[e]) || src_[e] == '.'))
    return Fail(ErrAt(line_, "bad number syntax: " + base::Quote(text + src_[e])));
  tok.kind = Tok::kLiteral;
  tok.text = text;
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars accepts neither a "+" nor a "0x" prefix, so both are gone by now.
  if (base == 16) digits.remove_prefix(2);
  if (is_float) {
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // "1e" passes the scan above, but from_chars stops before the "e" and the end pointers differ.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
      return Fail(ErrAt(line_, "bad number syntax: " + base::Quote(text)));
    tok.value = Value(neg ? -d : d);
  } else {
    std::uint64_t u = 0;
    // Decimal unless written with 0x: "010" is ten and "0x1F" is 31. A bare "0x" has no digits
    // left and fails.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // The negative range reaches one further, so -9223372036854775808 is accepted and the same
    // digits without the sign are not.
    std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || u > limit)
      return Fail(ErrAt(line_, "bad number: " + base::Quote(text)));
    // Negating while unsigned avoids signed overflow at 2^63. For 5 it gives 2^64 - 5, which
    // converts to -5.
    tok.value = Value(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
  }
  advance(e);
  return {};
}

// Reads one escape after a backslash in a quoted string or character literal.
Result<char32_t> Lexer::lexEscape(std::size_t& i, char quote) {
  if (i >= src_.size()) return Fail(ErrAt(line_, "unterminated quoted string"));
  char c = src_[i++];
  // Takes exactly n digits and fails on fewer. For \x41 it computes 4 * 16 + 1 = 65.
  auto hex = [&](int n) -> Result<char32_t> {
    char32_t v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[i])))
        return Fail(ErrAt(line_, "bad escape in quoted string"));
      char h = src_[i++];
      v = v * 16 + static_cast<char32_t>(isDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
    }
    return v;
  };
  switch (c) {
    case 'n':
      return U'\n';
    case 't':
      return U'\t';
    case 'r':
      return U'\r';
    case 'a':
      return U'\a';
    case 'b':
      return U'\b';
    case 'f':
      return U'\f';
    case 'v':
      return U'\v';
    case '\\':
      return U'\\';
    case 'x':
      return hex(2);
    case 'u':
      return hex(4);
    case 'U':
      return hex(8);
    default:
      // Only the surrounding quote can be escaped: \" in a string, \' in a character constant.
      if (c == quote) return static_cast<char32_t>(c);
      return Fail(ErrAt(line_, "unknown escape sequence \\" + std::string(1, c)));
  }
}

Status Lexer::lexQuoted(Token& tok) {
  std::string out;
  std::size_t i = pos_ + 1;
  for (;;) {
    if (i >= src_.size() || src_[i] == '\n')
      return Fail(ErrAt(line_, "unterminated quoted string"));
    char c = src_[i++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    bool byte = i < src_.size() && src_[i] == 'x';
    char32_t r = TRY(lexEscape(i, '"'));
    if (byte)
      out += static_cast<char>(r);
    else
      base::AppendRune(out, r);
  }
  tok.kind = Tok::kLiteral;
  // The text keeps the source spelling with quotes and escapes; the value is the decoded string.
  tok.text = std::string(src_.substr(pos_, i - pos_));
  tok.value = Value(std::move(out));
  advance(i);
  return {};
}

// The value is the character's code as an integer, so 'a' yields 97.
Status Lexer::lexChar(Token& tok) {
  std::size_t i = pos_ + 1;
  char32_t r = 0;
  if (i < src_.size() && src_[i] == '\\') {
    ++i;
    r = TRY(lexEscape(i, '\''));
  } else {
    std::size_t len = 0;
    r = base::DecodeRune(src_.substr(i), &len);
    // Testing len first means src_[i] is read only if something was decoded. An empty constant ''
    // is refused here.
    if (len == 0 || src_[i] == '\'' || src_[i] == '\n')
      return Fail(ErrAt(line_, "bad character constant"));
    i += len;
  }
  // Exactly one character is allowed, so 'ab' fails at the "b".
  if (i >= src_.size() || src_[i] != '\'')
    return Fail(ErrAt(line_, "unterminated character constant"));
  ++i;
  tok.kind = Tok::kLiteral;
  tok.text = std::string(src_.substr(pos_, i - pos_));
  tok.value = Value(static_cast<std::int64_t>(r));
  advance(i);
  return {};
}

}  // namespace wendrix::tmpl::detail
