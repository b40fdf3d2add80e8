// Messages that were stored as their English text, shown in the reader's language.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/catalog.h"
#include "i18n/cuneiform.h"
#include "i18n/i18n.h"

namespace wendrix::i18n {

namespace {

// A catalog text cut at its verbs: the fixed runs (one more than the verbs) and the verbs
// ('s', 'd', 'q' or 'v') between them. A "%" before any other character is fixed text.
struct Shape {
  std::vector<std::string_view> fixed;
  std::string verbs;
};

Shape shapeOf(std::string_view text) {
  Shape s;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char v = text[i + 1];
    if (text[i] != '%' || (v != 's' && v != 'd' && v != 'q' && v != 'v')) continue;
    s.fixed.push_back(text.substr(start, i - start));
    s.verbs.push_back(v);
    start = i + 2;
    ++i;
  }
  s.fixed.push_back(text.substr(start));
  return s;
}

// Whether an argument as it was written can stand for the verb.
bool fits(char verb, std::string_view arg) {
  if (verb == 'd') {
    if (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
    return !arg.empty() &&
           std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (verb == 'q') return arg.size() >= 2 && arg.front() == '"' && arg.back() == '"';
  return true;
}

// Matches the text from pos against verb i and everything after it, collecting the arguments.
bool matchFrom(std::string_view text, std::size_t pos, const Shape& s, std::size_t i,
               std::vector<std::string_view>& args) {
  if (i == s.verbs.size()) return pos == text.size();
  const std::string_view next = s.fixed[i + 1];
  for (std::size_t at = text.find(next, pos); at != std::string_view::npos;
       at = text.find(next, at + 1)) {
    const std::string_view arg = text.substr(pos, at - pos);
    if (!fits(s.verbs[i], arg)) continue;
    args.push_back(arg);
    if (matchFrom(text, at + next.size(), s, i + 1, args)) return true;
    args.pop_back();
  }
  return false;
}

// The arguments as written when the shape spells the whole text.
bool spells(const Shape& s, std::string_view text, std::vector<std::string_view>& args) {
  args.clear();
  if (!text.starts_with(s.fixed.front()) || !text.ends_with(s.fixed.back())) return false;
  if (s.verbs.empty()) return text == s.fixed.front();
  return matchFrom(text, s.fixed.front().size(), s, 0, args);
}

std::size_t fixedLength(const Shape& s) {
  std::size_t n = 0;
  for (std::string_view f : s.fixed) n += f.size();
  return n;
}

}  // namespace

std::string FromEnglishIn(const Catalogs& catalogs, const Lang& lang, std::string_view stored,
                          std::span<const std::string_view> prefixes) {
  auto en = catalogs.find("en");
  if (en == catalogs.end()) return std::string(stored);
  std::string_view best_key;
  std::vector<std::string_view> best_args, args;
  std::size_t best_fixed = 0;
  for (std::string_view prefix : prefixes) {
    auto it =
        std::lower_bound(en->second.begin(), en->second.end(), prefix,
                         [](const Catalog::Entry& e, std::string_view p) { return e.first < p; });
    for (; it != en->second.end() && it->first.starts_with(prefix); ++it) {
      const Shape shape = shapeOf(it->second);
      const std::size_t fixed = fixedLength(shape);
      if (!best_key.empty() && fixed <= best_fixed) continue;
      if (!spells(shape, stored, args)) continue;
      best_key = it->first;
      best_args = args;
      best_fixed = fixed;
    }
  }
  if (best_key.empty()) return std::string(stored);
  // Every language writes the verbs of a key in the same order, so the arguments go back in
  // as they were written: a quoted one keeps its quotes.
  const bool cuneiform = lang.Code() == "cuneiform";
  const std::string text = Lookup(catalogs, cuneiform ? Lang("en") : lang, best_key, {});
  const Shape target = shapeOf(text);
  if (target.verbs.size() != best_args.size()) return std::string(stored);
  std::string out(target.fixed.front());
  for (std::size_t i = 0; i < best_args.size(); ++i) {
    out += best_args[i];
    out += target.fixed[i + 1];
  }
  return cuneiform ? Transliterate(out) : out;
}

std::string FromEnglish(const Lang& lang, std::string_view stored,
                        std::span<const std::string_view> prefixes) {
  return FromEnglishIn(Builtin(), lang, stored, prefixes);
}

}  // namespace wendrix::i18n
