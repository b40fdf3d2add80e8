/*
 * Reads HTML once from left to right and reports the first thing outside a small fixed grammar, as
 * a message with its byte offset, or an empty text when there is none. Text and tags are checked
 * against the fixed sets, and a stack of open elements holds the nesting. Link, image and form
 * targets are decoded first and then judged by the scheme a browser would find. Box counting is
 * separate: it searches for exact attribute runs and does not parse, so it depends on the order in
 * which the renderer writes attributes.
 */
#include "html_check.h"

#include <algorithm>
#include <set>
#include <vector>

namespace wendrix::testing {
namespace {

// Lookups are case-sensitive, so "<P>" is refused although a browser would accept it.
const std::set<std::string_view> kElements = {
    "p",  "h1", "h2",    "h3",    "h4",   "h5",    "h6",    "pre",   "code",
    "ul", "li", "table", "thead", "tr",   "th",    "td",    "tbody", "strong",
    "em", "a",  "img",   "br",    "form", "input", "button"};
// These are not pushed on the stack of open elements, so a closing "</br>" is reported as
// unbalanced.
const std::set<std::string_view> kVoid = {"img", "br", "input"};
const std::set<std::string_view> kAttributes = {
    "class",          "href",         "rel",       "src",     "alt",
    "title",          "width",        "height",    "loading", "decoding",
    "referrerpolicy", "method",       "action",    "type",    "name",
    "value",          "aria-pressed", "aria-label"};
// Allowed only without a value: disabled="" fails, because the name is not in kAttributes.
const std::set<std::string_view> kFlags = {"disabled", "checked"};
// Each entry includes its semicolon. Other valid references, such as "&quot;", are refused too.
const std::set<std::string_view> kEntities = {"&amp;", "&lt;",  "&gt;",
                                              "&#34;", "&#39;", "&#10003;"};

// Needs every "&" to begin an entry of kEntities, which CheckMarkup confirms before the call; the
// search for ";" relies on it. Decoding is a single pass, so "&amp;lt;" gives "&lt;" and not "<".
std::string decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    std::size_t semi = v.find(';', i);
    std::string_view ent = v.substr(i, semi - i + 1);
    if (ent == "&amp;") out += '&';
    if (ent == "&lt;") out += '<';
    if (ent == "&gt;") out += '>';
    if (ent == "&#34;") out += '"';
    if (ent == "&#39;") out += '\'';
    i = semi;
  }
  return out;
}

// The scheme a browser would see: leading and trailing C0 controls and blanks stripped, tabs
// and line feeds removed, then letters, digits, "+", "-" and "." before a ":".
std::string schemeOf(std::string_view url) {
  std::string u;
  // Dropped before the scan, so that a tab inside "java\tscript:x" cannot hide the scheme.
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') u += c;
  std::size_t b = 0;
  while (b < u.size() && static_cast<unsigned char>(u[b]) <= 0x20) ++b;
  u = u.substr(b);
  std::string scheme;
  for (char c : u) {
    if (c == ':') return scheme;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    // Any other byte before the colon means there is no scheme: "a/b:c" stops at "/" and counts as
    // relative.
    if (!ok) return "";
    // Setting this bit lowers capitals and leaves digits, "+", "-" and "." as they are, since they
    // already have it.
    scheme += static_cast<char>(c | 0x20);
  }
  return "";
}

// Returns an empty text when the target is allowed. A target without a scheme passes for every
// attribute, while "action" passes with no scheme at all.
std::string checkURL(std::string_view attr, const std::string& url) {
  std::string scheme = schemeOf(url);
  if (scheme.empty()) return "";
  if (attr == "href" && (scheme == "http" || scheme == "https" || scheme == "mailto")) return "";
  if (attr == "src" && scheme == "https") return "";
  if (attr == "src" && scheme == "data") {
    std::string lower;
    for (char c : url) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    // The prefix is compared with the whole URL, so a data URL with a leading blank is refused
    // even for a raster image.
    if (lower.starts_with("data:image/") && !lower.starts_with("data:image/svg")) return "";
  }
  return std::string(attr) + " with scheme " + scheme + ": " + url;
}

}  // namespace

