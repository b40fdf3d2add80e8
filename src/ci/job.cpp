// The keys of one job and the small value parsers that the top level, the default section and
// the services share: scripts, variables, booleans, durations, artifacts, cache, needs, extends.
#include <array>
#include <limits>

#include "base/utf8.h"
#include "ci/parse.h"

namespace wendrix::ci {
namespace {

// Turns the node tree of one job into a draft and supplies the value parsers that other sections
// reuse. parseJob walks the key/value pairs once, hands each value to the parser for its key and
// stores the result in the draft's Job, noting in `present` which keys were written. A bad value
// does not stop the walk: the parser appends an error or warning to the caller's Issues and
// returns what it could read, or an empty or zero value. Callers must therefore look at Issues to
// tell a refused value from a written one. copyKey takes single keys over from one Job to another.
constexpr std::array<std::string_view, 13> kTopLevelWords = {
    "stages", "variables", "image",    "default", "include", "before_script", "after_script",
    "cache",  "workflow",  "services", "spec",    "pages",   "jobs"};

// parseJob compares these exactly, so "Manual" or "manual " is refused with "ci.err.when".
constexpr std::array<std::string_view, 4> kJobWhen = {"on_success", "on_failure", "always",
                                                      "manual"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of longer
// UTF-8 characters pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

bool topLevelWord(std::string_view key) { return oneOf(key, kTopLevelWords); }

// Returns a view into `s`, so the result lives no longer than the caller's text. The first loop
// finds the first character that is no space; the second runs to the end and remembers where the
// last such character stopped, which keeps inner spaces: " a b " gives "a b". Text of spaces alone
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(s.substr(begin), &len);
    // Bytes that do not decode count as text, so malformed input is kept instead of trimmed.
    if (!(r != base::kBadRune && base::IsUnicodeSpace(r))) break;
    begin += len;
  }
  std::size_t end = begin;  // Just past the last character that is no space.
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(s.substr(i), &len);
    // A step of length zero would never advance `i`, so the loop has to end here.
    if (len == 0) break;
    i += len;
    if (!(r != base::kBadRune && base::IsUnicodeSpace(r))) end = i;
  }
  return s.substr(begin, end - begin);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Accepts an optional sign followed by decimal digits up to the end of the text. Spaces, an empty
// text, a sign alone and values outside 64 bits give nullopt, so callers that allow spaces trim
// first.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one value more.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The division rounds towards
    // zero: with v at -922337203685477580 a next digit 8 still fits and reaches the minimum
    // exactly, while 9 makes the bound ...579 and is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (neg) return v;
  // The minimum has no positive counterpart, so 9223372036854775808 is refused although the same
  // digits after "-" are accepted.
  if (v == kMin) return std::nullopt;
  return -v;
}

// The last field of Issue separates the two kinds: false here for an error, true in addWarning.
void addIssue(Issues& out, int line, std::string key, base::Args args) {
  out.push_back(Issue{line, std::move(key), std::move(args), false});
}
void addIssue(Issues& out, const Node& at, std::string key, base::Args args) {
  addIssue(out, at.line, std::move(key), std::move(args));
}
void addWarning(Issues& out, const Node& at, std::string key, base::Args args) {
  out.push_back(Issue{at.line, std::move(key), std::move(args), true});
}

// A bad item costs only itself: it is reported at its own line and the remaining texts are kept in
// order. A single text is not taken as a list of one, unlike in scriptList's and extendsOf's
// handling of text.
std::vector<std::string> textList(const Node& n, Issues& out) {
  std::vector<std::string> list;
  if (!n.IsList()) {
    addIssue(out, n, "ci.err.list");
    return list;
  }
  for (const Node* item : n.children) {
    if (item->IsText()) {
      list.push_back(item->text);
    } else {
      addIssue(out, *item, "ci.err.listText");
    }
  }
  return list;
}

// Takes the text itself or the first textual `name` of a mapping. It reports nothing; nullopt
// leaves the choice of the issue to the caller. Neither a blank name nor an unsuitable reference
// is caught here, see refusedImage.
std::optional<std::string> imageOf(const Node& n) {
  if (n.IsText()) return n.text;
  if (!n.IsMapping()) return std::nullopt;
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    if (n.KeyText(i) == "name" && n.Value(i).IsText()) return n.Value(i).text;
  }
  return std::nullopt;
}

