// The runner settings: validation and its normalising, the docker run limits, the preset
// overrides with their Dockerfiles, and the settings file's load and save.
#include "runnercfg/settings.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::runnercfg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The key of a validation failure, "" for none.
std::string keyOf(const Status& st) {
  if (st) return "";
  // An error without a key yields null here. The expectation then fails the calling test, and the
  // plain text is returned so that the mismatch shows what came instead of a key.
  const auto* loc = st.error().AsLocalised();
  EXPECT_NE(loc, nullptr) << st.error().Text();
  EXPECT_EQ(st.error().Text(), loc ? loc->key : "") << "the text is the key alone";
  return loc ? loc->key : st.error().Text();
}

// The string constructor repeats a single char, which cannot build a run of "é" because that takes
// two bytes; this one repeats whole strings.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A success and an error without a key both give an empty list, so callers check the key with
// keyOf as well.
std::vector<std::string> argsOf(const Status& st) {
  std::vector<std::string> out;
  if (st) return out;
  if (const auto* loc = st.error().AsLocalised())
    for (const auto& a : loc->args) out.push_back(a.String());
  return out;
}

// A limit of zero puts no flag on the docker command line. With the processor and memory limits
// unset, the process limit is what remains.
TEST(RunnerSettings, DefaultsAreValidAndLimitOnlyProcesses) {
  Settings s = Defaults();
  EXPECT_EQ(s.Concurrency, 1);
  EXPECT_EQ(s.MaxImages, 20);
  EXPECT_EQ(s.PullPolicy, "if-not-present");
  EXPECT_TRUE(s.CleanupWork);
  EXPECT_TRUE(s.PruneDangling);
  EXPECT_EQ(s.PruneCacheGB, 10);
  EXPECT_FALSE(s.Paused);
  EXPECT_EQ(keyOf(s.Validate()), "");
  EXPECT_THAT(s.RunArgs(), ElementsAre("--pids-limit", "4096"));
}

TEST(RunnerSettings, ValidateChecksEachFieldInOrder) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> set;
    std::string key;  // "" passes.
  };
  // Most numbers are tried on both sides of a bound, such as 64 and 65 for the concurrency. Memory
  // of -1 breaks two rules, being negative and below 64, and the key shows that the negative check
  // comes first. NaN compares false with any bound, so a check written as "below 0 or above 512"
  // would let it pass. The name is measured in characters: 63 times "é" is 126 bytes and still
  // fits.
  const Case kCases[] = {
      {"concurrency 0", [](Settings& s) { s.Concurrency = 0; }, "rui.err.concurrency"},
      {"concurrency 65", [](Settings& s) { s.Concurrency = 65; }, "rui.err.concurrency"},
      {"concurrency 1", [](Settings& s) { s.Concurrency = 1; }, ""},
      {"concurrency 64", [](Settings& s) { s.Concurrency = 64; }, ""},
      {"images 0", [](Settings& s) { s.MaxImages = 0; }, "rui.err.images"},
      {"images 1000", [](Settings& s) { s.MaxImages = 1000; }, ""},
      {"images 1001", [](Settings& s) { s.MaxImages = 1001; }, "rui.err.images"},
      {"memory 63", [](Settings& s) { s.MemoryMB = 63; }, "rui.err.memory"},
      {"memory 64", [](Settings& s) { s.MemoryMB = 64; }, ""},
      {"memory 0", [](Settings& s) { s.MemoryMB = 0; }, ""},
      {"memory -1 is a limit first", [](Settings& s) { s.MemoryMB = -1; }, "rui.err.limits"},
      {"cpus 512", [](Settings& s) { s.CPUs = 512; }, ""},
      {"cpus 512.5", [](Settings& s) { s.CPUs = 512.5; }, "rui.err.limits"},
      {"cpus negative", [](Settings& s) { s.CPUs = -0.5; }, "rui.err.limits"},
      {"cpus not a number", [](Settings& s) { s.CPUs = std::nan(""); }, "rui.err.limits"},
      {"pids negative", [](Settings& s) { s.PidsLimit = -1; }, "rui.err.limits"},
      {"disk negative", [](Settings& s) { s.MaxDiskGB = -1; }, "rui.err.limits"},
      {"cache negative", [](Settings& s) { s.PruneCacheGB = -1; }, "rui.err.limits"},
      {"timeout negative", [](Settings& s) { s.JobTimeoutMin = -1; }, "rui.err.limits"},
      {"pull always", [](Settings& s) { s.PullPolicy = "always"; }, ""},
      {"pull never", [](Settings& s) { s.PullPolicy = "never"; }, ""},
      {"pull in capitals", [](Settings& s) { s.PullPolicy = "Always"; }, "rui.err.pull"},
      {"pull unknown", [](Settings& s) { s.PullPolicy = "sometimes"; }, "rui.err.pull"},
      {"name empty", [](Settings& s) { s.Name = ""; }, ""},
      {"name of 63", [](Settings& s) { s.Name = "b" + std::string(62, 'x'); }, ""},
      {"name of 64", [](Settings& s) { s.Name = std::string(64, 'x'); }, "rui.err.name"},
      {"name with an underscore first", [](Settings& s) { s.Name = "_box"; }, "rui.err.name"},
      {"name in another script", [](Settings& s) { s.Name = "Ünïcode box 2"; }, ""},
      {"name of 63 letters of two bytes", [](Settings& s) { s.Name = repeat("é", 63); }, ""},
      {"name of 64 letters of two bytes", [](Settings& s) { s.Name = repeat("é", 64); },
       "rui.err.name"},
      {"name not in UTF-8", [](Settings& s) { s.Name = "box\xff"; }, "rui.err.name"},
      {"name with a slash", [](Settings& s) { s.Name = "box/1"; }, "rui.err.name"},
      {"the name comes before the concurrency",
       [](Settings& s) {
         // Both fields are wrong on purpose: validation stops at the first failure, so the key
         // tells which check ran first.
         s.Name = "_x";
         s.Concurrency = 0;
       },
       "rui.err.name"},
  };
  for (const auto& c : kCases) {
    // Each case starts from fresh defaults, because Validate also rewrites fields and one case
    // must not leak into the next.
    Settings s = Defaults();
    c.set(s);
    EXPECT_EQ(keyOf(s.Validate()), c.key) << c.name;
  }
}

