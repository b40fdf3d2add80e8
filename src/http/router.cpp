/*
 * Routes requests through one segment tree per method. Handle parses a pattern, compares it with
 * every earlier one and adds it to its method's tree only if no conflict is found; that check is
 * what lets matching take the first hit in a fixed order. ServeHTTP cleans the path, splits it,
 * walks the tree and passes the captured values on by position, since names are kept in the
 * pattern and not in the nodes. Nothing here locks, so registration must be finished before
 * requests are served on other threads.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace wendrix::http {

namespace {

enum class Kind { kLiteral, kWild, kMulti, kEnd };

struct Seg {
  Kind kind;
  std::string text;  // The literal (decoded) or the wildcard's name.
};

// One registered route; str keeps the text as it was given, for error messages and for the
// request.
struct Pattern {
  std::string str;
  std::string method;
  std::vector<Seg> segs;
  Handler handler;
};

// A place in a method's tree, reached by the segments before it. A null pattern means that longer
// patterns pass through here but none ends here. The pattern is borrowed from Impl::patterns.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> lit;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
  std::unique_ptr<Node> end;
  const Pattern* pattern = nullptr;
};

bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<Pattern> parsePattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("http: bad pattern %q: %s", std::string(text), std::string(why)));
  };
  std::string_view s = base::TrimView(text);
  std::size_t blank = s.find_first_of(" \t");
  if (blank == std::string_view::npos) return bad("want a method, a blank and a path");
  Pattern p;
  p.str = std::string(text);
  p.method = std::string(s.substr(0, blank));
  if (!IsToken(p.method)) return bad("bad method");
  std::string_view path = base::TrimView(s.substr(blank));
  if (path.empty() || path.front() != '/') return bad("the path must begin with a slash");
  std::vector<std::string_view> parts;
  // "/a/" splits into "a" and an empty last part, which the loop below refuses; the root alone
  // therefore has to be written "/{$}".
  for (std::string_view rest = path.substr(1);;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty()) {
      if (last) return bad("a path ending in a slash must end in {$} or a {name...} wildcard");
      return bad("empty segment");
    }
    if (part.find_first_of("{}") == std::string_view::npos) {
      // Request segments are decoded too, so "/%41" and "/A" are the same pattern and meet as a
      // conflict.
      auto lit = PathUnescape(part);
      if (!lit) return bad(lit.error().Text());
      p.segs.push_back({Kind::kLiteral, std::move(*lit)});
      continue;
    }
    if (part.front() != '{' || part.back() != '}' || part.size() < 3) {
      return bad("a wildcard must be a whole segment");
    }
    std::string_view inner = part.substr(1, part.size() - 2);
    if (inner == "$") {
      if (!last) return bad("{$} must be the last segment");
      p.segs.push_back({Kind::kEnd, ""});
      continue;
    }
    Kind kind = Kind::kWild;
    // "{...}" has no name before the dots: it fails this size test and is then refused by isIdent.
    if (inner.size() > 3 && inner.substr(inner.size() - 3) == "...") {
      if (!last) return bad("a {name...} wildcard must be the last segment");
      inner.remove_suffix(3);
      kind = Kind::kMulti;
    }
    if (!isIdent(inner)) return bad("bad wildcard name");
    if (!names.insert(std::string(inner)).second) return bad("duplicate wildcard name");
    p.segs.push_back({kind, std::string(inner)});
  }
  return p;
}

// How the sets of requests that two patterns match relate.
enum class Rel { kEquivalent, kDisjoint, kOverlaps, kMoreGeneral, kMoreSpecific };

// Folds the relations of single parts into one for the whole. Disjoint in one part settles it, and
// opposite directions make an overlap: "/{x}/b" against "/a/{y}" is more general, then more
// specific, so neither wins.
Rel combine(Rel r1, Rel r2) {
  if (r1 == Rel::kEquivalent) return r2;
  if (r1 == Rel::kDisjoint || r2 == Rel::kDisjoint) return Rel::kDisjoint;
  if (r2 == Rel::kEquivalent) return r1;
  if (r2 == Rel::kOverlaps) return Rel::kOverlaps;
  return r1 == r2 ? r1 : Rel::kOverlaps;
}

// A remainder is more general than even {$}, because it also matches the empty rest after a final
// slash.
Rel compareSegs(const Seg& a, const Seg& b) {
  if (a.kind == Kind::kMulti && b.kind == Kind::kMulti) return Rel::kEquivalent;
  if (a.kind == Kind::kMulti) return Rel::kMoreGeneral;
  if (b.kind == Kind::kMulti) return Rel::kMoreSpecific;
  if (a.kind == Kind::kWild && b.kind == Kind::kWild) return Rel::kEquivalent;
  // A one-segment wildcard never matches the final slash that {$} stands for.
  if (a.kind == Kind::kWild) return b.kind == Kind::kEnd ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == Kind::kWild) return a.kind == Kind::kEnd ? Rel::kDisjoint : Rel::kMoreSpecific;
  if (a.kind == Kind::kEnd || b.kind == Kind::kEnd) {
    return a.kind == b.kind ? Rel::kEquivalent : Rel::kDisjoint;
  }
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

// Compares the shared segments, then the lengths. "/a/{r...}" against "/a/b/c" is more general in
// the second segment and stays so for being shorter.
Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& s1 = p1.segs;
  const auto& s2 = p2.segs;
  bool multi1 = !s1.empty() && s1.back().kind == Kind::kMulti;
  bool multi2 = !s2.empty() && s2.back().kind == Kind::kMulti;
  if (s1.size() != s2.size() && !multi1 && !multi2) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  std::size_t n = std::min(s1.size(), s2.size());
  for (std::size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegs(s1[i], s2[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (s1.size() == s2.size()) return rel;
  // Only a shorter pattern ending in a remainder can match the longer one's paths.
  if (s1.size() < s2.size() && multi1) return combine(rel, Rel::kMoreGeneral);
  if (s2.size() < s1.size() && multi2) return combine(rel, Rel::kMoreSpecific);
  // Here the shorter pattern has no remainder: "/a" and "/a/{r...}" share no path, as the
  // remainder needs the slash after "a".
  return Rel::kDisjoint;
}

// GET counts as the wider method because it also serves HEAD. So "GET /a" and "HEAD /a" may stand
// together, but "GET /a" and "HEAD /{x}" overlap: one has the wider method, the other the wider
// path.
Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p1.method == "HEAD" && p2.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// A path that both patterns match, for the conflict message.
std::string commonPath(const Pattern& p1, const Pattern& p2) {
  std::string out;
  std::size_t n = std::max(p1.segs.size(), p2.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Seg* a = i < p1.segs.size() ? &p1.segs[i] : nullptr;
    const Seg* b = i < p2.segs.size() ? &p2.segs[i] : nullptr;
    // Takes the more concrete segment of the two: "/a/{x}" and "/{y}/b" give "/a/b". Called only
    // for overlapping patterns, so two literals in one place are equal.
    const Seg* pick = a;
    if (!a || (b && (b->kind == Kind::kLiteral || b->kind == Kind::kEnd))) pick = b;
    if (!pick || pick->kind == Kind::kMulti) {
      const Seg* other = pick == a ? b : a;
      if (other && other->kind != Kind::kMulti) pick = other;
    }
    if (!pick) break;
    switch (pick->kind) {
      case Kind::kLiteral:
        out += "/" + PathEscape(pick->text);
        break;
      case Kind::kWild:
        out += "/x";
        break;
      case Kind::kMulti:
        out += "/x";
        break;
      case Kind::kEnd:
        out += "/";
        break;
    }
    if (pick->kind == Kind::kEnd || pick->kind == Kind::kMulti) break;
  }
  return out.empty() ? "/" : out;
}

// A split request path. raw is a view, so the caller's string must outlive this; decoded and
// starts run in parallel.
struct PathSegs {
  std::string_view raw;
  std::vector<std::string> decoded;
  std::vector<std::size_t> starts;  // Offset of the slash before each segment.
  bool trailing = false;
};

// Expects a leading slash. "/a/b/" gives the segments "a" and "b", starts 0 and 2, and trailing
// set; "/" gives no segments and trailing set. Splitting comes before decoding, so an escaped
// slash stays inside its segment.
PathSegs splitPath(std::string_view path) {
  PathSegs ps;
  ps.raw = path;
  std::size_t i = 0;
  while (i < path.size()) {
    // path[i] is a slash.
    std::size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i + 1, j - i - 1);
    if (seg.empty() && j == path.size()) {
      ps.trailing = true;
      break;
    }
    auto d = PathUnescape(seg);
    // A segment with a malformed escape is matched as it stands, so splitting cannot fail.
    ps.decoded.push_back(d ? std::move(*d) : std::string(seg));
    ps.starts.push_back(i);
    i = j;
  }
  return ps;
}

// Matches segments from i on, depth first: literal, then wildcard, then remainder, going back when
// a branch leads nowhere. values receives one entry per wildcard, in pattern order.
const Pattern* matchNode(const Node* n, const PathSegs& ps, std::size_t i,
                         std::vector<std::string>& values) {
  if (!n) return nullptr;
  std::size_t mark = values.size();
  if (i == ps.decoded.size()) {
    // Without a final slash only a pattern ending at this node fits; with one, "/a" does not match
    // "/a/".
    if (!ps.trailing) return n->pattern;
    if (n->end && n->end->pattern) return n->end->pattern;
    if (n->multi && n->multi->pattern) {
      // The empty remainder still needs its entry, or values would no longer line up with the
      // pattern's wildcards.
      values.emplace_back();
      return n->multi->pattern;
    }
    return nullptr;
  }
  if (auto it = n->lit.find(ps.decoded[i]); it != n->lit.end()) {
    if (const Pattern* p = matchNode(it->second.get(), ps, i + 1, values)) return p;
    values.resize(mark);
  }
  if (n->wild) {
    values.push_back(ps.decoded[i]);
    if (const Pattern* p = matchNode(n->wild.get(), ps, i + 1, values)) return p;
    // With "/{x}/b" and "/{r...}", the path "/a/c" first captures "a" for x; it must go before the
    // remainder captures "a/c".
    values.resize(mark);
  }
  if (n->multi && n->multi->pattern) {
    // Cut from the raw path to keep its slashes: for "/files/a/b/" and i = 1 the start is 6, so
    // the rest is "a/b/".
    std::string_view rest = ps.raw.substr(ps.starts[i] + 1);
    auto d = PathUnescape(rest);
    values.push_back(d ? std::move(*d) : std::string(rest));
    return n->multi->pattern;
  }
  return nullptr;
}

// Puts back the final slash that cleaning drops; otherwise ServeHTTP would redirect "/a/" to "/a".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in(p);
  if (in.front() != '/') in.insert(in.begin(), '/');
  std::string out = base::CleanPath(in);
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace

struct Router::Impl {
  // Held by pointer, so the addresses stored in the nodes stay valid when the vector grows.
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, Node, std::less<>> trees;  // By method.
  std::optional<wendrix::Error> err;

  const Pattern* find(std::string_view method, const PathSegs& ps,
                      std::vector<std::string>& values) const {
    auto it = trees.find(method);
    if (it != trees.end()) {
      if (const Pattern* p = matchNode(&it->second, ps, 0, values)) return p;
    }
    // Trying the HEAD tree first cannot hide a more specific GET pattern: Handle refuses such a
    // pair as an overlap.
    if (method == "HEAD") {
      values.clear();
      auto g = trees.find(std::string_view("GET"));
      if (g != trees.end()) return matchNode(&g->second, ps, 0, values);
    }
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// All checks come before the tree is touched, so a refused pattern leaves the routes as they were;
// only the first error is kept for Err.
Status Router::Handle(std::string_view pattern, Handler handler) {
  auto fail = [&](wendrix::Error e) -> Status {
    if (!impl_->err) impl_->err = e;
    return Fail(e);
  };
  auto parsed = parsePattern(pattern);
  if (!parsed) return fail(parsed.error());
  if (!handler) return fail(Errorf("http: nil handler for pattern %q", std::string(pattern)));
  auto p = std::make_unique<Pattern>(std::move(*parsed));
  p->handler = std::move(handler);
  for (const auto& old : impl_->patterns) {
    Rel rel = combine(compareMethods(*p, *old), comparePaths(*p, *old));
    if (rel == Rel::kEquivalent) {
      return fail(
          Errorf("http: pattern %q conflicts with pattern %q registered earlier: they match the "
                 "same requests",
                 p->str, old->str));
    }
    if (rel == Rel::kOverlaps) {
      return fail(
          Errorf("http: pattern %q conflicts with pattern %q registered earlier: both match some "
                 "paths, like %q, and neither is more specific",
                 p->str, old->str, commonPath(*p, *old)));
    }
  }
  Node* n = &impl_->trees[p->method];
  for (const Seg& s : p->segs) {
    std::unique_ptr<Node>* child = nullptr;
    switch (s.kind) {
      case Kind::kLiteral:
        child = &n->lit[s.text];
        break;
      case Kind::kWild:
        child = &n->wild;
        break;
      case Kind::kMulti:
        child = &n->multi;
        break;
      case Kind::kEnd:
        child = &n->end;
        break;
    }
    if (!*child) *child = std::make_unique<Node>();
    n = child->get();
  }
  // The node's pattern is still null here: another one ending at this node would have the same
  // method, kinds and literals, and was refused above as equivalent, whatever its wildcard names.
  n->pattern = p.get();
  impl_->patterns.push_back(std::move(p));
  return {};
}

Status Router::Err() const {
  if (impl_->err) return Fail(*impl_->err);
  return {};
}

// Matches the path as given, without the cleaning and redirect of ServeHTTP.
std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  PathSegs ps = splitPath(path);
  std::vector<std::string> values;
  const Pattern* p = impl_->find(method, ps, values);
  if (!p) return std::nullopt;
  Match m;
  m.pattern = p->str;
  std::size_t k = 0;
  for (const Seg& s : p->segs) {
    // Names and values are paired by order alone; literals and {$} captured nothing and are passed
    // over.
    if ((s.kind == Kind::kWild || s.kind == Kind::kMulti) && k < values.size()) {
      m.values.emplace_back(s.text, values[k++]);
    }
  }
  return m;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string path = cleanPath(r.RawPath());
  // Compared in escaped form and before any matching, so an unclean path is redirected even when
  // no pattern would match its clean form.
  if (path != r.RawPath()) {
    std::string url = path;
    if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
    Redirect(w, r, url, 301);
    return;
  }
  PathSegs ps = splitPath(path);
  std::vector<std::string> values;
  if (const Pattern* p = impl_->find(r.Method(), ps, values)) {
    std::size_t k = 0;
    for (const Seg& s : p->segs) {
      if ((s.kind == Kind::kWild || s.kind == Kind::kMulti) && k < values.size()) {
        r.SetPathValue(s.text, values[k++]);
      }
    }
    r.SetPattern(p->str);
    p->handler(w, r);
    return;
  }
  // No pattern serves this method, so every tree is tried to learn which methods would; values is
  // only scratch space here.
  std::set<std::string> allowed;
  for (const auto& [method, tree] : impl_->trees) {
    values.clear();
    if (matchNode(&tree, ps, 0, values)) allowed.insert(method);
  }
  // The sorted set gives a steady order, such as "GET, HEAD, POST".
  if (allowed.count("GET")) allowed.insert("HEAD");
  if (allowed.empty()) {
    NotFound(w, r);
    return;
  }
  w.Header().Set("Allow",
                 base::Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
  WriteError(w, "Method Not Allowed", 405);
}

Handler Router::AsHandler() const {
  // Captures the bare pointer, hence the rule that the router outlives the handler.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace wendrix::http