// True for a leading "-", which a command line could read as an option, and for a space or ASCII
// control character anywhere. The empty reference returns false, so callers test for emptiness
// themselves.
bool refusedImage(std::string_view ref) {
  if (!ref.empty() && ref.front() == '-') return true;
  for (char c : ref) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `<= 0x20` test; the
    // cast keeps UTF-8 bytes from being refused.
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Drops blank lines but leaves the others untouched, indentation included: "a\n\n  b\n" gives "a"
// and "  b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `start` may equal the size after a final newline; the empty piece found then is blank and is
  // dropped.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!isBlank(line)) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Text and list are treated differently: a text is split into its non-blank lines, while each list
// item stays one entry even if it holds several lines. An empty list is accepted and gives no
// commands, but a blank text is an error.
std::vector<std::string> scriptList(const Node& n, Issues& out) {
  if (n.IsText() && !isBlank(n.text)) return splitLines(n.text);
  if (n.IsList()) {
    std::vector<std::string> lines;
    for (const Node* item : n.children) {
      if (item->IsText()) {
        lines.push_back(item->text);
      } else {
        addIssue(out, *item, "ci.err.listText");
      }
    }
    return lines;
  }
  addIssue(out, n, "ci.err.script");
  return {};
}

// nullopt means that the node was no mapping at all. Bad entries inside a mapping are reported and
// skipped, and the rest is still returned. When a name occurs twice, the later usable value
// replaces the earlier one.
std::optional<Vars> scalarMap(const Node& n, Issues& out) {
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.map");
    return std::nullopt;
  }
  Vars vars;
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    const Node& k = n.Key(i);
    const Node& v = n.Value(i);
    if (!k.IsText()) {
      addIssue(out, k, "ci.err.varText");
      continue;
    }
    if (v.IsText()) {
      vars[k.text] = v.text;
      continue;
    }
    if (v.IsMapping()) {
      bool found = false;
      for (std::size_t j = 0; j < v.Pairs(); ++j) {
        // The long form of a variable: only its textual `value` is read, and other keys beside it
        // pass without a warning.
        if (v.KeyText(j) == "value" && v.Value(j).IsText()) {
          vars[k.text] = v.Value(j).text;
          found = true;
          break;
        }
      }
      if (!found) addIssue(out, v, "ci.err.varText");
      continue;
    }
    addIssue(out, v, "ci.err.varText");
  }
  return vars;
}

// Ignores the case of ASCII letters but does not trim, so "Yes" is true and " yes" is an error. An
// error also returns false, which only the issue tells apart from a written "no".
bool parseBool(const Node& n, Issues& out) {
  if (n.IsText()) {
    std::string s = lower(n.text);
    if (s == "true" || s == "yes") return true;
    if (s == "false" || s == "no") return false;
  }
  addIssue(out, n, "ci.err.bool");
  return false;
}

// Reads one whole number and one unit letter: "2h" is 2 * 3600 seconds, or 7200000000000
// nanoseconds. Blank text and "never" give zero. The last character is always taken as the unit,
// so "90" is refused because "0" is none, and "1h30m" because "1h30" is no number.
std::optional<Duration> parseExpire(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty() || s == "never") return Duration(0);
  if (s.size() < 2) return std::nullopt;
  std::optional<std::int64_t> n = parseInt64(s.substr(0, s.size() - 1));
  if (!n || *n < 0) return std::nullopt;
  std::int64_t unit = 0;  // Seconds.
  switch (s.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 604800;
      break;
    default:
      return std::nullopt;
  }
  // Amounts beyond about 292 years do not fit in nanoseconds and are refused.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t per = unit * 1'000'000'000;
  // Dividing first keeps the product below from overflowing. For weeks the bound is 15250, so
  // "15250w" is accepted and "15251w" is refused.
  if (*n > kMax / per) return std::nullopt;
  return Duration(*n * per);
}

// Zero is returned for a refused value as well as for "never", "0s" and blank text; only the
// refused value adds an issue.
Duration durationOf(const Node& n, Issues& out) {
  if (!n.IsText()) {
    addIssue(out, n, "ci.err.timeout", {""});
    return Duration(0);
  }
  std::optional<Duration> d = parseExpire(n.text);
  if (!d) {
    addIssue(out, n, "ci.err.timeout", {n.text});
    return Duration(0);
  }
  return *d;
}

// Reads each key on its own, so a bad `expire_in` leaves ExpireIn as it was and the paths are
// still kept. Unknown keys are only warned about.
Artifacts parseArtifacts(const Node& n, Issues& out) {
  Artifacts a;
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.artifacts");
    return a;
  }
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    const Node& v = n.Value(i);
    if (key == "paths") {
      a.Paths = textList(v, out);
    } else if (key == "expire_in") {
      if (!v.IsText()) {
        addIssue(out, v, "ci.err.expire");
        continue;
      }
      std::optional<Duration> d = parseExpire(v.text);
      if (d) {
        a.ExpireIn = *d;
      } else {
        addIssue(out, v, "ci.err.expireBad", {v.text});
      }
    } else {
      addWarning(out, n.Key(i), "ci.warn.ignored", {"artifacts." + std::string(key)});
    }
  }
  return a;
}