// The name check stays on the matcher's fast path: nothing on standard error, whatever name.
TEST(RunnerSettings, TheNameCheckIsQuiet) {
  testing::TempDir dir;
  const std::string path = dir.Sub("stderr");
  // Text still buffered belongs to the real standard error and must leave before descriptor 2 is
  // pointed at the file, or it would count as noise from the check.
  std::fflush(stderr);
  // This copy of the descriptor is the way back to the real standard error once the names are
  // checked.
  int saved = ::dup(2);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed open leaves the test here, while descriptor 2 is still untouched.
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  for (const std::string name : {"Good box", "Zürich bouw-01", "a b c d e f g h", "x"}) {
    Settings s = Defaults();
    s.Name = name;
    // This must stay an EXPECT: an ASSERT would return from the test with descriptor 2 still on
    // the file, and later tests would write their errors there.
    EXPECT_TRUE(s.Validate()) << name;
  }
  // Flushing before the descriptor is put back makes sure that anything the check printed lands in
  // the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The fallback "?" keeps a file that could not be read from passing as an empty one.
  EXPECT_EQ(base::ReadFile(path).value_or("?"), "");
}

// Validate is not a pure check: it writes the cleaned values back into the settings. A caller that
// stores them should therefore validate first and save afterwards.
TEST(RunnerSettings, ValidateNormalises) {
  Settings s = Defaults();
  s.Name = "  Build box  ";
  s.PullPolicy = "";
  // Labels are trimmed before they are compared, so " gpu " becomes a second "gpu" and is dropped,
  // as is the empty one. The rest keep the order of their first appearance.
  s.Labels = {"gpu", " gpu ", "", "linux", "arch:x86-64"};
  ASSERT_EQ(keyOf(s.Validate()), "");
  EXPECT_EQ(s.Name, "Build box");
  EXPECT_EQ(s.PullPolicy, "if-not-present");
  EXPECT_THAT(s.Labels, ElementsAre("gpu", "linux", "arch:x86-64"));

  Settings bad = Defaults();
  bad.Labels = {"ok", " -dash "};
  auto st = bad.Validate();
  EXPECT_EQ(keyOf(st), "rui.err.label");
  EXPECT_THAT(argsOf(st), ElementsAre("-dash")) << "the trimmed label";
}

