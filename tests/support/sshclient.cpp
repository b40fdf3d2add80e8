/*
 * Prepares OpenSSH commands for tests: the key pair is made at once through RunCommand, while the
 * ssh arguments are only returned, for the caller to complete and run.
 */
#include "support/sshclient.h"

#include <gtest/gtest.h>

#include "base/exec.h"
#include "support/testutil.h"

namespace wendrix::testing {

void MakeClientKey(const std::string& path) {
  base::Command cmd;
  cmd.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path};
  auto out = RunCommand(cmd);
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// BatchMode turns a prompt into a failure, so a test cannot hang waiting for input.
std::vector<std::string> SshClientArgs(const std::string& key, int port) {
  return {"ssh",
          "-F",
          "/dev/null",
          "-i",
          key,
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "IdentityAgent=none",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-p",
          std::to_string(port)};
}

}  // namespace wendrix::testing
