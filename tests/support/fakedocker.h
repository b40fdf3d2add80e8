// A stand-in for the docker client, for tests of the built-in runner that must not reach an
// engine: a shell script, named as the server's docker program, that records the arguments of
// every call and answers the calls the runner, its cleanup and its check make. "info" prints a
// server version unless the daemon was made to fail or to hang; the listings of the start's
// sweep print nothing; "image inspect" knows no image; a job container ("run --rm") waits while
// the fake holds, then exits 0; every other call succeeds without output.
#pragma once

#include <string>
#include <vector>

#include "support/testutil.h"

namespace wendrix::testing {

class FakeDocker {
 public:
  FakeDocker();

  // The script's path, for "ci.docker_binary".
  const std::string& path() const { return path_; }

  // The arguments of every call so far, in the order the calls began.
  std::vector<std::vector<std::string>> Calls() const;
  // The calls whose first argument is verb ("run", "info", "image").
  std::vector<std::vector<std::string>> CallsOf(const std::string& verb) const;

  // "info" fails with text on its standard error, as a client without its daemon does.
  void DaemonDown(const std::string& text);
  // "info" does not end by itself (a child of the script sleeps with the output open).
  void DaemonHangs();
  // Job containers started from now on run until Release (at most a minute).
  void Hold();
  void Release();

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace wendrix::testing