TEST(RunnerSettings, ValidatePresets) {
  struct Case {
    std::string name;
    Preset preset;
    std::string key;
    std::vector<std::string> args;
  };
  // The preset's fields stand in the order name, image, Dockerfile, base, note. An image excludes
  // both a Dockerfile and a base. A base without a Dockerfile passes for the built-in wendrix/node
  // but not for an own alias such as team/x. FROM may be in lower case but needs a blank after it,
  // and a note does not count as content.
  const Case kCases[] = {
      {"image alone", {"team/tools", "alpine:3.20", "", "", ""}, "", {}},
      {"dockerfile", {"team/build", "", "FROM alpine:3.20\nRUN true", "", ""}, "", {}},
      {"dockerfile and base", {"team/build", "", "FROM alpine\n", "debian:12", ""}, "", {}},
      {"base alone on a built-in", {"wendrix/node", "", "", "node:22-bookworm", ""}, "", {}},
      {"lower-case from passes", {"team/b", "", "from alpine:3.20\n", "", ""}, "", {}},
      {"nothing", {"team/x", "", "", "", "just a note"}, "rui.err.presetEmpty", {"team/x"}},
      {"image and base", {"team/x", "alpine", "", "debian", ""}, "rui.err.presetBoth", {"team/x"}},
      {"image and dockerfile",
       {"team/x", "alpine", "FROM a\n", "", ""},
       "rui.err.presetBoth",
       {"team/x"}},
      {"base alone on an own alias",
       {"team/x", "", "", "debian:12", ""},
       "rui.err.presetFrom",
       {"team/x"}},
      {"no FROM with a space",
       {"team/x", "", "FROMalpine\nRUN true", "", ""},
       "rui.err.presetDockerfile",
       {"team/x"}},
      {"a blank in the image", {"team/x", "alp ine", "", "", ""}, "rui.err.preset", {}},
  };
  for (const auto& c : kCases) {
    // Validate normalises in place and the case is const, so it works on a copy.
    Preset p = c.preset;
    auto st = p.Validate();
    EXPECT_EQ(keyOf(st), c.key) << c.name;
    // An empty list means that the arguments are not compared. The case with a blank in its image
    // relies on this, as it states the key alone.
    if (!c.args.empty()) {
      EXPECT_EQ(argsOf(st), c.args) << c.name;
    }
  }

  // A name without a slash fails the override check, whose message is the second argument.
  Preset bare{"Tools", "alpine", "", "", ""};
  auto st = bare.Validate();
  EXPECT_EQ(keyOf(st), "rui.err.preset");
  auto args = argsOf(st);
  // The two lines below index into the list, so a wrong size has to end the test here.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "tools") << "names are lower-cased first";
  EXPECT_THAT(args[1], HasSubstr("tools"));
}

TEST(RunnerSettings, PresetsAreNormalisedAndUnique) {
  Settings s = Defaults();
  // Name and image lose their outer blanks, and the name goes to lower case. In the Dockerfile,
  // CRLF becomes LF and the line ends at the tail are cut, which leaves no final newline in the
  // settings.
  s.Presets = {{" Team/Tools ", " alpine:3.20 ", "", "", "keep  me "},
               {"team/build", "", "FROM alpine\r\nRUN true\r\n\r\n", "", ""}};
  ASSERT_EQ(keyOf(s.Validate()), "");
  EXPECT_EQ(s.Presets[0].Name, "team/tools");
  EXPECT_EQ(s.Presets[0].Image, "alpine:3.20");
  EXPECT_EQ(s.Presets[0].Note, "keep  me ") << "the note is not touched";
  EXPECT_EQ(s.Presets[1].Dockerfile, "FROM alpine\nRUN true");

  Settings dup = Defaults();
  // Duplicates are looked for after the names are normalised, so TEAM/tools collides with
  // team/tools. The argument carries the lower-case form.
  dup.Presets = {{"team/tools", "a", "", "", ""}, {"TEAM/tools", "b", "", "", ""}};
  auto st = dup.Validate();
  EXPECT_EQ(keyOf(st), "rui.err.presetDup");
  EXPECT_THAT(argsOf(st), ElementsAre("team/tools"));
}

