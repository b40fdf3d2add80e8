// The top level of a pipeline file: includes first, then the default section, stages,
// variables, workflow and jobs in file order; the merge of included files; ParseIn and Lint.
#include <algorithm>
#include <exception>
#include <unordered_map>

#include "ci/parse.h"

namespace wendrix::ci {
namespace {

// The reader's message is the one argument of the localised key. A broken include is wrapped once,
// at the level that read it, and parseInclude passes the error up unchanged.
Error yamlError(const std::string& message) { return Error::Localised("ci.err.yaml", {message}); }

// Runs the whole parse; a failure that escapes it (memory) is reported like broken YAML, so
// neither entry point ever throws.
Result<Parsed> parseTop(std::string_view data, const IncludeReader& read) {
  try {
    // One scope and one budget cover the file and its nested includes. The chain starts empty
    // because the top file's own path is not known here: a file a.yml that includes itself is read
    // once as an include and refused one level down, where a.yml is in the chain.
    PatternScope patterns;
    IncludeBudget budget;
    return parseBytes(data, read, {}, budget);
  } catch (const std::exception& e) {
    return Fail(yamlError(e.what()));
  }
}

// The include reader, with any exception it throws taken as a failed read.
Result<std::string> readInclude(const IncludeReader& read, const std::string& path) {
  // Caught here, a throwing reader costs one include a finding; a standard exception that reached
  // parseTop would end the whole parse as broken YAML.
  try {
    return read(path);
  } catch (...) {
    return Fail(Error("include reader failed"));
  }
}

}  // namespace

// The returned node points into the caller's tree and is valid only as long as that tree. It is
// the text that holds the path, so a finding about the path gets its line.
std::optional<IncludePath> includeLocal(const Node& entry, Issues& out) {
  if (entry.IsText()) return IncludePath{entry.text, &entry};
  if (entry.IsMapping()) {
    for (std::size_t i = 0; i < entry.Pairs(); ++i) {
      if (entry.KeyText(i) != "local") continue;
      const Node& v = entry.Value(i);
      if (v.IsText()) return IncludePath{v.text, &v};
      addIssue(out, entry, "ci.err.includeLocal");
      return std::nullopt;
    }
    addIssue(out, entry, "ci.err.includeRemote");
    return std::nullopt;
  }
  addIssue(out, entry, "ci.err.includeLocal");
  return std::nullopt;
}

// The cleaned form is what the reader receives and the chain is compared with: " /ci/a.yml "
// becomes "ci/a.yml". Two dots are refused anywhere in the text, so "a..b.yml" fails as "../b.yml"
// does.
std::optional<std::string> cleanLocal(std::string_view text, const Node& n, Issues& out) {
  std::string_view path = trimSpace(text);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find("..") != std::string_view::npos) {
    addIssue(out, n, "ci.err.rel", {std::string(path)});
    return std::nullopt;
  }
  return std::string(path);
}

// A bad entry gives a finding and the loop goes on with the next; only broken YAML in an included
// file fails the whole call.
Result<Pipeline> parseInclude(const Node& n, const IncludeReader& read,
                              const std::vector<std::string>& chain, IncludeBudget& budget,
                              Issues& out) {
  std::vector<const Node*> entries;
  if (n.IsList()) {
    entries = n.children;
  } else {
    entries.push_back(&n);
  }
  Pipeline result;
  for (const Node* entry : entries) {
    std::optional<IncludePath> local = includeLocal(*entry, out);
    if (!local) continue;
    std::optional<std::string> path = cleanLocal(local->text, *local->node, out);
    if (!path) continue;
    if (!read) {
      addIssue(out, *entry, "ci.err.includeRead", {*path});
      continue;
    }
    // The chain holds only the files being read now, so two entries side by side may name the same
    // file; it is then read, and counted, twice.
    if (std::find(chain.begin(), chain.end(), *path) != chain.end()) {
      addIssue(out, *entry, "ci.err.includeCycle", {*path});
      continue;
    }
    // The top file's chain has size 0, so 20 levels can nest and the 21st is refused.
    if (chain.size() >= kMaxIncludeDepth || budget.files >= kMaxIncludeFiles) {
      addIssue(out, *entry, "ci.err.includeRead", {*path});
      continue;
    }
    // Counted before the read, so a failed read uses up a file too.
    ++budget.files;
    Result<std::string> bytes = readInclude(read, *path);
    // The subtraction cannot wrap, because budget.bytes grows only after this check and so stays
    // within the limit. With 1,000,000 bytes used, a file of 48,576 still fits and one byte more
    // does not.
    if (!bytes || bytes->size() > kMaxIncludeBytes - budget.bytes) {
      addIssue(out, *entry, "ci.err.includeRead", {*path});
      continue;
    }
    budget.bytes += bytes->size();
    // A copy, so that this path is off the chain again for the next entry.
    std::vector<std::string> deeper = chain;
    deeper.push_back(*path);
    Result<Parsed> parsed = parseBytes(*bytes, read, deeper, budget);
    if (!parsed) return Fail(parsed.error());
    out.insert(out.end(), std::make_move_iterator(parsed->issues.begin()),
               std::make_move_iterator(parsed->issues.end()));
    result = mergePipeline(std::move(result), std::move(parsed->pipeline));
  }
  return result;
}

