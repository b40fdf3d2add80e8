// The texts about images, the docker client's environment, and the git settings of a job.
#include "runner/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"
#include "runner/jobenv.h"

namespace wendrix::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Before a run removes anything it asks the engine for the object's labels: only its own
// installation id and run token make it the run's.
TEST(Docker, MadeByRunReadsTheLabels) {
  const RunMark mark{"/srv/state", "0123abcd", 42, "feedbeef00112233"};
  const struct {
    const char* name;
    std::string inspected;
    std::string want;
  } kCases[] = {
      {"the run's", "c0ffee\t0123abcd\tfeedbeef00112233\n", "c0ffee"},
      {"another run", "c0ffee\t0123abcd\t00112233feedbeef\n", ""},
      {"another installation", "c0ffee\t99999999\tfeedbeef00112233\n", ""},
      {"made by hand: no labels", "c0ffee\t<no value>\t<no value>\n", ""},
      {"made by hand: empty labels", "c0ffee\t\t\n", ""},
      {"nothing answered", "", ""},
      {"too few fields", "c0ffee\tfeedbeef00112233\n", ""},
      {"an id like an option", "-f\t0123abcd\tfeedbeef00112233\n", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(madeByRun(c.inspected, mark), c.want) << c.name;
  EXPECT_EQ(madeByRun("c0ffee\t0123abcd\t\n", {"/srv/state", "0123abcd", 42, ""}), "")
      << "a run without a token owns nothing";
  EXPECT_EQ(inspectArgs(ObjectKind::kNetwork, "wendrix-1"),
            (std::vector<std::string>{"inspect", "--type", "network", "--format",
                                      "{{.Id}}\t{{index .Labels \"wendrix.install-id\"}}\t{{index "
                                      ".Labels \"wendrix.run\"}}",
                                      "--", "wendrix-1"}));
}

TEST(ImageName, Cases) {
  struct Case {
    std::string_view ref, want;
  };
  const Case kCases[] = {
      {"alpine:3.20", "alpine"},
      {" registry.test:5000/team/app:1.2@sha256:abc ", "app"},
      {"library/alpine@sha256:d1", "alpine"},
      {"node", "node"},
  };
  for (const Case& c : kCases) EXPECT_EQ(imageName(c.ref), c.want) << c.ref;
}

TEST(MatchingDigest, Cases) {
  struct Case {
    std::string name, image;
    std::vector<std::string> digests;
    std::string want;
  };
  const Case kCases[] = {
      {"own repository",
       "alpine:3.20",
       {"x/other@sha256:1", "library/alpine@sha256:d1"},
       "library/alpine@sha256:d1"},
      {"first well-formed when none matches",
       "alpine",
       {"@sha256:0", "  ", "x/other@sha256:1"},
       "x/other@sha256:1"},
      {"none", "alpine", {"nodigest", "@only"}, ""},
      {"registry with port",
       "127.0.0.1:5000/t/bb:1",
       {"127.0.0.1:5000/t/bb@sha256:9"},
       "127.0.0.1:5000/t/bb@sha256:9"},
  };
  for (const Case& c : kCases) EXPECT_EQ(matchingDigest(c.image, c.digests), c.want) << c.name;
}

TEST(DockerImageLines, Cases) {
  EXPECT_THAT(dockerImageLines("alpine:3.20", "sha256:id", {"library/alpine@sha256:d1"}),
              ElementsAre("Using docker image alpine:3.20 ...",
                          "Using docker image sha256:id for alpine:3.20 with digest "
                          "library/alpine@sha256:d1 ..."));
  EXPECT_THAT(dockerImageLines("alpine", "", {"library/alpine@sha256:d1"}),
              ElementsAre("Using docker image alpine ...",
                          "Using digest library/alpine@sha256:d1 for alpine ..."));
  EXPECT_THAT(
      dockerImageLines(" alpine ", " sha256:id ", {}),
      ElementsAre("Using docker image alpine ...", "Using docker image sha256:id for alpine ..."));
  EXPECT_THAT(dockerImageLines("alpine", "", {}), ElementsAre("Using docker image alpine ..."));
}

TEST(ImageLog, PresetsAndPlainImages) {
  EXPECT_THAT(imageLog("wendrix/node", "node:22", "", "", {}, {}),
              ElementsAre("Using image preset wendrix/node based on node:22"));
  EXPECT_THAT(imageLog("wendrix/node", "node:22", "wendrix/node:abc", "sha256:1", {},
                       {"x/y@sha256:0", "library/node@sha256:n"}),
              ElementsAre("Using image preset wendrix/node based on node:22",
                          "Using docker image wendrix/node:abc ...",
                          "Using docker image sha256:1 for wendrix/node:abc ...",
                          "Underlying image node:22 with digest library/node@sha256:n ..."));
  EXPECT_THAT(imageLog("p", "base:1", "t:1", "", {}, {" bare "}),
              ElementsAre("Using image preset p based on base:1", "Using docker image t:1 ...",
                          "Underlying image base:1 with digest bare ..."));
  EXPECT_THAT(imageLog("p", "base:1", "t:1", "", {}, {}),
              ElementsAre("Using image preset p based on base:1", "Using docker image t:1 ...",
                          "Underlying image base:1 ..."));
  EXPECT_THAT(
      imageLog("direct", "img:1", "img:1", "", {}, {}),
      ElementsAre("Using image preset direct based on img:1", "Using docker image img:1 ..."));
  EXPECT_THAT(imageLog("", "", "plain:1", "", {}, {}),
              ElementsAre("Using docker image plain:1 ..."));
}

TEST(ParseImageInspect, IdAndDigests) {
  ImageFacts f = parseImageInspect(" sha256:abc \nrepo/a@sha256:1\n\n  repo/b@sha256:2 \n");
  EXPECT_EQ(f.id, "sha256:abc");
  EXPECT_THAT(f.digests, ElementsAre("repo/a@sha256:1", "repo/b@sha256:2"));
  EXPECT_EQ(parseImageInspect("").id, "");
}

TEST(Names, OfContainersAndNetworks) {
  const std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  EXPECT_EQ(jobContainer(id, 42), "wendrix-job-" + id + "-42");
  EXPECT_EQ(serviceNetwork(id, 42), "wendrix-" + id + "-42");
  EXPECT_EQ(serviceContainer(id, 42, 1), "wendrix-svc-" + id + "-42-1");
  EXPECT_EQ(jobContainer("", 42), "wendrix-job-42");

  // Only the names with this installation's id are its own.
  const std::string other = "ffff2d3c4b5a69788796a5b4c3d2e1f0";
  struct Case {
    std::string name;
    bool mine;
  };
  const Case kCases[] = {
      {jobContainer(id, 7), true},
      {serviceNetwork(id, 7), true},
      {serviceContainer(id, 7, 0), true},
      {jobContainer(other, 7), false},
      {serviceNetwork(other, 7), false},
      {serviceContainer(other, 7, 0), false},
      {"wendrix-job-7", false},  // Another installation's, or one from before ids.
      {"wendrix-7", false},
      {"wendrix-" + id, false},
      {"x-wendrix-" + id + "-7", false},
      {"wendrix-" + id.substr(0, 8) + "-7", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(installationName(c.name, id), c.mine) << c.name;
  EXPECT_FALSE(installationName("wendrix-job-7", ""));
}

TEST(RefusedRef, Cases) {
  for (std::string_view ok : {"alpine:3.20", "127.0.0.1:5000/a/b@sha256:1"})
    EXPECT_FALSE(refusedRef(ok)) << ok;
  for (std::string_view bad : {"", "--privileged", "a b", "a\tb", "a\nb", "a\x7f"})
    EXPECT_TRUE(refusedRef(bad)) << bad;
}

// No variable of a job reaches the client's own environment, where the client (a Go program)
// would read GODEBUG, TMPDIR or a proxy; all go into files for the container.
TEST(DockerEnv, VariablesReachOnlyTheContainer) {
  setenv("SERVER_ONLY_SECRET", "server-secret-value", 1);
  setenv("DOCKER_HOST", "unix:///run/test.sock", 1);
  std::string file, shell;
  {
    DockerEnv env;
    ASSERT_TRUE(env.Build({{"TOKEN", "tok-value"},
                           {"PATH", "/job/bin"},
                           {"LD_PRELOAD", "/evil.so"},
                           {"GODEBUG", "x509sha1=1"},
                           {"docker_config", "/x"},
                           {"https_proxy", "http://p"},
                           {"LEAD", "  spaced = value "},
                           {"KEY", "-----BEGIN-----\nit's\n-----END-----\n"},
                           {"CR", "dos\r"},
                           {"LATIN1", "caf\xe9"}},
                          "/workspace/.wendrix-job.sh"));
    EXPECT_FALSE(env.env().Get("SERVER_ONLY_SECRET")) << "nothing else of the server's";
    EXPECT_EQ(env.env().Get("DOCKER_HOST").value_or(""), "unix:///run/test.sock");
    EXPECT_EQ(env.env().Get("PATH").value_or(""), getenv("PATH"));
    for (const char* name : {"TOKEN", "GODEBUG", "LD_PRELOAD", "https_proxy", "KEY", "LEAD"})
      EXPECT_FALSE(env.env().Get(name)) << name;
    ASSERT_EQ(env.args().size(), 4u);
    EXPECT_EQ(env.args()[0], "--env-file");
    file = env.args()[1];
    EXPECT_EQ(env.args()[2], "-v");
    shell = base::DirName(file) + "/env.sh";
    EXPECT_EQ(env.args()[3], shell + ":/run/wendrix-env.sh:ro");
    EXPECT_EQ(env.entry(), "/run/wendrix-env.sh");
    EXPECT_EQ(base::Stat(file)->mode & 0777, 0600u);
    EXPECT_EQ(base::Stat(shell)->mode & 0777, 0600u);
    EXPECT_EQ(base::Stat(base::DirName(file))->mode & 0777, 0700u);
    EXPECT_EQ(*base::ReadFile(file),
              "GODEBUG=x509sha1=1\nLD_PRELOAD=/evil.so\nLEAD=  spaced = value \nPATH=/job/bin\n"
              "TOKEN=tok-value\ndocker_config=/x\nhttps_proxy=http://p\n");
    EXPECT_EQ(*base::ReadFile(shell),
              "export CR='dos\r'\n"
              "export KEY='-----BEGIN-----\nit'\\''s\n-----END-----\n'\n"
              "export LATIN1='caf\xe9'\n"
              "exec sh '/workspace/.wendrix-job.sh'\n");
  }
  EXPECT_FALSE(base::Exists(file)) << "removed with the run";
  EXPECT_FALSE(base::Exists(shell));
  unsetenv("SERVER_ONLY_SECRET");
  unsetenv("DOCKER_HOST");

  DockerEnv plain;
  ASSERT_TRUE(plain.Build({{"A", "1"}}, "/workspace/.wendrix-job.sh"));
  ASSERT_EQ(plain.args().size(), 2u);
  EXPECT_EQ(plain.args()[0], "--env-file");
  EXPECT_EQ(plain.entry(), "/workspace/.wendrix-job.sh") << "no shell file without need";
  DockerEnv none;
  ASSERT_TRUE(none.Build({}, "/workspace/.wendrix-job.sh"));
  EXPECT_TRUE(none.args().empty());

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string_view script;
  };
  const Case kBad[] = {
      {"equals sign", {{"A=B", "x"}}, "/s"},
      {"empty name", {{"", "x"}}, "/s"},
      {"blank in the name", {{"A B", "x"}}, "/s"},
      {"comment", {{"#A", "x"}}, "/s"},
      {"NUL in the value", {{"A", std::string("x\0y", 3)}}, "/s"},
      {"line break for a service", {{"A", "a\nb"}}, ""},
      {"line break under a name sh cannot export", {{"A-B", "a\nb"}}, "/s"},
  };
  for (const auto& c : kBad) {
    DockerEnv env;
    EXPECT_FALSE(env.Build(c.vars, c.script)) << c.name;
  }
}

TEST(GitSettings, SafeWorkspaceAndTheJobToken) {
  struct Case {
    std::string name;
    EnvMap env;
    std::string url;
    EnvMap want;
  };
  const std::string kAuth = "Authorization: Bearer wxj_t";
  const Case kCases[] = {
      {"job's own entries below its count stay",
       {{"GIT_CONFIG_COUNT", " 1 "},
        {"GIT_CONFIG_KEY_0", "core.autocrlf"},
        {"GIT_CONFIG_VALUE_0", "false"}},
       "https://git.test/ann/site",
       {{"GIT_CONFIG_COUNT", "4"},
        {"GIT_CONFIG_KEY_0", "core.autocrlf"},
        {"GIT_CONFIG_VALUE_0", "false"},
        {"GIT_CONFIG_KEY_1", "safe.directory"},
        {"GIT_CONFIG_VALUE_1", "*"},
        {"GIT_CONFIG_KEY_2", "http.https://git.test/ann/site.extraHeader"},
        {"GIT_CONFIG_VALUE_2", kAuth},
        {"GIT_CONFIG_KEY_3", "http.https://git.test/ann/site.git.extraHeader"},
        {"GIT_CONFIG_VALUE_3", kAuth}}},
      {"no base URL: the safe entry only",
       {},
       "/ann/site",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "*"}}},
      {"plain http to another host gets no token",
       {{"GIT_CONFIG_COUNT", "x"}, {"GIT_CONFIG_KEY_0", "old"}},
       "http://git.test/ann/site",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "*"}}},
      {"already safe",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "/workspace"}},
       "http://127.0.0.1:8080/ann/site",
       {{"GIT_CONFIG_COUNT", "3"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "/workspace"},
        {"GIT_CONFIG_KEY_1", "http.http://127.0.0.1:8080/ann/site.extraHeader"},
        {"GIT_CONFIG_VALUE_1", kAuth},
        {"GIT_CONFIG_KEY_2", "http.http://127.0.0.1:8080/ann/site.git.extraHeader"},
        {"GIT_CONFIG_VALUE_2", kAuth}}},
  };
  for (const Case& c : kCases) {
    EnvMap env = c.env;
    markWorkspaceSafe(env);
    JobGitAuth(env, c.url, "wxj_t");
    EXPECT_EQ(env, c.want) << c.name;
  }
}