TEST(RunnerSettings, RunArgs) {
  Settings s = Defaults();
  s.CPUs = 1.5;
  s.MemoryMB = 2048;
  s.PidsLimit = 4096;
  EXPECT_THAT(s.RunArgs(),
              ElementsAre("--cpus", "1.5", "--memory", "2048m", "--pids-limit", "4096"));
  // The number is rounded to two decimals and loses its trailing zeros: 1.234 gives 1.23, and 2
  // gives no decimals at all. Whether the flag appears is decided on the number before rounding,
  // so 0.004 still yields --cpus, with the text "0".
  const std::pair<double, std::string> kCPUs[] = {
      {2, "2"}, {0.25, "0.25"}, {1.234, "1.23"}, {0.004, "0"}};
  for (const auto& [cpus, want] : kCPUs) {
    Settings c = Defaults();
    c.CPUs = cpus;
    // Without this the default process limit would add its own flag to the list.
    c.PidsLimit = 0;
    EXPECT_THAT(c.RunArgs(), ElementsAre("--cpus", want)) << cpus;
  }
}

TEST(RunnerSettings, OverridesLayOwnPresetsOverTheBase) {
  testing::TempDir dir;
  Settings s = Defaults();
  // One preset of each kind: a Dockerfile, an image, and a base laid on a built-in name. Validate
  // is not called here, so the texts are already in their normalised form.
  s.Presets = {{"team/tools", "", "FROM alpine:3.20\nRUN apk add make", "", ""},
               {"team/img", "alpine:3.20", "", "", ""},
               {"wendrix/node", "", "", "node:22", ""}};
  std::map<std::string, images::Override> base = {
      {"wendrix/node", {"", "/etc/node/Dockerfile", ""}}, {"team/other", {"busybox", "", ""}}};
  // The result starts from the base map and takes an own preset in place of the entry with the
  // same name; team/other has no rival and passes through. A Dockerfile is written below the given
  // folder, and the map holds its path, not its text.
  auto out = s.Overrides(dir.path(), base);
  ASSERT_TRUE(out) << out.error().Text();
  // The slash of the alias becomes two underscores, so that a preset takes one folder and not two
  // nested ones.
  std::string written = dir.Sub("presets/team__tools/Dockerfile");
  EXPECT_EQ((*out)["team/tools"].Dockerfile, written);
  // The final newline that normalising removes from the settings is put back in the written file.
  EXPECT_EQ(base::ReadFile(written).value_or(""), "FROM alpine:3.20\nRUN apk add make\n");
  EXPECT_EQ(base::Stat(written)->mode & 0777, 0644u);
  EXPECT_EQ((*out)["team/img"].Image, "alpine:3.20");
  EXPECT_FALSE(base::Exists(dir.Sub("presets/team__img"))) << "an image preset writes nothing";
  EXPECT_EQ((*out)["wendrix/node"].From, "node:22");
  // The entry is replaced whole, not merged field by field; otherwise the configured Dockerfile
  // path would survive beside the new base.
  EXPECT_EQ((*out)["wendrix/node"].Dockerfile, "") << "the own preset replaces the configured one";
  EXPECT_EQ((*out)["team/other"].Image, "busybox");

  // A work folder that cannot be made stops the call.
  std::string blocked = dir.Write("file", "x");
  // The folder given is a plain file, so no presets folder can be made inside it. The call then
  // returns an error and no partial map.
  auto failed = s.Overrides(blocked, base);
  EXPECT_FALSE(failed);
}

// Each test has a temporary folder of its own. Within a test, write replaces the text of the one
// settings file and load reads it through a new File.
class SettingsFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return dir_.Write("runner-settings.json", text); }
  Result<Settings> load(const Settings& defaults = Defaults()) {
    File f(dir_.Sub("runner-settings.json"));
    return f.Load(defaults);
  }
  testing::TempDir dir_;
};

TEST_F(SettingsFile, AMissingFileGivesTheDefaultsGiven) {
  Settings defaults = Defaults();
  defaults.Concurrency = 4;
  auto s = load(defaults);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Concurrency, 4);
  // Comparing the encoded texts covers all the saved fields at once.
  EXPECT_EQ(EncodeSettings(*s), EncodeSettings(defaults));
}