// A non-empty stage list, image or script of the included file wins over the base's, while
// variables merge by name. A job of a known name is replaced whole but keeps its place: base jobs
// a, b with included b, c give a, the included b, c.
Pipeline mergePipeline(Pipeline base, Pipeline included) {
  if (!included.Stages.empty()) base.Stages = included.Stages;
  for (const auto& [name, value] : included.Variables) base.Variables[name] = value;
  if (!included.Image.empty()) base.Image = included.Image;
  if (!included.Before.empty()) base.Before = included.Before;
  if (!included.After.empty()) base.After = included.After;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < base.Jobs.size(); ++i) index.emplace(base.Jobs[i].Name, i);
  for (Job& j : included.Jobs) {
    auto it = index.find(j.Name);
    if (it != index.end()) {
      base.Jobs[it->second] = std::move(j);
    } else {
      // The name is indexed before the move below takes it away, and the present size is the
      // position the job is about to get.
      index.emplace(j.Name, base.Jobs.size());
      base.Jobs.push_back(std::move(j));
    }
  }
  return base;
}

draft parseDefault(const Node& n, Issues& out) {
  draft d;
  d.line = n.line;
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.map");
    return d;
  }
  Job& j = d.job;
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    std::string_view key = n.KeyText(i);
    const Node& v = n.Value(i);
    if (key == "image") {
      std::optional<std::string> image = imageOf(v);
      if (!image) addIssue(out, v, "ci.err.image");
      j.Image = image.value_or("");
    } else if (key == "before_script") {
      j.Before = scriptList(v, out);
    } else if (key == "after_script") {
      j.After = scriptList(v, out);
    } else if (key == "tags") {
      j.Tags = textList(v, out);
    } else if (key == "timeout") {
      j.Timeout = durationOf(v, out);
    } else if (key == "cache") {
      j.Cache = parseCache(v, out);
    } else if (key == "retry") {
      j.Retry = parseRetry(v, out);
    } else if (key == "interruptible") {
      j.Interruptible = parseBool(v, out);
    } else if (key == "doNotInterrupt") {
      j.DoNotInterrupt = parseBool(v, out);
    } else {
      // Skipping the insert below keeps an ignored key out of what jobs inherit.
      addWarning(out, n.Key(i), "ci.warn.ignored", {"default." + std::string(key)});
      continue;
    }
    d.present.insert(std::string(key));
  }
  return d;
}

// Keys missing from the new section keep their earlier value, whether it came from another
// `default` or from a top-level `before_script`, `after_script` or `cache` written above it.
void overlayDefault(draft& current, const draft& parsed) {
  for (const std::string& key : parsed.present) {
    copyKey(key, parsed.job, current.job);
    current.present.insert(key);
  }
}

// copyKey changes nothing for `variables`, so they are merged by name afterwards: a job's A=1, B=2
// under a draft's B=3 gives A=1, B=3. Fields whose key the draft lacks stay as the job had them.
Job overlayJob(Job job, const draft& d) {
  for (const std::string& key : d.present) copyKey(key, d.job, job);
  if (d.present.count("variables")) {
    for (const auto& [name, value] : d.job.Variables) job.Variables[name] = value;
  }
  return job;
}

std::vector<draft> parseJobMap(const Node& n, Issues& out) {
  std::vector<draft> drafts;
  if (!n.IsMapping()) {
    addIssue(out, n, "ci.err.jobsMap");
    return drafts;
  }
  for (std::size_t i = 0; i < n.Pairs(); ++i) {
    draft d = parseJob(n.KeyText(i), n.Value(i), out);
    if (!d.job.Name.empty()) drafts.push_back(std::move(d));
  }
  return drafts;
}

