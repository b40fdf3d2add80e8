/*
 * Follows template text through the HTML tokenizer states, keeping the whole position in a Ctx
 * that the caller passes in and gets back changed. ScanText runs Scanner::step until the text is
 * used up, and boundary then settles names and unquoted values that an action would interrupt. The
 * helpers endName, endValue and closeTag make the transitions that reset or derive several fields
 * together, so their order matters. Join reconciles the contexts left by two branches, and
 * Describe words a context for messages.
 */
#include "tmpl/html_scan.h"

#include "base/format.h"
#include "base/strings.h"

namespace wendrix::tmpl::detail {

// The enum value is the index, so the table must keep the order of Elem: kTitle is 3 and gives
// "title". kNone gives the empty string.
std::string_view ElemName(Elem e) {
  static constexpr std::string_view kNames[] = {"",         "script",   "style",  "title",
                                                "textarea", "xmp",      "iframe", "noembed",
                                                "noframes", "plaintext"};
  return kNames[static_cast<int>(e)];
}

namespace {

Elem elemOf(std::string_view tag) {
  // Starts at 1 because entry 0 is the empty name, and relies on kPlaintext being the last
  // enumerator. The tag must already be in lower case; one such as "div" gives kNone.
  for (int i = 1; i <= static_cast<int>(Elem::kPlaintext); ++i)
    if (tag == ElemName(static_cast<Elem>(i))) return static_cast<Elem>(i);
  return Elem::kNone;
}

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Attributes whose value is a URL.
bool isUrlAttr(std::string_view n) {
  static constexpr std::string_view kUrlAttrs[] = {
      "href",     "src",     "action",   "formaction", "poster", "cite",       "background",
      "codebase", "data",    "longdesc", "usemap",     "icon",   "manifest",   "profile",
      "classid",  "archive", "lowsrc",   "dynsrc",     "ping",   "xlink:href", "xml:base"};
  for (auto a : kUrlAttrs)
    if (n == a) return true;
  // Namespace declarations count as URLs too, with or without a prefix, as in "xmlns:xlink".
  return n == "xmlns" || n.starts_with("xmlns:");
}

// The tests run from the most specific to the most general, on a name that step has already put in
// lower case. The "on" test is a prefix match, so it refuses every name that starts that way, not
// just a known list of events.
Attr attrKind(const Ctx& c) {
  std::string_view n = c.name;
  // Only a script's start tag gets this kind; the type of an <input> falls through to kPlain.
  if (c.elem == Elem::kScript && !c.end_tag && n == "type") return Attr::kScriptType;
  // Event handlers and style sheets are code; srcset and srcdoc hold URLs or whole documents in
  // a syntax of their own; SVG animation (to, from, by, values) can set a link's target.
  if (n.starts_with("on") || n == "style" || n == "srcset" || n == "imagesrcset" || n == "srcdoc" ||
      n == "to" || n == "from" || n == "by" || n == "values")
    return Attr::kRefused;
  if (isUrlAttr(n)) return Attr::kUrl;
  return Attr::kPlain;
}

bool isJsonType(std::string_view type) {
  // Parameters and case do not matter: " Application/JSON; charset=utf-8" is cut at the semicolon,
  // trimmed and lowered to "application/json". Without a semicolon, find returns npos and substr
  // keeps the whole string.
  std::string t = base::ToLower(base::TrimView(type.substr(0, type.find(';'))));
  return t == "application/json" || t == "application/ld+json";
}

}  // namespace

std::string Describe(const Ctx& c) {
  switch (c.st) {
    case St::kText:
      return "HTML text";
    case St::kTagName:
    case St::kTag:
    case St::kAttrName:
    case St::kAfterName:
      return c.end_tag ? "an end tag" : "a tag";
    // Nothing has opened a quote yet after "=", so the position is worded like an unquoted value.
    case St::kBeforeValue:
    case St::kUnquoted:
      return "the unquoted value of attribute " + base::Quote(c.name);
    case St::kQuoted:
      return "the value of attribute " + base::Quote(c.name);
    case St::kComment:
      return "an HTML comment";
    case St::kBogus:
      return "markup declaration";
    case St::kRcdata:
    case St::kRaw:
      return "<" + std::string(ElemName(c.elem)) + ">";
    case St::kJson:
      return c.in_str ? "a JSON string" : "JSON";
  }
  return "?";
}

namespace {

// Where the scanner stands in one text node; errors name the line.
struct Cursor {
  std::string_view t;
  std::size_t i = 0;
  int line = 0;  // Line of t[0].
  int LineAt(std::size_t k) const {
    int l = line;
    for (std::size_t j = 0; j < k && j < t.size(); ++j)
      if (t[j] == '\n') ++l;
    return l;
  }
};

class Scanner {
 public:
  explicit Scanner(std::string_view file) : file_(file) {}