Cache parseCache(const Node& n, Issues& out) {
  Cache c;
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.cache");
    return c;
  }
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    const Node& v = n.Value(i);
    if (key == "key") {
      if (v.IsText()) {
        c.Key = v.text;
      } else {
        addIssue(out, v, "ci.err.cacheKey");
      }
    } else if (key == "paths") {
      c.Paths = textList(v, out);
    } else {
      addWarning(out, n.Key(i), "ci.warn.ignored", {"cache." + std::string(key)});
    }
  }
  return c;
}

// An item is either a job's name or a mapping with `job` and perhaps `optional`. The names are not
// checked against existing jobs here.
NeedsList parseNeeds(const Node& n, Issues& out) {
  NeedsList needs;
  if (!n.IsList()) {
    addIssue(out, n, "ci.err.needs");
    return needs;
  }
  for (const Node* item : n.children) {
    if (item->IsText()) {
      needs.names.push_back(item->text);
      continue;
    }
    if (!item->IsMapping()) {
      addIssue(out, *item, "ci.err.needs");
      continue;
    }
    std::string name;
    bool optional = false;
    for (std::size_t i = 0; i < item->Pairs(); ++i) {
      std::string_view key = item->KeyText(i);
      const Node& v = item->Value(i);
      if (key == "job") {
        if (v.IsText()) name = v.text;
      } else if (key == "optional") {
        optional = parseBool(v, out);
      } else {
        addWarning(out, item->Key(i), "ci.warn.ignored", {"needs." + std::string(key)});
      }
    }
    // Covers a mapping without `job` as well as one whose `job` is no text, since both leave the
    // name empty.
    if (name.empty()) {
      addIssue(out, *item, "ci.err.needs");
      continue;
    }
    needs.names.push_back(name);
    // An optional need stands in both lists, so `optional` marks a part of `names` and does not
    // replace it.
    if (optional) needs.optional.push_back(name);
  }
  return needs;
}

// A text is one name and is never split, unlike a script's text.
std::vector<std::string> extendsOf(const Node& n, Issues& out) {
  if (n.IsText() && !isBlank(n.text)) return {n.text};
  if (n.IsList()) {
    std::vector<std::string> names;
    for (const Node* item : n.children) {
      if (item->IsText()) {
        names.push_back(item->text);
      } else {
        addIssue(out, *item, "ci.err.listText");
      }
    }
    return names;
  }
  addIssue(out, n, "ci.err.extendsList");
  return {};
}

std::optional<Issue> safeRel(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos)
    return Issue{1, "ci.err.rel", {std::string(path)}, false};
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Whole elements are compared: "a/../b" is refused, while "a..b" passes.
    if (piece == "..") return Issue{1, "ci.err.dotdot", {std::string(path)}, false};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

// Replaces the target's value as a whole; lists are not joined. A key without a branch, such as
// `variables`, changes nothing here. A new key of parseJob that should be copied needs a branch
// here too.
void copyKey(std::string_view key, const Job& from, Job& to) {
  if (key == "stage") {
    to.Stage = from.Stage;
  } else if (key == "image") {
    to.Image = from.Image;
  } else if (key == "before_script") {
    to.Before = from.Before;
  } else if (key == "script") {
    to.Script = from.Script;
  } else if (key == "after_script") {
    to.After = from.After;
  } else if (key == "needs") {
    // One key fills three fields, which have to move together: Optional refers to names in Needs,
    // and NeedsSet tells whether the key was written.
    to.Needs = from.Needs;
    to.Optional = from.Optional;
    to.NeedsSet = from.NeedsSet;
  } else if (key == "artifacts") {
    to.Artifacts = from.Artifacts;
  } else if (key == "rules") {
    to.Rules = from.Rules;
  } else if (key == "allow_failure") {
    to.AllowFailure = from.AllowFailure;
  } else if (key == "when") {
    to.When = from.When;
  } else if (key == "timeout") {
    to.Timeout = from.Timeout;
  } else if (key == "tags") {
    to.Tags = from.Tags;
  } else if (key == "cache") {
    to.Cache = from.Cache;
  } else if (key == "resource_group") {
    to.ResourceGroup = from.ResourceGroup;
  } else if (key == "only") {
    to.Only = from.Only;
  } else if (key == "except") {
    to.Except = from.Except;
  } else if (key == "retry") {
    to.Retry = from.Retry;
  } else if (key == "parallel") {
    // The count and the matrix are two forms of the same key; copying one alone could leave the
    // target with a mix of both.
    to.Parallel = from.Parallel;
    to.Matrix = from.Matrix;
  } else if (key == "services") {
    to.Services = from.Services;
  } else if (key == "environment") {
    to.Environment = from.Environment;
  } else if (key == "interruptible") {
    to.Interruptible = from.Interruptible;
  } else if (key == "doNotInterrupt") {
    to.DoNotInterrupt = from.DoNotInterrupt;
  }
}