TopLevel parseTopLevel(const Node& root, Pipeline& p, Issues& out) {
  TopLevel top;
  draft& def = top.def;
  std::vector<draft>& drafts = top.drafts;
  bool jobs_key = false;
  int top_jobs = 0;
  for (std::size_t i = 0; i < root.Pairs(); ++i) {
    std::string_view key = root.KeyText(i);
    const Node& k = root.Key(i);
    const Node& v = root.Value(i);
    if (key == "include") {
      continue;
    } else if (key == "stages") {
      // An empty result leaves the stages from the includes in force.
      std::vector<std::string> stages = textList(v, out);
      if (!stages.empty()) p.Stages = std::move(stages);
    } else if (key == "variables") {
      if (std::optional<Vars> vars = scalarMap(v, out)) {
        for (auto& [name, value] : *vars) p.Variables[name] = std::move(value);
      }
    } else if (key == "image") {
      std::optional<std::string> image = imageOf(v);
      if (!image) {
        addIssue(out, v, "ci.err.image");
      } else if (!image->empty()) {
        p.Image = *image;
      }
    } else if (key == "default") {
      overlayDefault(def, parseDefault(v, out));
    } else if (key == "before_script" || key == "after_script") {
      // The lines go both to the pipeline and to the default draft that jobs inherit from; the
      // copy has to come before the move.
      std::vector<std::string> lines = scriptList(v, out);
      (key == "before_script" ? p.Before : p.After) = lines;
      (key == "before_script" ? def.job.Before : def.job.After) = std::move(lines);
      def.present.insert(std::string(key));
    } else if (key == "cache") {
      p.Cache = parseCache(v, out);
      def.job.Cache = p.Cache;
      def.present.insert("cache");
    } else if (key == "workflow") {
      p.Workflow = parseWorkflow(v, out);
    } else if (key == "jobs") {
      jobs_key = true;
      std::vector<draft> more = parseJobMap(v, out);
      std::move(more.begin(), more.end(), std::back_inserter(drafts));
    } else if (key == "services" || key == "spec" || key == "pages") {
      addWarning(out, k, "ci.warn.ignored", {std::string(key)});
    } else if (v.IsMapping()) {
      ++top_jobs;
      drafts.push_back(parseJob(key, v, out));
    } else {
      addIssue(out, k, "ci.err.unknown", {std::string(key)});
    }
  }
  if (jobs_key && top_jobs > 0) addIssue(out, 1, "ci.err.both");

  // The default's own image wins over the top-level one, whatever their order.
  if (!p.Image.empty() && !def.present.count("image")) {
    // p.Image may also come from an include, so an included image reaches this file's jobs as
    // well.
    def.present.insert("image");
    def.job.Image = p.Image;
  }

  return top;
}

Result<Parsed> parseBytes(std::string_view data, const IncludeReader& read,
                          const std::vector<std::string>& chain, IncludeBudget& budget) {
  // The tree owns the nodes that root and both passes refer to, so it has to live until they are
  // done.
  Result<Tree> tree = Decode(data);
  if (!tree) return Fail(yamlError(tree.error().Text()));
  Parsed res;
  const Node* root = tree->Root();
  // An empty file is no error: it gives an empty pipeline without findings, and validate is not
  // run.
  if (!root) return res;
  if (!root->IsMapping()) {
    addIssue(res.issues, 1, "ci.err.mapping");
    return res;
  }
  Issues& out = res.issues;

  // First pass: the includes, wherever they stand, are the base of this file's pipeline.
  Pipeline p;
  for (std::size_t i = 0; i < root->Pairs(); ++i) {
    if (root->KeyText(i) != "include") continue;
    Result<Pipeline> inc = parseInclude(root->Value(i), read, chain, budget, out);
    if (!inc) return Fail(inc.error());
    p = mergePipeline(std::move(p), std::move(*inc));
  }

  // Second pass: every other top-level key in file order.
  TopLevel top = parseTopLevel(*root, p, out);
  // Has to come before the loop below, which drops the templates that drafts still need here.
  applyExtends(top.drafts, top.def, out);

  // The job list: the included jobs, then this file's jobs in order; a job of an included
  // file's name is overlaid in its place. Templates go no further.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < p.Jobs.size(); ++i) index.emplace(p.Jobs[i].Name, i);
  for (draft& d : top.drafts) {
    if (!d.job.Name.empty() && d.job.Name.front() == '.') continue;
    auto it = index.find(d.job.Name);
    if (it != index.end()) {
      // A second draft of the same name in this file also lands here, since the first one was
      // indexed below.
      p.Jobs[it->second] = overlayJob(std::move(p.Jobs[it->second]), d);
    } else {
      index.emplace(d.job.Name, p.Jobs.size());
      p.Jobs.push_back(std::move(d.job));
    }
  }

  // An included file is validated by itself too, as parseInclude comes back through parseBytes;
  // the merged result is then checked again here.
  validate(p, out);
  res.pipeline = std::move(p);
  return res;
}

Result<Pipeline> ParseIn(std::string_view data, const IncludeReader& read) {
  Result<Parsed> parsed = parseTop(data, read);
  if (!parsed) return Fail(parsed.error());
  // The first finding that is no warning becomes the error, and findings from includes precede
  // those of the second pass. Past the loop only warnings are left, so the list moves over whole.
  for (const Issue& is : parsed->issues) {
    if (!is.Warning) return Fail(Error::Localised(is.Key, is.Args));
  }
  Pipeline p = std::move(parsed->pipeline);
  p.Warnings = std::move(parsed->issues);
  return p;
}

Issues Lint(std::string_view data, const IncludeReader& read) {
  Result<Parsed> parsed = parseTop(data, read);
  if (!parsed) {
    const Error::LocalisedPart* part = parsed.error().AsLocalised();
    return {Issue{1, "ci.err.yaml", part ? part->args : base::Args{parsed.error().Text()}, false}};
  }
  return std::move(parsed->issues);
}

}  // namespace wendrix::ci