TEST_F(SettingsFile, KeysOfTheFileOverrideTheDefaults) {
  Settings defaults = Defaults();
  // Four differs from the built-in concurrency of 1, so the cases can tell whether an absent key
  // falls back to the defaults passed in or to the built-in ones.
  defaults.Concurrency = 4;
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const Settings&)> check;
  };
  // Loading lays the file's keys over the defaults and leaves the values as written. An empty pull
  // policy or a name with outer blanks is put right by Validate, not here. A null counts as an
  // absent key, whereas a written 0 is a value: pids_limit 0 replaces the default of 4096.
  const Case kCases[] = {
      {"only paused", R"({"paused": true})",
       [](const Settings& s) {
         EXPECT_TRUE(s.Paused);
         EXPECT_EQ(s.Concurrency, 4) << "absent keys keep the defaults given";
         EXPECT_EQ(s.MaxImages, 20);
       }},
      {"the file's concurrency wins", R"({"concurrency": 2})",
       [](const Settings& s) { EXPECT_EQ(s.Concurrency, 2); }},
      {"an empty pull policy stays empty", R"({"pull_policy": ""})",
       [](const Settings& s) { EXPECT_EQ(s.PullPolicy, ""); }},
      {"nulls keep the defaults", R"({"concurrency": null, "labels": null, "presets": null})",
       [](const Settings& s) {
         EXPECT_EQ(s.Concurrency, 4);
         EXPECT_TRUE(s.Labels.empty());
         EXPECT_TRUE(s.Presets.empty());
       }},
      {"unknown keys are ignored", R"({"colour": "blue", "max_images": 7})",
       [](const Settings& s) {
         EXPECT_EQ(s.MaxImages, 7);
         EXPECT_EQ(s.PidsLimit, 4096) << "the default process limit";
       }},
      {"a process limit of 0 written is no limit", R"({"pids_limit": 0})",
       [](const Settings& s) { EXPECT_EQ(s.PidsLimit, 0); }},
      {"loading does not validate", R"({"concurrency": 0, "name": "  _x  "})",
       [](const Settings& s) {
         EXPECT_EQ(s.Concurrency, 0);
         EXPECT_EQ(s.Name, "  _x  ");
       }},
      {"every field",
       R"({"name": "Box", "concurrency": 3, "max_images": 9, "cpus": 1.5, "memory_mb": 2048,
           "pids_limit": 100, "max_disk_gb": 50, "pull_policy": "never", "cleanup_work": false,
           "prune_dangling": false, "prune_cache_gb": 0, "job_timeout_min": 30,
           "labels": ["gpu"], "presets": [{"name": "team/t", "image": "alpine", "note": "n"}],
           "paused": true})",
       [](const Settings& s) {
         EXPECT_EQ(s.Name, "Box");
         EXPECT_EQ(s.Concurrency, 3);
         EXPECT_EQ(s.MaxImages, 9);
         EXPECT_DOUBLE_EQ(s.CPUs, 1.5);
         EXPECT_EQ(s.MemoryMB, 2048);
         EXPECT_EQ(s.PidsLimit, 100);
         EXPECT_EQ(s.MaxDiskGB, 50);
         EXPECT_EQ(s.PullPolicy, "never");
         EXPECT_FALSE(s.CleanupWork);
         EXPECT_FALSE(s.PruneDangling);
         EXPECT_EQ(s.PruneCacheGB, 0);
         EXPECT_EQ(s.JobTimeoutMin, 30);
         EXPECT_THAT(s.Labels, ElementsAre("gpu"));
         // This guards the indexing below. In a lambda it leaves the lambda alone, and the loop
         // goes on with the next case.
         ASSERT_EQ(s.Presets.size(), 1u);
         EXPECT_EQ(s.Presets[0].Name, "team/t");
         EXPECT_EQ(s.Presets[0].Image, "alpine");
         EXPECT_EQ(s.Presets[0].Note, "n");
         EXPECT_TRUE(s.Paused);
       }},
  };
  for (const auto& c : kCases) {
    write(c.text);
    auto s = load(defaults);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    // The checks in the lambdas do not name their case, so the trace adds it to their failures.
    SCOPED_TRACE(c.name);
    c.check(*s);
  }
}

