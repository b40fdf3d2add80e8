// Path patterns of `changes:` and `exists:`: "**" crosses folders, "*" and "?" stay inside one,
// every other byte stands for itself, and a pattern without "/" also matches a file of that
// name in any folder.
#include <re2/re2.h>

#include <memory>

#include "base/utf8.h"
#include "ci/parse.h"

namespace wendrix::ci {
namespace {

std::string_view dropSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// The last element of a path: trailing slashes removed, the part after the last "/"; "/" when
// nothing is left and "." for the empty path.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// One pattern, translated once and used for many paths.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) : text_(dropSlash(pattern)) {
    re2::RE2::Options opt;
    opt.set_log_errors(false);
    opt.set_max_mem(1 << 20);  // The program grows with the pattern's length alone.
    // A pattern that is no valid UTF-8 is matched byte by byte.
    if (!base::ValidUTF8(text_)) opt.set_encoding(re2::RE2::Options::EncodingLatin1);
    re_ = std::make_unique<re2::RE2>(globRegexp(text_), opt);
    has_slash_ = text_.find('/') != std::string_view::npos;
  }

  bool Match(std::string_view path) const {
    path = dropSlash(path);
    if (path == text_) return true;
    if (!re_->ok()) return false;
    if (re2::RE2::FullMatch(path, *re_)) return true;
    if (has_slash_) return false;
    return re2::RE2::FullMatch(lastElement(path), *re_);
  }

 private:
  std::string_view text_;
  std::unique_ptr<re2::RE2> re_;
  bool has_slash_ = false;
};

}  // namespace

std::string globRegexp(std::string_view pattern) {
  std::string out = "^";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out += ".*";
      ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  out += "$";
  return out;
}

bool Glob(std::string_view pattern, std::string_view path) { return Pattern(pattern).Match(path); }

bool anyGlob(const std::vector<std::string>& patterns, const std::vector<std::string>& paths) {
  for (const std::string& p : patterns) {
    Pattern pat(p);
    for (const std::string& path : paths)
      if (pat.Match(path)) return true;
  }
  return false;
}

bool allExist(const std::vector<std::string>& patterns, const std::vector<std::string>& files) {
  for (const std::string& p : patterns) {
    Pattern pat(p);
    bool found = false;
    for (const std::string& f : files) {
      if (f == p || pat.Match(f)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace wendrix::ci
