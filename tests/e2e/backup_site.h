// Shared steps of the backup end-to-end tests: a backup connection made the way the
// administration page makes one, and the check that a restore left no staging behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backup/conn.h"
#include "gitsite.h"
#include "support/sshclient.h"

namespace wendrix::e2e {

// A connection made the way the administration page makes one: its key.
inline std::string AddConnection(const GitSite& site, const std::string& name) {
  backup::Manager mgr(site.state());
  auto added = mgr.Add(name, "rix");
  EXPECT_TRUE(added) << added.error().Text();
  return added ? added->Key : "";
}

// No staging folder in either place, and the last stage's marker gone.
inline void ExpectNoStaging(const GitSite& site, const std::string& what) {
  const std::string roots[] = {site.state(), site.storage()};
  for (const std::string& root : roots) {
    for (const char* name : {".restore", ".backup", ".restore-old"}) {
      EXPECT_FALSE(base::Exists(root + "/" + name)) << what << ": " << root << "/" << name;
    }
  }
}

// git push of main from the working copy to the repository over SSH with the client key.
inline base::Output PushOverSSH(GitSite& site, const std::string& key, const store::Repo& repo,
                                const std::string& work) {
  base::Command ssh;
  ssh.argv = {"git", "push", site.SSHURL(repo), "main"};
  ssh.dir = work;
  ssh.env = testing::GitTestEnv();
  ssh.env->Set("HOME", site.dir.Sub("home"));
  ssh.env->Set("GIT_SSH_COMMAND", base::Join(testing::SshClientArgs(key, site.sshPort), " "));
  ssh.timeout = std::chrono::minutes(1);
  return testing::RunCommand(ssh);
}

}  // namespace wendrix::e2e
