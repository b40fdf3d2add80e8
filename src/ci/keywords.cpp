// The keywords `workflow`, `retry`, `parallel` (with `matrix`), `services` and `environment`.
#include <limits>

#include "ci/parse.h"

namespace wendrix::ci {
namespace {

// Reads the keywords whose values come in several shapes, such as a plain number or a mapping, and
// brings each into one structure. The parsers append their findings to the caller's Issues and
// still return a usable value, so one bad entry does not hide the others. For `parallel`,
// parseParallel either takes a count or lets parseMatrix collect the entries and matrixCopies
// count them, and holds both forms to the same limit. Services pass through refusedImage before
// they are kept.
std::optional<std::int64_t> numberOf(const Node& n) {
  if (!n.IsText()) return std::nullopt;
  return parseInt64(trimSpace(n.text));
}

// One message for every malformed shape of `parallel`, always carrying the limit; a number that is
// merely too high gets "ci.err.parallel" instead.
void parallelForm(Issues& out, const Node& at) {
  addIssue(out, at, "ci.err.parallelForm", {kMaxParallel});
}

}  // namespace

// Only `rules` is used. An empty result can mean no rules, an empty list or a refused node.
std::vector<Rule> parseWorkflow(const Node& n, Issues& out) {
  std::vector<Rule> rules;
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.map");
    return rules;
  }
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    if (key == "rules") {
      rules = parseRules(n.Value(i), out);
    } else {
      addWarning(out, n.Key(i), "ci.warn.ignored", {"workflow." + std::string(key)});
    }
  }
  return rules;
}

// Values above 2 are lowered with a warning, not refused: "5" gives 2. A negative number, a number
// beyond 64 bits or anything but a number is an error and gives 0.
int retryMax(const Node& n, Issues& out) {
  std::optional<std::int64_t> v = numberOf(n);
  if (!v || *v < 0) {
    addIssue(out, n, "ci.err.retry");
    return 0;
  }
  if (*v <= 2) return int(*v);
  addWarning(out, n, "ci.warn.retryMax", {static_cast<long long>(*v), 2});
  return 2;
}

// Accepts one word or a list of them. The words are not compared with a set of known ones here.
std::vector<std::string> retryWhen(const Node& n, Issues& out) {
  if (n.IsText()) {
    if (isBlank(n.text)) {
      addIssue(out, n, "ci.err.retry");
      return {};
    }
    return {n.text};
  }
  if (n.IsList()) {
    std::vector<std::string> words;
    for (const Node* item : n.children) {
      if (item->IsText()) {
        words.push_back(item->text);
      } else {
        addIssue(out, *item, "ci.err.listText");
      }
    }
    return words;
  }
  addIssue(out, n, "ci.err.list");
  return {};
}

// A plain text is the short form of `max` and leaves When at its default.
Retry parseRetry(const Node& n, Issues& out) {
  Retry r;
  if (n.IsText()) {
    r.Max = retryMax(n, out);
  } else if (n.IsMapping()) {
    for (std::size_t i = 0; i < n.Pairs(); ++i) {
      std::string_view key = n.KeyText(i);
      if (key == "max") {
        r.Max = retryMax(n.Value(i), out);
      } else if (key == "when") {
        r.When = retryWhen(n.Value(i), out);
      } else {
        addWarning(out, n.Key(i), "ci.warn.ignored", {"retry." + std::string(key)});
      }
    }
  } else {
    addIssue(out, n, "ci.err.retry");
  }
  return r;
}

// Each entry becomes a MatrixSpec in which Keys[i] belongs to Vals[i]. An empty list is as wrong
// as no list, and an entry that ends up without a key is reported and left out.
std::vector<MatrixSpec> parseMatrix(const Node& n, Issues& out) {
  std::vector<MatrixSpec> entries;
  if (!n.IsList() || n.children.empty()) {
    parallelForm(out, n);
    return entries;
  }
  for (const Node* item : n.children) {
    if (!item->IsMapping()) {
      parallelForm(out, *item);
      continue;
    }
    MatrixSpec spec;
    for (std::size_t i = 0; i < item->Pairs(); ++i) {
      const Node& v = item->Value(i);
      std::vector<std::string> values;
      if (v.IsText()) {
        // A single text counts as a list of one value.
        values.push_back(v.text);
      } else if (v.IsList()) {
        for (const Node* value : v.children) {
          if (value->IsText()) {
            values.push_back(value->text);
          } else {
            addIssue(out, *value, "ci.err.listText");
          }
        }
      } else {
        addIssue(out, v, "ci.err.list");
      }
      // Skipped before either push, which keeps Keys and Vals equally long. An empty list of
      // values drops its key without an issue of its own.
      if (values.empty()) continue;
      spec.Keys.emplace_back(item->KeyText(i));
      spec.Vals.push_back(std::move(values));
    }
    if (spec.Keys.empty()) {
      parallelForm(out, *item);
      continue;
    }
    entries.push_back(std::move(spec));
  }
  return entries;
}

// Multiplies the numbers of values within an entry and adds the entries up: A with 2 values and B
// with 3 make 6, and a second entry with one key of one value brings the total to 7. The result
// stops at the 64-bit maximum instead of overflowing, so a huge matrix still compares as above the
// limit.
std::int64_t matrixCopies(const std::vector<MatrixSpec>& matrix) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  for (const MatrixSpec& m : matrix) {
    // As cartesian counts: an entry without keys, or with a key without values, makes none.
    std::int64_t product = m.Keys.empty() ? 0 : 1;
    for (std::size_t i = 0; i < m.Keys.size(); ++i) {
      std::int64_t k = i < m.Vals.size() ? static_cast<std::int64_t>(m.Vals[i].size()) : 0;
      if (k == 0) {
        product = 0;
        break;
      }
      product = product > kMax / k ? kMax : product * k;
    }
    // `product` is at most kMax, so the subtraction cannot go below zero.
    total = total > kMax - product ? kMax : total + product;
  }
  return total;
}

