/*
 * Builds JSON text piece by piece in one string, compact or indented by two spaces. A stack holds
 * the number of entries of each open object or array, from which commas and line breaks follow; a
 * flag set by a key lets its value follow directly. Calls must nest properly, with a key before
 * each value in an object, as nothing here checks it.
 */
#include "webhook/json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace wendrix::webhook {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t r = base::DecodeRune(s.substr(i), &len);
    // A length of 1 marks a malformed byte. A real U+FFFD in the text takes three bytes and is
    // copied as it is.
    if (r == base::kBadRune && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid in JSON, but older JavaScript takes both for line ends inside a string literal.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Plain digits from 1e-6 up to but not including 1e21, else an exponent: 12.4 stays "12.4", 8
// gives "8", and 1e-10 keeps both its digits.
std::string FormatFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1e-07" reads better, and as other JSON writers write it, as "1e-7".
  if (!plain) {
    std::size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && e + 3 < s.size())
      s.erase(e + 2, 1);
  }
  return s;
}

// Runs before keys too. In {"a":1,"b":2} the keys are counted and the values are not, so the one
// comma comes before "b".
void JSONOut::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) {
    out_.push_back('\n');
    out_.append(2 * counts_.size(), ' ');
  }
}

void JSONOut::close(char bracket) {
  // An empty container closes on the same line, as [] or {}. There must be an open one, or back()
  // is undefined.
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) {
    out_.push_back('\n');
    out_.append(2 * counts_.size(), ' ');
  }
  out_.push_back(bracket);
}

void JSONOut::BeginObject() {
  beforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void JSONOut::EndObject() { close('}'); }

void JSONOut::BeginArray() {
  beforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void JSONOut::EndArray() { close(']'); }

void JSONOut::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void JSONOut::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s);
}

void JSONOut::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JSONOut::Float(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    ok_ = false;
    // The null keeps the text well formed; ok_ is what reports the failure.
    out_ += "null";
    return;
  }
  out_ += FormatFloat(v);
}

void JSONOut::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

}  // namespace wendrix::webhook