  Error Err(int line, std::string_view msg) const {
    return Error(base::Sprintf("%s:%d: %s", file_, line, msg));
  }

  // Follows the text, then applies the rules for a node boundary after it.
  Status Text(std::string_view t, int line, Ctx& c) {
    // Each step consumes input, except the hand-over from kBeforeValue to kUnquoted, which looks
    // at the same character again. An error returns before boundary runs and leaves c as the last
    // step had it.
    Cursor cur{t, 0, line};
    while (cur.i < t.size()) TRY(step(cur, c));
    boundary(c);
    return {};
  }

 private:
  Error errAt(const Cursor& cur, std::string_view msg) const { return Err(cur.LineAt(cur.i), msg); }

  // The end of a start or end tag.
  static void closeTag(Ctx& c) {
    // An end tag leads back to text whatever its name. Both values are copied out first because
    // the reset below wipes them.
    Elem e = c.end_tag ? Elem::kNone : c.elem;
    bool json = c.json;
    c = Ctx{};
    switch (e) {
      case Elem::kNone:
        break;
      case Elem::kScript:
        // The JSON flag was set by endValue when the type attribute ended, so it is known by the
        // time the tag closes.
        c.st = json ? St::kJson : St::kRaw;
        c.elem = e;
        break;
      case Elem::kTitle:
      case Elem::kTextarea:
        c.st = St::kRcdata;
        c.elem = e;
        break;
      default:
        c.st = St::kRaw;
        c.elem = e;
        break;
    }
  }

  // Expects the full lower-case tag name in c.name. An end tag leaves elem alone, so closing it
  // cannot open element content.
  static void endName(Ctx& c) {
    if (!c.end_tag) c.elem = elemOf(c.name);
    c.name.clear();
    c.st = St::kTag;
  }

  static void endValue(Ctx& c) {
    // Must come before type is cleared, as the collected value is the only source for the flag.
    if (c.attr == Attr::kScriptType) c.json = isJsonType(c.type);
    c.type.clear();
    c.name.clear();
    c.attr = Attr::kNone;
    c.url = Url::kStart;
    c.delim = 0;
    c.st = St::kTag;
  }

  // A name or unquoted value cannot run on across an action: it ends at the node boundary, and
  // the next text must start with a separator (checked in kTag).
  static void boundary(Ctx& c) {
    // States missing here, such as a quoted value, a comment or element content, carry on
    // unchanged in the next text. For "<di", an action and then "v>", the name ends as "di" and
    // the "v" is refused in kTag.
    switch (c.st) {
      case St::kTagName:
        endName(c);
        c.need_sep = true;
        break;
      case St::kAttrName:
        c.name.clear();
        c.st = St::kTag;
        c.need_sep = true;
        break;
      // No separator is demanded here, since white space after the name has already been read.
      case St::kAfterName:
        c.name.clear();
        c.st = St::kTag;
        break;
      case St::kUnquoted:
        endValue(c);
        c.need_sep = true;
        break;
      default:
        break;
    }
  }

  // Looks for the end tag of a raw text element at cur.i (which holds '<'). Returns true when
  // it is there (and moves into the end tag); an end tag cut off by the end of the text is
  // refused, because an action could complete it.
  Result<bool> endTagOf(Cursor& cur, Ctx& c) {
    std::string_view name = ElemName(c.elem);
    std::string_view rest = cur.t.substr(cur.i);
    std::size_t need = 2 + name.size();
    std::size_t n = std::min(rest.size(), need + 1);
    for (std::size_t k = 0; k < n && k < need; ++k) {
      char want = k == 0 ? '<' : k == 1 ? '/' : name[k - 2];
      if (lower(rest[k]) != want) return false;
    }
    if (rest.size() <= need)
      return Fail(errAt(cur, "an action may not follow a partial </" + std::string(name) + " tag"));
    // A longer name such as "</scripts>" is not the end tag.
    if (!isWs(rest[need]) && rest[need] != '/' && rest[need] != '>') return false;
    // Stops in front of the delimiter, so that kTag handles the space, slash or ">" itself.
    cur.i += need;
    c = Ctx{};
    c.st = St::kTag;
    c.end_tag = true;
    return true;
  }