// Fills either `count` or `matrix` and leaves the other at its default. Zero, negative numbers and
// text that is no number are errors of form; a number above kMaxParallel is reported together with
// the limit.
ParallelSpec parseParallel(const Node& n, Issues& out) {
  ParallelSpec p;
  if (n.IsText()) {
    std::optional<std::int64_t> v = numberOf(n);
    if (v && *v >= 1 && *v <= kMaxParallel) {
      p.count = int(*v);
    } else if (v && *v > kMaxParallel) {
      addIssue(out, n, "ci.err.parallel", {static_cast<long long>(*v), kMaxParallel});
    } else {
      parallelForm(out, n);
    }
    return p;
  }
  if (!n.IsMapping()) {
    parallelForm(out, n);
    return p;
  }
  bool has_matrix = false;
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    if (key == "matrix") {
      has_matrix = true;
      p.matrix = parseMatrix(n.Value(i), out);
    } else {
      addWarning(out, n.Key(i), "ci.warn.ignored", {"parallel." + std::string(key)});
    }
  }
  // A `matrix` that is present but malformed was already reported by parseMatrix, so only its
  // absence is reported here.
  if (!has_matrix) parallelForm(out, n);
  std::int64_t total = matrixCopies(p.matrix);
  if (total > kMaxParallel) {
    // The matrix is returned even when it is too large; the issue is the only sign, so it has to
    // be checked before the copies are made.
    addIssue(out, n, "ci.err.parallel", {static_cast<long long>(total), kMaxParallel});
  }
  return p;
}

// Derives a name from the image reference: "host:5000/team/postgres:16" becomes "postgres". The
// path is cut first, because the ":" before a port would otherwise end the name at "host". If
// nothing is left, the alias is "service".
std::string serviceAlias(std::string_view ref) {
  std::size_t slash = ref.rfind('/');
  if (slash != std::string_view::npos) ref = ref.substr(slash + 1);
  std::size_t cut = ref.find_first_of(":@");
  if (cut != std::string_view::npos) ref = ref.substr(0, cut);
  ref = trimSpace(ref);
  return ref.empty() ? "service" : std::string(ref);
}

std::vector<Service> parseServices(const Node& n, std::string_view job, Issues& out) {
  std::vector<const Node*> items;
  if (n.IsList()) {
    items = n.children;
  } else {
    // A lone text or mapping is handled as a list of one. The pointers refer to the caller's nodes
    // and are used only during this call.
    items.push_back(&n);
  }
  std::vector<Service> services;
  // A reference that could pass for an option of the docker client is refused here already.
  auto keep = [&](Service s, const Node& at) {
    // refusedImage lets an empty name pass, so both branches below refuse blank names before they
    // call `keep`.
    if (refusedImage(s.Name)) {
      addIssue(out, at, "ci.err.noImage", {std::string(job)});
      return;
    }
    services.push_back(std::move(s));
  };
  for (const Node* item : items) {
    if (item->IsText()) {
      if (isBlank(item->text)) {
        addIssue(out, *item, "ci.err.service");
        continue;
      }
      Service s;
      s.Name = item->text;
      s.Alias = serviceAlias(s.Name);
      keep(std::move(s), *item);
      continue;
    }
    if (!item->IsMapping()) {
      addIssue(out, *item, "ci.err.service");
      continue;
    }
    Service s;
    for (std::size_t i = 0; i < item->Pairs(); ++i) {
      std::string_view key = item->KeyText(i);
      const Node& v = item->Value(i);
      if (key == "name") {
        if (v.IsText()) s.Name = v.text;
      } else if (key == "alias") {
        if (v.IsText()) s.Alias = v.text;
      } else if (key == "command") {
        s.Command = scriptList(v, out);
      } else if (key == "entrypoint") {
        s.Entrypoint = scriptList(v, out);
      } else if (key == "variables") {
        s.Variables = scalarMap(v, out).value_or(Vars());
      } else {
        addWarning(out, item->Key(i), "ci.warn.ignored", {"services." + std::string(key)});
      }
    }
    if (isBlank(s.Name)) {
      addIssue(out, *item, "ci.err.service");
      continue;
    }
    // Done after the loop, since `alias` and `name` may come in either order. A written alias wins
    // over the derived one.
    if (s.Alias.empty()) s.Alias = serviceAlias(s.Name);
    keep(std::move(s), *item);
  }
  return services;
}

// A text sets only the name; the mapping form can add a URL. An environment without a usable name
// is reported, but what was read is still returned.
Environment parseEnvironment(const Node& n, Issues& out) {
  Environment e;
  if (n.IsText() && !isBlank(n.text)) {
    e.Name = n.text;
    return e;
  }
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.environment");
    return e;
  }
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    const Node& v = n.Value(i);
    if (key == "name") {
      if (v.IsText()) e.Name = v.text;
    } else if (key == "url") {
      if (v.IsText()) e.URL = v.text;
    } else {
      addWarning(out, n.Key(i), "ci.warn.ignored", {"environment." + std::string(key)});
    }
  }
  if (isBlank(e.Name)) addIssue(out, n, "ci.err.environment");
  return e;
}

}  // namespace wendrix::ci
