// Substitution of `$NAME` and `${NAME}`: plainly in one text, and recursively inside the values
// of variables flagged for expansion.
#include <set>

#include "ci/vars.h"

namespace wendrix::ci {
namespace {

// The longest value an expansion makes, in bytes: what one environment string of a process may
// hold on Linux (MAX_ARG_STRLEN), so no value that a job could receive is cut by it. Values that
// name each other twice over would otherwise double at every step and exhaust memory.
constexpr std::size_t kMaxExpanded = 128 << 10;


std::size_t nameEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && nameByte(s[from])) ++from;
  return from;
}

// A reference found by the walk of expandRefs: the name and where the walk goes on after it.
struct Ref {
  std::string_view name;
  std::string_view written;  // The reference as it stands in the text.
  std::size_t after;
};

// The reference that begins at the "$" at i, if the bytes there make one.
std::optional<Ref> refAt(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return std::nullopt;
  if (s[i + 1] == '{') {
    std::size_t close = s.find('}', i + 2);
    if (close == std::string_view::npos || close == i + 2) return std::nullopt;
    std::string_view name = s.substr(i + 2, close - i - 2);
    if (nameEnd(name, 0) != name.size()) return std::nullopt;
    return Ref{name, s.substr(i, close + 1 - i), close + 1};
  }
  std::size_t end = nameEnd(s, i + 1);
  if (end == i + 1) return std::nullopt;
  return Ref{s.substr(i + 1, end - i - 1), s.substr(i, end - i), end};
}

}  // namespace

std::string Expand(std::string_view text, const Vars& vars) {
  std::string out;
  auto valueOf = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    if (it != vars.end()) out += it->second;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    if (text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back(text[i++]);
        continue;
      }
      valueOf(text.substr(i + 2, close - i - 2));
      i = close + 1;
      continue;
    }
    std::size_t end = nameEnd(text, i + 1);
    if (end == i + 1) {
      out.push_back(text[i++]);
      continue;
    }
    valueOf(text.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

Vars ExpandVariables(const Vars& vars, const std::map<std::string, bool>& flags) {
  std::map<std::string, std::string, std::less<>> memo;
  std::set<std::string, std::less<>> busy;  // Names whose values are being expanded.
  auto flagged = [&](std::string_view name) {
    auto it = flags.find(std::string(name));
    return it != flags.end() && it->second;
  };

  // The expansion of one flagged value, with the expansions it needs done on a stack of its own
  // rather than by recursion, so a long chain of references cannot exhaust the thread's stack.
  struct Frame {
    std::string name;
    const std::string* text;
    std::string_view written;  // The reference that asked for this expansion.
    std::size_t pos = 0;
    std::string out;
  };
  // A reference is replaced by its value unless the value would grow the text past the limit;
  // then it stays as written, like one that cannot be resolved.
  auto insert = [](std::string& out, std::string_view value, std::string_view written) {
    out += out.size() + value.size() > kMaxExpanded ? written : value;
  };
  auto expandName = [&](const std::string& start) {
    std::vector<Frame> stack;
    busy.insert(start);
    stack.push_back(Frame{start, &vars.find(start)->second, {}, 0, {}});
    while (true) {
      Frame& f = stack.back();
      const std::string& s = *f.text;
      if (f.pos == s.size()) {
        std::string done = std::move(f.out);
        std::string_view written = f.written;
        busy.erase(f.name);
        memo[f.name] = done;
        stack.pop_back();
        if (stack.empty()) return;
        insert(stack.back().out, done, written);
        continue;
      }
      std::size_t dollar = s.find('$', f.pos);
      if (dollar == std::string::npos) dollar = s.size();
      f.out.append(s, f.pos, dollar - f.pos);
      f.pos = dollar;
      if (dollar == s.size()) continue;
      if (dollar + 1 < s.size() && s[dollar + 1] == '$') {
        f.out.push_back('$');
        f.pos += 2;
        continue;
      }
      std::optional<Ref> ref = refAt(s, dollar);
      if (!ref) {
        f.out.push_back('$');
        ++f.pos;
        continue;
      }
      f.pos = ref->after;
      // Resolve the name: a value already expanded, an unflagged value as it is, nothing for a
      // missing name or one being expanded (a cycle), or an expansion of its own.
      auto var = vars.find(std::string(ref->name));
      if (auto m = memo.find(ref->name); m != memo.end()) {
        insert(f.out, m->second, ref->written);
      } else if (var == vars.end() || busy.count(ref->name)) {
        f.out += ref->written;
      } else if (!flagged(ref->name)) {
        insert(f.out, var->second, ref->written);
      } else {
        busy.insert(var->first);
        stack.push_back(Frame{var->first, &var->second, ref->written, 0, {}});  // `f` is gone.
      }
    }
  };

  Vars result;
  for (const auto& [name, on] : flags) {
    auto var = vars.find(name);
    if (!on || var == vars.end()) continue;
    if (!memo.count(name)) expandName(name);
    result[name] = memo[name];
  }
  return result;
}

}  // namespace wendrix::ci
