/*
 * Checks that Preset::Ensure builds an image when its tag is missing and otherwise reuses it,
 * including with two callers at once and after failed builds. A shell script takes the place of
 * docker and keeps its state in files in a temporary directory, which the tests read back to see
 * what was run. Each test makes its own FakeDocker, so each starts with no image built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "images/images.h"
#include "support/testutil.h"

namespace wendrix::images {
namespace {

using ::testing::HasSubstr;

// A stand-in for the docker client: records every call, answers "image inspect" from the
// list of tags it has built, and builds (slowly, so that racing callers overlap) unless the
// file "mode" asks it to fail.
class FakeDocker {
 public:
  // The script depends on the exact order of arguments. In "image inspect --format {{.Id}} TAG"
  // the tag is $5; in "build -t TAG DIR" the tag is $3 and the directory $4. The tag is compared
  // as a whole line, and a missing "built" file counts as not found. A tag is recorded only after
  // the sleep, so a second caller that did not wait would find nothing and build too.
  FakeDocker() {
    std::string d = dir_.path();
    path_ =
        dir_.Write("docker",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" +
                       d +
                       "/log'\n"
                       "case \"$1\" in\n"
                       "  image) grep -qxF \"$5\" '" +
                       d +
                       "/built' 2>/dev/null; exit $? ;;\n"
                       "  build)\n"
                       "    cp \"$4/Dockerfile\" '" +
                       d +
                       "/seen'\n"
                       "    echo \"$4\" > '" +
                       d +
                       "/lastdir'\n"
                       "    mode=$(cat '" +
                       d +
                       "/mode' 2>/dev/null)\n"
                       "    if [ \"$mode\" = noisy ]; then echo '  step 2: boom  '; exit 1; fi\n"
                       "    if [ \"$mode\" = silent ]; then exit 3; fi\n"
                       "    sleep 0.3\n"
                       "    echo \"$3\" >> '" +
                       d +
                       "/built'\n"
                       "    exit 0 ;;\n"
                       "esac\n"
                       "exit 9\n");
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  // A file the script has not written yet reads as empty, so callers need no check for it.
  std::string read(const std::string& name) const {
    return base::ReadFile(dir_.Sub(name)).value_or("");
  }
  void setMode(const std::string& mode) const { dir_.Write("mode", mode); }
  // One entry per run of the script, in order, with the arguments joined by blanks.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& line : base::Split(read("log"), "\n"))
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
};

Preset preset(const std::string& content) {
  Preset p;
  p.Name = "team/tools";
  p.Dockerfile = content;
  return p;
}

TEST(Ensure, BuildsOnceThenReuses) {
  FakeDocker docker;
  Preset p = preset("FROM alpine:3.20\nRUN apk add jq\n");
  std::string tag = tagFor(p);
  // The part before the colon is the preset's name; the rest is twelve hexadecimal digits.
  EXPECT_THAT(tag, ::testing::MatchesRegex("team/tools:[0-9a-f]{12}"));

  auto first = p.Ensure(base::Context::Background(), docker.path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->ref, tag);
  EXPECT_TRUE(first->built);
  // The script copies the Dockerfile during the build, because the build directory is gone by the
  // time Ensure returns.
  EXPECT_EQ(docker.read("seen"), p.Dockerfile);
  std::string buildDir = base::Trim(docker.read("lastdir"));
  EXPECT_THAT(base::BaseName(buildDir), ::testing::StartsWith("wendrix-preset-"));
  EXPECT_FALSE(base::Exists(buildDir));  // Removed after the build.

  auto second = p.Ensure(base::Context::Background(), docker.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ref, tag);
  EXPECT_FALSE(second->built);
  // The exact list shows that the first call inspects once and then builds, with no second look,
  // and that the second call only inspects.
  EXPECT_THAT(docker.calls(), ::testing::ElementsAre("image inspect --format {{.Id}} " + tag,
                                                     "build -t " + tag + " " + buildDir,
                                                     "image inspect --format {{.Id}} " + tag));
}

TEST(Ensure, TwoCallersAtOnceBuildOnce) {
  FakeDocker docker;
  Preset p = preset("FROM alpine:3.20\n");
  // Both start as failures, so a thread that never stored its result is caught below.
  Result<Preset::Image> a = Fail(Error("not run")), b = Fail(Error("not run"));
  {
    // Each thread writes only its own result, and both are joined at the end of the block, before
    // a and b are read.
    std::jthread t1([&] { a = p.Ensure(base::Context::Background(), docker.path()); });
    std::jthread t2([&] { b = p.Ensure(base::Context::Background(), docker.path()); });
  }
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(a->ref, b->ref);
  // The caller that waited must find the tag and report built as false.
  EXPECT_NE(a->built, b->built);  // Exactly one of them built.
  int builds = 0;
  // The blank after "build" keeps the match to that command; each match adds one.
  for (const auto& call : docker.calls()) builds += call.starts_with("build ");
  EXPECT_EQ(builds, 1);
}

TEST(Ensure, FailedBuilds) {
  FakeDocker docker;
  Preset p = preset("FROM alpine:3.20\n");
  docker.setMode("noisy");
  auto noisy = p.Ensure(base::Context::Background(), docker.path());
  ASSERT_FALSE(noisy.has_value());
  // The error is the build's own output with the outer blanks trimmed.
  EXPECT_EQ(noisy.error().Text(), "step 2: boom");
  // The build directory is removed after a failure as well.
  EXPECT_FALSE(base::Exists(base::Trim(docker.read("lastdir"))));

  docker.setMode("silent");
  auto silent = p.Ensure(base::Context::Background(), docker.path());
  ASSERT_FALSE(silent.has_value());
  // With no output to show, the exit status becomes the message.
  EXPECT_EQ(silent.error().Text(), "exit status 3");

  // Nothing records the failure: the next call tries again and succeeds.
  docker.setMode("");
  // Both failing modes exit before the tag is recorded, so the inspection misses again and a real
  // build follows.
  auto retry = p.Ensure(base::Context::Background(), docker.path());
  ASSERT_TRUE(retry.has_value()) << retry.error().Text();
  EXPECT_TRUE(retry->built);
}

TEST(Ensure, NoDockerfileAndMissingProgram) {
  // A preset without a Dockerfile gives an error naming the preset.
  Preset empty;
  empty.Name = "team/none";
  auto r = empty.Ensure(base::Context::Background(), "docker");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "preset team/none heeft geen dockerfile");

  // A docker program that cannot be started counts as a missing image; the build then fails.
  Preset p = preset("FROM alpine:3.20\n");
  // A program that cannot be started gives false, not an error, so the failure surfaces only in
  // the build step.
  EXPECT_FALSE(imageExists(base::Context::Background(), "/nonexistent/docker", "x:1"));
  auto missing = p.Ensure(base::Context::Background(), "/nonexistent/docker");
  ASSERT_FALSE(missing.has_value());
  // Only the program's path is required in the message; the rest of the wording is left open.
  EXPECT_THAT(missing.error().Text(), HasSubstr("/nonexistent/docker"));
}

}  // namespace
}  // namespace wendrix::images