TEST_F(SettingsFile, AMalformedFileIsAnErrorNamingThePath) {
  // The texts go from broken JSON, through a wrong type at the top, to wrong types in a field or
  // inside a list. Values are not converted: "1" is no number for cpus, and 2.5 is refused for the
  // concurrency instead of being cut to 2. The number of twenty nines exceeds 64 bits and is an
  // error too, not a wrapped value.
  const std::string kTexts[] = {
      "{not json",
      "[1, 2]",
      R"({"concurrency": "four"})",
      R"({"concurrency": 2.5})",
      R"({"concurrency": 99999999999999999999})",
      R"({"paused": "yes"})",
      R"({"cpus": "1"})",
      R"({"labels": "gpu"})",
      R"({"labels": [1]})",
      R"({"presets": [{"name": 3}]})",
      R"({"presets": ["team/x"]})",
  };
  for (const auto& text : kTexts) {
    std::string path = write(text);
    auto s = load();
    ASSERT_FALSE(s) << text;
    EXPECT_THAT(s.error().Text(), ::testing::StartsWith(path + ": ")) << text;
  }
}

TEST_F(SettingsFile, AnUnreadableFileIsAnError) {
  // A folder in the file's place cannot be read as a file.
  ASSERT_TRUE(base::MakeDirs(dir_.Sub("runner-settings.json"), 0755));
  EXPECT_FALSE(load());
}

TEST_F(SettingsFile, SaveWritesTheWholeRecordAndLoadReadsItBack) {
  Settings s = Defaults();
  s.Name = "Box <1> & co";
  s.CPUs = 0.5;
  s.Labels = {"gpu"};
  // The names are out of order and one occurs twice, which Save accepts because it does not
  // validate. Sorting by name must be stable: team/a comes first, then the team/b with the
  // Dockerfile, then the one with busybox.
  s.Presets = {{"team/b", "", "FROM alpine", "", ""},
               {"team/a", "alpine", "", "", "first"},
               {"team/b", "busybox", "", "", "same name keeps its order"}};
  s.Paused = true;
  // Neither nested nor dir exists yet, so Save has to make the folders above the file.
  File f(dir_.Sub("nested/dir/runner-settings.json"));
  ASSERT_TRUE(f.Save(s));

  auto text = base::ReadFile(f.Path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  EXPECT_THAT(*text, HasSubstr(R"("name": "Box \u003c1\u003e \u0026 co")"));
  EXPECT_THAT(*text, HasSubstr("\n  \"concurrency\": 1,\n")) << "two-space indentation";
  // The mask drops the file type bits; what remains lets the owner alone read and write.
  EXPECT_EQ(base::Stat(f.Path())->mode & 0777, 0600u);

  // The ordered variant keeps the keys as they stand in the file. The plain json type sorts them,
  // and the check of their order would then say nothing about what was saved.
  auto doc = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("name", "concurrency", "max_images", "cpus", "memory_mb", "pids_limit",
                          "max_disk_gb", "pull_policy", "cleanup_work", "prune_dangling",
                          "prune_cache_gb", "job_timeout_min", "labels", "presets", "paused"));
  ASSERT_EQ(doc["presets"].size(), 3u);
  EXPECT_EQ(doc["presets"][0], nlohmann::ordered_json::parse(
                                   R"({"name": "team/a", "image": "alpine", "note": "first"})"));
  EXPECT_EQ(doc["presets"][1]["dockerfile"], "FROM alpine");
  EXPECT_FALSE(doc["presets"][1].contains("image")) << "empty fields are left out";
  EXPECT_EQ(doc["presets"][2]["image"], "busybox");

  auto back = f.Load(Defaults());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Name, s.Name);
  EXPECT_DOUBLE_EQ(back->CPUs, 0.5);
  EXPECT_TRUE(back->Paused);
  // The list comes back in the saved order: team/b stood first in s, and now team/a does.
  EXPECT_EQ(back->Presets[0].Name, "team/a");
  // Encoding what was loaded gives the same bytes, so repeated saves neither reorder the presets
  // nor change the text.
  EXPECT_EQ(EncodeSettings(*back), *text);
}

TEST(RunnerSettingsFile, OnePathSharesOneFile) {
  // The addresses are compared, not the contents: callers that name the same path must get the
  // very same object, so any state it holds is common to them.
  EXPECT_EQ(&SharedFile("/x/runner-settings.json"), &SharedFile("/x/runner-settings.json"));
  EXPECT_NE(&SharedFile("/x/runner-settings.json"), &SharedFile("/y/runner-settings.json"));
  EXPECT_EQ(SharedFile("/y/runner-settings.json").Path(), "/y/runner-settings.json");
}

}  // namespace
}  // namespace wendrix::runnercfg
