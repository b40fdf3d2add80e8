// Shared helpers for tests: temporary folders, running the real wendrix binary, waiting for a
// condition with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/exec.h"

namespace wendrix::testing {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the folder (creating folders) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// The path of the wendrix executable built with the tests.
// The catalog key of an error's localised part, or its plain text when it has none.
std::string KeyOf(const Error& err);

std::string WendrixBinary();
// The project's source folder (for fixtures kept beside the tests).
std::string SourceDir();

// Runs the command; when it cannot be run (or is killed at its time-out) the error text comes
// back in err.
base::Output RunCommand(const base::Command& cmd);

// Runs the wendrix binary with the arguments; env entries are added to (and win over) the
// test's own environment without its WENDRIX_ variables.
base::Output RunWendrix(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& input = "", const std::string& dir = "");

// Polls the condition every 20 ms until it holds or the time is up; returns whether it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace wendrix::testing