  Status step(Cursor& cur, Ctx& c) {
    std::string_view t = cur.t;
    std::size_t& i = cur.i;
    char ch = t[i];
    switch (c.st) {
      case St::kText: {
        if (ch != '<') {
          ++i;
          return {};
        }
        // The cut forms are refused first, which also makes the indexing below valid: rest[1]
        // exists once "<" is ruled out, and rest[2] once "</" is.
        std::string_view rest = t.substr(i);
        if (rest == "<" || rest == "</" || rest == "<!" || rest == "<!-")
          return Fail(errAt(cur, "markup is cut by an action after " + base::Quote(rest)));
        if (isLetter(rest[1])) {
          c.st = St::kTagName;
          c.name = std::string(1, lower(rest[1]));
          i += 2;
        } else if (rest[1] == '/' && isLetter(rest[2])) {
          c.st = St::kTagName;
          c.end_tag = true;
          c.name = std::string(1, lower(rest[2]));
          i += 3;
        } else if (rest.starts_with("</>")) {
          // "</>" produces nothing, so the state stays kText.
          i += 3;
        } else if (rest.starts_with("<!--")) {
          c.st = St::kComment;
          i += 4;
          // "<!-->" and "<!--->" close at once.
          if (t.substr(i).starts_with(">")) {
            c.st = St::kText;
            i += 1;
          } else if (t.substr(i).starts_with("->")) {
            c.st = St::kText;
            i += 2;
          }
        } else if (rest[1] == '!' || rest[1] == '?' || rest[1] == '/') {
          c.st = St::kBogus;
          i += 2;
        } else {
          // A "<" before anything else is literal text, as in "a < b".
          ++i;
        }
        return {};
      }
      case St::kTagName:
        if (isWs(ch) || ch == '/') {
          endName(c);
        } else if (ch == '>') {
          // endName has to run first: it sets elem, from which closeTag picks the content state.
          // For "<title>" that gives kTitle and then kRcdata.
          endName(c);
          closeTag(c);
        } else {
          c.name += lower(ch);
        }
        ++i;
        return {};
      case St::kTag:
        // White space, "/" or ">" satisfies the rule left by boundary; the flag is dropped once
        // one is seen.
        if (c.need_sep && !isWs(ch) && ch != '/' && ch != '>')
          return Fail(errAt(cur, "a tag or attribute name may not continue after an action"));
        c.need_sep = false;
        // A slash is only a separator, so "<title/>" still enters the element's content.
        if (isWs(ch) || ch == '/') {
          ++i;
        } else if (ch == '>') {
          closeTag(c);
          ++i;
        } else if (ch == '=') {
          return Fail(errAt(cur, "'=' without an attribute name"));
        } else if (ch == '"' || ch == '\'' || ch == '<') {
          return Fail(errAt(cur, "unexpected " + base::Quote(std::string(1, ch)) + " in a tag"));
        } else {
          c.st = St::kAttrName;
          c.name = std::string(1, lower(ch));
          ++i;
        }
        return {};
      case St::kAttrName:
      case St::kAfterName:
        if (isWs(ch)) {
          if (c.st == St::kAttrName) c.st = St::kAfterName;
        } else if (ch == '/') {
          // The name had no value, so it is dropped and a new attribute may follow.
          c.name.clear();
          c.st = St::kTag;
        } else if (ch == '>') {
          closeTag(c);
        } else if (ch == '=') {
          // Classified here because the name is now complete, and elem and end_tag still describe
          // the tag.
          c.attr = attrKind(c);
          c.st = St::kBeforeValue;
        } else if (ch == '"' || ch == '\'' || ch == '<') {
          return Fail(errAt(
              cur, "unexpected " + base::Quote(std::string(1, ch)) + " in an attribute name"));
        } else if (c.st == St::kAfterName) {
          // In "<input disabled checked" the "c" starts a second name; the first one had no value.
          c.st = St::kAttrName;
          c.name = std::string(1, lower(ch));
        } else {
          c.name += lower(ch);
        }
        ++i;
        return {};
      case St::kBeforeValue:
        if (isWs(ch)) {
          ++i;
        } else if (ch == '"' || ch == '\'') {
          c.st = St::kQuoted;
          c.delim = ch;
          c.url = Url::kStart;
          ++i;
        } else if (ch == '>') {
          // An empty value, as in "<a href=>", is closed before the tag is.
          endValue(c);
          closeTag(c);
          ++i;
        } else {
          // The cursor stays put, so the first character goes through the checks for unquoted
          // values as well.
          c.st = St::kUnquoted;
        }
        return {};
      case St::kUnquoted:
        if (isWs(ch)) {
          endValue(c);
        } else if (ch == '>') {
          // For "<script type=application/json>", endValue turns the collected type into the json
          // flag, and closeTag then chooses kJson. Swapped, the flag would come too late.
          endValue(c);
          closeTag(c);
        } else if (ch == '"' || ch == '\'' || ch == '<' || ch == '=' || ch == '`') {
          return Fail(errAt(cur, "unexpected " + base::Quote(std::string(1, ch)) +
                                     " in an unquoted attribute value"));
        } else if (c.attr == Attr::kScriptType) {
          c.type += ch;
        }
        ++i;
        return {};
      case St::kQuoted:
        if (ch == c.delim) {
          endValue(c);
        } else if (c.attr == Attr::kScriptType) {
          c.type += ch;
        } else if (c.attr == Attr::kUrl) {
          // "?" or "#" moves to kQuery for the rest of the value, while leading white space leaves
          // kStart. In "/a?b" the slash gives kPart, the question mark kQuery, and "b" changes
          // nothing. A kUnknown left by Join also stays until one of those two marks appears.
          if (ch == '?' || ch == '#')
            c.url = Url::kQuery;
          else if (!isWs(ch) && c.url == Url::kStart)
            c.url = Url::kPart;
        }
        ++i;
        return {};
      case St::kComment:
        if (t.substr(i).starts_with("-->")) {
          c.st = St::kText;
          i += 3;
        } else if (t.substr(i).starts_with("--!>")) {
          c.st = St::kText;
          i += 4;
        } else {
          ++i;
        }
        return {};
      case St::kBogus:
        if (ch == '>') c = Ctx{};
        ++i;
        return {};
      case St::kRcdata:
      case St::kRaw:
      case St::kJson: {
        // Nothing ends <plaintext>. For other elements the end tag is looked for before JSON
        // strings are considered, because HTML closes a script even inside a quoted string.
        if (ch == '<' && c.elem != Elem::kPlaintext) {
          if (TRY(endTagOf(cur, c))) return {};
          // Inside SVG a <title> holds markup, not text; refuse rather than guess which it is.
          if (c.st == St::kRcdata && i + 1 < t.size() && (isLetter(t[i + 1]) || t[i + 1] == '!'))
            return Fail(
                errAt(cur, "markup inside <" + std::string(ElemName(c.elem)) + "> is refused"));
          // A comment opener in script content switches the tokenizer into states where
          // "</script>" no longer ends the element; refuse rather than follow them.
          if (c.elem == Elem::kScript && t.substr(i).starts_with("<!--"))
            return Fail(errAt(cur, "\"<!--\" inside <script> is refused"));
        }
        // The string flags live in Ctx and survive the node boundary, so an action between two
        // quotes is known to be inside a string. A backslash shields exactly one following
        // character, which keeps \" from ending it.
        if (c.st == St::kJson) {
          if (c.in_str) {
            if (c.str_esc)
              c.str_esc = false;
            else if (ch == '\\')
              c.str_esc = true;
            else if (ch == '"')
              c.in_str = false;
          } else if (ch == '"') {
            c.in_str = true;
          }
        }
        ++i;
        return {};
      }
    }
    return {};
  }

  std::string_view file_;
};

}  // namespace

// A Scanner holds just the file name for messages; everything that must last from one text to the
// next is in c.
Status ScanText(std::string_view text, std::string_view file, int line, Ctx& c) {
  return Scanner(file).Text(text, line, c);
}

std::optional<Ctx> Join(const Ctx& a, const Ctx& b) {
  if (a == b) return a;
  Ctx x = a, y = b;
  // The separator flag is set aside for the comparison and then put back if either branch had it,
  // the stricter outcome.
  x.need_sep = y.need_sep = false;
  if (x == y) {
    x.need_sep = a.need_sep || b.need_sep;
    return x;
  }
  // If one branch ends in the path of a link and the other after its "?", they differ only in url
  // and merge as kUnknown. The name and quote must still agree, so href against src does not join.
  if (x.st == St::kQuoted && y.st == St::kQuoted && x.attr == Attr::kUrl && y.attr == Attr::kUrl) {
    x.url = y.url = Url::kUnknown;
    if (x == y) {
      x.need_sep = a.need_sep || b.need_sep;
      return x;
    }
  }
  return std::nullopt;
}

}  // namespace wendrix::tmpl::detail
