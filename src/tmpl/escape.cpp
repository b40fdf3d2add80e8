// The escapers: how a value is written in each HTML context the analysis can assign.
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "tmpl/ast.h"

namespace wendrix::tmpl::detail {

namespace {

// What a URL attribute gets instead of a value with a scheme that could run code.
constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Reserved characters that keep their meaning in a URL. The single quote and parentheses are
// left out so that a normalised URL is also safe in single-quoted attributes.
bool isKeptReserved(char c) {
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

void percent(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Percent-encodes what may not appear in a URL, keeping its structure and existing escapes.
void normaliseUrl(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isUnreserved(c) || isKeptReserved(c) ||
        (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) {
      out += c;
    } else {
      percent(static_cast<unsigned char>(c), out);
    }
  }
}

// Percent-encodes everything but the unreserved characters (a query parameter or fragment).
void escapeUrlComponent(std::string_view s, std::string& out) {
  for (char c : s) {
    if (isUnreserved(c))
      out += c;
    else
      percent(static_cast<unsigned char>(c), out);
  }
}

// A URL whose scheme (the text before the first colon, when no '/', '?' or '#' comes first) is
// not http, https or mailto could run code ("javascript:", "data:", "vbscript:"...); anything
// the browser might read as such a scheme, such as " javascript:" or "java\tscript:", fails too.
bool safeScheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  if (scheme.find_first_of("/?#") != std::string_view::npos) return true;
  std::string lowered;
  for (char c : scheme) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lowered == "http" || lowered == "https" || lowered == "mailto";
}

// The body of a JSON string, safe inside a <script> element: besides what JSON needs, '<', '>',
// '&' and the single quote are escaped (so "</script>" and "<!--" cannot appear), as are
// U+2028 and U+2029. Invalid UTF-8 becomes U+FFFD.
void jsonStringBody(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u4 = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
        case '<':
        case '>':
        case '&':
        case '\'':
          u4(c);
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            u4(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t r = base::DecodeRune(s.substr(i), &len);
    if (r == 0x2028 || r == 0x2029)
      u4(static_cast<unsigned>(r));
    else
      base::AppendRune(out, r);
    i += len;
  }
}

// A JSON document of our own encoder, written as it stands except for the characters that could
// end the <script> element or a line of script ('<', '>', '&', U+2028, U+2029). In valid JSON
// they appear only inside strings, where their \u escapes mean the same.
void jsonTextSafe(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

void writeJson(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt:
      v.AppendTo(out);
      return;
    case Kind::kFloat: {
      double d = v.AsFloat();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kText:
    case Kind::kHtml:
      out += '"';
      jsonStringBody(v.Text(), out);
      out += '"';
      return;
    case Kind::kJson:
      jsonTextSafe(v.Text(), out);
      return;
    case Kind::kTime:
      out += '"';
      out += base::FormatRFC3339(v.AsTime());
      out += '"';
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        writeJson(e, out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        jsonStringBody(k, out);
        out += "\":";
        writeJson(e, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void Emit(const Value& v, Esc esc, std::string& out) {
  // Texts are escaped in place; other kinds are printed first.
  std::string printed;
  std::string_view s;
  if (v.kind() == Kind::kText || v.kind() == Kind::kHtml || v.kind() == Kind::kJson) {
    s = v.Text();
  } else if (esc != Esc::kJson) {
    printed = v.String();
    s = printed;
  }
  switch (esc) {
    case Esc::kNone:
      return;
    case Esc::kHtml:
      if (v.kind() == Kind::kHtml)
        out += s;
      else
        base::AppendHTMLText(out, s);
      return;
    case Esc::kRcdata:
    case Esc::kAttr:
      base::AppendHTMLText(out, s);
      return;
    case Esc::kUrlStart:
      if (!safeScheme(s)) s = kUnsafeUrl;
      [[fallthrough]];
    case Esc::kUrlPart: {
      std::string norm;
      normaliseUrl(s, norm);
      base::AppendHTMLText(out, norm);
      return;
    }
    case Esc::kUrlQuery:
      escapeUrlComponent(s, out);
      return;
    case Esc::kJson:
      writeJson(v, out);
      return;
    case Esc::kJsonString:
      jsonStringBody(s, out);
      return;
  }
}

}  // namespace wendrix::tmpl::detail

namespace wendrix::tmpl {

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  detail::jsonStringBody(s, out);
  out += '"';
  return out;
}

}  // namespace wendrix::tmpl
