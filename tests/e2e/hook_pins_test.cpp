// A repository whose configuration was changed on disk to name another hook folder (one whose
// hooks accept everything) cannot take the pre-receive hook away: pushes over HTTP and SSH are
// still judged by the server's own hook, and none of the other folder's hooks runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

TEST(HookPins, AConfigChangedOnDiskCannotTakeTheHookAway) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "private");
  site.Member(repo, "dev", "developer");
  site.EnableSSH();
  const std::string devKey = site.SSHKey(dev);
  const std::string annURL = site.URL(repo, "ann", site.Token(ann));
  const std::string devURL = site.URL(repo, "dev", site.Token(dev));
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));

  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string first = CommitFile(site, work, "README", "hello\n", "first");
  ASSERT_EQ(site.Git({"push", annURL, "main"}, work).exit_code, 0);

  // The other folder's hooks let everything through and leave a line in the marker; a monitor
  // program does the same.
  const std::string marker = site.dir.Sub("marker");
  const std::string program = "#!/bin/sh\necho \"$0\" >> '" + marker + "'\nexec cat\n";
  const std::string evil = site.dir.Sub("evil");
  ASSERT_TRUE(base::MakeDirs(evil, 0755));
  for (const char* name : {"pre-receive", "update", "reference-transaction", "monitor"})
    ASSERT_TRUE(base::WriteFileAtomic(evil + "/" + name, program, 0755));
  const std::string bare = site.Bare(repo);
  ASSERT_EQ(site.Git({"-C", bare, "config", "core.hooksPath", evil}).exit_code, 0);
  ASSERT_EQ(site.Git({"-C", bare, "config", "core.fsmonitor", evil + "/monitor"}).exit_code, 0);
  // git itself now runs them: a push by path goes through the other folder's hooks.
  ASSERT_EQ(site.Git({"push", "-q", bare, "main:refs/heads/by-path"}, work).exit_code, 0);
  ASSERT_TRUE(base::Exists(marker)) << "the changed configuration is live";
  ASSERT_TRUE(base::RemoveAll(marker));

  const std::string feature = CommitFile(site, work, "idea.txt", "idea\n", "idea");
  base::Command ssh;
  ssh.argv = {"git", "push", site.SSHURL(repo), "HEAD:main"};
  ssh.dir = work;
  ssh.env = testing::GitTestEnv();
  ssh.env->Set("HOME", site.dir.Sub("home"));
  ssh.env->Set("GIT_SSH_COMMAND", base::Join(testing::SshClientArgs(devKey, site.sshPort), " "));
  ssh.timeout = std::chrono::minutes(1);
  const base::Output refused[] = {site.Git({"push", devURL, "HEAD:main"}, work),
                                  testing::RunCommand(ssh)};
  for (const base::Output& out : refused) {
    EXPECT_NE(out.exit_code, 0);
    EXPECT_THAT(out.err, HasSubstr("protected"));
    EXPECT_THAT(out.err, HasSubstr("pre-receive hook declined"));
  }
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first) << "the protected branch is unchanged";

  // What the developer may push goes in, through the server's hook alone.
  auto allowed = site.Git({"push", devURL, "HEAD:refs/heads/feature"}, work);
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(site.Rev(repo, "refs/heads/feature"), feature);
  ssh.argv = {"git", "push", site.SSHURL(repo), "HEAD:refs/heads/feature-ssh"};
  auto allowedSSH = testing::RunCommand(ssh);
  EXPECT_EQ(allowedSSH.exit_code, 0) << allowedSSH.err;
  // The repository page reads the new branch's files.
  const WebSession web = SessionOf(site, ann);
  EXPECT_EQ(Curl(site.URL("/ann/site/-/commit/" + feature), {"-b", web.cookie}).code, 200);
  EXPECT_FALSE(base::Exists(marker)) << base::ReadFile(marker).value_or("");
}

}  // namespace
}  // namespace wendrix::e2e