std::string CheckMarkup(std::string_view html) {
  std::vector<std::string> open;
  std::size_t i = 0;
  auto fail = [&](const std::string& what) {
    return what + " at byte " + std::to_string(i) + ": " + std::string(html.substr(i, 80));
  };
  while (i < html.size()) {
    char c = html[i];
    // Quotes around attribute values are consumed with their tag below, so one met here stands in
    // text.
    if (c == '>' || c == '"' || c == '\'') return fail("unescaped text");
    if (c == '&') {
      bool known = false;
      for (std::string_view e : kEntities) known = known || html.substr(i).starts_with(e);
      if (!known) return fail("unknown character reference");
      i = html.find(';', i) + 1;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    // The first ">" ends the tag, even inside quotes. A raw ">" in a value therefore cuts the tag
    // short and shows up as an unclosed value.
    std::size_t end = html.find('>', i);
    if (end == std::string_view::npos) return fail("unclosed tag");
    std::string_view tag = html.substr(i + 1, end - i - 1);
    if (tag.starts_with("/")) {
      std::string name(tag.substr(1));
      if (open.empty() || open.back() != name) return fail("unbalanced </" + name + ">");
      open.pop_back();
      i = end + 1;
      continue;
    }
    std::size_t sp = tag.find(' ');
    std::string name(tag.substr(0, sp));
    if (!kElements.count(name)) return fail("element " + name);
    if (name == "a" && std::find(open.begin(), open.end(), "a") != open.end())
      return fail("a link inside a link");
    std::string_view rest = sp == std::string_view::npos ? "" : tag.substr(sp);
    // Each turn takes exactly one blank and one attribute. A doubled or trailing blank leaves an
    // empty name, which fails as a flag.
    while (!rest.empty()) {
      if (rest[0] != ' ') return fail("attribute layout");
      rest.remove_prefix(1);
      std::size_t eq = rest.find_first_of("= ");
      std::string attr(rest.substr(0, eq));
      if (eq == std::string_view::npos || rest[eq] == ' ') {
        if (!kFlags.count(attr)) return fail("flag " + attr);
        rest.remove_prefix(attr.size());
        continue;
      }
      if (!kAttributes.count(attr)) return fail("attribute " + attr);
      if (rest.size() < eq + 2 || rest[eq + 1] != '"') return fail("unquoted value");
      std::size_t close = rest.find('"', eq + 2);
      if (close == std::string_view::npos) return fail("unclosed value");
      std::string_view value = rest.substr(eq + 2, close - eq - 2);
      if (value.find_first_of("<>'") != std::string_view::npos) return fail("raw byte in value");
      for (std::size_t amp = value.find('&'); amp != std::string_view::npos;
           amp = value.find('&', amp + 1)) {
        bool known = false;
        for (std::string_view e : kEntities) known = known || value.substr(amp).starts_with(e);
        if (!known) return fail("unknown character reference in value");
      }
      if (attr == "href" || attr == "src" || attr == "action") {
        // Decoding is possible here because the loop above has accepted every reference in the
        // value.
        if (std::string bad = checkURL(attr, decode(value)); !bad.empty()) return fail(bad);
      }
      rest.remove_prefix(close + 1);
    }
    if (!kVoid.count(name)) open.push_back(name);
    i = end + 1;
  }
  if (!open.empty()) return "unclosed <" + open.back() + "> at the end";
  return "";
}

BoxCount CountBoxes(std::string_view html) {
  BoxCount n;
  auto count = [&](std::string_view needle) {
    int k = 0;
    for (std::size_t at = html.find(needle); at != std::string_view::npos;
         at = html.find(needle, at + 1))
      ++k;
    return k;
  };
  // A disabled box is counted by its own class, an editable one by the form around it. One of
  // each, both checked, gives total 2 and checked 2.
  n.total = count("class=\"tasktick\"") + count("class=\"taskform\"");
  n.checked = count("class=\"tasktick\" type=\"checkbox\" disabled checked") +
              count("class=\"taskbox on\"");
  return n;
}

}  // namespace wendrix::testing
