// Templates (`extends`) and inheritance from the default section. A job takes, key by key, what
// it does not write itself from its templates in the order it lists them, and then from the
// default; variables accumulate instead.
#include <unordered_map>

#include "ci/parse.h"

namespace wendrix::ci {

void inherit(draft& target, const draft* source) {
  if (!source || source == &target) return;
  for (std::string_view key : kInheritable) {
    std::string k(key);
    if (target.present.count(k) || !source->present.count(k)) continue;
    copyKey(key, source->job, target.job);
    target.present.insert(std::move(k));
  }
  if (source->job.Variables.empty()) return;
  Vars merged = source->job.Variables;
  for (const auto& [name, value] : target.job.Variables) merged[name] = value;
  target.job.Variables = std::move(merged);
}

void applyExtends(std::vector<draft>& drafts, const draft& def, Issues& out) {
  // The first draft of a name is the one templates and resolution see.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::size_t> order;  // Distinct names by their first draft, in file order.
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (index.emplace(drafts[i].job.Name, i).second) {
      order.push_back(i);
    } else {
      addIssue(out, drafts[i].line, "ci.err.jobDup", {drafts[i].job.Name});
    }
  }

  // Resolution walks the chains of templates depth first. It keeps its own stack instead of
  // recursing, so a chain as long as the file allows cannot exhaust the thread's stack.
  struct Frame {
    std::size_t at;        // The draft being resolved.
    std::size_t next;      // Its next entry of `extends`.
    bool entered = false;  // The template at `next` has been resolved (or was under way).
  };
  std::vector<bool> resolving(drafts.size(), false);
  std::vector<Frame> stack;
  // Begins the resolution of a draft; false when there is nothing to do for it.
  auto enter = [&](std::size_t at) {
    draft& d = drafts[at];
    if (d.resolved) return false;
    if (resolving[at]) {
      // The call already working on this draft finishes it.
      addIssue(out, d.line, "ci.err.extendsCycle", {d.job.Name});
      return false;
    }
    resolving[at] = true;
    stack.push_back(Frame{at, 0, false});
    return true;
  };

  for (std::size_t first : order) {
    enter(first);
    while (!stack.empty()) {
      Frame& f = stack.back();
      draft& d = drafts[f.at];
      if (f.next == d.extends.size()) {
        resolving[f.at] = false;
        d.resolved = true;
        inherit(d, &def);
        stack.pop_back();
        continue;
      }
      const std::string& name = d.extends[f.next];
      auto it = index.find(name);
      if (it == index.end()) {
        addIssue(out, d.line, "ci.err.extends", {d.job.Name, name});
        ++f.next;
        continue;
      }
      if (!f.entered) {
        f.entered = true;
        if (enter(it->second)) continue;  // `f` is no longer valid once the stack grew.
      }
      Frame& top = stack.back();
      inherit(drafts[top.at], &drafts[it->second]);
      top.entered = false;
      ++top.next;
    }
  }
}

}  // namespace wendrix::ci
