/*
 * Turns source lines into escaped HTML, one left-to-right scan per line, with no parser behind it.
 * A file name is mapped to a tag, the tag to an index in a language table, and that index selects
 * both the comment and string rules and the keyword set the scanner uses. The only state that
 * outlives a line is whether a block comment is still open, so the lines of a file have to be
 * painted from the top and in order. Callers either carry that bit themselves through the
 * single-line function or let a painter object hold it.
 */
#include "highlight/highlight.h"

#include <array>
#include <unordered_set>

namespace wendrix::highlight {
namespace {

// What the scanner needs to know of a language.
struct LangInfo {
  std::string_view tag;
  bool hash_comment;   // "#" to the end of the line.
  bool dash_comment;   // "--" to the end of the line.
  bool block_comment;  // "/*" to "*/", possibly lines later.
  bool raw_string;     // A back-quoted string without escapes.
  std::string_view keywords;
};

// The entry with the empty tag must stay first: index 0 is both the fallback for unknown tags and
// a painter's default. Keywords are matched as whole words and by exact case.
constexpr LangInfo kLangs[] = {
    {"", false, false, false, false, ""},
    {"go", false, false, true, true,
     "func package import return if else for var const type struct map range switch case "
     "default break continue go defer select chan interface nil true false"},
    {"js", false, false, true, false,
     "function return if else for var const let class new this null undefined true false "
     "import export async await"},
    {"ts", false, false, true, false,
     "function return if else for var const let class new this null undefined true false "
     "import export async await type interface"},
    {"py", true, false, false, false,
     "def class return if else elif for while import from as none true false and or not in "
     "with lambda try except"},
    {"rs", false, false, true, false,
     "fn let mut pub struct enum impl trait use mod return if else for while match loop true "
     "false self"},
    {"c", false, false, true, false,
     "if else for while return struct enum typedef void int char const static"},
    {"rb", true, false, false, false,
     "def class end if else elsif do module require return nil true false"},
    {"sh", true, false, false, false,
     "if then else fi for while do done case esac function return"},
    {"sql", false, true, true, false,
     "select from where insert update delete create table join left right on as and or not "
     "null"},
    {"md", false, false, false, false, ""},
    {"html", false, false, false, false, ""},
    {"yml", true, false, false, false, ""},
    {"css", false, false, true, false, ""},
    {"json", false, false, false, false, ""},
    {"toml", true, false, false, false, ""},
};
constexpr std::size_t kLangCount = sizeof(kLangs) / sizeof(kLangs[0]);

// The keyword sets, split from the lists once when first needed and only read after that.
struct Keywords {
  // Parallel to kLangs: the same index selects the rules and the words. The views point into the
  // string literals of that table, so they stay valid for the whole run.
  std::array<std::unordered_set<std::string_view>, kLangCount> sets;
  Keywords() {
    for (std::size_t l = 0; l < kLangCount; ++l) sets[l] = words(kLangs[l].keywords);
  }
  static std::unordered_set<std::string_view> words(std::string_view list) {
    std::unordered_set<std::string_view> set;
    while (!list.empty()) {
      std::size_t blank = list.find(' ');
      // A blank at the front means two in a row, which would otherwise add an empty word. For the
      // last word blank is npos, and substr then takes all that is left.
      if (blank != 0) set.insert(list.substr(0, blank));
      if (blank == std::string_view::npos) break;
      list.remove_prefix(blank + 1);
    }
    return set;
  }
};
const Keywords& keywords() {
  // Initialisation of a local static is thread-safe, so concurrent first calls build the sets
  // once.
  static const Keywords k;
  return k;
}

std::size_t langIndex(std::string_view tag) {
  for (std::size_t l = 0; l < kLangCount; ++l)
    if (kLangs[l].tag == tag) return l;
  return 0;
}

// Indexed by byte value; an empty view means the byte is copied as it is.
constexpr std::array<std::string_view, 256> kEscapes = [] {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['\''] = "&#39;";
  t['"'] = "&#34;";
  return t;
}();

// Copies unchanged stretches in one go: for "a<b" it appends "a", then "&lt;", and the final
// append adds "b".
void escapeTo(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast a byte from 0x80 up could be a negative index where char is signed.
    std::string_view rep = kEscapes[static_cast<unsigned char>(s[i])];
    if (rep.empty()) continue;
    out.append(s.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// The class name is written unescaped, so pass only fixed names; the text is escaped here.
void span(std::string& out, std::string_view cls, std::string_view text) {
  out += "<span class=\"";
  out += cls;
  out += "\">";
  escapeTo(out, text);
  out += "</span>";
}

constexpr bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that can begin no token: copied (escaped) in runs.
constexpr std::array<bool, 256> kInert = [] {
  // Must exclude each byte paintWith tests as the start of a token. A new kind of token needs its
  // first byte added here, or it is swallowed when it follows inert text. Bytes of multi-byte
  // UTF-8 characters are inert.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    auto ch = static_cast<char>(c);
    t[c] = !isLetter(ch) && !isDigit(ch) && ch != '"' && ch != '\'' && ch != '`' && ch != '/' &&
           ch != '#' && ch != '-';
  }
  return t;
}();

// Each pass of the loop consumes at least one byte or switches in_comment on, after which the next
// pass consumes the comment; that is what makes it end.
Painted paintWith(std::size_t lang, std::string_view line, bool in_comment) {
  const LangInfo& info = kLangs[lang];
  const auto& words = keywords().sets[lang];
  Painted p;
  std::string& out = p.html;
  out.reserve(line.size() + line.size() / 2 + 16);
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    if (in_comment) {
      std::size_t close = line.find("*/", i);
      if (close == std::string_view::npos) {
        span(out, "hl-c", line.substr(i));
        i = n;
        break;
      }
      span(out, "hl-c", line.substr(i, close + 2 - i));
      i = close + 2;
      in_comment = false;
      continue;
    }
    std::string_view rest = line.substr(i);
    char c = line[i];
    if (rest.starts_with("//") || (info.hash_comment && c == '#') ||
        (info.dash_comment && rest.starts_with("--"))) {
      span(out, "hl-c", rest);
      break;
    }
    // The position is not moved, so the opening mark falls inside the comment span painted by the
    // next pass.
    if (info.block_comment && rest.starts_with("/*")) {
      in_comment = true;  // The search for "*/" starts at this "/", so "/*/" is closed.
      continue;
    }
    if (c == '"' || c == '\'' || (c == '`' && info.raw_string)) {
      std::size_t j = i + 1;
      while (j < n) {
        if (line[j] == '\\' && c != '`') {
          // Skips the escaped character, so an escaped quote does not end the string. A backslash
          // as last byte takes j to n + 1, hence the min below. An unclosed string is painted to
          // the end of the line and does not carry over.
          j += 2;
          continue;
        }
        if (line[j++] == c) break;
      }
      j = std::min(j, n);
      span(out, "hl-s", line.substr(i, j - i));
      i = j;
      continue;
    }
    if (isDigit(c)) {
      std::size_t j = i + 1;
      while (j < n && (isDigit(line[j]) || line[j] == '.')) ++j;
      span(out, "hl-n", line.substr(i, j - i));
      i = j;
      continue;
    }
    // Digits inside a word belong to it, so "x1" holds no number, while "0x1F" becomes the number
    // "0" and the word "x1F".
    if (isLetter(c)) {
      std::size_t j = i + 1;
      while (j < n && (isLetter(line[j]) || isDigit(line[j]))) ++j;
      std::string_view word = line.substr(i, j - i);
      if (!words.empty() && words.count(word)) {
        span(out, "hl-k", word);
      } else {
        // Only letters, digits and underscores get here, so nothing needs escaping.
        out.append(word);
      }
      i = j;
      continue;
    }
    // The first byte is taken without a test: it may be a "/" or "-" that began no comment, and
    // must still be consumed. In "a - b" the run " " stops before "-", and "- " is the next run.
    std::size_t j = i + 1;
    while (j < n && kInert[static_cast<unsigned char>(line[j])]) ++j;
    escapeTo(out, line.substr(i, j - i));
    i = j;
  }
  // For an empty line the loop never runs, so an open comment stays open across it.
  p.in_comment = in_comment;
  return p;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view langOf(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {".c", "c"},       {".h", "c"},     {".cpp", "c"},    {".go", "go"},   {".js", "js"},
      {".mjs", "js"},    {".ts", "ts"},   {".py", "py"},    {".rs", "rs"},   {".rb", "rb"},
      {".sh", "sh"},     {".bash", "sh"}, {".sql", "sql"},  {".md", "md"},   {".html", "html"},
      {".xml", "html"},  {".yml", "yml"}, {".yaml", "yml"}, {".css", "css"}, {".json", "json"},
      {".toml", "toml"},
  };
  // Only the last path component is searched, so a dot in a directory name does not count;
  // "a.tar.GO" gives ".go".
  std::size_t slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (std::size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    std::string ext = lower(last.substr(dot));
    for (const auto& [e, tag] : kExtensions)
      if (ext == e) return tag;
  }
  std::string_view base = file_name;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (std::size_t s = base.rfind('/'); s != std::string_view::npos && base.size() > 1)
    base.remove_prefix(s + 1);
  std::string name = lower(base.empty() ? std::string_view(".") : base);
  if (name == "dockerfile" || name.ends_with(".dockerfile")) return "sh";
  return "";
}

Painted paint(std::string_view lang, std::string_view line, bool in_comment) {
  return paintWith(langIndex(lang), line, in_comment);
}

Painter NewPainter(std::string_view file_name) {
  Painter p;
  p.lang_ = langIndex(langOf(file_name));
  return p;
}

// Call once per line, in file order: each call starts from the comment state the previous one
// left.
std::string Painter::Line(std::string_view line) {
  Painted p = paintWith(lang_, line, in_comment_);
  in_comment_ = p.in_comment;
  return std::move(p.html);
}

std::vector<std::string> Lines(std::string_view file_name, std::string_view text) {
  std::vector<std::string> out;
  Painter painter = NewPainter(file_name);
  // Drops one line feed only: "a\n\n" still gives two lines, "a" and an empty one.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t i = 0;
  for (;;) {
    std::size_t nl = text.find('\n', i);
    out.push_back(painter.Line(text.substr(i, nl == std::string_view::npos ? nl : nl - i)));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

}  // namespace wendrix::highlight