// The name and line are set before the first check, so even a draft of a job that is no mapping
// can be identified. Such a draft has an empty `present`.
draft parseJob(std::string_view name, const Node& n, Issues& out) {
  draft d;
  d.job.Name = std::string(name);
  d.line = n.line;
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.jobMap", {std::string(name)});
    return d;
  }
  Job& j = d.job;
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    const Node& v = n.Value(i);
    // Recorded before the value is checked, so a key with a refused or unknown value still counts
    // as written.
    d.present.insert(std::string(key));
    if (key == "stage") {
      if (v.IsText()) {
        j.Stage = v.text;
      } else {
        addIssue(out, v, "ci.err.stageText");
      }
    } else if (key == "image") {
      std::optional<std::string> image = imageOf(v);
      if (!image) {
        addIssue(out, v, "ci.err.image");
        j.Image.clear();
      } else {
        // A reference the docker client could take for an option, or split, is kept as
        // written: validation refuses it with the job's one "ci.err.noImage", and nothing
        // inherited takes its place meanwhile.
        j.Image = *image;
      }
    } else if (key == "before_script") {
      j.Before = scriptList(v, out);
    } else if (key == "script") {
      j.Script = scriptList(v, out);
    } else if (key == "after_script") {
      j.After = scriptList(v, out);
    } else if (key == "needs") {
      NeedsList needs = parseNeeds(v, out);
      j.Needs = std::move(needs.names);
      j.Optional = std::move(needs.optional);
      // Set even for an empty list, which keeps `needs: []` distinct from a job without the key.
      j.NeedsSet = true;
    } else if (key == "variables") {
      j.Variables = scalarMap(v, out).value_or(Vars());
    } else if (key == "artifacts") {
      j.Artifacts = parseArtifacts(v, out);
    } else if (key == "cache") {
      j.Cache = parseCache(v, out);
    } else if (key == "rules") {
      j.Rules = parseRules(v, out);
    } else if (key == "only") {
      j.Only = textList(v, out);
    } else if (key == "except") {
      j.Except = textList(v, out);
    } else if (key == "tags") {
      j.Tags = textList(v, out);
    } else if (key == "when") {
      if (v.IsText() && oneOf(v.text, kJobWhen)) {
        j.When = v.text;
      } else {
        addIssue(out, v, "ci.err.when", {v.IsText() ? v.text : std::string()});
        // Empties the field whatever it held, so the refused word is not silently replaced by an
        // earlier one.
        j.When.clear();
      }
    } else if (key == "allow_failure") {
      j.AllowFailure = parseBool(v, out);
    } else if (key == "timeout") {
      j.Timeout = durationOf(v, out);
    } else if (key == "resource_group") {
      if (v.IsText() && !isBlank(v.text)) {
        // Trimmed so that "deploy" and "deploy " name the same group.
        j.ResourceGroup = std::string(trimSpace(v.text));
      } else {
        addIssue(out, v, "ci.err.resource");
      }
    } else if (key == "retry") {
      j.Retry = parseRetry(v, out);
    } else if (key == "parallel") {
      ParallelSpec p = parseParallel(v, out);
      j.Parallel = p.count;
      j.Matrix = std::move(p.matrix);
    } else if (key == "services") {
      j.Services = parseServices(v, j.Name, out);
    } else if (key == "environment") {
      j.Environment = parseEnvironment(v, out);
    } else if (key == "extends") {
      d.extends = extendsOf(v, out);
    } else if (key == "interruptible") {
      j.Interruptible = parseBool(v, out);
    } else if (key == "doNotInterrupt") {
      j.DoNotInterrupt = parseBool(v, out);
    } else {
      // A word of the top level, such as `stages`, is reported bare; any other key gets the job's
      // name in front, so `foo` in job "build" becomes "build.foo".
      std::string what = topLevelWord(key) ? std::string(key) : j.Name + "." + std::string(key);
      addWarning(out, n.Key(i), "ci.warn.ignored", {what});
    }
  }
  return d;
}

}  // namespace wendrix::ci
