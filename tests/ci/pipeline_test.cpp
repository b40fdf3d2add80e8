// The top level of a pipeline file: its keys, the default section, includes with their limits,
// the merge of included files, and what ParseIn and Lint answer.
#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.h"
#include "testing.h"

namespace wendrix::ci {
namespace {

using testing::Lines;
using testing::Parse;
using L = std::vector<std::string>;

// An include reader over files in memory that counts its reads.
struct Files {
  std::map<std::string, std::string> files;
  std::vector<std::string> reads;
  // The function returned holds a pointer to this object, so the Files value must stay in place
  // for as long as the reader is used.
  IncludeReader Reader() {
    return [this](const std::string& path) -> Result<std::string> {
      // Recorded before the lookup, so a request for a missing file counts as well. Tests can thus
      // tell a path that was refused before reading from one that the reader could not find.
      reads.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) return Fail(Error("no such file"));
      return it->second;
    };
  }
};

// Keeps the order of the job list, which lets tests check where a merged job ends up and not just
// that it exists.
std::vector<std::string> names(const Pipeline& p) {
  std::vector<std::string> out;
  for (const Job& j : p.Jobs) out.push_back(j.Name);
  return out;
}

// The body of a complete job, to be appended after a line with its name. It has an image and a
// script, so validation has nothing to add to the findings under test.
const char kJob[] = "  image: alpine\n  script: [make]\n";
// Validation's finding for a file without runnable jobs.
const char kNoJobs[] = "1 ci.err.noJobs: no jobs";

TEST(Pipeline, EmptyFiles) {
  // A file without any content is accepted and does not even get the finding about missing jobs.
  // That finding needs a mapping at the root, such as stages: [] further down.
  for (std::string_view yaml : {"", "# only a comment\n\n", "---\n"}) {
    Result<Pipeline> p = ParseIn(yaml, nullptr);
    ASSERT_TRUE(p) << yaml;
    EXPECT_TRUE(p->Jobs.empty());
    EXPECT_TRUE(p->Variables.empty());
    EXPECT_TRUE(Lint(yaml, nullptr).empty());
  }
}

TEST(Pipeline, RootMustBeAMapping) {
  for (std::string_view yaml : {"- a\n- b\n", "\n\nhello\n", "~\n"}) {
    EXPECT_EQ(Lines(Lint(yaml, nullptr)), L{"1 ci.err.mapping: wend-ci-cd.yml must be a mapping"});
  }
}

TEST(Pipeline, BrokenYaml) {
  Issues is = Lint("build:\n  script: [a\n", nullptr);
  ASSERT_EQ(is.size(), 1u);
  EXPECT_EQ(is[0].Line, 1);
  EXPECT_EQ(is[0].Key, "ci.err.yaml");
  EXPECT_EQ(is[0].Error().rfind("invalid YAML: line ", 0), 0u) << is[0].Error();
  Result<Pipeline> p = ParseIn("a: [", nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().AsLocalised()->key, "ci.err.yaml");
}

TEST(Pipeline, BrokenYamlInAnIncludeHidesEverythingElse) {
  Files f;
  f.files["bad.yml"] = "x: [\n";
  std::string main = "include: bad.yml\nbuild:\n  script: ''\nfoo: 1\n";
  Issues is = Lint(main, f.Reader());
  ASSERT_EQ(is.size(), 1u);
  EXPECT_EQ(is[0].Key, "ci.err.yaml");
  EXPECT_EQ(is[0].Line, 1);
  EXPECT_FALSE(ParseIn(main, f.Reader()));
}

TEST(Pipeline, TopLevelKeys) {
  // The numbers at the right are the lines that the findings refer to. Keys that are known but not
  // used give a warning, while colour, which is neither a known key nor a mapping, is an error.
  // Although pages has a mapping as its value, it is not taken for a job. The extra pull key
  // inside image passes without a finding.
  Parsed p = Parse(
      "stages: [build, [x], test]\n"      // 1
      "variables: {A: '1', B: 010}\n"     // 2
      "image: {name: alpine, pull: x}\n"  // 3
      "services: [redis]\n"               // 4
      "spec: {}\n"                        // 5
      "pages: {}\n"                       // 6
      "colour: blue\n"                    // 7
      "workflow:\n"                       // 8
      "  rules: [{when: always}]\n"       // 9
      "cache: {key: k}\n"                 // 10
      "before_script: [b]\n"              // 11
      "after_script: a\n"                 // 12
      "build:\n"                          // 13
      "  script: [make]\n"                // 14
      "  stage: build\n");                // 15
  EXPECT_EQ(
      Lines(p.issues),
      (L{"1 ci.err.listText: a list may only contain text",
         "4 ci.warn.ignored: services is not used", "5 ci.warn.ignored: spec is not used",
         "6 ci.warn.ignored: pages is not used", "7 ci.err.unknown: unknown field \"colour\""}));
  // The nested list is dropped alone; the stages around it stay, in order.
  EXPECT_EQ(p.pipeline.Stages, (L{"build", "test"}));
  // 010 keeps its spelling, since values are texts and are not read as numbers.
  EXPECT_EQ(p.pipeline.Variables, (Vars{{"A", "1"}, {"B", "010"}}));
  EXPECT_EQ(p.pipeline.Image, "alpine");
  EXPECT_EQ(p.pipeline.Workflow.size(), 1u);
  EXPECT_EQ(p.pipeline.Cache.Key, "k");
  EXPECT_EQ(p.pipeline.Before, L{"b"});
  EXPECT_EQ(p.pipeline.After, L{"a"});
  EXPECT_EQ(names(p.pipeline), L{"build"});
}

TEST(Pipeline, TopLevelValueErrors) {
  struct Case {
    std::string_view yaml;
    L want;
  };
  // Findings of parsing come first and those of validation follow, which is why kNoJobs is last in
  // its rows. A value that is no mapping has different effects by place: under jobs it still
  // creates the job build, which validation then finds without image and script, while at the top
  // level build: make is an unknown field and creates no job.
  const Case kCases[] = {
      {"stages: build\n", {"1 ci.err.list: expected a list", kNoJobs}},
      {"stages: []\n", {kNoJobs}},
      {"variables: [a]\n", {"1 ci.err.map: expected a mapping", kNoJobs}},
      {"image: [a]\n",
       {"1 ci.err.image: image must be text or a mapping with a text name", kNoJobs}},
      {"image:\n  entrypoint: x\n",
       {"2 ci.err.image: image must be text or a mapping with a text name", kNoJobs}},
      {"default: [a]\n", {"1 ci.err.map: expected a mapping", kNoJobs}},
      {"default:\n  image: [a]\n  variables: {}\n  tags: x\n",
       {"2 ci.err.image: image must be text or a mapping with a text name",
        "3 ci.warn.ignored: default.variables is not used", "4 ci.err.list: expected a list",
        kNoJobs}},
      {"workflow: [x]\n", {"1 ci.err.map: expected a mapping", kNoJobs}},
      {"jobs: [a]\n", {"1 ci.err.jobsMap: jobs must be a mapping", kNoJobs}},
      // The job is still a job, and validation finds it empty.
      {"jobs:\n  build: [x]\n",
       {"2 ci.err.jobMap: job build must be a mapping", "1 ci.err.noImage: job build has no image",
        "1 ci.err.noScript: job build has no script"}},
      {"before_script: {}\n", {"1 ci.err.script: script must be a list of commands", kNoJobs}},
      {"cache: [x]\n", {"1 ci.err.cache: cache must be a mapping", kNoJobs}},
      {"build: make\n", {"1 ci.err.unknown: unknown field \"build\"", kNoJobs}},
      // A job written as an alias of an anchored mapping is no mapping.
      {".t: &t {script: [x]}\nbuild: *t\n", {"2 ci.err.unknown: unknown field \"build\"", kNoJobs}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Lines(Lint(c.yaml, nullptr)), c.want) << c.yaml;
}

TEST(Pipeline, JobsMapBesideTopLevelJobs) {
  Parsed p = Parse("jobs:\n  a:\n    script: ''\nb:\n  when: never\n");
  EXPECT_EQ(Lines(p.issues),
            (L{"3 ci.err.script: script must be a list of commands",
               "5 ci.err.when: when \"never\" is not supported",
               "1 ci.err.both: use either top-level jobs or a jobs map",
               "1 ci.err.noImage: job a has no image", "1 ci.err.noScript: job a has no script",
               "1 ci.err.noImage: job b has no image", "1 ci.err.noScript: job b has no script"}));
  EXPECT_EQ(names(p.pipeline), (L{"a", "b"}));
}

TEST(Pipeline, TemplatesAreNoJobs) {
  Parsed p = Parse(std::string(".base:\n") + kJob + "build:\n" + kJob);
  EXPECT_EQ(names(p.pipeline), L{"build"});
}

// The default section the top level builds for a file's jobs.
draft defaultOf(std::string_view yaml) {
  // Kept in a variable because parseTopLevel works on the tree that s holds. The pipeline and the
  // findings are thrown away; callers look at the default section alone.
  auto s = testing::Decoded(yaml);
  Pipeline p;
  Issues out;
  return parseTopLevel(*s.root, p, out).def;
}

TEST(Default, Keys) {
  auto t = Decode(
      "v:\n"
      "  image: node\n"
      "  before_script: a\n"
      "  after_script: [b]\n"
      "  tags: [x]\n"
      "  timeout: 1h\n"
      "  cache: {key: k}\n"
      "  retry: 1\n"
      "  interruptible: yes\n"
      "  doNotInterrupt: 'true'\n"
      "  services: [x]\n");
  ASSERT_TRUE(t);
  Issues out;
  draft d = parseDefault(t->Root()->Value(0), out);
  EXPECT_EQ(Lines(out), L{"11 ci.warn.ignored: default.services is not used"});
  // present lists the accepted keys that were written. The unused services key gets its warning
  // and is left out.
  EXPECT_EQ(d.present,
            (std::set<std::string>{"image", "before_script", "after_script", "tags", "timeout",
                                   "cache", "retry", "interruptible", "doNotInterrupt"}));
  EXPECT_EQ(d.job.Image, "node");
  EXPECT_EQ(d.job.Before, L{"a"});
  EXPECT_EQ(d.job.Timeout, std::chrono::hours(1));
  EXPECT_EQ(d.job.Retry.Max, 1);
  // A bare yes and a quoted 'true' both count as true.
  EXPECT_TRUE(d.job.Interruptible && d.job.DoNotInterrupt);

  // A key with a rejected value still counts as present.
  t = Decode("v:\n  timeout: soon\n");
  out.clear();
  d = parseDefault(t->Root()->Value(0), out);
  // present tells that the key was written, not that its value was usable, so the timeout is
  // marked although it stays at zero.
  EXPECT_TRUE(d.present.count("timeout"));
  EXPECT_EQ(d.job.Timeout, Duration(0));

  // Two default sections: the later wins key by key.
  draft cur;
  // Only the first section has tags. They must survive the overlay, because the second one does
  // not write that key.
  auto a = Decode("v: {image: a, tags: [t]}\n");
  auto b = Decode("v: {image: b}\n");
  overlayDefault(cur, parseDefault(a->Root()->Value(0), out));
  overlayDefault(cur, parseDefault(b->Root()->Value(0), out));
  EXPECT_EQ(cur.job.Image, "b");
  EXPECT_EQ(cur.job.Tags, L{"t"});
}

TEST(Default, TopLevelKeysAndFileOrder) {
  // The default's own image wins over a top-level image in either order; the pipeline keeps its
  // own.
  for (std::string_view yaml :
       {"image: alpine\ndefault: {image: node}\n", "default: {image: node}\nimage: alpine\n"}) {
    // The two images are stored apart: the pipeline has alpine while the default that its jobs
    // draw on has node.
    EXPECT_EQ(Parse(yaml).pipeline.Image, "alpine");
    EXPECT_EQ(defaultOf(yaml).job.Image, "node");
  }
  // Without an image of its own the default takes the top-level one.
  draft d = defaultOf("image: {name: alpine}\n");
  EXPECT_TRUE(d.present.count("image"));
  EXPECT_EQ(d.job.Image, "alpine");
  // Top-level scripts and cache write the default as well: the later writing wins.
  d = defaultOf("default: {before_script: [A]}\nbefore_script: [B]\n");
  EXPECT_EQ(d.job.Before, L{"B"});
  // The same two keys in the other order give the other result. This is unlike image, where the
  // order has no say.
  d = defaultOf("before_script: [B]\ndefault: {before_script: [A]}\n");
  EXPECT_EQ(d.job.Before, L{"A"});
  d = defaultOf("after_script: x\ncache: {key: k}\n");
  EXPECT_EQ(d.present, (std::set<std::string>{"after_script", "cache"}));
  EXPECT_EQ(d.job.Cache.Key, "k");
  // Keys that have no counterpart in the default section must not mark anything as present.
  EXPECT_TRUE(defaultOf("stages: [a]\n").present.empty());
}

TEST(Includes, LocalPaths) {
  // The two paths lead to different contents on purpose, so the job names show which spelling
  // reached the reader.
  Files f;
  f.files["ci/a.yml"] = std::string("a:\n") + kJob;
  f.files["./ci/a.yml"] = std::string("dot:\n") + kJob;
  // The numbers at the right are the lines of the findings. Any two dots in a row are refused,
  // even inside a name as in a..b.yml, and so is a backslash. The message quotes the path and
  // doubles the backslash in it.
  Parsed p = Parse(
      "include:\n"
      "  - /ci/a.yml\n"                      // 2: the leading slash goes
      "  - '  ci/a.yml  '\n"                 // 3: so does white space around it
      "  - {local: ./ci/a.yml, rules: x}\n"  // 4: other keys pass; no normalising
      "  - {project: g/p, file: x.yml}\n"    // 5
      "  - {local: [x]}\n"                   // 6
      "  - [x]\n"                            // 7
      "  - ci/a..b.yml\n"                    // 8
      "  - ci\\a.yml\n"                      // 9
      "  - ../a.yml\n"                       // 10
      "  - missing.yml\n"                    // 11
      "  - ''\n",                            // 12
      f.Reader());
  EXPECT_EQ(Lines(p.issues), (L{"5 ci.err.includeRemote: only local includes are supported",
                                "6 ci.err.includeLocal: include local must be a path",
                                "7 ci.err.includeLocal: include local must be a path",
                                "8 ci.err.rel: path \"ci/a..b.yml\" must be relative",
                                "9 ci.err.rel: path \"ci\\\\a.yml\" must be relative",
                                "10 ci.err.rel: path \"../a.yml\" must be relative",
                                "11 ci.err.includeRead: cannot read include missing.yml",
                                "12 ci.err.rel: path \"\" must be relative"}));
  // Refused paths never reach the reader, while missing.yml does and fails there. ci/a.yml is read
  // twice, so a second include of a file is a new read and not an error.
  EXPECT_EQ(f.reads, (L{"ci/a.yml", "ci/a.yml", "./ci/a.yml", "missing.yml"}));
  // The second copy of job a replaces the first in its place, so the name appears once.
  EXPECT_EQ(names(p.pipeline), (L{"a", "dot"}));
}

TEST(Includes, SingleEntriesAndNoReader) {
  // An include without a value is treated as an empty path, not as an absent key.
  EXPECT_EQ(Lines(Lint("include:\n", nullptr)),
            (L{"1 ci.err.rel: path \"\" must be relative", kNoJobs}));
  // With no reader at all, a local include fails in the same way as an unreadable file.
  EXPECT_EQ(Lines(Lint("include: a.yml\n", nullptr)),
            (L{"1 ci.err.includeRead: cannot read include a.yml", kNoJobs}));
  EXPECT_EQ(Lines(Lint("include:\n  remote: https://x/y.yml\n", nullptr)),
            (L{"2 ci.err.includeRemote: only local includes are supported", kNoJobs}));
  // A throwing reader is a failed read.
  IncludeReader throws = [](const std::string&) -> Result<std::string> {
    // The lambda spells out its return type because a body that only throws would otherwise be
    // deduced as void and would not fit IncludeReader.
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(Lines(Lint("include: a.yml\n", throws)),
            (L{"1 ci.err.includeRead: cannot read include a.yml", kNoJobs}));
  // The remote include stops a pipeline.
  Result<Pipeline> p = ParseIn("include: {remote: x}\n", nullptr);
  ASSERT_FALSE(p);
  // ParseIn reports the first error. The finding about missing jobs comes later in the list and
  // must not take its place.
  EXPECT_EQ(p.error().Text(), "only local includes are supported");
}

TEST(Includes, Cycles) {
  Files f;
  f.files["a.yml"] = "include: b.yml\n";
  f.files["b.yml"] = "\n\ninclude: a.yml\n";
  // Every file of the chain is validated on its own, and none has jobs.
  EXPECT_EQ(Lines(Lint("include: a.yml\n", f.Reader())),
            (L{"3 ci.err.includeCycle: include cycle at a.yml", kNoJobs, kNoJobs, kNoJobs}));
  // The pipeline file itself is not in the chain: including it reads it once more.
  Files g;
  std::string main = "include: main.yml\n";
  g.files["main.yml"] = main;
  // The same text is validated twice, once as the pipeline file and once as the included file,
  // hence two findings about missing jobs.
  EXPECT_EQ(Lines(Lint(main, g.Reader())),
            (L{"1 ci.err.includeCycle: include cycle at main.yml", kNoJobs, kNoJobs}));
  EXPECT_EQ(g.reads, L{"main.yml"});
}

TEST(Includes, EmptyIncludedFileAddsNothing) {
  Files f;
  // A file with comments alone has no root, so it is not reported for lacking jobs. An included
  // file that holds at least one key but no job is.
  f.files["e.yml"] = "# nothing here\n";
  Parsed p = Parse(std::string("include: e.yml\nbuild:\n") + kJob, f.Reader());
  EXPECT_TRUE(p.issues.empty());
  EXPECT_EQ(names(p.pipeline), L{"build"});
}

TEST(Includes, FindingsKeepTheIncludedFilesLines) {
  Files f;
  f.files["x.yml"] = std::string("\n\nlint:\n  when: later\n") + kJob;
  Parsed p = Parse(std::string("include: x.yml\nbuild:\n  timeout: soon\n  stage: test\n") + kJob,
                   f.Reader());
  EXPECT_EQ(Lines(p.issues), (L{"4 ci.err.when: when \"later\" is not supported",
                                "3 ci.err.timeout: timeout \"soon\" is invalid"}));
}

TEST(Includes, Merge) {
  Files f;
  // The values name the file they come from, so each result below shows which writer won.
  f.files["one.yml"] =
      "stages: [s1, s2]\nvariables: {A: one, B: one}\nimage: img1\nbefore_script: [b1]\n"
      "workflow: {rules: [{when: never}]}\ncache: {key: c1}\n"
      "shared:\n  stage: s1\n  script: [one]\n  variables: {X: one, Y: one}\n  tags: [t1]\n"
      "first:\n  stage: s2\n  script: [f]\n";
  f.files["two.yml"] =
      "stages: [s2]\nvariables: {B: two}\n"
      "shared:\n  stage: s2\n  image: img2\n  script: [two]\n  variables: {X: two}\n"
      "second:\n  stage: s2\n  image: img2\n  script: [s]\n";
  Parsed p = Parse(
      "variables: {B: main, C: main}\n"
      "include: [one.yml, two.yml]\n"
      "shared:\n  script: [main]\n  variables: {Y: main}\n"
      "own:\n  stage: s2\n  script: [o]\n",
      f.Reader());
  // The message indexes the list only when the check has failed, since the macro evaluates
  // streamed values just then. With no findings there is no element 0 to read.
  EXPECT_TRUE(p.issues.empty()) << Lines(p.issues)[0];
  const Pipeline& pl = p.pipeline;
  // Stages are replaced as a whole: s1 from one.yml is gone once two.yml writes its own list.
  EXPECT_EQ(pl.Stages, L{"s2"});
  // Variables merge name by name. B goes from one to two to main, A is written once, and C comes
  // from the main file alone.
  EXPECT_EQ(pl.Variables, (Vars{{"A", "one"}, {"B", "main"}, {"C", "main"}}));
  EXPECT_EQ(pl.Image, "img1");
  EXPECT_EQ(pl.Before, L{"b1"});
  EXPECT_TRUE(pl.Workflow.empty());  // An included file's workflow and cache have no effect.
  EXPECT_EQ(pl.Cache.Key, "");
  // The later include replaces "shared" whole in its first place; the main file overlays the
  // keys it writes, merging variables because it writes them, and the image its default takes
  // from the included top-level image.
  EXPECT_EQ(names(pl), (L{"shared", "first", "second", "own"}));
  const Job& shared = pl.Jobs[0];
  EXPECT_EQ(shared.Script, L{"main"});
  // The main file writes no stage for this job, so the value from two.yml stays.
  EXPECT_EQ(shared.Stage, "s2");
  // two.yml gives the job img2, but the main file's version brings img1 through its default and is
  // laid on top.
  EXPECT_EQ(shared.Image, "img1");
  // The tag t1 was written only in one.yml, whose version of the job was replaced whole and not
  // merged.
  EXPECT_TRUE(shared.Tags.empty());
  // X survives from two.yml and Y is the main file's. The Y: one of the first include vanished
  // with the rest of that version.
  EXPECT_EQ(shared.Variables, (Vars{{"X", "two"}, {"Y", "main"}}));
}

TEST(Includes, OverlayKeepsVariablesUnlessWritten) {
  Files f;
  f.files["x.yml"] = "job:\n  script: [x]\n  variables: {A: '1'}\n  when: manual\n";
  // The main file writes a single key of the job. That key changes, while the script and variables
  // from the include must not be emptied by the values it leaves unset.
  Parsed p = Parse("include: x.yml\njob:\n  when: always\n", f.Reader());
  ASSERT_EQ(p.pipeline.Jobs.size(), 1u);
  EXPECT_EQ(p.pipeline.Jobs[0].When, "always");
  EXPECT_EQ(p.pipeline.Jobs[0].Script, L{"x"});
  EXPECT_EQ(p.pipeline.Jobs[0].Variables, (Vars{{"A", "1"}}));
}

TEST(Includes, Limits) {
  // Breadth: at most 100 files are read for one pipeline file.
  Files wide;
  std::string main = "include:\n";
  for (int i = 0; i < 105; ++i) {
    std::string name = "f" + std::to_string(i) + ".yml";
    // Empty contents keep these files from adding findings of their own, so the count below stays
    // easy to follow.
    wide.files[name] = "";
    main += "  - " + name + "\n";
  }
  Issues is = Lint(main, wide.Reader());
  // The reader is not even asked for f100.yml, because requests are recorded before the lookup and
  // would show up here.
  EXPECT_EQ(wide.reads.size(), 100u);
  // Five refused includes, f100 to f104, plus the missing jobs of the pipeline file itself.
  ASSERT_EQ(is.size(), 6u);
  EXPECT_EQ(is.back().Key, "ci.err.noJobs");
  EXPECT_EQ(is[0].Error(), "cannot read include f100.yml");
  EXPECT_EQ(is[0].Line, 102);

  // Depth: at most 20 nested includes.
  Files deep;
  // Each file includes the next, so the chain is longer than the limit. d0 to d19 are read and
  // d20.yml is refused without a request to the reader.
  for (int i = 0; i < 30; ++i)
    deep.files["d" + std::to_string(i) + ".yml"] = "include: d" + std::to_string(i + 1) + ".yml\n";
  is = Lint("include: d0.yml\n", deep.Reader());
  EXPECT_EQ(deep.reads.size(), 20u);
  // Each of the 21 files read is validated and has no jobs.
  L want = {"1 ci.err.includeRead: cannot read include d20.yml"};
  want.insert(want.end(), 21, kNoJobs);
  EXPECT_EQ(Lines(is), want);

  // Size: at most 1 MiB of included text in all.
  Files big;
  // A single comment of a little over 700 KiB. One copy fits into 1024 KiB and two, about 1400
  // KiB, do not, so the first include passes and the second is refused. The size adds up over all
  // includes, even of the same file.
  big.files["big.yml"] = "# " + std::string(700 * 1024, 'x') + "\n";
  is = Lint("include: [big.yml, big.yml]\n", big.Reader());
  EXPECT_EQ(Lines(is), (L{"1 ci.err.includeRead: cannot read include big.yml", kNoJobs}));

  // A fan-out of files that include each other many times stops at the same limit.
  Files fan;
  // l0.yml to l4.yml each include the next level ten times. Without a limit that would be 1 + 10 +
  // 100 + 1000 + 10000 reads of existing files, and 100000 more requests for l5.yml, which is not
  // in the map. The chain is too short for the depth limit, so the number of reads has to stop it.
  for (int level = 0; level < 5; ++level) {
    std::string list = "include: [";
    for (int i = 0; i < 10; ++i) list += (i ? ", l" : "l") + std::to_string(level + 1) + ".yml";
    fan.files["l" + std::to_string(level) + ".yml"] = list + "]\n";
  }
  is = Lint("include: l0.yml\n", fan.Reader());
  EXPECT_EQ(fan.reads.size(), 100u);
  EXPECT_GT(is.size(), 0u);
}

TEST(Entry, ParseInAndLint) {
  // Warnings alone: the pipeline comes back with them.
  std::string yaml = std::string("services: [x]\nbuild:\n") + kJob + "  inherit: {}\n";
  Result<Pipeline> p = ParseIn(yaml, nullptr);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Lines(p->Warnings), (L{"1 ci.warn.ignored: services is not used",
                                   "5 ci.warn.ignored: build.inherit is not used"}));
  // The warnings stay marked as such in the finished pipeline, so a caller can show them without
  // treating the file as broken.
  EXPECT_TRUE(p->Warnings[0].Warning);
  // One error anywhere: ParseIn fails with the first one, its English text without a line.
  yaml += "test:\n  image: a\n  script: [x]\n  when: later\n  timeout: x\n";
  p = ParseIn(yaml, nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "when \"later\" is not supported");
  EXPECT_EQ(p.error().AsLocalised()->key, "ci.err.when");
  // Lint returns everything: the two warnings from before plus the errors for when and timeout.
  EXPECT_EQ(Lint(yaml, nullptr).size(), 4u);
}

TEST(Entry, EveryKeyHasItsEnglishText) {
  // This list is kept by hand, so a new finding is covered only after its key has been added here.
  const std::vector<std::string> keys = {
      "ci.err.yaml",         "ci.err.mapping",      "ci.err.list",         "ci.err.listText",
      "ci.err.image",        "ci.err.unknown",      "ci.warn.ignored",     "ci.err.both",
      "ci.err.jobsMap",      "ci.err.map",          "ci.err.includeLocal", "ci.err.includeRemote",
      "ci.err.rel",          "ci.err.includeCycle", "ci.err.includeRead",  "ci.err.jobMap",
      "ci.err.stageText",    "ci.err.when",         "ci.err.resource",     "ci.err.script",
      "ci.err.needs",        "ci.err.varText",      "ci.err.artifacts",    "ci.err.expire",
      "ci.err.expireBad",    "ci.err.cache",        "ci.err.cacheKey",     "ci.err.bool",
      "ci.err.timeout",      "ci.err.extendsList",  "ci.err.dotdot",       "ci.err.rulesList",
      "ci.err.ruleMap",      "ci.err.ruleIf",       "ci.err.ruleEmpty",    "ci.err.ruleExpr",
      "ci.err.regex",        "ci.err.retry",        "ci.warn.retryMax",    "ci.err.parallel",
      "ci.err.parallelForm", "ci.err.service",      "ci.err.environment",  "ci.err.noImage",
      "ci.err.jobDup",       "ci.err.extendsCycle", "ci.err.extends",      "ci.err.noJobs",
      "ci.err.stageEmpty",   "ci.err.stageDup",     "ci.err.jobName",      "ci.err.jobStage",
      "ci.err.stageUnknown", "ci.err.noScript",     "ci.err.emptyLine",    "ci.err.needUnknown",
      "ci.err.needSelf",     "ci.err.cycle"};
  for (const std::string& key : keys) {
    std::string text = i18n::T(i18n::Lang("en"), key);
    // A lookup that hands back the key itself would look like a non-empty text, so both
    // comparisons are needed.
    EXPECT_NE(text, key) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
}

}  // namespace
}  // namespace wendrix::ci