// The bridge's address is this machine's own: the header goes with it although the URL is
// plain http to another address.
TEST(JobGitAuth, OverThisMachinesBridge) {
  EnvMap env;
  JobGitAuth(env, "http://172.17.0.1:8080/ann/site", "wxj_t", Reach::kThisMachine);
  EXPECT_EQ(env["GIT_CONFIG_KEY_1"], "http.http://172.17.0.1:8080/ann/site.git.extraHeader");
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "2");
}

TEST(BridgedBaseURL, KeepsThePathAndUsesTheListenersPort) {
  struct Case {
    std::string_view base, want;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8080", "http://172.17.0.1:9000"},
      {"https://localhost/git/", "http://172.17.0.1:9000/git"},
      {"http://[::1]:8080/a/b", "http://172.17.0.1:9000/a/b"},
  };
  for (const Case& c : kCases) EXPECT_EQ(BridgedBaseURL(c.base, "172.17.0.1", 9000), c.want);
  for (std::string_view loop : {"http://127.0.0.1:8080", "http://LOCALHOST", "http://[::1]/x"})
    EXPECT_TRUE(loopbackURL(loop)) << loop;
  for (std::string_view not_loop : {"https://git.test", "http://172.17.0.1:8080", "127.0.0.1"})
    EXPECT_FALSE(loopbackURL(not_loop)) << not_loop;
}

TEST(TokenSafeURL, Cases) {
  for (std::string_view ok : {"https://git.test/a", "HTTPS://x", "http://127.0.0.1/a",
                              "http://localhost:8080/a", "http://[::1]:80/a", "http://u@127.1.2.3"})
    EXPECT_TRUE(tokenSafeURL(ok)) << ok;
  for (std::string_view bad : {"http://git.test/a", "http://127.0.0.1.evil.test/a", "ftp://x",
                               "127.0.0.1/a", "http://localhost@evil.test/"})
    EXPECT_FALSE(tokenSafeURL(bad)) << bad;
}

}  // namespace
}  // namespace wendrix::runner
